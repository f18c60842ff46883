/*
 * Tests ResolvedWindowsSandboxPermissions, which turns a PermissionProfile into Windows sandbox
 * permissions that can then be asked about roots for a given working directory. The helpers build
 * absolute paths, path entries, special-path entries and restricted managed profiles. resolve pins
 * project roots to the single workspace root C:\work. The tests check which profiles are refused
 * and with what message, that the network policy passes through, the root-read rule for the
 * elevated sandbox, temporary folders taken from an environment, per-directory writable roots, and
 * how project-root entries resolve.
 */
#include "sandbox/resolved_permissions.hpp"

#include <gtest/gtest.h>

namespace pnl::sandbox {
namespace {

using namespace permissions;
using Mode = FileSystemAccessMode;

// The optional from from_absolute_path is dereferenced without a check, so callers pass only
// absolute text.
AbsolutePathBuf abs(std::string_view text) { return *AbsolutePathBuf::from_absolute_path(text); }

FileSystemSandboxEntry path_entry(std::string_view text, Mode mode) {
    return FileSystemSandboxEntry::make(file_system_path(abs(text)), mode);
}
FileSystemSandboxEntry special_entry(FileSystemSpecialPath::Kind kind, Mode mode,
                                     std::optional<std::string> subpath = std::nullopt) {
    return FileSystemSandboxEntry::make(FileSystemSpecialPath{kind, std::move(subpath), {}}, mode);
}

PermissionProfile managed(std::vector<FileSystemSandboxEntry> entries,
                          NetworkSandboxPolicy network = NetworkSandboxPolicy::Restricted) {
    return PermissionProfile::from_runtime_permissions(FileSystemSandboxPolicy::restricted(std::move(entries)), network);
}

// Uses the workspace-roots variant with C:\work, so ProjectRoots entries have a concrete folder to
// pin to. EXPECT_TRUE records a failed resolution and lets the test go on.
ResolvedWindowsSandboxPermissions resolve(const PermissionProfile& profile) {
    auto r = ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(profile, {abs("C:\\work")});
    EXPECT_TRUE(r.has_value());
    return *r;
}

// There are two distinct refusals. Disabled and external profiles fail with kOnlyManagedProfiles.
// A managed profile whose file system is unrestricted gets past that check and fails with
// kOnlyRestrictedFileSystem instead.
TEST(ResolvedPermissions, OnlyRestrictedManagedProfilesAreEnforceable) {
    const auto disabled = ResolvedWindowsSandboxPermissions::try_from_permission_profile(PermissionProfile::disabled());
    ASSERT_FALSE(disabled.has_value());
    EXPECT_EQ(disabled.error().message(), kOnlyManagedProfiles);

    const auto external = ResolvedWindowsSandboxPermissions::try_from_permission_profile(
        PermissionProfile::external(NetworkSandboxPolicy::Enabled));
    ASSERT_FALSE(external.has_value());
    EXPECT_EQ(external.error().message(), kOnlyManagedProfiles);

    const auto unrestricted = PermissionProfile::from_runtime_permissions(FileSystemSandboxPolicy::unrestricted(),
                                                                          NetworkSandboxPolicy::Restricted);
    const auto r = ResolvedWindowsSandboxPermissions::try_from_permission_profile(unrestricted);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kOnlyRestrictedFileSystem);
}

TEST(ResolvedPermissions, NetworkPartPassesThrough) {
    // Both network policies, with an empty entry list, come back from network_policy unchanged.
    for (auto network : {NetworkSandboxPolicy::Restricted, NetworkSandboxPolicy::Enabled}) {
        EXPECT_EQ(resolve(managed({}, network)).network_policy(), network);
    }
}

TEST(ResolvedPermissions, ElevatedSandboxNeedsTheRootReadableAndNotDenied) {
    struct Row {
        const char* name;
        std::vector<FileSystemSandboxEntry> entries;
        bool ok;
    };
    const auto root_read = special_entry(FileSystemSpecialPath::Kind::Root, Mode::Read);
    const Row rows[] = {
        {"only the workspace readable", {path_entry("C:\\work", Mode::Read)}, false},
        {"root readable", {root_read, path_entry("C:\\work", Mode::Write)}, true},
        {"root readable, a folder denied", {root_read, path_entry("C:\\secret", Mode::Deny)}, true},
        {"drive root denied by a glob",
         {root_read, FileSystemSandboxEntry::make(GlobPattern{"C:/*"}, Mode::Deny)}, false},
        {"root denied outright", {special_entry(FileSystemSpecialPath::Kind::Root, Mode::Deny)}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = resolve(managed(row.entries)).validate_elevated_filesystem_policy("C:\\work");
        EXPECT_EQ(r.has_value(), row.ok);
        // The message is compared only when failure was expected and actually happened, so a wrong
        // success is reported once, by the line above.
        if (!row.ok && !r.has_value()) {
            EXPECT_EQ(r.error().message(), kElevatedNeedsRootRead);
        }
    }
    EXPECT_TRUE(resolve(managed({root_read})).has_symbolic_root_read_access("C:\\work"));
    EXPECT_FALSE(resolve(managed({path_entry("C:\\", Mode::Read)})).has_symbolic_root_read_access("C:\\work"));
}

TEST(ResolvedPermissions, TemporaryFoldersComeFromTheWorkloadsEnvironment) {
    const auto resolved = resolve(managed({special_entry(FileSystemSpecialPath::Kind::Tmpdir, Mode::Write),
                                           special_entry(FileSystemSpecialPath::Kind::SlashTmp, Mode::Write)}));
    // Variable names are matched without regard to case, so TMP and the lower-case temp both yield
    // roots. TEMPDIR and TMPX are ignored, which leaves exactly two roots.
    const Environment env = {{"TMP", "D:\\t"}, {"temp", "C:\\tmp"}, {"TEMPDIR", "E:\\x"}, {"TMPX", "F:\\y"}};
    const auto roots = resolved.writable_roots_for_cwd("C:\\work", env);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].root, "C:\\tmp");
    EXPECT_EQ(roots[1].root, "D:\\t");
    EXPECT_TRUE(resolved.uses_write_capabilities_for_cwd("C:\\work", env));

