// Session mode up to the session itself: the launcher, installed where the
// request says, checks its own location and verifies the payload. A good
// payload gets past both, so the run ends at the identity stage (this
// machine has no sandbox setup); each fault ends it at the location or files
// stage.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/e2e/installation.hpp"
#include "common/json_value.hpp"
#include "tests/e2e/launcher.hpp"
#include "tests/support/payload_tree.hpp"

extern char** environ;

namespace pnl::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBootstrapLimit = 128 * 1024;
// Past verification the session asks for the sandbox account, and these
// machines have no sandbox setup.
constexpr const char* kVerified = "B_LAUNCH_IDENTITY_STAGE\n";

TEST(InstalledLauncher, EachPayloadFaultEndsAtTheFilesStage) {
    using Content = std::function<void(PayloadContent&, std::string& bootstrap)>;
    using After = std::function<void(const ScratchDrive&, json::Value& request)>;
    struct Row {
        const char* name;
        Content content;
        After after;
        const char* err;
        bool native_only = false;
    };
    const Row rows[] = {
        {"good payload", nullptr, nullptr, kVerified},
        {"bootstrap of exactly 131072 bytes", [](PayloadContent&, std::string& b) { b.assign(kBootstrapLimit, 'b'); }, nullptr,
         kVerified},
        {"start-up file size differs", nullptr,
         [](const ScratchDrive& d, json::Value&) { d.write("app\\core\\main\\index.js", "longer than declared, surely\n\n\n\n\n\n\n"); },
         "B_LAUNCH_FILES_STAGE\n"},
        {"start-up file digest differs", nullptr,
         [](const ScratchDrive&, json::Value& q) { q["files"][4]["sha256"] = sha256_hex("not the probe"); },
         "B_LAUNCH_FILES_STAGE\n"},
        {"bootstrap of 131073 bytes", [](PayloadContent&, std::string& b) { b.assign(kBootstrapLimit + 1, 'b'); },
         [](const ScratchDrive&, json::Value& q) { q["bootstrapSHA256"] = sha256_hex(std::string(kBootstrapLimit, 'b')); },
         "B_LAUNCH_FILES_STAGE\n"},
        {"missing folder under core", nullptr,
         [](const ScratchDrive& d, json::Value&) { fs::remove(d.host("user/core/home/AppData/Local")); },
         "B_LAUNCH_FILES_STAGE B_LAUNCH_IO win32=2\n"},
        // Open failures quote the path, which the request chose: a name
        // that spells a stage code must not choose the stage.
        {"missing workspace root named like a stage code", nullptr,
         [](const ScratchDrive& d, json::Value& q) { q["workspaceRoot"] = d.win("B_LAUNCH_IDENTITY_STAGE"); },
         "B_LAUNCH_FILES_STAGE B_LAUNCH_IO win32=2\n"},
        {"missing start-up file named like a stage code", nullptr,
         [](const ScratchDrive&, json::Value& q) {
             q["files"].push_back(
                 {{"path", "core/main/B_LAUNCH_TOKEN_STAGE.js"}, {"sha256", sha256_hex("absent")}, {"bytes", 6}});
         },
         "B_LAUNCH_FILES_STAGE B_LAUNCH_IO win32=2\n"},
        {"hard-linked start-up file", nullptr,
         [](const ScratchDrive& d, json::Value&) {
             fs::create_hard_link(d.host("app/desktop/native-realpath.mjs"), d.host("work/realpath-link.mjs"));
         },
         "B_LAUNCH_FILES_STAGE\n"},
        // The application root itself cannot be a link here: the host reports
        // the executable's path with links resolved, so the location check
        // would stop first. Another root shows the same refusal.
        {"link in place of the user data root", nullptr,
         [](const ScratchDrive& d, json::Value&) {
             fs::rename(d.host("user"), d.host("real-user"));
             fs::create_directory_symlink(d.host("real-user"), d.host("user"));
         },
         "B_LAUNCH_FILES_STAGE\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.native_only && under_wine()) continue;
        Installation fixture;
        auto files = fixture.payload();
        std::string bootstrap = "export {};\n";
        if (row.content) row.content(files, bootstrap);
        auto request = fixture.install(files, bootstrap);
        if (row.after) row.after(fixture.drive, request);
        const auto r = fixture.run(request);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
    }
}

// The launcher's own path must be the expected one up to ASCII letter case.
TEST(InstalledLauncher, LocationCheck) {
    Installation installed;
    auto request = installed.install(installed.payload());
    const std::string app = request["applicationRoot"].get<std::string>();

    auto lower_drive = request;
    std::string lowered = app;
    lowered[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[0])));
    lower_drive["applicationRoot"] = lowered;
    auto r = installed.run(lower_drive);
    EXPECT_EQ(r.err, kVerified) << "drive letter case";

    if (under_wine()) {
        // Wine finds files whatever their case, so the whole root may differ.
        auto upper = request;
        std::string raised = app;
        for (char& c : raised) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        upper["applicationRoot"] = raised;
        r = installed.run(upper);
        EXPECT_EQ(r.err, kVerified) << "whole root in capitals";
    }

    // The same program, verified payload and all, started from elsewhere.
    const fs::path elsewhere = installed.drive.host("work/production-native-launch.exe");
    fs::copy_file(installed.drive.host(std::string("app/") + kLauncherPath), elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_exec, fs::perm_options::add);
    r = installed.run(request, elsewhere);
    EXPECT_EQ(r.err, "B_LAUNCH_LOCATION_STAGE\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST(InstalledLauncher, AnExecutableOffTheMachineHasNoPath) {
    if (under_wine()) GTEST_SKIP() << "under Wine every host path is on drive Z:";
    Installation installed;
    auto request = installed.install(installed.payload());
    // The built program itself lies on no drive of the test's machine.
    const auto r = installed.run(request, built_launcher());
    EXPECT_EQ(r.err, "B_LAUNCH_FAILED B_LAUNCH_IO win32=2\n");
    EXPECT_EQ(r.exit_code, 1);
}

