/*
 * Tests prepare_elevated_spawn_context_for_permissions_with_policy, which readies an elevated
 * sandboxed start. It creates the sandbox home under the state folder, logs the command line,
 * rewrites the shared environment and computes write roots. It then hands these to an injected
 * identity-store step for credentials. Only after credentials arrive does it load or create
 * capability SIDs and grant the null device to the child's first SID. The fixture records every
 * identity-store call and can make it fail. The tests pin the order: the START log line precedes
 * the credentials call, and no SID file appears when that call fails.
 */
#include "sandbox/spawn_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "os/security.hpp"
#include "sandbox/acl.hpp"
#include "sandbox/cap.hpp"
#include "sandbox/logging.hpp"
#include "tests/unit/sandbox/grants_fixture.hpp"

namespace pnl::sandbox {
namespace {

using permissions::FileSystemAccessMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the identity store was asked, copied out of the borrowed request.
struct CredsCall {
    std::string cwd;
    std::string quarn_home;
    Environment env;
    std::optional<PathList> read_roots;
    bool read_roots_include_platform_defaults = false;
    std::optional<PathList> write_roots;
    PathList deny_read_paths;
    PathList deny_write_paths;
    bool force_offline = false;
    bool use_marker_proxy_settings = false;
};

class SpawnContext : public test::GrantsFixture {
protected:
    SpawnContext() {
        // The constructor also gives the workspace .git and docs subfolders.
        mkdir("work\\src");
        mkdir("work\\.git");
        mkdir("work\\docs");
    }

    std::string home() const { return win("state"); }
    std::string sandbox_home() const { return win("state\\.sandbox"); }

    // docs is read-only inside a writable workspace, so it later shows up among the deny-write
    // paths handed to the identity store.
    permissions::PermissionProfile writable_workspace() const {
        return profile_of({{win("work"), FileSystemAccessMode::Write}, {win("work\\docs"), FileSystemAccessMode::Read}});
    }
    permissions::PermissionProfile read_only_workspace() const {
        return profile_of({{win("work"), FileSystemAccessMode::Read}});
    }

    ObtainSandboxCreds recording_step() {
        // Each call is copied into calls before answering. If creds_failure is set, its error is
        // returned unchanged; otherwise a fixed username and password come back.
        return [this](const LogonCredsRequest& request) -> Result<SandboxCreds> {
            calls.push_back({std::string(request.cwd), std::string(request.quarn_home), request.env, request.read_roots,
                             request.read_roots_include_platform_defaults, request.write_roots, request.deny_read_paths,
                             request.deny_write_paths, request.force_offline, request.use_marker_proxy_settings});
            if (creds_failure) return pnl::unexpected(*creds_failure);
            return SandboxCreds{"TolvaBOffline", "secret-of-the-test"};
        };
    }

    Result<ElevatedSpawnContext> prepare(const permissions::PermissionProfile& profile, const SpawnRootOptions& roots) {
        // The fixture's env and command are passed in. env is a member, so tests can inspect how
        // the preparation rewrote it.
        return prepare_elevated_spawn_context_for_permissions_with_policy(
            resolve(profile, win("work")), home(), win("work"), env, command, roots, std::nullopt, recording_step());
    }

    std::string log_text() const {
        const std::string path = current_log_file_path(sandbox_home());
        // The log path is made relative to the fixture root by stripping that prefix and any
        // leading backslashes, then read through the fixture.
        std::string rel = path.substr(win("").size());
        while (!rel.empty() && (rel.front() == '\\')) rel.erase(0, 1);
        return read(rel);
    }

    // Natively the host layer keeps the null device's list; Wine keeps none
    // between handles (see the acl tests), so there it cannot be read back.
    std::vector<std::string> null_device_grantees() const {
        std::vector<std::string> sids;
        const auto dacl = os::read_object_dacl(os::kNullDevicePath);
        // When the null device's DACL cannot be read, the list is empty. Otherwise it holds only
        // the allow entries with exactly kNullDeviceAccess.
        if (!dacl) return sids;
        for (const auto& entry : dacl->entries) {
            if (entry.kind == os::AccessEntry::Kind::allow && entry.mask == kNullDeviceAccess) sids.push_back(entry.sid);
        }
        return sids;
    }

