/*
 * Tests ReadDenyMatcher on deny-read globs against a scratch drive. The fixture's mkdir creates
 * folders, and win turns a relative name into absolute Windows text under the scratch folder.
 * try_new_for_local_paths is the strict builder and returns an error string for a bad glob. build
 * with false is lenient, and in these tests it yields a matcher that denies everything. The result
 * is nested: the outer value holds the error case, and the inner optional tells whether a matcher
 * exists at all.
 */
#include "permissions/read_deny.hpp"

#include <gtest/gtest.h>

#include "tests/support/scratch_drive_test.hpp"

namespace pnl::permissions {
namespace {

using Mode = FileSystemAccessMode;

class ReadDeny : public test::ScratchDriveTest {};

// The elevated sandbox needs the drive root readable: a deny glob that could
// take away the root's children is as good as denying the root, however it
// is spelled.
TEST_F(ReadDeny, GlobsThatReachTheRootsChildrenDenyTheRoot) {
    mkdir("repo");
    const auto cwd = *AbsolutePathBuf::from_absolute_path_checked(win("repo"));
    // The last of the working directory's ancestors is its drive root.
    const AbsolutePathBuf root = cwd.ancestors().back();
    // The root as glob text: `C:/` natively, the temporary folder's drive
    // under Wine.
    std::string drive = root.as_str();
    // Glob text uses forward slashes, so the root's backslashes are swapped before patterns are
    // built on it.
    for (char& c : drive) {
        if (c == '\\') c = '/';
    }
    struct Row {
        std::string name;
        std::string glob;
        bool root_denied;
    };
    // Any glob with an alternative that can match a direct child of the root denies the root, down
    // to one fixed file name. Globs that only reach below fixed child folders, or that are
    // relative to the working directory, leave the root readable.
    const Row rows[] = {
        {"every child", drive + "*", true},
        {"every child through braces", drive + "{*,x}", true},
        {"every child with a name", drive + "?*", true},
        {"everything below every child", drive + "*/**", true},
        {"files anywhere on the drive", drive + "{**/*.pem,x}", true},
        {"one named child", drive + "{pagefile.sys,swapfile.sys}", true},
        {"below fixed children only", drive + "{Users,ProgramData}/**/*.pem", false},
        {"relative to the working directory", "**/*.{pem,key}", false},
    };
    const auto root_read = FileSystemSandboxEntry::make(FileSystemSpecialPath::root(), Mode::Read);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto policy =
            FileSystemSandboxPolicy::restricted({root_read, FileSystemSandboxEntry::make(GlobPattern{row.glob}, Mode::Deny)});
        auto built = ReadDenyMatcher::try_new_for_local_paths(policy, win("repo"));
        // The outer check is that no error occurred; the inner one is that the policy produced a
        // matcher.
        ASSERT_TRUE(built.has_value()) << built.error();
        ASSERT_TRUE(built->has_value());
        EXPECT_EQ((*built)->is_local_path_read_denied(root.as_str()), row.root_denied);
    }
}

// Each brace alternative becomes its own deny. The relative ** glob anchors at repo and matches
// case-insensitively, as server.PEM shows. Relative query text is taken from repo, so a.key in a
// sibling folder stays readable.
TEST_F(ReadDeny, BracedGlobsDenyEachAlternative) {
    mkdir("repo");
    const auto policy = FileSystemSandboxPolicy::restricted(
        {FileSystemSandboxEntry::make(FileSystemSpecialPath::root(), Mode::Read),
         FileSystemSandboxEntry::make(GlobPattern{"**/*.{pem,key}"}, Mode::Deny)});
    auto built = ReadDenyMatcher::try_new_for_local_paths(policy, win("repo"));
    ASSERT_TRUE(built.has_value() && built->has_value());
    const ReadDenyMatcher& m = **built;
    EXPECT_TRUE(m.is_local_path_read_denied(R"(keys\server.PEM)"));
    EXPECT_TRUE(m.is_local_path_read_denied("a.key"));
    EXPECT_FALSE(m.is_local_path_read_denied("a.txt"));
    EXPECT_FALSE(m.is_local_path_read_denied(win(R"(other\a.key)")));
}

// With an unclosed brace, the strict builder's error carries both the general and the specific
// phrase. The lenient builder falls back to a matcher that denies even an unrelated a.txt.
TEST_F(ReadDeny, UnreadableBracesFailStrictlyAndDenyAllLeniently) {
    mkdir("repo");
    const auto policy = FileSystemSandboxPolicy::restricted(
        {FileSystemSandboxEntry::make(FileSystemSpecialPath::root(), Mode::Read),
         FileSystemSandboxEntry::make(GlobPattern{"**/*.{pem"}, Mode::Deny)});
    auto strict = ReadDenyMatcher::try_new_for_local_paths(policy, win("repo"));
    ASSERT_FALSE(strict.has_value());
    EXPECT_NE(strict.error().find("invalid deny-read glob pattern"), std::string::npos) << strict.error();
    EXPECT_NE(strict.error().find("unclosed `{`"), std::string::npos) << strict.error();
    auto lenient = ReadDenyMatcher::build(policy, win("repo"), false);
    ASSERT_TRUE(lenient.has_value() && lenient->has_value());
    EXPECT_TRUE((*lenient)->is_local_path_read_denied("a.txt"));
}

}  // namespace
}  // namespace pnl::permissions
