#include "launcher/main.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "launcher/diagnostics.hpp"
#include "launcher/files.hpp"
#include "launcher/session.hpp"
#include "launcher/stage_times.hpp"
#include "os/process.hpp"
#include "request/request_line.hpp"
#include "request/step.hpp"

namespace pnl::launcher {
namespace {

enum class Mode { check, session };

using request::Marks;
using request::step;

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
        return request::first_line(stdin_lock);
    });
}

}  // namespace

Result<std::int32_t> run(const std::vector<std::string>& args) {
    TRY_ASSIGN(const Mode mode, mode_of(args));
    TRY_ASSIGN(std::string line, read_stdin_request_line());
    stage_times::mark(stage_times::kRequest);
    // Check mode goes as far as a session would before touching any file: a
    // request that the sandbox cannot enforce is refused here already.
    TRY_ASSIGN(const Launch launch, request::derive_launch(std::move(line)));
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
