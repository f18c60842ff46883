/*
 * Tests the desktop side of session spawning: building a DesktopPolicy from a permission profile,
 * random desktop names and their access descriptors, private desktops shared per account and
 * policy within one process, and which policy the session backend asks for before its runner
 * starts. The Desktops fixture creates scratch folders, then turns a list of path and mode entries
 * into an elevated legacy-runtime policy. Most checks compare whole policies by equality, so a
 * policy acts as a fingerprint of what a child may reach. On non-Windows hosts a last test checks
 * that a desktop goes away with the process that held it.
 */
#include "spawn/desktop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include "os/desktop.hpp"
#include "os/security.hpp"
#include "sandbox/cap.hpp"
#include "spawn/session_backend.hpp"
#include "tests/unit/sandbox/grants_fixture.hpp"

namespace pnl::spawn {
namespace {

using Mode = permissions::FileSystemAccessMode;
using permissions::NetworkSandboxPolicy;

class Desktops : public test::GrantsFixture {
protected:
    void SetUp() override {
        // Every path that entries and roots name exists before a test runs.
        for (const char* dir : {"work", "other", "state", "home\\Documents"}) mkdir(dir);
    }

    // Resolves the entries with work as the cwd, and always adds state as a deny-read path. When
    // write_override is given it replaces the profile's write roots; when it is nullopt, they stay
    // as resolved.
    Result<DesktopPolicy> policy(const std::vector<std::pair<std::string, Mode>>& entries,
                                 NetworkSandboxPolicy network, std::vector<std::string> cap_sids,
                                 std::optional<sandbox::PathList> write_override = std::nullopt) const {
        const auto permissions = resolve(profile_of(entries, network), win("work"));
        const sandbox::RootRequest request{permissions, win("work"), {}, win("state"), win("home")};
        sandbox::SetupRootOverrides overrides;
        overrides.write_roots = std::move(write_override);
        overrides.deny_read_paths = sandbox::PathList{win("state")};
        return DesktopPolicy::elevated(request, std::move(overrides), cap_sids, std::nullopt,
                                       sandbox::SetupRuntime::legacy);
    }

