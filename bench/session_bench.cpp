// Whole sessions, measured against the same Node.js child without the
// launcher, in one run:
//
//   relay       a child writes 1 GiB to its standard output; a reader counts
//               the bytes. Through the launcher (and its runner) versus the
//               child writing straight into a pipe. Also the launcher's own
//               peak resident size during that relay.
//   start       from the start of the program to the first byte of the
//               child's output, through the launcher versus the child alone.
//               The launcher verifies its payload first (a SHA-256 of every
//               start-up file, node.exe included): that share is measured on
//               its own (a launch that stops right after it, against check
//               mode) and reported apart.
//
// Natively by default; with LAUNCH_E2E_WINE=1 and LAUNCH_E2E_BIN naming the
// Windows test build it runs the Windows programs under Wine (start a
// persistent Wine server first, as tests/e2e/wine-server.sh does).
//
//   build/native-release/bench/session_bench [relay-MiB] [start-runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/session_machine.hpp"

namespace {

using namespace pnl::test;
using Micros = std::chrono::microseconds;

std::string flood_script(std::uint64_t bytes) {
    return "const total = " + std::to_string(bytes) +
           ";\n"
           "const block = Buffer.alloc(65536, 120);\n"
           "let left = total;\n"
           "const more = () => {\n"
           "  while (left > 0) {\n"
           "    const n = Math.min(left, block.length); left -= n;\n"
           "    if (!process.stdout.write(n === block.length ? block : block.subarray(0, n))) {\n"
           "      process.stdout.once('drain', more); return;\n"
           "    }\n"
           "  }\n"
           "};\n"
           "more();\n";
}

constexpr std::string_view kFirstByte = "process.stdout.write('x');\n";

RunResult direct(const SessionMachine& machine, bool count_only) {
    // The same node.exe and script the session runs, started without the launcher.
    const auto node = machine.installed().drive.host("app/runtime/node/node.exe").string();
    const auto bootstrap = machine.installed().drive.host("prep/core-bootstrap.mjs").string();
    std::vector<std::string> argv;
    if (under_wine()) argv.push_back("wine");
    argv.insert(argv.end(), {node, "--preserve-symlinks-main", "--preserve-symlinks", bootstrap});
    RunOptions options;
    options.stdout_count_only = count_only;
    options.timeout = std::chrono::minutes(10);
    return run_process(argv, options);
}

double seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

Micros median(std::vector<Micros> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The launcher's own work before the session starts, above what check mode
// does: the location check and the verification of the payload (opening,
// pinning and hashing every start-up file, node.exe included). A setup with
// no marker ends the launch right after it, at the identity check.
Micros verification_time(int runs) {
    SessionMachine machine(kFirstByte, Runner::ours, SetupDamage::missing_marker);
    std::vector<Micros> session, check;
    for (int i = 0; i < runs; ++i) {
        session.push_back(std::chrono::duration_cast<Micros>(machine.run("").elapsed));
        check.push_back(std::chrono::duration_cast<Micros>(machine.run("", {}, {}, "--check-stdin").elapsed));
    }
    return median(session) - median(check);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    const std::uint64_t bytes = mib * 1024 * 1024;
    std::printf("vehicle: %s\n", under_wine() ? "Windows programs under Wine" : "native");

    {
        SessionMachine machine(flood_script(bytes));
        const RunResult bare = direct(machine, true);
        RunOptions options;
        options.close_stdin = false;
        options.stdout_count_only = true;
        options.timeout = std::chrono::minutes(10);
        const RunResult launched = machine.run("", options);
        const double bare_rate = static_cast<double>(bare.out_bytes) / seconds(bare.elapsed) / 1048576.0;
        const double launched_rate = static_cast<double>(launched.out_bytes) / seconds(launched.elapsed) / 1048576.0;
        if (bare.exit_code != 0) {
            // Under Wine node.exe cannot take a Linux pipe as its standard
            // input, so the child alone does not run there.
            std::printf("relay %llu MiB: the child alone failed (exit %d): no comparison; through the launcher "
                        "%.0f MiB/s (%llu bytes, exit %d)\n",
                        static_cast<unsigned long long>(mib), bare.exit_code, launched_rate,
                        static_cast<unsigned long long>(launched.out_bytes), launched.exit_code);
        } else {
            std::printf("relay %llu MiB: bare pipe %.0f MiB/s (%llu bytes, exit %d); through the launcher %.0f MiB/s "
                        "(%llu bytes, exit %d); ratio %.2f\n",
                        static_cast<unsigned long long>(mib), bare_rate,
                        static_cast<unsigned long long>(bare.out_bytes), bare.exit_code, launched_rate,
                        static_cast<unsigned long long>(launched.out_bytes), launched.exit_code,
                        launched_rate / bare_rate);
        }
        std::printf("launcher peak resident size during the relay: %.1f MiB%s\n",
                    static_cast<double>(launched.max_rss_kib) / 1024.0,
                    under_wine() ? " (the wine loader process, not the Windows program alone)" : "");
        if (!launched.err.empty()) std::printf("launcher standard error: %s", launched.err.c_str());
    }

    {
        SessionMachine machine(kFirstByte);
        std::vector<Micros> bare_times, launched_times;
        for (int i = 0; i < runs; ++i) {
            const RunResult bare = direct(machine, false);
            RunOptions options;
            options.close_stdin = false;
            const RunResult launched = machine.run("", options);
            if (!bare.first_out || !launched.first_out) {
                std::printf("start: no first byte to compare (child alone: exit %d; through the launcher: exit %d)\n",
                            bare.exit_code, launched.exit_code);
                return under_wine() ? 0 : 1;
            }
            bare_times.push_back(*bare.first_out);
            launched_times.push_back(*launched.first_out);
        }
        const Micros hashing = verification_time(runs);
        const Micros bare = median(bare_times);
        const Micros launched = median(launched_times);
        std::printf("start to first output byte, median of %d: child alone %.1f ms; through the launcher %.1f ms; "
                    "difference %.1f ms, of which verifying the payload %.1f ms; launcher's share without it "
                    "%.1f ms\n",
                    runs, static_cast<double>(bare.count()) / 1000.0, static_cast<double>(launched.count()) / 1000.0,
                    static_cast<double>((launched - bare).count()) / 1000.0,
                    static_cast<double>(hashing.count()) / 1000.0,
                    static_cast<double>((launched - bare - hashing).count()) / 1000.0);
    }
    return 0;
}
