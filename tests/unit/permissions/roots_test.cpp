/*
 * Tests how writable and readable roots come out of a restricted policy. It also tests which
 * read-only subpaths protect repository and tool metadata inside a writable root, including git
 * worktree pointer files and symbolic links, and covers deny-read matching. The fixture helpers
 * build absolute paths and entries under the scratch folder. texts and wins turn path lists into
 * strings, so a failure prints readable paths. Diagnostics from reading pointer files are caught
 * through set_diagnostic_sink and then reset to nullptr, so the lambda never outlives the vector
 * it fills. Link tests skip where links cannot be made.
 */
#include "permissions/roots.hpp"

#include <gtest/gtest.h>

#include "permissions/read_deny.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/scratch_drive_test.hpp"

namespace pnl::permissions {
namespace {

using Mode = FileSystemAccessMode;
using SKind = FileSystemSpecialPath::Kind;

class Roots : public test::ScratchDriveTest {
protected:
    // Callers pass only names relative to the scratch folder, which win makes absolute; the
    // dereference relies on that.
    AbsolutePathBuf abs(std::string_view rel) const { return *AbsolutePathBuf::from_absolute_path_checked(win(rel)); }
    FileSystemSandboxEntry e(std::string_view rel, Mode mode) const {
        return FileSystemSandboxEntry::make(file_system_path(abs(rel)), mode);
    }
    std::vector<std::string> texts(const std::vector<AbsolutePathBuf>& paths) const {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.as_str());
        return out;
    }
    std::vector<std::string> wins(std::initializer_list<const char*> rels) const {
        std::vector<std::string> out;
        for (const char* r : rels) out.push_back(abs(r).as_str());
        return out;
    }
};

// A read entry inside a writable root becomes one of its read-only subpaths, after the default
// .quarn subpath. The working directory's root gets .quarn even though that folder was never
// created. The readable roots hold the writable root and the nested read entry.
TEST_F(Roots, ReadEntryInsideAWritableRootIsReadOnly) {
    mkdir(R"(repo\docs)");
    const auto policy = FileSystemSandboxPolicy::restricted({e("repo", Mode::Write), e(R"(repo\docs)", Mode::Read)});
    const auto writable = get_writable_roots_with_cwd(policy, win("repo"));
    ASSERT_EQ(writable.size(), 1u);
    EXPECT_EQ(writable[0].root, abs("repo"));
    EXPECT_EQ(texts(writable[0].read_only_subpaths), wins({R"(repo\.quarn)", R"(repo\docs)"}));
    EXPECT_EQ(writable[0].protected_metadata_names, (std::vector<std::string>{".git", ".agents", ".quarn", ".aws"}));
    EXPECT_EQ(texts(get_readable_roots_with_cwd(policy, win("repo"))), wins({"repo", R"(repo\docs)"}));
}

TEST_F(Roots, OverruledGrantGivesNoRoot) {
    mkdir("repo");
    // A Deny on the same path overrules the Write, so the path appears in neither list.
    const auto policy = FileSystemSandboxPolicy::restricted({e("repo", Mode::Write), e("repo", Mode::Deny)});
    EXPECT_TRUE(get_writable_roots_with_cwd(policy, win("repo")).empty());
    EXPECT_TRUE(get_readable_roots_with_cwd(policy, win("repo")).empty());
}

// Empty lists here mean full-disk write or no restriction, so there are no per-root limits to
// report.
TEST_F(Roots, FullDiskAccessGivesEmptyLists) {
    mkdir("repo");
    const auto root_write = FileSystemSandboxPolicy::restricted({FileSystemSandboxEntry::make(FileSystemSpecialPath::root(), Mode::Write)});
    EXPECT_TRUE(get_writable_roots_with_cwd(root_write, win("repo")).empty());
    EXPECT_TRUE(get_readable_roots_with_cwd(root_write, win("repo")).empty());
    EXPECT_TRUE(get_writable_roots_with_cwd(FileSystemSandboxPolicy::unrestricted(), win("repo")).empty());
}

TEST_F(Roots, DefaultReadOnlySubpaths) {
    mkdir(R"(repo\.git)");
    mkdir(R"(other\.git)");
    mkdir(R"(other\.aws)");
    write(R"(other\.agents)", "a file, not a folder");
    // .git and .aws are included because they exist as folders. .agents is skipped because it is a
    // plain file. .quarn is added only with true, which the next call shows is what marks the
    // working directory's root.
    EXPECT_EQ(texts(default_read_only_subpaths_for_writable_root(abs("repo"), true)), wins({R"(repo\.git)", R"(repo\.quarn)"}));
    EXPECT_EQ(texts(default_read_only_subpaths_for_writable_root(abs("other"), false)),
              wins({R"(other\.git)", R"(other\.aws)"}));

    const auto policy = FileSystemSandboxPolicy::restricted({e("repo", Mode::Write), e("other", Mode::Write)});
    const auto writable = get_writable_roots_with_cwd(policy, win("repo"));
    ASSERT_EQ(writable.size(), 2u);
    // Writable roots follow entry order, and only repo, the working directory, gets .quarn.
    EXPECT_EQ(texts(writable[0].read_only_subpaths), wins({R"(repo\.git)", R"(repo\.quarn)"}));
    EXPECT_EQ(texts(writable[1].read_only_subpaths), wins({R"(other\.git)", R"(other\.aws)"}));

    // A default that an entry names itself is left to that entry.
    const auto named = FileSystemSandboxPolicy::restricted({e("repo", Mode::Write), e(R"(repo\.git)", Mode::Write)});
    const auto with_git = get_writable_roots_with_cwd(named, win("repo"));
    ASSERT_EQ(with_git.size(), 2u);
    EXPECT_EQ(texts(with_git[0].read_only_subpaths), wins({R"(repo\.quarn)"}));
    EXPECT_EQ(with_git[0].protected_metadata_names, (std::vector<std::string>{".agents", ".quarn", ".aws"}));
}

TEST_F(Roots, WorktreePointerFiles) {
    mkdir(R"(main\.git\worktrees\wt)");
    // The gitdir path counts from wt. The resolved worktree folder is listed first, then the
    // pointer file itself.
    write(R"(wt\.git)", "gitdir: ../main/.git/worktrees/wt\n");
    EXPECT_EQ(texts(default_read_only_subpaths_for_writable_root(abs("wt"), false)),
              wins({R"(main\.git\worktrees\wt)", R"(wt\.git)"}));

    struct Row {
        const char* content;
        std::string message;
    };
    const std::string git_file = abs(R"(bad\.git)").as_str();
    // Each malformed pointer gives exactly one diagnostic, and the .git file alone stays
    // protected. Spaces around the colon are tolerated but still leave an empty pointer. A line
    // without the gitdir key, or without a colon, does not match. A missing target is reported by
    // its resolved absolute path.
    const Row rows[] = {
        {"gitdir:", "Expected " + git_file + " to contain a gitdir pointer, but it was empty."},
        {"  gitdir :   \n", "Expected " + git_file + " to contain a gitdir pointer, but it was empty."},
        {"ref: refs/heads/main", "Expected " + git_file + " to contain a gitdir pointer, but it did not match `gitdir: <path>`."},
        {"no colon", "Expected " + git_file + " to contain a gitdir pointer, but it did not match `gitdir: <path>`."},
        {"gitdir: ../nowhere", "Resolved gitdir path " + abs("nowhere").as_str() + " does not exist."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        write(R"(bad\.git)", row.content);
        std::vector<std::string> events;
        set_diagnostic_sink([&](std::string_view m) { events.emplace_back(m); });
        const auto subpaths = default_read_only_subpaths_for_writable_root(abs("bad"), false);
        set_diagnostic_sink(nullptr);
        EXPECT_EQ(texts(subpaths), wins({R"(bad\.git)"}));
        EXPECT_EQ(events, std::vector<std::string>{row.message});
    }
    // A folder named .git is not a pointer file.
    EXPECT_FALSE(resolve_gitdir_from_file(abs(R"(main\.git)")).has_value());
}

// Only the first non-blank line is used. Content past kMaxGitPointerRead bytes does not matter,
// even when it is all blanks. Leading blank lines and a trailing carriage return are stripped, and
// none of these cases produce a diagnostic.
TEST_F(Roots, LongPointerFilesAreReadByTheirFirstLine) {
    mkdir(R"(main\.git\worktrees\wt)");
    struct Row {
        std::string name;
        std::string content;
    };
    const std::string pointer = "gitdir: ../main/.git/worktrees/wt";
    const Row rows[] = {
        {"a tail of other lines past any small limit", pointer + "\n" + std::string(100 * 1024, 'x') + "\n"},
        {"trailing blanks longer than what is read", pointer + std::string(kMaxGitPointerRead + 1024, ' ')},
        {"blank lines first, carriage return last", "\n\r\n  " + pointer + "\r\nmore\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write(R"(wt\.git)", row.content);
        std::vector<std::string> events;
        set_diagnostic_sink([&](std::string_view m) { events.emplace_back(m); });
        const auto subpaths = default_read_only_subpaths_for_writable_root(abs("wt"), false);
        set_diagnostic_sink(nullptr);
        EXPECT_EQ(texts(subpaths), wins({R"(main\.git\worktrees\wt)", R"(wt\.git)"}));
        EXPECT_TRUE(events.empty()) << events.front();
    }
}

// Metadata reached through links is protected like the real thing; a link
// that cannot be followed is protected too, and nothing is protected that
// would not be as a plain folder or file.
TEST_F(Roots, LinkedMetadataStaysReadOnly) {
    mkdir(R"(elsewhere\agents)");
    mkdir(R"(elsewhere\aws)");
    mkdir(R"(elsewhere\quarn)");
    mkdir(R"(main\.git\worktrees\wt)");
    write(R"(elsewhere\pointer\.git)", "gitdir: ../main/.git/worktrees/wt\n");
    write(R"(elsewhere\plain-file)", "not a folder");
    // The skip is decided by trying the first link, so that link already exists when the test goes
    // on.
    if (test::kWindows || !dir_link(R"(repo\.agents)", R"(elsewhere\agents)")) {
        GTEST_SKIP() << "needs symbolic links (Wine makes none)";
    }
    // Two links in a row, a link to nothing, a link to a file, and a `.git`
    // link to a worktree pointer file in another folder.
    ASSERT_TRUE(dir_link(R"(elsewhere\aws-link)", R"(elsewhere\aws)"));
    ASSERT_TRUE(dir_link(R"(repo\.aws)", R"(elsewhere\aws-link)"));
    ASSERT_TRUE(dir_link(R"(dangling\.agents)", R"(elsewhere\missing)"));
    ASSERT_TRUE(file_link(R"(dangling\.git)", R"(elsewhere\missing-file)"));
    ASSERT_TRUE(file_link(R"(file\.agents)", R"(elsewhere\plain-file)"));
    ASSERT_TRUE(dir_link(R"(file\.quarn)", R"(elsewhere\quarn)"));
    ASSERT_TRUE(file_link(R"(wt\.git)", R"(elsewhere\pointer\.git)"));

    struct Row {
        const char* name;
        const char* root;
        std::vector<std::string> expected;
    };
    // The repo row protects .agents through one link and .aws through two chained links. Links to
    // nothing are protected as they are. A .agents link to a file is not protected, matching the
    // plain-file case above, while a .quarn link to a folder is.
    const Row rows[] = {
        {"folder links, direct and through a second link", "repo", wins({R"(repo\.agents)", R"(repo\.aws)"})},
        {"links that lead nowhere", "dangling", wins({R"(dangling\.git)", R"(dangling\.agents)"})},
        {"a link to a file is a file; a link to a folder is a folder", "file", wins({R"(file\.quarn)"})},
        // The pointer's relative path counts from the `.git` the root holds,
        // as git reads it; that is where the worktree folder is.
        {"pointer file behind a link", "wt", wins({R"(main\.git\worktrees\wt)", R"(wt\.git)"})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(texts(default_read_only_subpaths_for_writable_root(abs(row.root), false)), row.expected);
    }

    // Through the whole computation: the writable repository keeps its linked
    // metadata read-only.
    const auto policy = FileSystemSandboxPolicy::restricted({e("repo", Mode::Write)});
    // The working directory is elsewhere, so repo gets no .quarn default, and only its linked
    // metadata remains.
    const auto writable = get_writable_roots_with_cwd(policy, win("elsewhere"));
    ASSERT_EQ(writable.size(), 1u);
    EXPECT_EQ(texts(writable[0].read_only_subpaths), wins({R"(repo\.agents)", R"(repo\.aws)"}));
}

// A writable root named through a linked folder is stored as its real target, and a read entry
// below it moves with it. normalize_effective_absolute_path resolves the linked prefix even when
// the rest does not exist. dedup_absolute_paths with true collapses the two spellings into the
// resolved form; with false it keeps both as given.
TEST_F(Roots, LinkedWritablePlacesResolveToTheirTargets) {
    mkdir(R"(real\w\ro)");
    if (test::kWindows || !dir_link("top", "real")) GTEST_SKIP() << "needs symbolic links and a drive-root tree";
    const auto policy = FileSystemSandboxPolicy::restricted({e(R"(top\w)", Mode::Write), e(R"(top\w\ro)", Mode::Read)});
    const auto writable = get_writable_roots_with_cwd(policy, win("elsewhere"));
    ASSERT_EQ(writable.size(), 1u);
    EXPECT_EQ(writable[0].root, abs(R"(real\w)"));
    EXPECT_EQ(texts(writable[0].read_only_subpaths), wins({R"(real\w\ro)"}));
    EXPECT_EQ(normalize_effective_absolute_path(abs(R"(top\w\missing\x)")), abs(R"(real\w\missing\x)"));
    EXPECT_EQ(texts(dedup_absolute_paths({abs(R"(top\w)"), abs(R"(real\w)")}, true)), wins({R"(real\w)"}));
    EXPECT_EQ(texts(dedup_absolute_paths({abs(R"(top\w)"), abs(R"(real\w)")}, false)), wins({R"(top\w)", R"(real\w)"}));
}

TEST_F(Roots, ReadDenyMatcher) {
    mkdir(R"(repo\secret)");
    // set_profile points the profile folder, and so ~, at a scratch folder named home.
    set_profile(win("home"));
    const auto home_glob = FileSystemSandboxEntry::make(GlobPattern{"~/**/*.pem"}, Mode::Deny);
    const auto root_read = FileSystemSandboxEntry::make(FileSystemSpecialPath::root(), Mode::Read);

    // Root read with no deny entries gives no matcher at all, so the inner optional is empty.
    EXPECT_FALSE(ReadDenyMatcher::try_new_for_local_paths(FileSystemSandboxPolicy::restricted({root_read}), win("repo"))->has_value());

    const auto policy = FileSystemSandboxPolicy::restricted({root_read, e(R"(repo\secret)", Mode::Deny), home_glob,
                                                             FileSystemSandboxEntry::make(GlobPattern{"*.key"}, Mode::Deny)});
    auto built = ReadDenyMatcher::try_new_for_local_paths(policy, win("repo"));
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_TRUE(built->has_value());
    const ReadDenyMatcher& m = **built;
    auto home = PathUri::from_host_native_path("~");
    ASSERT_TRUE(home.has_value());
    const std::string home_text = home->inferred_native_path_string();
    struct Row {
        std::string path;
        bool denied;
    };
    // Relative text resolves against repo, and matching ignores case. The bare *.key glob anchors
    // at repo, so a.key there is denied but sub\a.key is not. The ~ glob anchors at the profile
    // folder and needs the .pem ending.
    const Row rows[] = {
        {R"(secret\x)", true},
        {win(R"(REPO\Secret)"), true},
        {"a.txt", false},
        {"a.KEY", true},
        {R"(sub\a.key)", false},
        {home_text + R"(\KEYS\a.PEM)", true},
        {home_text + R"(\a.pem)", true},
        {home_text + R"(\a.pem.txt)", false},
        // Rooted text lands on the working directory's drive.
        {"/posix/path", false},
        // A path without a measurable extent is denied.
        {R"(\\?\Volume{x}\y)", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(m.is_local_path_read_denied(row.path), row.denied);
    }

    // The drive of the working directory itself is never a deny root.
    const auto root_only = FileSystemSandboxPolicy::restricted({FileSystemSandboxEntry::make(FileSystemSpecialPath::root(), Mode::Deny)});
    auto root_matcher = ReadDenyMatcher::try_new_for_local_paths(root_only, win("repo"));
    ASSERT_TRUE(root_matcher.has_value() && root_matcher->has_value());
    EXPECT_TRUE((*root_matcher)->prepared().deny_roots.empty());
}

// With no profile folder to expand ~, the strict builder names the glob in its error. The lenient
// builder sets deny_all instead.
TEST_F(Roots, ReadDenyGlobErrors) {
    mkdir("repo");
    if (test::kWindows) GTEST_SKIP() << "the system always reports a profile folder";
    const auto policy = FileSystemSandboxPolicy::restricted({FileSystemSandboxEntry::make(GlobPattern{"~/**/*.pem"}, Mode::Deny)});
    auto strict = ReadDenyMatcher::try_new_for_local_paths(policy, win("repo"));
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), "unable to resolve deny-read glob pattern `~/**/*.pem` without executor home");
    auto lenient = ReadDenyMatcher::build(policy, win("repo"), false);
    ASSERT_TRUE(lenient.has_value() && lenient->has_value());
    EXPECT_TRUE((*lenient)->prepared().deny_all);
    EXPECT_TRUE((*lenient)->is_local_path_read_denied("anything"));
}

// deny_read_globs keeps only Deny globs, so the Read *.txt glob is dropped. Relative globs are
// prefixed with the working directory and ~ with home, while absolute globs stay as written.
// Separators come out as single backslashes, even the doubled one in the ~ pattern. The context
// holds the working directory, a list containing it, and home.
TEST(ReadDenyGlobs, GlobsAnchorAtTheWorkingDirectoryAndHome) {
    const auto cwd = *PathUri::from_absolute_native_path(R"(C:\repo)", PathConvention::windows);
    const auto home = *PathUri::from_absolute_native_path(R"(C:\Users\me)", PathConvention::windows);
    const PolicyResolutionContext context{cwd, {cwd}, home, std::nullopt};
    auto deny = [](const char* g) { return FileSystemSandboxEntry::make(GlobPattern{g}, FileSystemAccessMode::Deny); };
    const auto policy = FileSystemSandboxPolicy::restricted(
        {deny("**/*.env"), deny(R"(~\\.ssh\*)"), deny(R"(D:\keys\?.pem)"),
         FileSystemSandboxEntry::make(GlobPattern{"*.txt"}, FileSystemAccessMode::Read)});
    auto globs = deny_read_globs(policy, context);
    ASSERT_TRUE(globs.has_value()) << globs.error();
    EXPECT_EQ(*globs, (std::vector<std::string>{R"(C:\repo\**\*.env)", R"(C:\Users\me\.ssh\*)", R"(D:\keys\?.pem)"}));

    // A working directory containing a glob metacharacter is refused with this message, although
    // the policy's own glob is plain.
    const auto star_dir = *PathUri::from_absolute_native_path(R"(C:\re*po)", PathConvention::windows);
    const PolicyResolutionContext bad{star_dir, {star_dir}, home, std::nullopt};
    auto refused = deny_read_globs(FileSystemSandboxPolicy::restricted({deny("*.env")}), bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), R"(unsupported configuration path "C:\\re*po" using windows path syntax)");
}

}  // namespace
}  // namespace pnl::permissions
