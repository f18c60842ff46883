/*
 * Turns the runner's arguments into its two pipe names; anything but the in-prefix argument then
 * the out-prefix one fails with the usage text.
 */
#include "command_runner/arguments.hpp"

namespace pnl::runner {

Result<PipeNames> parse_arguments(const std::vector<std::string>& args) {
    constexpr std::string_view kUsage = "usage: quarn-command-runner --pipe-in=NAME --pipe-out=NAME";
    if (args.size() != 2 || !args[0].starts_with(kPipeInPrefix) || !args[1].starts_with(kPipeOutPrefix)) {
        return fail(std::string(kUsage));
    }
    PipeNames names{args[0].substr(kPipeInPrefix.size()), args[1].substr(kPipeOutPrefix.size())};
    // A bare prefix such as "--pipe-in=" passes the check above but leaves an empty name, so it is
    // refused too.
    if (names.in.empty() || names.out.empty()) return fail(std::string(kUsage));
    return names;
}

}  // namespace pnl::runner
