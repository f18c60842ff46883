#include "setup_program/refresh.hpp"
#include "setup_program/program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "os/security.hpp"
#include "sandbox/cap.hpp"
#include "tests/support/host_file.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::setup_program {
namespace {

using os::AccessEntry;
using protocol::SetupErrorCode;
namespace fs = std::filesystem;

// Wine 8 accepts a file's new access list and keeps none of it: it reports
// a list made from the file's mode bits. The lists are then read back only
// natively (host records) and on Windows itself.
bool file_access_lists_are_kept() {
#ifdef _WIN32
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
#else
    return true;
#endif
}

// A launcher state folder, a workspace with a secret folder and a .git, and
// one folder to read.
class RefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"state", "read", "work\\secret", "work\\.git"}) drive_.mkdir(dir);
    }

    protocol::ElevationPayload payload(bool preserve, std::vector<std::string> deny_read) const {
        protocol::ElevationPayload p;
        p.offline_username = "TolvaBOffline";
        p.online_username = "TolvaBOnline";
        p.quarn_home = drive_.win("state");
        p.command_cwd = drive_.win("work");
        p.read_roots = {drive_.win("read")};
        p.write_roots = {drive_.win("work")};
        p.deny_read_paths = std::move(deny_read);
        p.deny_write_paths = {drive_.win("work\\.git")};
        p.real_user = "alice";
        p.refresh_only = true;
        p.preserve_existing_deny_read = preserve;
        return p;
    }

    // The explicit entries of the sandbox SIDs on `relative`, as kind/mask per SID name.
    std::vector<std::string> sandbox_entries(std::string_view relative) const {
        const auto caps = sandbox::load_or_create_cap_sids(drive_.win("state"));
        EXPECT_TRUE(caps.has_value());
        const auto work_sid = sandbox::workspace_cap_sid_for_cwd(drive_.win("state"), drive_.win("work"));
        EXPECT_TRUE(work_sid.has_value());
        const std::map<std::string, std::string> names = {{caps->readonly, "readonly"}, {*work_sid, "workspace"}};
        const auto dacl = os::read_path_dacl(drive_.win(relative));
        EXPECT_TRUE(dacl.has_value()) << dacl.error().display_chain();
        std::vector<std::string> out;
        if (!dacl) return out;
        for (const auto& e : dacl->entries) {
            // Entries inherited from the folders above are theirs, not this path's.
            if ((e.flags & os::access::kInherited) != 0) continue;
            const auto name = names.find(e.sid);
            if (name == names.end()) continue;
            char mask[16];
            std::snprintf(mask, sizeof mask, "%x", e.mask);
            out.push_back(std::string(e.kind == AccessEntry::Kind::deny ? "deny " : "allow ") + mask + " " +
                          name->second);
        }
        return out;
    }

    pnl::test::ScratchDrive drive_;
};

TEST_F(RefreshTest, EachRootGetsItsGrantForTheSandboxSids) {
    const auto payload_in = payload(true, {drive_.win("work\\secret"), drive_.win("work\\not-there")});
    // Twice: a second refresh finds its entries in place and sets nothing.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first refresh" : "second refresh");
        const auto done = run_refresh(payload_in);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        EXPECT_THAT(done->skipped, ::testing::ElementsAre("deny read on " + drive_.win("work\\not-there") + ": missing"));
        if (!file_access_lists_are_kept()) continue;
        // Paths whose entries are in place are not set again (setting a
        // folder's list carries it down the whole tree).
        const std::size_t written = round == 0 ? 1 : 0;
        EXPECT_EQ(done->read_grants, written);
        EXPECT_EQ(done->write_grants, written);
        EXPECT_EQ(done->deny_read_entries, written);
        EXPECT_EQ(done->deny_write_entries, written);
        EXPECT_EQ(done->unchanged, round == 0 ? 0u : 4u);

        EXPECT_THAT(sandbox_entries("read"), ::testing::UnorderedElementsAre("allow 1200a9 readonly", "allow 1200a9 workspace"));
        EXPECT_THAT(sandbox_entries("work"), ::testing::ElementsAre("allow 1301bf workspace"));
        EXPECT_THAT(sandbox_entries("work\\secret"), ::testing::UnorderedElementsAre("deny 29 readonly", "deny 29 workspace"));
        EXPECT_THAT(sandbox_entries("work\\.git"),
                    ::testing::UnorderedElementsAre("deny 10156 readonly", "deny 10156 workspace"));
    }
}

