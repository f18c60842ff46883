#include "launcher/main.hpp"

#include <cstdlib>

#include "launcher/diagnostics.hpp"
#include "launcher/files.hpp"
#include "launcher/input.hpp"
#include "os/process.hpp"
#include "sandbox/resolved_permissions.hpp"
#include "os/stdio.hpp"

namespace pnl::launcher {
namespace {

enum class Mode { check, session };

Result<Mode> mode_of(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == kCheckArgument) return Mode::check;
    if (args.size() == 1 && args[0] == kSessionArgument) return Mode::session;
    return fail("B_LAUNCH_ARGUMENTS");
}

Result<std::string> read_request_line() {
    // The lock is released when this returns, so the session's input relay
    // can take standard input over from where the line ended.
    auto stdin_lock = os::lock_stdin();
    return first_line(stdin_lock);
}

}  // namespace

Result<void> check_policy(const permissions::PermissionProfile& profile, std::string_view workspace_root) {
    TRY_ASSIGN(const auto root, permissions::AbsolutePathBuf::from_absolute_path(workspace_root));
    TRY_ASSIGN(const auto resolved,
               sandbox::ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(profile, {root}));
    // Only needed for this check: a session resolves its own from the request.
    TRY_CONTEXT(resolved.validate_elevated_filesystem_policy(workspace_root), std::string(kPolicyStage));
    return {};
}

Result<std::int32_t> run(const std::vector<std::string>& args) {
    TRY_ASSIGN(const Mode mode, mode_of(args));
    TRY_ASSIGN_CONTEXT(std::string line, read_request_line(), std::string(kInputStage));
    TRY_ASSIGN_CONTEXT(const Request request, decode_request(line), std::string(kInputStage));
    line = std::string();  // the raw line is not needed past decoding
    TRY_CONTEXT(validate(request), std::string(kInputStage));

    // Check mode goes as far as a session would before touching any file: a
    // request that the sandbox cannot enforce is refused here already.
    TRY_ASSIGN(const permissions::PermissionProfile profile, request.profile());
    TRY(check_policy(profile, request.workspaceRoot));

    if (mode == Mode::check) {
        TRY(os::write_all(os::StdStream::out, kCheckVerdict));
        return 0;
    }

    // The launcher must run from the place the application installed it, so
    // that the payload it verifies below is the one it belongs to.
    TRY_ASSIGN(const std::string executable, os::current_exe_path());
    TRY(check_location(expected_location(request), executable));
    // Held until the session has returned, so that nothing verified changes
    // while the child runs.
    TRY_ASSIGN_CONTEXT(const Pins pins, verify(request), std::string(kFilesStage));
    return pnl::unexpected(Error("session mode is not available in this build").context(std::string(kSessionStage)));
}

void main(int argc, char** argv) {
    os::prepare_process();
    auto result = run(os::arguments(argc, argv));
    if (!result) {
        emit(report(result.error()));
        // The writer thread may still be finishing (or blocked): end here and
        // now rather than run exit handlers beside it. Under Wine an ordinary
        // exit racing that thread's own exit was seen to crash the process
        // after its line had been written. Nothing is buffered in-process.
        os::exit_now(1);
    }
    const std::int32_t exit_code = *result;
    if (exit_code != 0) {
        emit(kChildNonzero);
        os::exit_now(exit_code);
    }
    std::exit(0);
}

}  // namespace pnl::launcher
