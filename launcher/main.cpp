#include "launcher/main.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>

#include "launcher/diagnostics.hpp"
#include "launcher/files.hpp"
#include "launcher/session.hpp"
#include "launcher/stage_times.hpp"
#include "os/process.hpp"
#include "sandbox/resolved_permissions.hpp"

namespace pnl::launcher {
namespace {

enum class Mode { check, session };

// Which failures of a step its stage marks.
enum class Marks {
    failures,         // every failure: the stage is attached as a context layer
    exceptions_only,  // the step's own errors already carry their code
};

Error escaped(std::string what, std::optional<Code> stage) {
    Error error(std::move(what));
    if (stage) error.context(*stage);
    return error;
}

// Runs one step of the launch. An exception that escapes it (std::bad_alloc
// above all: a large request under a memory cap) becomes a failure of that
// step like any other, so the program still ends with exit code 1 and the
// step's diagnostic line instead of terminating. By the time it is caught
// the step's memory has been released, so building the error and the line
// can allocate again. What this cannot catch is a destructor that needs
// memory while the stack unwinds and fails to get it: that ends the process
// where it stands (the JSON library releases a decoded document that way).
template <class F>
auto step(std::optional<Code> stage, F&& f, Marks marks = Marks::failures) -> std::invoke_result_t<F&> {
    try {
        auto result = f();
        if (!result && stage && marks == Marks::failures) {
            return pnl::unexpected(std::move(result).error().context(*stage));
        }
        return result;
    } catch (const std::bad_alloc&) {
        return pnl::unexpected(escaped("out of memory", stage));
    } catch (const std::exception& e) {
        return pnl::unexpected(escaped(std::string("unexpected exception: ") + e.what(), stage));
    } catch (...) {
        return pnl::unexpected(escaped("unexpected exception", stage));
    }
}

Result<Mode> mode_of(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == kCheckArgument) return Mode::check;
    if (args.size() == 1 && args[0] == kSessionArgument) return Mode::session;
    return fail("B_LAUNCH_ARGUMENTS");
}

Result<std::string> read_stdin_request_line() {
    return step(Code{kInputStage}, [] {
        // Taking the lock sets up standard input's buffer, which can fail
        // like the read itself. The lock is released when this returns, so
        // that the session's input relay takes standard input over from
        // where the line ended.
        auto stdin_lock = os::lock_stdin();
        return first_line(stdin_lock);
    });
}

}  // namespace

Result<std::string> read_request_line(os::BufferedInput& input) {
    return step(Code{kInputStage}, [&] { return first_line(input); });
}

Result<Launch> derive_launch(std::string line) {
    TRY_ASSIGN(Request request, step(Code{kInputStage}, [&] {
                   auto decoded = decode_request(line);
                   // Up to 8 MiB that nothing needs past decoding.
                   std::string().swap(line);
                   return decoded;
               }));
    TRY(step(Code{kInputStage}, [&] { return validate(request); }));
    // The profile and its resolution carry no stage: their failures are
    // reported by their own codes, if any.
    TRY_ASSIGN(permissions::PermissionProfile profile, step(std::nullopt, [&] { return request.profile(); }));
    TRY(check_policy(profile, request.workspaceRoot));
    return Launch{std::move(request), std::move(profile)};
}

Result<void> check_policy(const permissions::PermissionProfile& profile, std::string_view workspace_root) {
    TRY_ASSIGN(const auto resolved,
               step(std::nullopt, [&]() -> Result<sandbox::ResolvedWindowsSandboxPermissions> {
                   TRY_ASSIGN(const auto root, permissions::AbsolutePathBuf::from_absolute_path(workspace_root));
                   return sandbox::ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(
                       profile, {root});
               }));
    // Only needed for this check: a session resolves its own from the request.
    return step(Code{kPolicyStage}, [&] { return resolved.validate_elevated_filesystem_policy(workspace_root); });
}

Result<std::int32_t> run(const std::vector<std::string>& args) {
    TRY_ASSIGN(const Mode mode, mode_of(args));
    TRY_ASSIGN(std::string line, read_stdin_request_line());
    stage_times::mark(stage_times::kRequest);
    // Check mode goes as far as a session would before touching any file: a
    // request that the sandbox cannot enforce is refused here already.
    TRY_ASSIGN(const Launch launch, derive_launch(std::move(line)));
    stage_times::mark(stage_times::kValidated);

    if (mode == Mode::check) {
        TRY(step(std::nullopt, [] { return os::write_all(os::StdStream::out, kCheckVerdict); }));
        return 0;
    }

    const Request& request = launch.request;
    // The launcher must run from the place the application installed it, so
    // that the payload it verifies below is the one it belongs to.
    TRY_ASSIGN(const std::string executable, step(std::nullopt, [] { return os::current_exe_path(); }));
    TRY(step(Code{kLocationStage}, [&] { return check_location(expected_location(request), executable); },
             Marks::exceptions_only));
    // Held until the session has returned, so that nothing verified changes
    // while the child runs.
    TRY_ASSIGN(const Pins pins, step(Code{kFilesStage}, [&] { return verify(request); }));
    stage_times::mark(stage_times::kVerified);
    return step(Code{kSessionStage},
                [&] { return run_session(launch, launch_session_platform(), standard_session_io()); });
}

void main(int argc, char** argv) {
    os::prepare_process();
    stage_times::mark(stage_times::kMain);
    std::optional<Result<std::int32_t>> result;
    try {
        result.emplace(run(os::arguments(argc, argv)));
    } catch (...) {
        // `run` turns what escapes a step into that step's failure; only the
        // argument vector, or that failure itself, can end up here.
        emit(kFailed);
        os::exit_now(1);
    }
    if (!*result) {
        try {
            emit(report(result->error()));
        } catch (...) {
            // No memory left even for the line's detail: the stage alone.
            emit(code(result->error()));
        }
        // The writer thread may still be finishing (or blocked): end here and
        // now rather than run exit handlers beside it. Under Wine an ordinary
        // exit racing that thread's own exit was seen to crash the process
        // after its line had been written. Nothing is buffered in-process.
        os::exit_now(1);
    }
    const std::int32_t exit_code = **result;
    if (exit_code != 0) emit(kChildNonzero);
    // Threads of a session may still be blocked on standard input; nothing
    // is buffered in-process, so the process can end where it stands.
    os::exit_now(exit_code);
}

}  // namespace pnl::launcher
