// The runner's command line: exactly "--pipe-in=NAME --pipe-out=NAME", the
// names of the launcher's two pipes, in that order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pnl::runner {

inline constexpr std::string_view kPipeInPrefix = "--pipe-in=";
inline constexpr std::string_view kPipeOutPrefix = "--pipe-out=";

struct PipeNames {
    std::string in;   // the launcher writes, the runner reads
    std::string out;  // the runner writes, the launcher reads
};

[[nodiscard]] Result<PipeNames> parse_arguments(const std::vector<std::string>& args);

}  // namespace pnl::runner
