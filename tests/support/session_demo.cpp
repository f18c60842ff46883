// session-demo: one whole session through the launcher, as the README's
// demo shows it. Our setup program prepares the machine in a provisioning
// mode (the sandbox accounts in the machine's records, the users file with
// the DPAPI-protected passwords, the setup marker), the launcher is installed
// with our command runner and setup program beside it and the real Node.js
// as its node.exe, and a small core script runs in session mode: it prints a
// greeting, echoes the first line it reads, writes to standard error and
// ends with exit code 3.
//
// Natively by default. With LAUNCH_E2E_WINE=1 and LAUNCH_E2E_BIN naming the
// Windows build's test-bin folder, the Windows programs run under Wine.
#include <cstdio>
#include <exception>

#include "tests/e2e/session_machine.hpp"

namespace {

constexpr std::string_view kCore = R"(
process.stdout.write('core: started as ' + process.argv0.replace(/.*[\\/]/, '') + '\n');
process.stdin.once('data', (line) => {
  process.stdout.write('core: echo ' + line);
  process.stderr.write('core: a line on standard error\n');
  process.exitCode = 3;
  process.stdin.pause();
  process.stdin.unref();
});
)";

}  // namespace

int main() {
    using namespace pnl::test;
    try {
        SessionMachine machine(kCore);
        RunOptions options;
        options.close_stdin = false;
        const std::string input = "hello from the desktop application\n";
        std::printf("$ production-native-launch.exe --session-stdin   (%s)\n",
                    under_wine() ? "the Windows exe under Wine" : "native");
        std::printf("  standard input: <the launch request line>\n  standard input: %s", input.c_str());
        const RunResult r = machine.run(input, options);
        std::printf("-- the child's standard output, through the launcher:\n%s", r.out.c_str());
        std::printf("-- standard error (the child's, then the launcher's own line):\n%s", r.err.c_str());
        std::printf("-- exit code: %d\n", r.exit_code);
        return r.exit_code == 3 && !r.timed_out ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session-demo: %s\n", e.what());
        return 1;
    }
}
