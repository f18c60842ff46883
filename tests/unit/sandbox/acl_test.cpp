/*
 * Tests the planning side of the ACL code. It covers deny-read path lists (removing duplicates,
 * adding canonical forms, refusing filesystem roots), the allow and deny sets computed from
 * resolved permissions, how links are kept in deny-write payloads, and the null device grant. Each
 * test builds folders in the fixture's scratch tree through GrantsFixture helpers (mkdir, win,
 * host). The expected values are derived with the same canonicalize_path and canonical_path_key
 * functions the planner uses.
 */
#include "sandbox/acl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/security.hpp"
#include "sandbox/cap.hpp"
#include "sandbox/root_gathering.hpp"
#include "tests/support/platform.hpp"
#include "tests/unit/sandbox/grants_fixture.hpp"

namespace pnl::sandbox {
namespace {

using ::testing::ElementsAre;
using Mode = permissions::FileSystemAccessMode;

// Gives the plan tests GrantsFixture's scratch tree and its path helpers.
class AclPlan : public test::GrantsFixture {};

// Four inputs name only two paths: win("secret") twice, a second spelling of it, and a path that
// does not exist. The plan keeps the first spelling, adds the canonical form at most once, and
// keeps the missing path as given.
TEST_F(AclPlan, DenyReadPathsArePlannedOnceEach) {
    mkdir("secret");
    const std::string canonical = canonicalize_path(win("secret"));
    // Builds a spelling that differs from win("secret") only in slash direction, letter case and a
    // trailing slash, so it must fold onto the same key rather than appear as a second entry.
    std::string lower_slashes = win("secret") + "/";
    for (char& c : lower_slashes) {
        if (c == '\\') c = '/';
        // The cast to unsigned char keeps std::tolower defined for bytes above 127.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto plan = plan_deny_read_acl_paths({win("secret"), lower_slashes, win("absent\\x"), win("secret")});
    ASSERT_TRUE(plan.has_value()) << plan.error().display_chain();
    // The canonical form joins only when it is another path than the one given.
    std::vector<std::string> expected = {win("secret")};
    // A canonical form whose key matches the given path's key counts as the same path, so it is
    // only expected when both the text and the key differ.
    if (canonical != win("secret") && canonical_path_key(canonical) != canonical_path_key(win("secret"))) {
        expected.push_back(canonical);
    }
    expected.push_back(win("absent\\x"));
    EXPECT_EQ(*plan, expected);
}

TEST_F(AclPlan, CanonicalFormOfALinkIsPlannedToo) {
    // The link is made on the host side with std::filesystem. Since the plan must be exactly alias
    // then real, any canonical form added for the link has to coincide with real, which is already
    // listed.
    if (test::kWindows) GTEST_SKIP() << "Wine creates no symbolic links";
    mkdir("real");
    std::filesystem::create_directory_symlink(host("real"), host("alias"));
    const auto plan = plan_deny_read_acl_paths({win("alias"), win("real")});
    ASSERT_TRUE(plan.has_value()) << plan.error().display_chain();
    EXPECT_THAT(*plan, ElementsAre(win("alias"), win("real")));
}

// Each row is planned beside an ordinary folder, Q:\ok, so a refusal comes from the row's path
// alone and fails the whole plan rather than dropping one entry. "Q:" without a separator is not
// treated as a root.
TEST(AclPlanRoots, FilesystemRootsAreRefused) {
    struct Row {
        const char* name;
        std::string path;
        bool refused;
    };
    const Row rows[] = {
        {"drive root", "Q:\\", true},
        {"drive root with a dot", "Q:\\.", true},
        {"share root", R"(\\server\share)", true},
        {"verbatim drive root", R"(\\?\Q:\)", true},
        {"folder on the drive", "Q:\\a", false},
        {"drive-relative text", "Q:", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto plan = plan_deny_read_acl_paths({"Q:\\ok", row.path});
        EXPECT_EQ(!plan.has_value(), row.refused);
        // The message is read only when the plan actually failed, so error() is never called on a
        // plan that holds a value.
        if (row.refused && !plan.has_value()) {
            EXPECT_EQ(plan.error().message(), "refusing to apply a deny-read ACE to filesystem root " + row.path);
        }
    }
}

// "gone" is never created, so the expected allow set has only the canonical forms of work and
// other. Both vectors are sorted so that the comparison does not depend on the set's iteration
// order.
TEST_F(AclPlan, AllowAndDenySetsHoldWhatExists) {
    mkdir("work\\.git");
    mkdir("other");
    const auto permissions = resolve(
        profile_of({{win("work"), Mode::Write}, {win("other"), Mode::Write}, {win("gone"), Mode::Write}}), win("work"));
    const auto sets = compute_allow_paths_for_permissions(permissions, win("work"), {});
    std::vector<std::string> allow(sets.allow.begin(), sets.allow.end());
    std::sort(allow.begin(), allow.end());
    std::vector<std::string> expected = {canonicalize_path(win("other")), canonicalize_path(win("work"))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(allow, expected);
    // The repository folder stays read-only inside the writable workspace.
    EXPECT_TRUE(sets.deny.contains(win("work\\.git"))) << sets.deny.size();
    // Deny entries are limited to paths that exist, so the plan never names a missing object.
    for (const auto& d : sets.deny) EXPECT_TRUE(path_exists(d)) << d;
}

TEST_F(AclPlan, ReadOnlyLinksAreDeniedAsObjectsDanglingOrNot) {
    // A link's target alone denied would leave the link itself to be
    // deleted and replaced under the workspace's grants.
    mkdir("work");
    mkdir("elsewhere");
    // "nowhere" is never created, so work\.git is a dangling link while other\.git points at a
    // real folder.
    if (!scratch_.dir_link("work\\.git", "nowhere") || !scratch_.dir_link("other\\.git", "elsewhere")) {
        GTEST_SKIP() << "this system makes no links";
    }
    const auto permissions =
        resolve(profile_of({{win("work"), Mode::Write}, {win("other"), Mode::Write}}), win("work"));
    const auto sets = compute_allow_paths_for_permissions(permissions, win("work"), {});
    // The link paths themselves are denied in both cases, whether or not the target exists.
    EXPECT_TRUE(sets.deny.contains(win("work\\.git")));
    EXPECT_TRUE(sets.deny.contains(win("other\\.git")));

    // Deny-write paths handed over as links keep the link beside its target.
    const RootRequest request{permissions, win("work"), {}, win("state"), std::nullopt, HelperBinDir::leave};
    // Only other\.git is passed in. work\.git must still appear, which comes from the permissions
    // in the request, and the canonical target of other\.git must appear beside the link.
    const PathList deny_write = build_payload_deny_write_paths(request, PathList{win("other\\.git")});
    EXPECT_THAT(deny_write, ::testing::IsSupersetOf({win("other\\.git"), canonicalize_path(win("elsewhere")),
                                                     win("work\\.git")}));
}

// The first SID gets its access through the OS call directly, then allow_null_device runs for the
// second SID and again for the first. The DACL must end with exactly one allow entry per SID, so
// repeated calls neither duplicate an entry nor drop another SID's entry.
TEST_F(AclPlan, NullDeviceGrantKeepsOtherEntries) {
    const auto first = LocalSid::from_string("S-1-5-21-11-22-33-44");
    const auto second = LocalSid::from_string("S-1-5-21-11-22-33-55");
    ASSERT_TRUE(first.has_value() && second.has_value());
    // allow_null_device reports nothing; the step it takes must succeed.
    const auto set = os::set_object_access_for_sid(os::kNullDevicePath, first->bytes(), kNullDeviceAccess);
    ASSERT_TRUE(set.has_value()) << set.error().display_chain();
    allow_null_device(*second);
    allow_null_device(*first);  // again: one entry per SID
    // Under Wine every handle to the null device opens its own object.
    if (test::running_under_wine()) GTEST_SKIP() << "Wine keeps no list on the null device between handles";
    const auto dacl = os::read_object_dacl(os::kNullDevicePath);
    ASSERT_TRUE(dacl.has_value()) << dacl.error().display_chain();
    // With a null DACL there would be no entry list to inspect, so the checks below would prove
    // nothing.
    ASSERT_FALSE(dacl->null_dacl);
    // Collects every entry for one SID text, so a duplicate would show up as a second element.
    const auto entries_for = [&](std::string_view sid) {
        std::vector<os::AccessEntry> out;
        for (const auto& e : dacl->entries) {
            if (e.sid == sid) out.push_back(e);
        }
        return out;
    };
    EXPECT_THAT(entries_for("S-1-5-21-11-22-33-44"),
                ElementsAre(os::AccessEntry{os::AccessEntry::Kind::allow, kNullDeviceAccess, "S-1-5-21-11-22-33-44"}));
    EXPECT_THAT(entries_for("S-1-5-21-11-22-33-55"),
                ElementsAre(os::AccessEntry{os::AccessEntry::Kind::allow, kNullDeviceAccess, "S-1-5-21-11-22-33-55"}));
}

}  // namespace
}  // namespace pnl::sandbox
