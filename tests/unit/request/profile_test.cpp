// The request's permission profile and the driver's policy step.
#include <gtest/gtest.h>

#include "request/derive.hpp"
#include "request/diagnostic_line.hpp"
#include "request/request.hpp"
#include "tests/support/request_fixture.hpp"

namespace pnl::request {
namespace {

using namespace permissions;

// An empty policy removes the key, so that the decoder's default is tested rather than any value
// written out.
Request example_with(std::string_view policy) {
    auto q = test::example_request();
    if (policy.empty()) {
        q.erase("networkPolicy");
    } else {
        q["networkPolicy"] = policy;
    }
    return *decode_request(q.dump());
}

// The example request's paths written out, so that a slip in how the
// profile joins or orders them cannot hide behind the same slip here.
TEST(RequestProfile, SeventeenEntriesInOrder) {
    // With the policy key absent, the profile below comes from the decoder's default.
    const Request r = example_with("");
    const auto profile = r.profile();
    ASSERT_TRUE(profile.has_value()) << profile.error().display_chain();
    ASSERT_EQ(profile->kind, PermissionProfile::Kind::Managed);
    const auto& entries = profile->file_system.entries;
    ASSERT_EQ(entries.size(), 17u);

    // Entry 0 is the special root with read access. Sixteen path entries follow, so the loop below
    // adds one to its index.
    ASSERT_TRUE(std::holds_alternative<FileSystemSpecialPath>(entries[0].path));
    EXPECT_EQ(std::get<FileSystemSpecialPath>(entries[0].path).kind, FileSystemSpecialPath::Kind::Root);
    EXPECT_EQ(entries[0].access, FileSystemAccessMode::Read);

    using enum FileSystemAccessMode;
    // Five read entries come first: application root, Windows, preparation root, workspace and
    // core. Then three write entries: workspace, core and the workspace's .git. Then eight denied
    // roots. With the root entry that makes 17.
    const std::pair<const char*, FileSystemAccessMode> expected[] = {
        {R"(C:\Program Files\Tolva)", Read},
        {R"(C:\Windows)", Read},
        {R"(C:\Users\ada\AppData\Local\Tolva\prepared)", Read},
        {R"(C:\Users\ada\projects\atlas)", Read},
        {R"(C:\Users\ada\AppData\Roaming\Tolva\core)", Read},
        {R"(C:\Users\ada\projects\atlas)", Write},
        {R"(C:\Users\ada\AppData\Roaming\Tolva\core)", Write},
        {R"(C:\Users\ada\projects\atlas\.git)", Write},
        {R"(C:\Users\ada\AppData\Local\Tolva\native)", Deny},
        {R"(C:\Users\ada\AppData\Roaming\Tolva\desktop)", Deny},
        {R"(C:\Users\ada\AppData\Roaming\Tolva\credentials)", Deny},
        {R"(C:\Users\ada\AppData\Roaming\Tolva\session)", Deny},
        {R"(C:\Users\ada\AppData\Roaming\Tolva\home)", Deny},
        {R"(C:\Users\ada\AppData\Roaming\Tolva\logs)", Deny},
        {R"(C:\Users\ada\AppData\Roaming\Tolva\crashes)", Deny},
        {R"(C:\Users\ada\AppData\Roaming\Tolva\tmp)", Deny},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].first);
        const auto& entry = entries[i + 1];
        ASSERT_TRUE(std::holds_alternative<PathUri>(entry.path));
        // Each entry is stored as a file URL, so it is turned back into a native path before it is
        // compared with the text written here.
        EXPECT_EQ(std::get<PathUri>(entry.path).inferred_native_path_string(), expected[i].first);
        EXPECT_EQ(entry.access, expected[i].second);
        // None of the path entries sets a behaviour for a missing path.
        EXPECT_FALSE(entry.missing_path_behavior.has_value());
    }
    // The stored form is the file URL of each path.
    EXPECT_EQ(std::get<PathUri>(entries[1].path).as_str(), "file:///C:/Program%20Files/Tolva");
}

TEST(RequestProfile, OnlyTheNetworkFollowsThePolicy) {
    // The absent and loopback-only policies both give a restricted network. Only "enabled" opens
    // it.
    const auto absent = *example_with("").profile();
    const auto loopback = *example_with("loopback-only").profile();
    const auto enabled = *example_with("enabled").profile();
    EXPECT_EQ(absent.network, NetworkSandboxPolicy::Restricted);
    EXPECT_EQ(loopback.network, NetworkSandboxPolicy::Restricted);
    EXPECT_EQ(enabled.network, NetworkSandboxPolicy::Enabled);
    // The file-system part is the same whatever the policy.
    EXPECT_EQ(absent.file_system, enabled.file_system);
}

TEST(DriverPolicyStep, RequestProfilesPassAndAProfileWithoutRootReadIsRefused) {
    for (const char* policy : {"loopback-only", "enabled"}) {
        SCOPED_TRACE(policy);
        const Request r = example_with(policy);
        // check_policy takes the profile and the workspace root, and both policies' profiles pass
        // it.
        EXPECT_TRUE(check_policy(*r.profile(), r.workspaceRoot).has_value());
    }

    // No valid request builds such a profile; the step must still refuse it.
    const Request r = example_with("");
    auto unreadable_root = *r.profile();
    // Removing the first entry drops the root-read entry checked as entries[0] above, and with it
    // the only reason for refusal.
    unreadable_root.file_system.entries.erase(unreadable_root.file_system.entries.begin());
    const auto refused = check_policy(unreadable_root, r.workspaceRoot);
    ASSERT_FALSE(refused.has_value());
    // report gives the diagnostic line for an error. Here that is the policy step's own code.
    EXPECT_EQ(report(refused.error()), "B_LAUNCH_POLICY_STAGE");

    // A disabled profile is refused as well, but its report differs from the stage-coded refusal
    // above.
    const auto disabled = check_policy(PermissionProfile::disabled(), r.workspaceRoot);
    ASSERT_FALSE(disabled.has_value());
    // The resolution's own text carries no stage code.
    EXPECT_EQ(report(disabled.error()), "B_LAUNCH_FAILED");
}

}  // namespace
}  // namespace pnl::request