TEST_F(RefreshTest, DenyReadRulesOfEarlierRefreshesAreKeptOrLiftedAsAsked) {
    struct Row {
        const char* name;
        bool preserve;
        std::vector<std::string> secret_entries;
    };
    // The later refresh no longer denies reading the secret folder, but
    // still denies writing it: lifting the read denial must not lift that.
    if (!file_access_lists_are_kept()) GTEST_SKIP() << "this system keeps no access list on files";
    const Row rows[] = {
        {"preserving", true, {"deny 1017f readonly", "deny 1017f workspace"}},
        {"replacing", false, {"deny 10156 readonly", "deny 10156 workspace"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(run_refresh(payload(true, {drive_.win("work\\secret")})).has_value());
        auto later_payload = payload(row.preserve, {});
        later_payload.deny_write_paths.push_back(drive_.win("work\\secret"));
        const auto later = run_refresh(later_payload);
        ASSERT_TRUE(later.has_value()) << later.error().message;
        EXPECT_THAT(sandbox_entries("work\\secret"), ::testing::UnorderedElementsAreArray(row.secret_entries));
        // Neither touches the grants that are still asked for.
        EXPECT_THAT(sandbox_entries("work"), ::testing::ElementsAre("allow 1301bf workspace"));
    }
}

TEST_F(RefreshTest, AFailingProgramLeavesAReportWithItsCodeWhereItCan) {
    const auto encode = [](const protocol::ElevationPayload& p) {
        auto encoded = protocol::encode_elevation_payload(p);
        EXPECT_TRUE(encoded.has_value());
        return encoded.value_or("");
    };
    // A provisioning run for an account that is not one of the sandbox's.
    auto provisioning = payload(false, {});
    provisioning.refresh_only = false;
    provisioning.mode = protocol::SetupMode::interactive_provision;
    provisioning.online_username = "Administrator";
    auto old_version = payload(false, {});
    old_version.version = 4;
    // The drive the scratch folder is on, at its root.
    auto drive_root = payload(false, {drive_.win("").substr(0, 3)});

    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::optional<SetupErrorCode> code;  // nullopt: no report can be written
        std::string message_prefix;
    };
    const Row rows[] = {
        {"no argument", {}, {}, std::nullopt, ""},
        {"an argument that is no base64", {"not base64!"}, {}, std::nullopt, ""},
        {"provisioning of another account", {encode(provisioning)}, {}, SetupErrorCode::HelperRequestArgsFailed,
         "refusing to provision accounts other than TolvaBOffline and TolvaBOnline"},
        {"payload of another version", {encode(old_version)}, {}, SetupErrorCode::HelperRequestArgsFailed,
         "setup payload version 4 is not supported"},
        {"deny-read on a drive root", {encode(drive_root)}, {}, SetupErrorCode::HelperUnknownError,
         "refusing to apply a deny-read ACE to filesystem root"},
        {"environment transport with a chunk missing",
         {"--launch-payload-env"},
         {{"QUARN_SANDBOX_LAUNCH_COUNT", "2"}, {"QUARN_SANDBOX_LAUNCH_BYTES", "8"}, {"QUARN_SANDBOX_LAUNCH_0", "abcd"}},
         std::nullopt, ""},
    };
    const fs::path report = drive_.host("state/.sandbox/setup_error.json");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(report);
        const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            const auto it = row.env.find(std::string(name));
            return it == row.env.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(run_setup_program(row.args, lookup), kFailureExitCode);
        if (!row.code) {
            EXPECT_FALSE(fs::exists(report));
            continue;
        }
        const auto parsed = protocol::parse_setup_error_report(test::read_host_file(report));
        ASSERT_TRUE(parsed.has_value()) << test::read_host_file(report);
        EXPECT_EQ(parsed->code, *row.code);
        EXPECT_THAT(parsed->message, ::testing::HasSubstr(row.message_prefix));
    }
    // Nothing was granted by any of them.
    EXPECT_THAT(sandbox_entries("work"), ::testing::IsEmpty());
}

TEST_F(RefreshTest, ThePayloadArrivesThroughTheEnvironmentToo) {
    const auto encoded = protocol::encode_elevation_payload(payload(true, {}));
    ASSERT_TRUE(encoded.has_value());
    protocol::EnvironmentMap env;
    ASSERT_TRUE(protocol::encode(*encoded, env).has_value());
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        const auto it = env.find(std::string(name));
        return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(run_setup_program({"--launch-payload-env"}, lookup), 0);
    if (file_access_lists_are_kept()) {
        EXPECT_THAT(sandbox_entries("work"), ::testing::ElementsAre("allow 1301bf workspace"));
    }
    EXPECT_FALSE(fs::exists(drive_.host("state/.sandbox/setup_error.json")));
}

}  // namespace
}  // namespace pnl::setup_program
