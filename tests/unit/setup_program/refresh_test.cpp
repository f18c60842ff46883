#include "setup_program/refresh.hpp"
#include "setup_program/program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "os/account_records.hpp"
#include "os/security.hpp"
#include "sandbox/cap.hpp"
#include "tests/support/host_file.hpp"
#include "tests/support/scratch_drive.hpp"
#include "tests/unit/sandbox/grants_fixture.hpp"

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

constexpr std::string_view kOfflineSid = "S-1-5-21-7-7-7-1001";
constexpr std::string_view kOnlineSid = "S-1-5-21-7-7-7-1002";

// A launcher state folder, a workspace with a secret folder and a .git, one
// folder to read, and the machine's two sandbox accounts.
class RefreshTest : public test::GrantsFixture {
protected:
    void SetUp() override {
        for (const char* dir : {"state", "read", "work\\secret", "work\\.git"}) mkdir(dir);
        write_accounts({{"TolvaBOffline", std::string(kOfflineSid), 0, {}}, {"TolvaBOnline", std::string(kOnlineSid), 0, {}}});
    }

    protocol::ElevationPayload payload(bool preserve, std::vector<std::string> deny_read) const {
        protocol::ElevationPayload p;
        p.offline_username = "TolvaBOffline";
        p.online_username = "TolvaBOnline";
        p.quarn_home = win("state");
        p.command_cwd = win("work");
        p.read_roots = {win("read")};
        p.write_roots = {win("work")};
        p.deny_read_paths = std::move(deny_read);
        p.deny_write_paths = {win("work\\.git")};
        p.real_user = "alice";
        p.refresh_only = true;
        p.preserve_existing_deny_read = preserve;
        return p;
    }

    // The entries of the sandbox SIDs on `relative` (the object a path
    // leads to, or with `Link` the link itself), as "kind mask name".
    enum class Object { reached, link_itself };
    std::vector<std::string> sandbox_entries(std::string_view relative, Object object = Object::reached) const {
        const auto caps = sandbox::load_or_create_cap_sids(win("state"));
        EXPECT_TRUE(caps.has_value());
        const auto work_sid = sandbox::workspace_cap_sid_for_cwd(win("state"), win("work"));
        EXPECT_TRUE(work_sid.has_value());
        const std::map<std::string, std::string> names = {{caps->readonly, "readonly"},
                                                          {*work_sid, "workspace"},
                                                          {std::string(kOfflineSid), "offline"},
                                                          {std::string(kOnlineSid), "online"}};
        const auto dacl = object == Object::link_itself ? os::read_link_dacl(win(relative)) : os::read_path_dacl(win(relative));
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

    // "kind mask name" for each of these SID names.
    static std::vector<std::string> each(std::string_view kind_mask, std::initializer_list<const char*> names) {
        std::vector<std::string> out;
        for (const char* name : names) out.push_back(std::string(kind_mask) + " " + name);
        return out;
    }
    static constexpr std::initializer_list<const char*> kEverySid = {"offline", "online", "readonly", "workspace"};
};

TEST_F(RefreshTest, EachRootGetsItsGrantForTheSandboxSids) {
    const auto payload_in = payload(true, {win("work\\secret"), win("work\\not-there")});
    // Twice: a second refresh finds its entries in place and sets nothing.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first refresh" : "second refresh");
        const auto done = run_refresh(payload_in);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        EXPECT_THAT(done->skipped, ::testing::ElementsAre("deny read on " + win("work\\not-there") + ": missing"));
        if (!file_access_lists_are_kept()) continue;
        // Paths whose entries are in place are not set again (setting a
        // folder's list carries it down the whole tree).
        const std::size_t written = round == 0 ? 1 : 0;
        EXPECT_EQ(done->read_grants, written);
        EXPECT_EQ(done->write_grants, written);
        EXPECT_EQ(done->deny_read_entries, written);
        EXPECT_EQ(done->deny_write_entries, written);
        EXPECT_EQ(done->unchanged, round == 0 ? 0u : 4u);

        // Reads are decided by the accounts' own SIDs; a write by the
        // account and the root's capability SID together.
        EXPECT_THAT(sandbox_entries("read"), ::testing::UnorderedElementsAreArray(each("allow 1200a9", kEverySid)));
        EXPECT_THAT(sandbox_entries("work"),
                    ::testing::UnorderedElementsAreArray(each("allow 1301bf", {"offline", "online", "workspace"})));
        EXPECT_THAT(sandbox_entries("work\\secret"), ::testing::UnorderedElementsAreArray(each("deny 29", kEverySid)));
        EXPECT_THAT(sandbox_entries("work\\.git"), ::testing::UnorderedElementsAreArray(each("deny 10156", kEverySid)));
    }
}

