/*
 * Splits a command line with the portable splitter; no failure arises here.
 */
#include "os/command_line.hpp"

namespace pnl::os {

Result<std::vector<std::string>> command_line_to_argv(std::string_view command_line) {
    return split_command_line_portable(command_line);
}

}  // namespace pnl::os
