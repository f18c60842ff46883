// The grants refresh that every launch runs, on a workspace as large as a
// JavaScript project with its dependencies: 100,000 files in 1,000 folders.
// A first refresh sets the entries (and the access-control model carries
// inheritable ones down the tree); a second one with the same roots must
// find everything in place, set nothing, and cost next to nothing, since it
// runs before every session. Reported: the time of each run and what the
// second one changed.
//
//   build/native-release/bin/refresh_bench [files] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/account_records.hpp"
#include "setup_program/refresh.hpp"
#include "tests/support/scratch_drive.hpp"

namespace {

using namespace pnl;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    test::ScratchDrive drive;
    drive.mkdir("state");
    drive.mkdir("read");
    const int per_folder = 100;
    for (int i = 0; i < files; ++i) {
        drive.write("work\\node_modules\\pkg" + std::to_string(i / per_folder) + "\\f" + std::to_string(i % per_folder) +
                        ".js",
                    "x");
    }
    drive.mkdir("work\\.git");
    // The machine's two sandbox accounts, as the setup program made them.
    std::ofstream(std::filesystem::path(drive.machine()) / "accounts", std::ios::binary)
        << os::format_account_records({{"TolvaBOffline", "S-1-5-21-7-7-7-1001", 0, {}},
                                       {"TolvaBOnline", "S-1-5-21-7-7-7-1002", 0, {}}});

    protocol::ElevationPayload payload;
    payload.offline_username = "TolvaBOffline";
    payload.online_username = "TolvaBOnline";
    payload.quarn_home = drive.win("state");
    payload.command_cwd = drive.win("work");
    payload.read_roots = {drive.win("read")};
    payload.write_roots = {drive.win("work")};
    payload.deny_write_paths = {drive.win("work\\.git")};
    payload.real_user = "alice";
    payload.refresh_only = true;

    auto first_start = Clock::now();
    auto first = setup_program::run_refresh(payload);
    const double first_ms = ms_since(first_start);
    if (!first) {
        std::fprintf(stderr, "refresh_bench: first refresh failed: %s\n", first.error().message.c_str());
        return 1;
    }
    std::printf("refresh of a %d-file workspace: first %.1f ms (%s)\n", files, first_ms,
                setup_program::grants_summary_text(*first).c_str());
    std::vector<double> again;
    bool set_nothing = true;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto second = setup_program::run_refresh(payload);
        again.push_back(ms_since(start));
        if (!second) {
            std::fprintf(stderr, "refresh_bench: refresh failed: %s\n", second.error().message.c_str());
            return 1;
        }
        const bool nothing = second->read_grants == 0 && second->write_grants == 0 &&
                             second->deny_read_entries == 0 && second->deny_write_entries == 0 &&
                             second->lifted_deny_reads == 0;
        if (!nothing) {
            set_nothing = false;
            std::printf("  run %d set entries: %s\n", i + 2, setup_program::grants_summary_text(*second).c_str());
        }
    }
    std::sort(again.begin(), again.end());
    std::printf("  same roots again, %d runs: median %.2f ms, min %.2f, max %.2f; %s\n", runs, again[again.size() / 2],
                again.front(), again.back(), set_nothing ? "nothing set" : "ENTRIES SET");
    return set_nothing ? 0 : 1;
}