TEST_F(RefreshTest, AGrantOnAPathThisRunDeniesLeavesTheDenialInPlace) {
    // Merging a grant takes the same SID's denied rights out of its denial;
    // a folder that is both a read root and denied reading keeps its denial.
    if (!file_access_lists_are_kept()) GTEST_SKIP() << "this system keeps no access list on files";
    auto both = payload(true, {win("read")});
    both.deny_write_paths.push_back(win("work"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first refresh" : "second refresh");
        const auto done = run_refresh(both);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        auto read_expected = each("deny 29", kEverySid);
        for (auto& entry : each("allow 1200a9", kEverySid)) read_expected.push_back(entry);
        EXPECT_THAT(sandbox_entries("read"), ::testing::UnorderedElementsAreArray(read_expected));
        auto work_expected = each("deny 10156", kEverySid);
        for (auto& entry : each("allow 1301bf", {"offline", "online", "workspace"})) work_expected.push_back(entry);
        EXPECT_THAT(sandbox_entries("work"), ::testing::UnorderedElementsAreArray(work_expected));
    }
}

TEST_F(RefreshTest, OnlyEntriesThatReachWhatLiesBelowCountAsInPlace) {
    // A denial of the folder alone, or one it only hands down, looks like the
    // refresh's own entry; taking it for one would leave the files inside
    // writable.
    if (!file_access_lists_are_kept()) GTEST_SKIP() << "this system keeps no access list on files";
    write("work\\.git\\config", "[core]");
    const auto caps = sandbox::load_or_create_cap_sids(win("state"));
    ASSERT_TRUE(caps.has_value());
    const auto work_sid = sandbox::workspace_cap_sid_for_cwd(win("state"), win("work"));
    ASSERT_TRUE(work_sid.has_value());
    std::vector<os::PathAccessEntry> folder_only;
    for (const auto& text : {caps->readonly, *work_sid, std::string(kOfflineSid), std::string(kOnlineSid)}) {
        folder_only.push_back({AccessEntry::Kind::deny, kDenyWriteMask, os::sid_from_string(text).value()});
    }
    // Set on the folder as an object: explicit, and inherited by nothing.
    ASSERT_TRUE(os::add_link_access_entries(win("work\\.git"), folder_only).has_value());
    ASSERT_THAT(sandbox_entries("work\\.git\\config"), ::testing::IsEmpty());

    const auto done = run_refresh(payload(true, {}));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    const auto dacl = os::read_path_dacl(win("work\\.git\\config"));
    ASSERT_TRUE(dacl.has_value());
    std::set<std::string> denied;
    for (const auto& e : dacl->entries) {
        if (e.kind == AccessEntry::Kind::deny && (e.mask & kDenyWriteMask) == kDenyWriteMask) denied.insert(e.sid);
    }
    EXPECT_EQ(denied.size(), 4u) << "the file inside the denied folder is not denied for every sandbox SID";
}

TEST_F(RefreshTest, ReadOnlyLinksAreProtectedAsObjectsDanglingOrNot) {
    mkdir("outside");
    if (!scratch_.dir_link("work\\.agents", "outside") || !scratch_.dir_link("work\\.aws", "nowhere")) {
        GTEST_SKIP() << "this system makes no links";
    }
    auto links = payload(true, {});
    links.deny_write_paths = {win("work\\.agents"), win("work\\.aws")};
    const auto done = run_refresh(links);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_THAT(done->skipped, ::testing::IsEmpty());
    const auto denied = each("deny 10156", kEverySid);
    // The link itself, so that it can be neither removed nor replaced; and
    // what it leads to, so that nothing is written through it.
    EXPECT_THAT(sandbox_entries("work\\.agents", Object::link_itself), ::testing::UnorderedElementsAreArray(denied));
    EXPECT_THAT(sandbox_entries("outside"), ::testing::UnorderedElementsAreArray(denied));
    EXPECT_THAT(sandbox_entries("work\\.aws", Object::link_itself), ::testing::UnorderedElementsAreArray(denied));
    // Once in place, nothing is set again.
    const auto again = run_refresh(links);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->deny_write_entries, 0u);
}

