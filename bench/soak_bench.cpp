// Sessions back to back, and what they leave behind. A desktop application
// starts the launcher again and again on one machine, so whatever one
// session leaves (a process, a file, a desktop, a pipe) adds up over a day.
// Before the first and after the last of N sessions this counts:
//
//   processes    of our programs and Node.js that are still running
//   files        in the machine folder (pipes, desktops, records, logs,
//                temporary files) and in the system's temporary folder
//   desktops     the host layer's desktop records (natively)
//   pipes        the named pipes' sockets (natively)
//   own fds and threads of this driver
//   wineserver   open descriptors of the Wine server (under Wine), which
//                holds every handle a Windows process leaves open
//
// and reports each with its growth; it exits 1 when anything but the
// sandbox log's own lines grew. Each session echoes one input line and ends
// with exit code 0.
//
// Natively by default; with LAUNCH_E2E_WINE=1 and LAUNCH_E2E_BIN naming the
// Windows build's test-bin folder, under Wine (start a persistent Wine server
// first, as tests/e2e/wine-server.sh does).
//
//   LAUNCH_E2E_BIN=$PWD/build/native-release/bin build/native-release/bin/soak_bench [sessions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/session_machine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pnl::test;

constexpr std::string_view kEcho = R"(
process.stdin.once('data', (line) => {
  process.stdout.write('echo ' + line);
  process.stdin.pause();
  process.stdin.unref();
});
)";

// Programs whose processes a session starts, by the name their command
// line starts with (natively) or holds (under Wine).
const std::vector<std::string> kPrograms = {"production-native-launch", "quarn-command-runner",
                                            "quarn-windows-sandbox-setup", "node"};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool ours(std::string cmdline) {
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const std::string first = cmdline.substr(0, cmdline.find(' '));
    const std::string base = first.substr(first.find_last_of("/\\") + 1);
    for (const auto& program : kPrograms) {
        if (base == program || base == program + ".exe") return true;
        if (under_wine() && cmdline.find(program + ".exe") != std::string::npos) return true;
    }
    return false;
}

long count_entries(const fs::path& dir, bool recursive) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    long n = 0;
    if (recursive) {
        for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_directory(ec)) ++n;
        }
    } else {
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    }
    return n;
}

long wineserver_fds() {
    long most = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string comm = read_file(entry.path() / "comm");
        if (comm.rfind("wineserver", 0) == 0) most = std::max(most, count_entries(entry.path() / "fd", false));
    }
    return most;
}

using Counts = std::map<std::string, long>;

Counts count(const SessionMachine& machine) {
    Counts c;
    long processes = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        if (ours(read_file(entry.path() / "cmdline"))) ++processes;
    }
    c["processes"] = processes;
    c["machine files"] = count_entries(machine.machine_folder(), true);
    c["temporary files"] = count_entries(fs::temp_directory_path(), false);
    c["desktops"] = count_entries(machine.machine_folder() / "desktops", false);
    c["pipes"] = count_entries(machine.machine_folder() / "pipes", false);
    c["own fds"] = count_entries("/proc/self/fd", false);
    c["own threads"] = count_entries("/proc/self/task", false);
    if (under_wine()) c["wineserver fds"] = wineserver_fds();
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : (under_wine() ? 100 : 1000);
    try {
        SessionMachine machine(kEcho);
        // One session first, so that what the first one makes once (the
        // sandbox folder, its log, the runner's copy) is in the baseline.
        // The input stays open, as a desktop application keeps it while the
        // child runs: its end would ask the child to terminate.
        RunOptions options;
        options.close_stdin = false;
        (void)machine.run("warm-up\n", options);
        const Counts before = count(machine);
        int failed = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < sessions; ++i) {
            const std::string line = "session " + std::to_string(i) + "\n";
            const RunResult r = machine.run(line, options);
            if (r.exit_code != 0 || r.out != "echo " + line) {
                ++failed;
                std::fprintf(stderr, "session %d: exit %d, out '%s', err '%s'\n", i, r.exit_code, r.out.c_str(),
                             r.err.c_str());
            }
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A process that ends with its session may still be on its way out.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Counts after = count(machine);
        std::printf("soak: %d sessions %s in %.1f s (%.0f ms each), %d failed\n", sessions,
                    under_wine() ? "under Wine" : "natively", secs, secs * 1000 / sessions, failed);
        bool grew = false;
        for (const auto& [what, n] : before) {
            const long growth = after.at(what) - n;
            std::printf("  %-16s %6ld -> %6ld  (%+ld)\n", what.c_str(), n, after.at(what), growth);
            if (growth > 0) grew = true;
        }
        return failed == 0 && !grew ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak_bench: %s\n", e.what());
        return 1;
    }
}