    std::vector<std::pair<std::string, Mode>> base_entries() const {
        // Baseline: work writable, other readable, state denied. Each row below changes one thing
        // from it.
        return {{win("work"), Mode::Write}, {win("other"), Mode::Read}, {win("state"), Mode::Deny}};
    }
};

TEST_F(Desktops, PolicyIsAFingerprintOfWhatTheChildMayReach) {
    const std::vector<std::string> sids = {"S-1-5-21-1-2-3-4", "S-1-5-21-9-8-7-6"};
    const auto base = policy(base_entries(), NetworkSandboxPolicy::Restricted, sids);
    ASSERT_TRUE(base.has_value()) << base.error().display_chain();
    EXPECT_TRUE(base->uses_write_capabilities);
    ASSERT_TRUE(base->read_roots.has_value());
    EXPECT_FALSE(base->deny_read_paths.empty());

    // Capability SIDs in the other order still give an equal policy, so their order is no part of
    // the fingerprint.
    const auto reordered = policy(base_entries(), NetworkSandboxPolicy::Restricted, {sids[1], sids[0]});
    ASSERT_TRUE(reordered.has_value());
    EXPECT_EQ(*reordered, *base);

    struct Row {
        const char* name;
        Result<DesktopPolicy> changed;
    };
    auto read_only = base_entries();
    // With work only readable there are no write capabilities, but the last row's override puts
    // work back as a write root, so the paths still match base.
    read_only[0].second = Mode::Read;
    auto more_writes = base_entries();
    more_writes.push_back({win("home\\Documents"), Mode::Write});
    // Each row differs from base in exactly one input, and each must compare unequal to base.
    const Row rows[] = {
        {"network enabled", policy(base_entries(), NetworkSandboxPolicy::Enabled, sids)},
        {"one more write root", policy(more_writes, NetworkSandboxPolicy::Restricted, sids)},
        {"another capability SID", policy(base_entries(), NetworkSandboxPolicy::Restricted, {sids[0]})},
        {"no write capabilities, same paths",
         policy(read_only, NetworkSandboxPolicy::Restricted, sids, sandbox::PathList{win("work")})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.changed.has_value()) << row.changed.error().display_chain();
        EXPECT_NE(*row.changed, *base);
    }
    // The last row differs only in the write-capability flag.
    DesktopPolicy flag_only = *rows[3].changed;
    // With the flag set back to true, this checks that the override rebuilt exactly the base write
    // roots.
    flag_only.uses_write_capabilities = true;
    EXPECT_EQ(flag_only.write_roots, base->write_roots);

    // One unparsable SID fails the whole policy. The message names the conversion call that
    // rejected it.
    const auto bad_sid = policy(base_entries(), NetworkSandboxPolicy::Restricted, {"S-1-5-21-1", "not a sid"});
    ASSERT_FALSE(bad_sid.has_value());
    EXPECT_THAT(bad_sid.error().message(), ::testing::StartsWith("ConvertStringSidToSidW failed for not a sid"));
}

TEST(DesktopNames, NameAndDescriptor) {
    const auto name = random_desktop_name();
    ASSERT_TRUE(name.has_value());
    // The name is the prefix plus 32 hex digits, and a second call gives a different name.
    EXPECT_TRUE(std::regex_match(*name, std::regex("TolvaBSandboxDesktop-[0-9a-f]{32}"))) << *name;
    EXPECT_NE(*random_desktop_name(), *name);
    // The creating account gets 0xf01ff and the sandbox account 0x201ff. Each extra SID follows
    // with 0x201ff, in the order it was passed. D:P marks the list as protected from inherited
    // entries.
    EXPECT_EQ(desktop_sddl("S-1-5-21-0-0-0-1000", "S-1-5-21-7-7-7-1001"),
              "D:P(A;;0xf01ff;;;S-1-5-21-0-0-0-1000)(A;;0x201ff;;;S-1-5-21-7-7-7-1001)");
    EXPECT_EQ(desktop_sddl("S-1-5-21-0-0-0-1000", "S-1-5-21-7-7-7-1001", {"S-1-5-21-1-2-3-4", "S-1-5-21-5-6-7-8"}),
              "D:P(A;;0xf01ff;;;S-1-5-21-0-0-0-1000)(A;;0x201ff;;;S-1-5-21-7-7-7-1001)"
              "(A;;0x201ff;;;S-1-5-21-1-2-3-4)(A;;0x201ff;;;S-1-5-21-5-6-7-8)");
}

TEST_F(Desktops, SharedPerAccountAndPolicyWithinTheProcess) {
    write_accounts({{"TolvaBOffline", "S-1-5-21-7-7-7-1001", 0, {}}, {"TolvaBOnline", "S-1-5-21-7-7-7-1002", 0, {}}});
    const auto p1 = policy(base_entries(), NetworkSandboxPolicy::Restricted, {"S-1-5-21-1-2-3-4"});
    const auto p2 = policy(base_entries(), NetworkSandboxPolicy::Enabled, {"S-1-5-21-1-2-3-4"});
    ASSERT_TRUE(p1.has_value() && p2.has_value());
    const sandbox::LogDir no_log;

    const auto first = shared_private_desktop_for_user("TolvaBOffline", *p1, no_log);
    ASSERT_TRUE(first.has_value()) << first.error().display_chain();
    // Account names that differ only in case share one desktop.
    EXPECT_EQ(shared_private_desktop_for_user("tolvaboffline", *p1, no_log), *first);
    const auto other_policy = shared_private_desktop_for_user("TolvaBOffline", *p2, no_log);
    const auto other_account = shared_private_desktop_for_user("TolvaBOnline", *p1, no_log);
    ASSERT_TRUE(other_policy.has_value() && other_account.has_value());
    // A different policy or a different account each gets its own desktop, and those two differ
    // from each other.
    EXPECT_NE(*other_policy, *first);
    EXPECT_NE(*other_account, *first);
    EXPECT_NE(*other_account, *other_policy);

    // The desktop exists under its name, open to the launching user, the
    // sandbox account and the child's capability SID only: the child's
    // write-restricted token needs the last for the desktop's write rights.
    const auto token = sandbox::get_current_token_for_restriction();
    ASSERT_TRUE(token.has_value());
    const auto owner = sandbox::string_from_sid_bytes(*sandbox::get_user_sid_bytes(*token));
    ASSERT_TRUE(owner.has_value());
    const auto sddl = os::desktop_dacl_sddl(*first);
    ASSERT_TRUE(sddl.has_value()) << sddl.error().display_chain();
    // This skip comes only after desktop_dacl_sddl has succeeded, so under Wine the desktop must
    // still exist by name.
    if (test::running_under_wine()) GTEST_SKIP() << "Wine reports no access list for a desktop";
    EXPECT_EQ(*sddl, "D:P(A;;0xf01ff;;;" + *owner +
                         ")(A;;0x201ff;;;S-1-5-21-7-7-7-1001)(A;;0x201ff;;;S-1-5-21-1-2-3-4)");
}

TEST_F(Desktops, UnresolvableAccountFailsBeforeAnyDesktop) {
    write_accounts({});
    const auto p = policy(base_entries(), NetworkSandboxPolicy::Restricted, {"S-1-5-21-1-2-3-4"});
    ASSERT_TRUE(p.has_value());
    ::testing::internal::CaptureStderr();
    const auto name = shared_private_desktop_for_user("Nobody", *p, std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(name.has_value());
    EXPECT_THAT(name.error().message(), ::testing::StartsWith("LookupAccountNameW failed for Nobody"));
    // Even with no log folder, exactly this one code line goes to stderr.
    EXPECT_EQ(err, "B_DESKTOP_RESOLVE_SID_FAILED\n");
}

// The backend builds the desktop's policy itself, before the runner starts.
// The roots the setup grants depend on the runtime (the registered one grants
// no helper folder), so the policy must be that of the runtime whose runner
// the start launches.
TEST_F(Desktops, TheBackendBuildsThePolicyForTheRuntimeItStarts) {
    // The helper folder must exist to be canonicalized. The canonical form, parsed the same way,
    // is what the lookup in read_roots is matched against.
    mkdir("state\\.sandbox-bin");
    const auto helper_bin = sandbox::try_canonicalize_path(win("state\\.sandbox-bin"));
    ASSERT_TRUE(helper_bin.has_value());
    const auto profile = profile_of(base_entries(), NetworkSandboxPolicy::Restricted);
    WindowsSandboxSessionRequest request;
    request.command = {"node"};
    request.cwd = win("work");
    request.permission_profile = &profile;
    request.workspace_roots = {*permissions::AbsolutePathBuf::from_absolute_path(win("work"))};
    request.quarn_home = win("state");

    struct Row {
        const char* name;
        bool registered;
        bool helper_bin_granted;
    };
    const Row rows[] = {
        {"legacy runtime", false, true},
        {"registered runtime", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<DesktopPolicy> seen;
        SessionPlatform platform;
        // Each platform hook returns a fixed value, so the start reaches the desktop step with no
        // real logon, renewal or runner.
        platform.obtain_creds = [](const sandbox::LogonCredsRequest&) -> Result<sandbox::SandboxCreds> {
            return sandbox::SandboxCreds{"TolvaBOffline", "not-a-real-password"};
        };
        platform.user_profile = win("home");
        platform.refresh_creds = [](const sandbox::LogonCredsRequest&) -> Result<sandbox::SandboxCreds> {
            return fail("no renewal in this test");
        };
        platform.runner.find_runner = [this](std::string_view, sandbox::LogDir) -> Result<std::string> {
            return win("runner.exe");
        };
        platform.runner.registered_core = row.registered;
        platform.runner.registered_runner_alias = [this](std::string_view, std::string_view) -> Result<std::string> {
            return win("alias.exe");
        };
        platform.runner.verify_registered_runner = [](const os::Process&, std::string_view) -> Result<void> {
            return {};
        };
        // The start ends at the desktop: what matters is the policy it asks for.
        platform.runner.desktop_for = [&seen](std::string_view, const DesktopPolicy& policy,
                                              sandbox::LogDir) -> Result<std::string> {
            // The policy is recorded and the step then fails, so the spawn stops there. The stage
            // code checked below shows it was this step that stopped it.
            seen = policy;
            return fail("no desktop in this test");
        };
        const auto spawned = spawn_windows_sandbox_session_existing_only(request, platform);
        ASSERT_FALSE(spawned.has_value());
        EXPECT_TRUE(spawned.error().has_code(kDesktopStage)) << spawned.error().display_chain();
        ASSERT_TRUE(seen.has_value());
        ASSERT_TRUE(seen->read_roots.has_value());
        const std::string helper_root = permissions::WindowsPath::parse(*helper_bin).to_string();
        // The legacy runtime grants the helper folder as a read root; the registered runtime does
        // not.
        EXPECT_EQ(seen->read_roots->contains(helper_root), row.helper_bin_granted);
        // The profile's own read root is there under both.
        EXPECT_TRUE(seen->read_roots->contains(permissions::WindowsPath::parse(
            *sandbox::try_canonicalize_path(win("other"))).to_string()));
    }
}

#ifndef _WIN32
// A desktop goes with the last handle to it, and a process's handles go with
// the process however it ends; the launcher ends without running
// destructors, so a host record that outlived its process would pile up
// one desktop per session.
TEST_F(Desktops, ADesktopEndsWithTheProcessThatHeldIt) {
    const auto descriptor = os::security_descriptor_from_sddl("D:P(A;;0xf01ff;;;WD)");
    ASSERT_TRUE(descriptor.has_value());
    // The child creates the desktop and ends through _Exit, which runs no destructors or atexit
    // handlers. The only thing that can close its handle is the process ending.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto held = os::create_desktop("LeftOpen", 0xf01ff, *descriptor);
        std::_Exit(held ? 0 : 3);  // ends still holding it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 0 means the child's create_desktop succeeded; 3 means it failed.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Once the child is gone, the name no longer opens, and creating it again under the same name
    // succeeds.
    EXPECT_FALSE(os::desktop_dacl_sddl("LeftOpen").has_value());
    const auto again = os::create_desktop("LeftOpen", 0xf01ff, *descriptor);
    ASSERT_TRUE(again.has_value()) << again.error().display_chain();
    // Held by a live process, it stays.
    EXPECT_TRUE(os::desktop_dacl_sddl("LeftOpen").has_value());
}
#endif

}  // namespace
}  // namespace pnl::spawn