TEST_F(RefreshTest, AnAccountThatCannotBeResolvedEndsTheRefresh) {
    // Without the account's SID a deny-read entry would bind nothing.
    write_accounts({{"TolvaBOffline", std::string(kOfflineSid), 0, {}}});
    const auto done = run_refresh(payload(true, {win("work\\secret")}));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, SetupErrorCode::HelperSidResolveFailed);
    EXPECT_THAT(done.error().message, ::testing::HasSubstr("TolvaBOnline"));
    EXPECT_THAT(sandbox_entries("work\\secret"), ::testing::IsEmpty());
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
        {"preserving", true, each("deny 1017f", kEverySid)},
        {"replacing", false, each("deny 10156", kEverySid)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(run_refresh(payload(true, {win("work\\secret")})).has_value());
        auto later_payload = payload(row.preserve, {});
        later_payload.deny_write_paths.push_back(win("work\\secret"));
        const auto later = run_refresh(later_payload);
        ASSERT_TRUE(later.has_value()) << later.error().message;
        EXPECT_THAT(sandbox_entries("work\\secret"), ::testing::UnorderedElementsAreArray(row.secret_entries));
        // Neither touches the grants that are still asked for.
        EXPECT_THAT(sandbox_entries("work"),
                    ::testing::UnorderedElementsAreArray(each("allow 1301bf", {"offline", "online", "workspace"})));
    }
}

// The record of deny-read paths is rewritten only when its list changes: a
// refresh that finds everything in place writes nothing at all.
TEST_F(RefreshTest, TheDenyReadRecordIsWrittenOnlyWhenItsListChanges) {
    const std::string record = "state\\.sandbox\\" + std::string(kDenyReadRecordFileName);
    ASSERT_TRUE(run_refresh(payload(false, {win("work\\secret")})).has_value());
    EXPECT_NE(read(record).find("secret"), std::string::npos) << read(record);

    // Set a day back, so that any write would show.
    fs::last_write_time(host(record), fs::last_write_time(host(record)) - std::chrono::hours(24));
    const auto before = fs::last_write_time(host(record));
    ASSERT_TRUE(run_refresh(payload(false, {win("work\\secret")})).has_value());
    EXPECT_EQ(fs::last_write_time(host(record)), before) << "the same list was written again";

    ASSERT_TRUE(run_refresh(payload(false, {})).has_value());
    EXPECT_EQ(read(record), "[]");

#ifndef _WIN32
    // A link in the record's place is not taken for the record, even when
    // what it leads to says the same: the refresh refuses it.
    write("elsewhere.json", "[]");
    fs::remove(host(record));
    fs::create_symlink(host("elsewhere.json"), host(record));
    EXPECT_FALSE(run_refresh(payload(false, {})).has_value());
#endif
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
    auto drive_root = payload(false, {win("").substr(0, 3)});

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
    const fs::path report = host("state/.sandbox/setup_error.json");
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
        EXPECT_THAT(sandbox_entries("work"),
                    ::testing::UnorderedElementsAreArray(each("allow 1301bf", {"offline", "online", "workspace"})));
    }
    EXPECT_FALSE(fs::exists(host("state/.sandbox/setup_error.json")));
}

}  // namespace
}  // namespace pnl::setup_program