    // OUT holds a null-device path with surrounding spaces, which the preparation turns into NUL.
    // PAGER is an ordinary value that must be left as it is.
    Environment env = {{"OUT", " /dev/null "}, {"PAGER", "less"}};
    std::vector<std::string> command = {"C:\\app\\node.exe", "--preserve-symlinks", "C:\\prep\\bootstrap.mjs"};
    std::vector<CredsCall> calls;
    std::optional<Error> creds_failure;
};

TEST_F(SpawnContext, AWritingChildGetsTheSidsOfItsWriteRootsAndTheFirstOpensTheNullDevice) {
    // The sandbox home and log folder are both state\.sandbox. The credentials are those the
    // recorded step returned, and the START line joins the command with single spaces.
    const auto context = prepare(writable_workspace(), {.read_roots = PathList{win("app")}, .force_offline = true});
    ASSERT_TRUE(context.has_value()) << context.error().display_chain();

    EXPECT_EQ(context->sandbox_home, sandbox_home());
    EXPECT_TRUE(std::filesystem::is_directory(host("state/.sandbox")));
    EXPECT_EQ(context->log_dir, sandbox_home());
    EXPECT_EQ(context->creds.username, "TolvaBOffline");
    EXPECT_EQ(context->creds.password, "secret-of-the-test");
    EXPECT_THAT(log_text(), HasSubstr("START: C:\\app\\node.exe --preserve-symlinks C:\\prep\\bootstrap.mjs\n"));

    // One SID for the one write root: the workspace's, kept in the SID file.
    const auto caps = load_or_create_cap_sids(home());
    ASSERT_TRUE(caps.has_value());
    const auto workspace_sid = workspace_cap_sid_for_cwd(home(), win("work"));
    ASSERT_TRUE(workspace_sid.has_value());
    EXPECT_THAT(context->cap_sids, ElementsAre(*workspace_sid));
    EXPECT_NE(context->cap_sids.front(), caps->readonly);
    if (!test::running_under_wine()) {
        EXPECT_THAT(null_device_grantees(), ::testing::Contains(context->cap_sids.front()));
    }

    // The environment was made safe before anyone saw it.
    EXPECT_EQ(env.at("OUT"), "NUL");
    EXPECT_EQ(env.at("PAGER"), "less");
    EXPECT_EQ(env.at("GIT_PAGER"), "more.com");
    EXPECT_EQ(env.at("GIT_CONFIG_COUNT"), "2");

    // The identity store saw the adjusted environment, the computed write
    // roots and, with no deny-write list given, the read-only parts of them.
    ASSERT_EQ(calls.size(), 1u);
    const CredsCall& call = calls.front();
    EXPECT_EQ(call.env, env);
    EXPECT_EQ(call.cwd, win("work"));
    EXPECT_EQ(call.quarn_home, home());
    EXPECT_EQ(call.read_roots, PathList{win("app")});
    ASSERT_TRUE(call.write_roots.has_value());
    EXPECT_THAT(*call.write_roots, ElementsAre(*try_canonicalize_path(win("work"))));
    EXPECT_THAT(call.deny_write_paths, ::testing::Contains(win("work\\docs")));
    EXPECT_TRUE(call.force_offline);
    EXPECT_FALSE(call.use_marker_proxy_settings);
}

TEST_F(SpawnContext, RootListsReachTheIdentityStoreAsThePermissionsAndTheCallerDecide) {
    const PathList given_writes = {win("work")};
    const PathList given_denies = {win("secret")};
    struct Row {
        const char* name;
        bool writable;
        SpawnRootOptions roots;
        std::optional<PathList> expected_write_roots;
        bool deny_write_as_given;
    };
    // A read-only child with no override gets no write roots (nullopt), and an override is handed
    // on unfiltered. A writing child's override is filtered and canonicalised. A given deny-write
    // list passes as given, and deny-read paths always pass unchanged.
    const Row rows[] = {
        {"read-only, no override: nothing gathered here", false, {}, std::nullopt, false},
        {"read-only, override handed on as given", false, {.write_roots = PathList{win("elsewhere")}},
         PathList{win("elsewhere")}, false},
        {"writing, override filtered and canonical", true, {.write_roots = given_writes},
         PathList{*try_canonicalize_path(win("work"))}, false},
        {"deny-write list given", true, {.deny_read_paths = given_denies, .deny_write_paths = given_denies},
         PathList{*try_canonicalize_path(win("work"))}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        calls.clear();
        const auto context = prepare(row.writable ? writable_workspace() : read_only_workspace(), row.roots);
        ASSERT_TRUE(context.has_value()) << context.error().display_chain();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls.front().write_roots, row.expected_write_roots);
        EXPECT_EQ(calls.front().deny_read_paths, row.roots.deny_read_paths);
        if (row.deny_write_as_given) {
            EXPECT_EQ(calls.front().deny_write_paths, given_denies);
        }
        if (!row.writable) {
            // A read-only child carries exactly the read-only SID, which also opens NUL.
            const auto caps = load_or_create_cap_sids(home());
            ASSERT_TRUE(caps.has_value());
            EXPECT_THAT(context->cap_sids, ElementsAre(caps->readonly));
            if (!test::running_under_wine()) {
                EXPECT_THAT(null_device_grantees(), ::testing::Contains(caps->readonly));
            }
        }
    }
}

TEST_F(SpawnContext, AWritingChildWithEveryWriteRootFilteredAwayFailsAfterTheCredentials) {
    // The launcher's own state is never writable, so this override is emptied.
    const auto context = prepare(writable_workspace(), {.write_roots = PathList{sandbox_home()}});
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().display_chain(), kNoWriteRootCapabilitySids);
    EXPECT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls.front().write_roots.has_value());
    EXPECT_TRUE(calls.front().write_roots->empty());
}