// Whether some process has `file` open, from the descriptors that /proc shows.
bool held_open(const fs::path& file) {
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        std::error_code inner;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", inner)) {
            std::error_code link;
            if (fs::read_symlink(fd.path(), link) == file) return true;
        }
    }
    return false;
}

// Another Windows process holds a start-up file open for writing: cmd's
// redirection keeps it open while `find` waits on its input.
TEST(InstalledLauncher, AStartupFileHeldForWritingFailsWithTheSharingViolation) {
    if (!under_wine()) GTEST_SKIP() << "the host layer has no sharing modes";
    Installation installed;
    auto request = installed.install(installed.payload());
    const fs::path held = installed.drive.host("app/core/main/sidecar.js");
    const std::string command = "find \"never-matches\" >> " + installed.drive.win("app\\core\\main\\sidecar.js");

    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    std::vector<std::string> args = {"wine", "cmd", "/c", command};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t holder = 0;
    ASSERT_EQ(::posix_spawnp(&holder, "wine", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!held_open(fs::canonical(held)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool holding = held_open(fs::canonical(held));
    const auto r = holding ? installed.run(request) : RunResult{};

    ::close(input[1]);  // end of input: find exits and the file is released
    int status = 0;
    ::waitpid(holder, &status, 0);

    ASSERT_TRUE(holding) << "the holder never opened the file";
    EXPECT_EQ(r.err, "B_LAUNCH_FILES_STAGE B_LAUNCH_IO win32=32\n");
    EXPECT_EQ(r.exit_code, 1);
    // Released, the same payload passes again.
    EXPECT_EQ(installed.run(request).err, kVerified);
}

}  // namespace
}  // namespace pnl::test
