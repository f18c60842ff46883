// quarn-command-runner --pipe-in=NAME --pipe-out=NAME
//
// Started by the launcher as the sandbox account. Connects to the launcher's
// two pipes from this process (the launcher checks that the client is the
// process it started), then serves one conversation (runner.hpp).
#include <cstdio>

#include "command_runner/arguments.hpp"
#include "command_runner/runner.hpp"
#include "os/pipes.hpp"
#include "os/process.hpp"

int main(int argc, char** argv) {
    using namespace pnl;
    os::prepare_process();
    auto names = runner::parse_arguments(os::arguments(argc, argv));
    if (!names) {
        std::fprintf(stderr, "%s\n", names.error().display_chain().c_str());
        return 2;
    }
    // In, then out: the order in which the launcher accepts them.
    auto in = os::open_named_pipe(names->in, os::PipeAccess::read);
    if (!in) {
        std::fprintf(stderr, "%s\n", in.error().display_chain().c_str());
        return 1;
    }
    auto out = os::open_named_pipe(names->out, os::PipeAccess::write);
    if (!out) {
        std::fprintf(stderr, "%s\n", out.error().display_chain().c_str());
        return 1;
    }
    const int code = runner::serve(*in, *out);
    // Threads may still be blocked on a pipe; they must not hold the end up.
    os::exit_now(code);
}
