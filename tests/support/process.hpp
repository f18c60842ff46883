// Runs a program the way the desktop application does: bytes on standard
// input, both output streams captured, a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pnl::test {

struct RunOptions {
    std::string stdin_bytes;
    // Close standard input after writing it (the default); otherwise it stays
    // open until the program exits, so a program that reads past the given
    // bytes would wait.
    bool close_stdin = true;
    // Make standard error a pipe that is never read and already full.
    bool stderr_full_unread = false;
    // Make standard output a pipe that is never read (it fills as the
    // program writes).
    bool stdout_unread = false;
    // Count what standard output carries without keeping it (benchmarks).
    bool stdout_count_only = false;
    std::vector<std::pair<std::string, std::string>> env;
    std::chrono::milliseconds timeout{30'000};
};

struct RunResult {
    int exit_code = -1;  // -1 when killed or signalled
    bool timed_out = false;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{};
    // Bytes of standard input that the program left unread (close_stdin false).
    std::string stdin_left;
    // Every byte of standard output, kept or only counted.
    std::uint64_t out_bytes = 0;
    // The steady clock's reading just before the program was started.
    std::chrono::steady_clock::time_point started{};
    // When the first byte of standard output arrived, from the start.
    std::optional<std::chrono::microseconds> first_out;
    // The program's own peak resident size (not its children's), in KiB.
    long max_rss_kib = 0;
    // The program's own processor time, user and system (not its children's).
    std::chrono::microseconds cpu_time{};
};

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace pnl::test
