// Whole sessions, measured against the same Node.js child without the
// launcher, in one run:
//
//   relay       a child writes N MiB to its standard output; a reader counts
//               the bytes. Through the launcher (and its runner) versus the
//               child writing straight into a pipe read the same way, the two
//               alternating, several times each. Also the launcher's own peak
//               resident size during the relay.
//   start       from the start of the program to the first byte of the
//               child's output, through the launcher versus the child alone,
//               and the launcher's share of it stage by stage. The launcher
//               writes its stage marks (launcher/stage_times.hpp) to a file
//               that this program names in its environment; the marks and
//               this program read the same monotonic clock.
//
// Natively by default; with LAUNCH_E2E_WINE=1 and LAUNCH_E2E_BIN naming the
// Windows test build it runs the Windows programs under Wine (start a
// persistent Wine server first, as tests/e2e/wine-server.sh does). Under Wine
// the Windows clock is not this program's, so only the stages between two of
// the launcher's own marks are shown.
//
//   build/native-release/bin/session_bench [relay-MiB] [relay-runs] [start-runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/stage_times.hpp"
#include "tests/e2e/session_machine.hpp"

namespace {

using namespace pnl::test;
namespace stage_times = pnl::launcher::stage_times;
using Clock = std::chrono::steady_clock;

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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median, and the smallest and largest value, of a series of figures.
struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {};
    const std::size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

void print_row(const char* label, const std::vector<double>& values, const char* unit) {
    const Spread s = spread_of(values);
    std::printf("  %-40s median %8.2f %s   min %8.2f   max %8.2f   (n=%zu)\n", label, s.median, unit, s.min, s.max,
                values.size());
}

// The launcher's marks of one launch, by stage.
std::map<std::string, Clock::time_point> read_marks(const std::filesystem::path& file) {
    std::map<std::string, Clock::time_point> marks;
    std::ifstream in(file);
    std::string stage;
    long long ns = 0;
    while (in >> stage >> ns) marks[stage] = Clock::time_point(std::chrono::nanoseconds(ns));
    return marks;
}

void relay(std::uint64_t mib, int runs) {
    const std::uint64_t bytes = mib * 1024 * 1024;
    SessionMachine machine(flood_script(bytes));
    std::vector<double> bare_s, launched_s, launcher_cpu_s;
    // From the first byte read to the end: the relay alone, without the
    // start (which the start benchmark below breaks down).
    std::vector<double> bare_flow_s, launched_flow_s;
    const auto flow = [](const RunResult& r) {
        const double first = r.first_out ? static_cast<double>(r.first_out->count()) / 1000.0 : 0.0;
        return (ms(r.elapsed) - first) / 1000.0;
    };
    long peak_kib = 0;
    for (int i = 0; i < runs; ++i) {
        const RunResult bare = direct(machine, true);
        RunOptions options;
        options.close_stdin = false;
        options.stdout_count_only = true;
        options.timeout = std::chrono::minutes(10);
        const RunResult launched = machine.run("", options);
        if (launched.exit_code != 0 || launched.out_bytes != bytes) {
            std::printf("relay: the launch failed (exit %d, %llu of %llu bytes): %s\n", launched.exit_code,
                        static_cast<unsigned long long>(launched.out_bytes), static_cast<unsigned long long>(bytes),
                        launched.err.c_str());
            std::exit(1);
        }
        // Under Wine node.exe cannot take a Linux pipe as its standard input,
        // so the child alone does not run there.
        if (bare.exit_code == 0 && bare.out_bytes == bytes) {
            bare_s.push_back(ms(bare.elapsed) / 1000.0);
            bare_flow_s.push_back(flow(bare));
        }
        launched_s.push_back(ms(launched.elapsed) / 1000.0);
        launched_flow_s.push_back(flow(launched));
        launcher_cpu_s.push_back(ms(launched.cpu_time) / 1000.0);
        peak_kib = std::max(peak_kib, launched.max_rss_kib);
    }
    std::printf("relay of %llu MiB, %d runs each, alternating (seconds):\n", static_cast<unsigned long long>(mib), runs);
    std::printf(" whole runs, from the start of the program to its end:\n");
    if (!bare_s.empty()) print_row("bare pipe", bare_s, "s");
    print_row("through launcher and runner", launched_s, "s");
    if (!bare_s.empty()) {
        const Spread b = spread_of(bare_s), l = spread_of(launched_s);
        std::printf("  ratio to the bare pipe (throughput): median %.2fx, best %.2fx\n", b.median / l.median,
                    b.min / l.min);
    }
    std::printf(" the relay alone, from the first byte read to the end:\n");
    if (!bare_flow_s.empty()) print_row("bare pipe", bare_flow_s, "s");
    print_row("through launcher and runner", launched_flow_s, "s");
    // The machine's other load moves the times above; this one much less.
    print_row("the launcher's own processor time", launcher_cpu_s, "s");
    if (!bare_flow_s.empty()) {
        const Spread b = spread_of(bare_flow_s), l = spread_of(launched_flow_s);
        std::printf("  ratio to the bare pipe (throughput): median %.2fx, best %.2fx\n", b.median / l.median,
                    b.min / l.min);
        std::printf("  throughput: bare pipe %.0f MiB/s, through the launcher %.0f MiB/s (medians)\n",
                    static_cast<double>(mib) / b.median, static_cast<double>(mib) / l.median);
    } else {
        std::printf("  the child alone did not run here: no comparison\n");
    }
    std::printf("  launcher peak resident size during the relay: %.1f MiB%s\n", static_cast<double>(peak_kib) / 1024.0,
                under_wine() ? " (the wine loader process, not the Windows program alone)" : "");
}

bool start(int runs) {
    SessionMachine machine(kFirstByte);
    const std::string marks_win = machine.installed().drive.win("stage-times.txt");
    const std::filesystem::path marks_host = machine.installed().drive.host("stage-times.txt");
    struct Stage {
        const char* label;
        std::string_view from, to;  // empty `from`: the program's start; empty `to`: the first byte read
        std::vector<double> values;
    };
    std::vector<Stage> stages = {
        {"process start and request line", "", stage_times::kRequest, {}},
        {"  of which before main", "", stage_times::kMain, {}},
        {"validation", stage_times::kRequest, stage_times::kValidated, {}},
        {"location check and verification", stage_times::kValidated, stage_times::kVerified, {}},
        {"spawn context up to the identity", stage_times::kVerified, stage_times::kPrepared, {}},
        {"identity", stage_times::kPrepared, stage_times::kIdentity, {}},
        {"refresh (setup program)", stage_times::kIdentity, stage_times::kRefreshed, {}},
        {"runner start and handshake", stage_times::kRefreshed, stage_times::kRunnerReady, {}},
        {"child start (ready to first byte read)", stage_times::kRunnerReady, "", {}},
        {"  of which relay (loop to reader)", stage_times::kFirstOutput, "", {}},
    };
    std::vector<double> bare_times, launched_times, other_than_hashing, stages_but_verification;
    for (int i = 0; i < runs; ++i) {
        const RunResult bare = direct(machine, false);
        std::filesystem::remove(marks_host);
        RunOptions options;
        options.close_stdin = false;
        const RunResult launched = machine.run("", options, {{std::string(stage_times::kVariable), marks_win}});
        if (!launched.first_out) {
            std::printf("start: no first byte through the launcher (exit %d)\n", launched.exit_code);
            return false;
        }
        // Under Wine the child alone does not run (see the relay above); the
        // launcher's own stages are still measured.
        if (bare.first_out) {
            bare_times.push_back(static_cast<double>(bare.first_out->count()) / 1000.0);
            launched_times.push_back(static_cast<double>(launched.first_out->count()) / 1000.0);
        }
        const auto marks = read_marks(marks_host);
        const auto at = [&](std::string_view stage) -> std::optional<Clock::time_point> {
            if (stage.empty()) return std::nullopt;
            const auto found = marks.find(std::string(stage));
            if (found == marks.end()) return std::nullopt;
            return found->second;
        };
        const Clock::time_point first_byte = launched.started + *launched.first_out;
        for (Stage& stage : stages) {
            // Under Wine the program's clock is not this one's: only spans
            // between two of the launcher's marks mean anything there.
            if (under_wine() && (stage.from.empty() || stage.to.empty())) continue;
            const auto from = stage.from.empty() ? std::optional(launched.started) : at(stage.from);
            const auto to = stage.to.empty() ? std::optional(first_byte) : at(stage.to);
            if (from && to) stage.values.push_back(ms(*to - *from));
        }
        if (const auto validated = at(stage_times::kValidated), verified = at(stage_times::kVerified);
            validated && verified && !under_wine() && bare.first_out) {
            other_than_hashing.push_back(ms(first_byte - launched.started) - ms(*verified - *validated) -
                                         static_cast<double>(bare.first_out->count()) / 1000.0);
        }
        // The launcher's own work before the child starts, without the
        // verification: from its start to the request validated, and from
        // the payload verified to the runner ready.
        if (const auto validated = at(stage_times::kValidated), verified = at(stage_times::kVerified),
            ready = at(stage_times::kRunnerReady);
            validated && verified && ready) {
            const auto main_mark = at(stage_times::kMain);
            const auto begin = under_wine() ? main_mark : std::optional(launched.started);
            if (begin) stages_but_verification.push_back(ms(*validated - *begin) + ms(*ready - *verified));
        }
    }
    std::printf("start to the first output byte, %d runs (milliseconds):\n", runs);
    if (!bare_times.empty()) {
        print_row("child alone", bare_times, "ms");
        print_row("through the launcher", launched_times, "ms");
        std::vector<double> added;
        for (std::size_t i = 0; i < std::min(bare_times.size(), launched_times.size()); ++i) {
            added.push_back(launched_times[i] - bare_times[i]);
        }
        print_row("added by the launcher (paired)", added, "ms");
    } else {
        std::printf("  the child alone did not run here: no comparison\n");
    }
    std::printf(" the launcher's stages:\n");
    for (const Stage& stage : stages) {
        if (!stage.values.empty()) print_row(stage.label, stage.values, "ms");
    }
    if (!other_than_hashing.empty()) print_row("added, other than verification", other_than_hashing, "ms");
    if (!stages_but_verification.empty()) {
        print_row(under_wine() ? "stages but verification (from main)" : "stages but verification",
                  stages_but_verification, "ms");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int relay_runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const int start_runs = argc > 3 ? std::atoi(argv[3]) : 20;
    std::printf("vehicle: %s\n", under_wine() ? "Windows programs under Wine" : "native");
    if (mib > 0 && relay_runs > 0) relay(mib, relay_runs);
    if (start_runs > 0 && !start(start_runs)) return under_wine() ? 0 : 1;
    return 0;
}