TEST_F(SpawnContext, ACredentialsFailurePassesUnchangedAndNothingIsGranted) {
    // The step's error keeps its context chain, outer code first. The START line is logged, but no
    // cap_sid file is made and the null device's grantees match the snapshot taken before.
    creds_failure = Error(Code{"B_EXISTING_SANDBOX_SETUP_REQUIRED"}).context(Code{"B_LAUNCH_IDENTITY_STAGE"});
    const auto before = null_device_grantees();
    const auto context = prepare(writable_workspace(), {});
    ASSERT_FALSE(context.has_value());
    EXPECT_TRUE(context.error().has_code("B_LAUNCH_IDENTITY_STAGE"));
    EXPECT_THAT(context.error().messages(), ElementsAre("B_LAUNCH_IDENTITY_STAGE", "B_EXISTING_SANDBOX_SETUP_REQUIRED"));
    // The start was logged before the credentials were asked for; no SID was made or granted.
    EXPECT_THAT(log_text(), HasSubstr("START: "));
    EXPECT_FALSE(std::filesystem::exists(host("state/cap_sid")));
    EXPECT_EQ(null_device_grantees(), before);
}

TEST_F(SpawnContext, NoSandboxFolderOrNoIdentityStoreStopsBeforeAnyCredentials) {
    // With a file where the state folder should be, creating the sandbox home fails with an OS
    // error before the identity store is asked.
    write("state", "a file where the state folder should be");
    const auto blocked = prepare(writable_workspace(), {});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().first_os_code().has_value()) << blocked.error().display_chain();
    EXPECT_TRUE(calls.empty());

    // Once the file is removed, home creation can succeed. A null step then fails with "no
    // identity store", still before any SID file is written.
    std::filesystem::remove(host("state"));
    const auto no_store = prepare_elevated_spawn_context_for_permissions_with_policy(
        resolve(writable_workspace(), win("work")), home(), win("work"), env, command, {}, std::nullopt, nullptr);
    ASSERT_FALSE(no_store.has_value());
    EXPECT_THAT(no_store.error().display_chain(), HasSubstr("no identity store"));
    EXPECT_FALSE(std::filesystem::exists(host("state/cap_sid")));
}

}  // namespace
}  // namespace pnl::sandbox