    // A relative TEMP value gives no writable root, and PATH is not consulted at all.
    const Environment relative_only = {{"TEMP", "tmp"}, {"PATH", "C:\\bin"}};
    EXPECT_TRUE(resolved.writable_roots_for_cwd("C:\\work", relative_only).empty());
    EXPECT_FALSE(resolved.uses_write_capabilities_for_cwd("C:\\work", {}));
    // The stored policy is untouched by the question.
    EXPECT_EQ(resolved.file_system().entries.size(), 2u);
}

// One start asks the same object several times and the answers are kept;
// a question about another working directory gets its own answer. (Project
// roots left unpinned stand for the working directory asked about.)
TEST(ResolvedPermissions, EachWorkingDirectoryGetsItsOwnWritableRoots) {
    // This resolves without workspace roots, so the ProjectRoots entry stays unpinned. Each
    // writable_roots_for_cwd call then resolves it to the directory asked about: C:\work gives
    // C:\work and C:\other gives C:\other.
    const auto resolved = ResolvedWindowsSandboxPermissions::try_from_permission_profile(
        managed({special_entry(FileSystemSpecialPath::Kind::ProjectRoots, Mode::Write)}));
    ASSERT_TRUE(resolved.has_value());
    const auto first = resolved->writable_roots_for_cwd("C:\\work", {});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].root, "C:\\work");
    const auto other = resolved->writable_roots_for_cwd("C:\\other", {});
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].root, "C:\\other");
    // Asking again about C:\work returns the same list as the first answer, even after C:\other
    // was asked in between.
    EXPECT_EQ(resolved->writable_roots_for_cwd("C:\\work", {}), first);
}

TEST(ResolvedPermissions, UnmaterialisableProjectRootsGrantNothing) {
    // A ProjectRoots deny entry with the subpath "~/secrets" leaves the resolved policy with no
    // entries at all, not even the Root read. Every query is therefore empty, and elevated
    // validation fails.
    const auto resolved = resolve(managed({
        special_entry(FileSystemSpecialPath::Kind::Root, Mode::Read),
        special_entry(FileSystemSpecialPath::Kind::ProjectRoots, Mode::Write),
        special_entry(FileSystemSpecialPath::Kind::ProjectRoots, Mode::Deny, "~/secrets"),
    }));
    EXPECT_TRUE(resolved.file_system().entries.empty());
    EXPECT_TRUE(resolved.readable_roots_for_cwd("C:\\work").empty());
    EXPECT_TRUE(resolved.writable_roots_for_cwd("C:\\work", {}).empty());
    EXPECT_FALSE(resolved.validate_elevated_filesystem_policy("C:\\work").has_value());
}

TEST(ResolvedPermissions, ProjectRootsPinToTheWorkspace) {
    // With a workspace root given, the writable ProjectRoots entry becomes exactly that workspace,
    // C:\work.
    const auto resolved = resolve(managed({special_entry(FileSystemSpecialPath::Kind::Root, Mode::Read),
                                           special_entry(FileSystemSpecialPath::Kind::ProjectRoots, Mode::Write)}));
    const auto roots = resolved.writable_roots_for_cwd("C:\\work", {});
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].root, "C:\\work");
}

}  // namespace
}  // namespace pnl::sandbox
