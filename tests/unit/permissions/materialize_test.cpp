/*
 * Tests how sandbox policies written with Windows path URIs are resolved and materialised.
 * resolve_access picks the access mode for a path from a restricted policy's entries, and
 * resolved_entries turns special places into concrete URIs through a PolicyResolutionContext.
 * Metadata protection refuses writes into certain dot folders under a writable place unless a
 * write grant reaches them. The materialize functions replace project-root special entries and
 * project-root globs with one entry per workspace root. Results are compared as URI text or as the
 * JSON each entry serialises to.
 */
#include "permissions/materialize.hpp"
#include "permissions/policy_json.hpp"

#include <gtest/gtest.h>

#include "tests/unit/permissions/entries.hpp"

namespace pnl::permissions {
namespace {

using Mode = FileSystemAccessMode;
using SKind = FileSystemSpecialPath::Kind;
using test::e;
using test::special;

// Converts native Windows text to a PathUri and dereferences the result, so each input must be
// absolute Windows text.
PathUri w(std::string_view text) { return *PathUri::from_absolute_native_path(text, PathConvention::windows); }
// The first two members both come from cwd, so cwd is also the only project root; the third is a
// fixed home folder and the fourth is left unset.
PolicyResolutionContext ctx(std::string_view cwd) { return {w(cwd), {w(cwd)}, w(R"(C:\Users\me)"), std::nullopt}; }

TEST(Resolution, DeepestEntryWinsAndStricterBreaksTies) {
    const auto policy = FileSystemSandboxPolicy::restricted({
        e(w(R"(C:\repo)"), Mode::Read),
        e(w(R"(C:\repo\secret)"), Mode::Deny),
        e(w(R"(C:\both)"), Mode::Write),
        e(w(R"(C:\both)"), Mode::Deny),
        e(w(R"(C:\rw)"), Mode::Read),
        e(w(R"(C:\RW)"), Mode::Write),
    });
    const auto c = ctx(R"(C:\repo)");
    struct Row {
        const char* path;
        Mode expected;
    };
    // The deepest covering entry decides, and paths compare without case, so C:\REPO\SECRET is
    // denied like C:\repo\secret. Components must match whole, so C:\repository is not under
    // C:\repo. Write and Deny on one folder resolve to Deny, C:\rw and C:\RW name one folder
    // governed by Write, and anything uncovered is denied.
    const Row rows[] = {
        {R"(C:\repo\a)", Mode::Read},
        {R"(C:\repo)", Mode::Read},
        {R"(C:\repo\secret\x)", Mode::Deny},
        {R"(C:\REPO\SECRET)", Mode::Deny},
        {R"(C:\repository)", Mode::Deny},
        {R"(C:\other)", Mode::Deny},
        {R"(C:\both\x)", Mode::Deny},
        {R"(C:\rw\x)", Mode::Write},
        {R"(\\srv\share\repo)", Mode::Deny},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(resolve_access(policy, w(row.path), c), row.expected);
    }
    // A path of the other syntax is never granted.
    EXPECT_EQ(resolve_access(policy, *PathUri::parse("file:///repo"), c), Mode::Deny);
    // Unrestricted kinds allow everything.
    EXPECT_EQ(resolve_access(FileSystemSandboxPolicy::external_sandbox(), *PathUri::parse("file:///x"), c), Mode::Write);
}

TEST(Resolution, AnEntryWithoutDepthDeniesEverything) {
    const auto policy = FileSystemSandboxPolicy::restricted({
        e(special(SKind::Root), Mode::Write),
        e(*PathUri::parse("file:///C:/a%5Cb"), Mode::Read),
    });
    // The root entry alone would grant write on C:\x, yet an entry whose component holds an
    // encoded backslash turns the whole result into Deny.
    EXPECT_EQ(resolve_access(policy, w(R"(C:\x)"), ctx(R"(C:\x)")), Mode::Deny);
    // Opaque entries are skipped instead.
    const auto opaque = FileSystemSandboxPolicy::restricted({
        e(special(SKind::Root), Mode::Write),
        e(w(R"(\\?\Volume{x}\y)"), Mode::Deny),
    });
    EXPECT_EQ(resolve_access(opaque, w(R"(C:\x)"), ctx(R"(C:\x)")), Mode::Write);
}

TEST(Resolution, ResolvedEntriesOfSpecialPlaces) {
    const auto policy = FileSystemSandboxPolicy::restricted({
        e(special(SKind::Root), Mode::Read),
        e(special(SKind::ProjectRoots, "docs"), Mode::Write),
        e(special(SKind::Tmpdir), Mode::Write),
        e(special(SKind::SlashTmp), Mode::Write),
        e(special(SKind::Minimal), Mode::Read),
        e(GlobPattern{"*.pem"}, Mode::Deny),
        e(*PathUri::parse("file:///usr"), Mode::Read),
    });
    PolicyResolutionContext c = ctx(R"(C:\a\b)");
    c.project_roots = {w(R"(C:\a\b)"), w(R"(D:\p)")};
    c.temporary_directories = std::vector<PathUri>{w(R"(C:\tmp)")};
    std::vector<std::string> got;
    // Only concrete URIs come out. Root becomes the working directory's drive, and the docs
    // subpath expands once per project root. Nothing is produced for the glob, the POSIX /usr
    // entry, Minimal or SlashTmp.
    for (const auto& [uri, mode] : resolved_entries(policy, c)) got.push_back(uri.as_str() + " " + std::string(to_string(mode)));
    EXPECT_EQ(got, (std::vector<std::string>{"file:///C: read", "file:///C:/a/b/docs write", "file:///D:/p/docs write",
                                             "file:///C:/tmp write"}));

    PolicyResolutionContext posix{*PathUri::parse("file:///home/me"), {*PathUri::parse("file:///home/me")}, std::nullopt, std::nullopt};
    got.clear();
    for (const auto& [uri, mode] : resolved_entries(policy, posix)) got.push_back(uri.as_str());
    EXPECT_EQ(got, (std::vector<std::string>{"file:///", "file:///home/me/docs", "file:///tmp", "file:///usr"}));
    // With a share as the working directory, the file-system root is the share itself.
    EXPECT_EQ(file_system_root(ctx(R"(\\srv\share\x)"))->as_str(), "file://srv/share");
}

TEST(MetadataProtection, WritesIntoMetadataUnderAWritablePlace) {
    const auto base = std::vector<FileSystemSandboxEntry>{e(w(R"(C:\repo)"), Mode::Write)};
    const auto c = ctx(R"(C:\repo)");
    const auto policy = FileSystemSandboxPolicy::restricted(base);
    struct Row {
        const char* path;
        std::optional<std::string> denial;
    };
    // Only a protected name directly under the writable place is refused, and it matches without
    // case. The same name deeper down (src\.git) or a longer name (.github) is writable.
    const Row rows[] = {
        {R"(C:\repo\.git\config)", ".git"},
        {R"(C:\repo\.GIT)", ".git"},
        {R"(C:\repo\.aws\credentials)", ".aws"},
        {R"(C:\repo\.quarn)", ".quarn"},
        {R"(C:\repo\.agents\x)", ".agents"},
        {R"(C:\repo\src\a)", std::nullopt},
        {R"(C:\repo\src\.git\x)", std::nullopt},
        {R"(C:\repo\.github)", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(metadata_write_denial(policy, w(row.path), c), row.denial);
        // can_write_path is false exactly when a metadata denial is reported.
        EXPECT_EQ(can_write_path(policy, w(row.path), c), !row.denial.has_value());
    }
    // A write grant at the protected folder, or deeper than it while still covering the target,
    // lifts the denial.
    for (const char* grant : {R"(C:\repo\.git)", R"(C:\repo\.git\hooks)"}) {
        SCOPED_TRACE(grant);
        auto entries = base;
        entries.push_back(e(w(grant), Mode::Write));
        const auto granted = FileSystemSandboxPolicy::restricted(entries);
        EXPECT_TRUE(can_write_path(granted, w(R"(C:\repo\.git\hooks\pre-commit)"), c));
    }
    // A grant deeper than the target does not cover it.
    auto deeper = base;
    deeper.push_back(e(w(R"(C:\repo\.git\hooks)"), Mode::Write));
    EXPECT_FALSE(can_write_path(FileSystemSandboxPolicy::restricted(deeper), w(R"(C:\repo\.git\config)"), c));
    // Full-disk write skips the check.
    const auto full = FileSystemSandboxPolicy::restricted({e(special(SKind::Root), Mode::Write)});
    EXPECT_TRUE(can_write_path(full, w(R"(C:\repo\.git\config)"), c));
    // With read-only access, nothing under the place is writable.
    EXPECT_FALSE(can_write_path(FileSystemSandboxPolicy::restricted({e(w(R"(C:\repo)"), Mode::Read)}), w(R"(C:\repo\a)"), c));
}

TEST(LocalPaths, CandidatesAndDecisions) {
    const auto policy = FileSystemSandboxPolicy::restricted({
        e(w(R"(C:\repo)"), Mode::Read),
        e(w(R"(C:\repo\secret)"), Mode::Deny),
    });
    // Relative candidates are joined to cwd and normalised before lookup, so src\..\secret\x lands
    // in the denied folder; absolute text ignores cwd.
    EXPECT_EQ(resolve_candidate_path(R"(src\..\secret\x)", R"(C:\repo)")->as_str(), R"(C:\repo\secret\x)");
    EXPECT_EQ(resolve_candidate_path(R"(D:\abs)", R"(C:\repo)")->as_str(), R"(D:\abs)");
    EXPECT_EQ(resolve_access_for_local_path_with_cwd(policy, R"(src\..\secret\x)", R"(C:\repo)"), Mode::Deny);
    EXPECT_EQ(resolve_access_for_local_path_with_cwd(policy, "a.txt", R"(C:\repo)"), Mode::Read);
    EXPECT_TRUE(can_read_local_path_with_cwd(policy, R"(C:\repo\x)", R"(C:\repo)"));
    EXPECT_FALSE(can_read_local_path_with_cwd(policy, R"(..\other)", R"(C:\repo)"));
}

// Turns each entry into JSON text, or a marker where to_json fails, so rows can compare whole
// policies as strings.
std::vector<std::string> describe(const FileSystemSandboxPolicy& policy) {
    std::vector<std::string> out;
    for (const auto& entry : policy.entries) {
        auto j = to_json(entry);
        out.push_back(j ? j->dump() : "unwritable");
    }
    return out;
}

TEST(Materialization, ProjectRootsOverWorkspaceRoots) {
    const std::vector<AbsolutePathBuf> roots{*AbsolutePathBuf::from_absolute_path_checked(R"(C:\a)"),
                                             *AbsolutePathBuf::from_absolute_path_checked(R"(C:\b)")};
    struct Row {
        const char* name;
        std::vector<FileSystemSandboxEntry> entries;
        std::vector<std::string> expected;
    };
    // A ProjectRoots entry becomes one path entry per root, in root order. A subpath that escapes
    // with `..` turns a read into a denial of each root but removes a write entirely, and a
    // subpath with a drive is dropped. A rooted subpath denies each root, a project-roots glob is
    // rewritten once per root, and other entries pass through.
    const Row rows[] = {
        {"subpath on each root",
         {e(special(SKind::ProjectRoots, "docs"), Mode::Write)},
         {R"({"path":{"type":"path","path":"C:\\a\\docs"},"access":"write"})",
          R"({"path":{"type":"path","path":"C:\\b\\docs"},"access":"write"})"}},
        {"no subpath, others untouched",
         {e(special(SKind::Root), Mode::Read), e(special(SKind::ProjectRoots), Mode::Read)},
         {R"({"path":{"type":"special","value":{"kind":"root"}},"access":"read"})",
          R"({"path":{"type":"path","path":"C:\\a"},"access":"read"})", R"({"path":{"type":"path","path":"C:\\b"},"access":"read"})"}},
        {"escaping read rule denies the roots",
         {e(special(SKind::ProjectRoots, R"(..\x)"), Mode::Read)},
         {R"({"path":{"type":"path","path":"C:\\a"},"access":"deny"})", R"({"path":{"type":"path","path":"C:\\b"},"access":"deny"})"}},
        {"escaping grant disappears", {e(special(SKind::ProjectRoots, R"(..\x)"), Mode::Write)}, {}},
        {"drive in the subpath", {e(special(SKind::ProjectRoots, "D:x"), Mode::Write)}, {}},
        {"rooted subpath", {e(special(SKind::ProjectRoots, R"(\x)"), Mode::Deny)},
         {R"({"path":{"type":"path","path":"C:\\a"},"access":"deny"})", R"({"path":{"type":"path","path":"C:\\b"},"access":"deny"})"}},
        {"project glob",
         {e(GlobPattern{"quarn-project-roots://**/*.env"}, Mode::Deny)},
         {R"({"path":{"type":"glob_pattern","pattern":"C:\\a\\**\\*.env"},"access":"deny"})",
          R"({"path":{"type":"glob_pattern","pattern":"C:\\b\\**\\*.env"},"access":"deny"})"}},
        {"plain glob untouched", {e(GlobPattern{"**/*.env"}, Mode::Deny)},
         {R"({"path":{"type":"glob_pattern","pattern":"**/*.env"},"access":"deny"})"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto policy = FileSystemSandboxPolicy::restricted(row.entries);
        policy.glob_scan_max_depth = 5;
        const auto m = materialize_project_roots_with_workspace_roots(policy, roots);
        EXPECT_EQ(describe(m), row.expected);
        // The glob scan depth is carried into the materialised policy unchanged.
        EXPECT_EQ(m.glob_scan_max_depth, std::optional<std::uint64_t>(5));
    }
    auto skip = e(special(SKind::ProjectRoots, "x"), Mode::Read);
    skip.missing_path_behavior = FileSystemSandboxEntryMissingPathBehavior::Skip;
    const auto kept = materialize_project_roots_with_workspace_roots(FileSystemSandboxPolicy::restricted({skip}), roots);
    ASSERT_EQ(kept.entries.size(), 2u);
    // The skip behaviour is copied to each root's entry; with two roots, the second entry still
    // has it.
    EXPECT_TRUE(kept.entries[1].missing_path_behavior.has_value());
}

TEST(Materialization, DeniedHomeScopeFailsTheWhole) {
    const std::vector<PathUri> roots{w(R"(C:\a)")};
    for (const char* sub : {"~/.ssh", "~", R"(~\.ssh)"}) {
        SCOPED_TRACE(sub);
        const auto policy = FileSystemSandboxPolicy::restricted(
            {e(special(SKind::Root), Mode::Write), e(special(SKind::ProjectRoots, sub), Mode::Deny)});
        // Denying a home-relative subpath cannot be placed under a root, so the try variant fails
        // and the plain variant returns an empty restricted policy.
        EXPECT_FALSE(try_materialize_project_roots_with_path_uris(policy, roots).has_value());
        EXPECT_EQ(materialize_project_roots_with_path_uris(policy, roots), FileSystemSandboxPolicy::restricted({}));
    }
    // Only a denial fails it; `~x` is an ordinary name.
    const auto ordinary = FileSystemSandboxPolicy::restricted({e(special(SKind::ProjectRoots, "~x"), Mode::Deny)});
    EXPECT_EQ(describe(materialize_project_roots_with_path_uris(ordinary, roots)),
              std::vector<std::string>{R"({"path":{"type":"path","path":"C:\\a\\~x"},"access":"deny"})"});
}

TEST(Materialization, ScopedWorkspacePaths) {
    const PathUri root = w(R"(C:\a)");
    EXPECT_EQ(resolve_scoped_workspace_path(root, "x/y")->as_str(), "file:///C:/a/x/y");
    EXPECT_EQ(resolve_scoped_workspace_path(root, "")->as_str(), "file:///C:/a");
    // Under a Windows root, rooted subpaths, a leading `.` component, `..`, and any colon are
    // refused.
    for (const char* sub : {"/x", R"(\x)", "./x", R"(x\..\y)", "x:y", R"(C:\x)"}) {
        SCOPED_TRACE(sub);
        EXPECT_FALSE(resolve_scoped_workspace_path(root, sub).has_value());
    }
    // Under a POSIX root, a colon is an ordinary character in a name.
    EXPECT_EQ(resolve_scoped_workspace_path(*PathUri::parse("file:///p"), "a:b")->as_str(), "file:///p/a:b");
}

}  // namespace
}  // namespace pnl::permissions
