/*
 * Tests the permission-profile JSON format and the conversions between profiles and runtime
 * sandbox policies. round_trip parses text with PermissionProfile::parse and writes it back with
 * to_json. It prefixes parse failures and write failures differently, so a test can see which step
 * failed. Tagged input (type disabled, external or managed) and the untagged older form are both
 * read, and both are always written in the tagged managed shape. Runtime tests map enforcement and
 * file-system policy to a profile and back, and check how glob depth and the order of read and
 * write roots are kept.
 */
#include "permissions/profile.hpp"
#include "permissions/profile_json.hpp"

#include <gtest/gtest.h>

namespace pnl::permissions {
namespace {

using Mode = FileSystemAccessMode;

// "error: " marks a parse failure and "write error: " marks a serialisation failure, so an
// unexpected write refusal cannot pass as an expected parse refusal.
std::string round_trip(std::string_view text) {
    auto profile = PermissionProfile::parse(text);
    if (!profile) return "error: " + profile.error().message();
    auto written = to_json(*profile);
    return written ? written->dump() : "write error: " + written.error().message();
}

// Tagged keys may come in any order and are written as type, file_system, network. Untagged
// objects become managed and restricted. Network {"enabled":true} maps to enabled; false or an
// empty object maps to restricted. Read roots come first and write roots second, as path entries.
// glob_scan_max_depth is kept whenever it is present.
TEST(ProfileJson, ReadingAndWritingBack) {
    struct Row {
        const char* name;
        const char* input;
        const char* written;
    };
    const Row rows[] = {
        {"disabled", R"({"type":"disabled"})", R"({"type":"disabled"})"},
        {"external", R"({"type":"external","network":"enabled"})", R"({"type":"external","network":"enabled"})"},
        {"managed, unrestricted", R"({"network":"restricted","file_system":{"type":"unrestricted"},"type":"managed"})",
         R"({"type":"managed","file_system":{"type":"unrestricted"},"network":"restricted"})"},
        {"managed, depth kept",
         R"({"type":"managed","file_system":{"type":"restricted","entries":[],"glob_scan_max_depth":3},"network":"enabled"})",
         R"({"type":"managed","file_system":{"type":"restricted","entries":[],"glob_scan_max_depth":3},"network":"enabled"})"},
        {"legacy, empty", "{}", R"({"type":"managed","file_system":{"type":"restricted","entries":[]},"network":"restricted"})"},
        {"legacy, read and write roots",
         R"({"network":{"enabled":true},"file_system":{"read":["C:\\r"],"write":["C:\\w"]}})",
         R"({"type":"managed","file_system":{"type":"restricted","entries":[{"path":{"type":"path","path":"C:\\r"},"access":"read"},)"
         R"({"path":{"type":"path","path":"C:\\w"},"access":"write"}]},"network":"enabled"})"},
        {"legacy, canonical entries",
         R"({"network":{"enabled":false},"file_system":{"entries":[{"path":{"type":"special","value":{"kind":"root"}},"access":"read"}],"glob_scan_max_depth":2}})",
         R"({"type":"managed","file_system":{"type":"restricted","entries":[{"path":{"type":"special","value":{"kind":"root"}},"access":"read"}],"glob_scan_max_depth":2},"network":"restricted"})"},
        {"legacy, network object empty", R"({"network":{}})",
         R"({"type":"managed","file_system":{"type":"restricted","entries":[]},"network":"restricted"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(round_trip(row.input), row.written);
    }
}

// Every failure gives the same kProfileMismatch text, whatever the cause. The causes here are: a
// relative legacy path, managed without file_system, depth 0, an unknown type, an extra legacy
// network field, entries mixed with read, external without network, a duplicate type and a
// non-object.
TEST(ProfileJson, ReadingFailures) {
    const std::string profile_mismatch = "error: " + std::string(kProfileMismatch);
    const char* rows[] = {
        R"({"file_system":{"read":["relative"]}})",
        R"({"type":"managed","network":"enabled"})",
        R"({"type":"managed","file_system":{"type":"restricted","entries":[],"glob_scan_max_depth":0},"network":"enabled"})",
        R"({"type":"sandboxed"})",
        R"({"network":{"enabled":true,"proxy":"x"}})",
        R"({"file_system":{"entries":[],"read":[]}})",
        R"({"type":"external"})",
        R"({"type":"disabled","type":"disabled"})",
        "[]",
    };
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        EXPECT_EQ(round_trip(row), profile_mismatch);
    }
}

// One unwritable entry fails the whole profile with that entry's message; it is not silently
// dropped.
TEST(ProfileJson, AnEntryThatCannotBeWrittenFailsTheProfile) {
    PermissionProfile profile = PermissionProfile::managed(
        {ManagedFileSystemPermissions::Kind::Restricted,
         {FileSystemSandboxEntry::make(PathUri::from_opaque_path_bytes("odd"), Mode::Read)},
         std::nullopt},
        NetworkSandboxPolicy::Restricted);
    auto written = to_json(profile);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "permission path cannot be represented losslessly");
}

TEST(ProfileRuntime, Conversions) {
    const auto disabled = PermissionProfile::disabled();
    // A disabled profile reads back as an unrestricted file system with network enabled.
    EXPECT_EQ(disabled.file_system_sandbox_policy(), FileSystemSandboxPolicy::unrestricted());
    EXPECT_EQ(disabled.network_sandbox_policy(), NetworkSandboxPolicy::Enabled);

    const auto unrestricted = FileSystemSandboxPolicy::unrestricted();
    const auto managed = PermissionProfile::from_runtime_permissions_with_enforcement(SandboxEnforcement::Managed, unrestricted,
                                                                                      NetworkSandboxPolicy::Restricted);
    // Managed enforcement with an unrestricted policy keeps Managed and records the file system as
    // Unrestricted rather than collapsing to disabled.
    EXPECT_EQ(managed.kind, PermissionProfile::Kind::Managed);
    EXPECT_EQ(managed.file_system.kind, ManagedFileSystemPermissions::Kind::Unrestricted);
    // Disabled enforcement over an unrestricted policy gives the plain disabled profile; the
    // Restricted network argument is not carried into it.
    EXPECT_EQ(PermissionProfile::from_runtime_permissions_with_enforcement(SandboxEnforcement::Disabled, unrestricted,
                                                                           NetworkSandboxPolicy::Restricted),
              PermissionProfile::disabled());
    // Whatever the enforcement, another sandbox in charge stays External.
    EXPECT_EQ(PermissionProfile::from_runtime_permissions_with_enforcement(
                  SandboxEnforcement::Disabled, FileSystemSandboxPolicy::external_sandbox(), NetworkSandboxPolicy::Restricted),
              PermissionProfile::external(NetworkSandboxPolicy::Restricted));
    EXPECT_EQ(PermissionProfile::from_runtime_permissions(FileSystemSandboxPolicy::external_sandbox(), NetworkSandboxPolicy::Enabled)
                  .kind,
              PermissionProfile::Kind::External);

    // From the runtime side a depth of 0 becomes no depth at all, whereas the JSON reader refuses
    // an explicit 0.
    auto restricted = FileSystemSandboxPolicy::restricted({});
    restricted.glob_scan_max_depth = 0;
    const auto from_zero = PermissionProfile::from_runtime_permissions(restricted, NetworkSandboxPolicy::Enabled);
    EXPECT_FALSE(from_zero.file_system.glob_scan_max_depth.has_value());
    // A nonzero depth survives profile and back, so the restored policy compares equal to the
    // original.
    restricted.glob_scan_max_depth = 4;
    const auto [fs, net] = PermissionProfile::from_runtime_permissions(restricted, NetworkSandboxPolicy::Enabled).to_runtime_permissions();
    EXPECT_EQ(fs, restricted);
    EXPECT_EQ(net, NetworkSandboxPolicy::Enabled);
}

// from_read_write_roots emits every read root in the given order, then every write root, and
// leaves the depth unset.
TEST(ProfileRuntime, ReadWriteRootsKeepTheirOrder) {
    const auto r1 = *AbsolutePathBuf::from_absolute_path_checked(R"(C:\r1)");
    const auto r2 = *AbsolutePathBuf::from_absolute_path_checked(R"(C:\r2)");
    const auto w = *AbsolutePathBuf::from_absolute_path_checked(R"(D:\w)");
    const auto fs = FileSystemPermissions::from_read_write_roots({r1, r2}, {w});
    ASSERT_EQ(fs.entries.size(), 3u);
    EXPECT_EQ(fs.entries[0], FileSystemSandboxEntry::make(file_system_path(r1), Mode::Read));
    EXPECT_EQ(fs.entries[1], FileSystemSandboxEntry::make(file_system_path(r2), Mode::Read));
    EXPECT_EQ(fs.entries[2], FileSystemSandboxEntry::make(file_system_path(w), Mode::Write));
    EXPECT_FALSE(fs.glob_scan_max_depth.has_value());
}

}  // namespace
}  // namespace pnl::permissions
