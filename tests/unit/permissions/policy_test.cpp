/*
 * Tests the JSON form of single sandbox entries and the questions a policy answers about itself.
 * The helper p turns Windows native text into a path. read_entry parses JSON text into an entry,
 * and write_entry turns an entry back into compact JSON or into an "error: " string, so every
 * check compares plain strings. Round-trip rows must come back byte for byte, and refusal rows
 * must give their exact message. Predicate tables build restricted policies from test::e and
 * test::special and check full-disk read and write, platform defaults and shared targets under the
 * Windows or POSIX convention.
 */
#include "permissions/policy.hpp"
#include "permissions/policy_json.hpp"

#include <gtest/gtest.h>

#include "tests/unit/permissions/entries.hpp"

namespace pnl::permissions {
namespace {

using Mode = FileSystemAccessMode;
using SKind = FileSystemSpecialPath::Kind;
using test::e;
using test::special;

// Every caller in this file passes absolute Windows text such as C:\x or a \\srv\share path, and
// the dereference of the conversion result relies on that.
FileSystemPath p(std::string_view windows_text) { return *PathUri::from_absolute_native_path(windows_text, PathConvention::windows); }

// Reading happens in two steps: json::check turns the text into a JSON value, then entry_from_json
// applies the entry schema. The refusal messages tested below are the ones that schema step
// produces.
Result<FileSystemSandboxEntry> read_entry(std::string_view text) {
    auto value = json::check(text);
    EXPECT_TRUE(value.has_value());
    return entry_from_json(*value);
}

// Turning a write failure into "error: " plus its message lets a test compare success and failure
// with one EXPECT_EQ. dump() with no indent gives the compact text, with no spaces, that the
// expected rows are written in.
std::string write_entry(const FileSystemSandboxEntry& entry) {
    auto j = to_json(entry);
    return j ? j->dump() : "error: " + j.error().message();
}

// Each row is already in the written form, with keys in path, access, missing_path_behavior order
// and backslashes doubled, so read-then-write must reproduce it exactly. The rows show that POSIX
// text such as /usr/lib is accepted as an absolute path. They also show that an unrecognised
// special kind is kept, together with its path and subpath, and is not refused.
TEST(PolicyJson, EntriesRoundTripInTheWrittenForm) {
    const char* rows[] = {
        R"({"path":{"type":"path","path":"C:\\Work"},"access":"read"})",
        R"({"path":{"type":"path","path":"\\\\srv\\share\\x"},"access":"write","missing_path_behavior":"skip"})",
        R"({"path":{"type":"path","path":"/usr/lib"},"access":"deny"})",
        R"({"path":{"type":"glob_pattern","pattern":"**/*.env"},"access":"deny"})",
        R"({"path":{"type":"special","value":{"kind":"root"}},"access":"read"})",
        R"({"path":{"type":"special","value":{"kind":"project_roots","subpath":"docs"}},"access":"write"})",
        R"({"path":{"type":"special","value":{"kind":"unknown","path":":future","subpath":"x"}},"access":"read"})",
        R"({"path":{"type":"special","value":{"kind":"slash_tmp"}},"access":"write"})",
    };
    for (const char* row : rows) {
        // SCOPED_TRACE attaches the row text to any failure inside the loop, which identifies the
        // failing row.
        SCOPED_TRACE(row);
        auto entry = read_entry(row);
        // ASSERT returns from the whole test, so after the first unreadable row the remaining rows
        // go unchecked.
        ASSERT_TRUE(entry.has_value()) << entry.error().message();
        EXPECT_EQ(write_entry(*entry), row);
    }
}

// Older spellings are accepted on read but written in the current form. Access "none" reads as
// Deny. Kind current_working_directory reads as project_roots with no subpath. The unknown field
// "other" is ignored rather than refused.
TEST(PolicyJson, LenientReadings) {
    auto legacy = read_entry(R"({"path":{"type":"special","value":{"kind":"current_working_directory"}},"access":"none","other":1})");
    ASSERT_TRUE(legacy.has_value());
    EXPECT_EQ(legacy->access, Mode::Deny);
    EXPECT_EQ(legacy->path, FileSystemPath(FileSystemSpecialPath::project_roots()));
    EXPECT_EQ(write_entry(*legacy), R"({"path":{"type":"special","value":{"kind":"project_roots"}},"access":"deny"})");

    // Native text is normalised as an absolute path on the way in.
    auto normalised = read_entry(R"({"path":{"type":"path","path":"c:/a/../B/"},"access":"read"})");
    ASSERT_TRUE(normalised.has_value());
    // Tracing c:/a/../B/: the drive letter is upper-cased, .. removes a, the trailing slash is
    // dropped and separators become backslashes, which leaves C:\B.
    EXPECT_EQ(write_entry(*normalised), R"({"path":{"type":"path","path":"C:\\B"},"access":"read"})");
}

TEST(PolicyJson, Refusals) {
    struct Row {
        const char* input;
        const char* message;
    };
    // Unknown-variant messages list every accepted value in order. missing_path_behavior accepts
    // only skip, so its message uses the single-choice form "expected `skip`".
    const Row rows[] = {
        {R"({"path":{"type":"path","path":"relative"},"access":"read"})", "path `relative` is not absolute"},
        {R"({"path":{"type":"path","path":"C:\\x"},"access":"all"})", "unknown variant `all`, expected one of `read`, `write`, `deny`"},
        {R"({"path":{"type":"file","path":"C:\\x"},"access":"read"})", "unknown variant `file`, expected one of `path`, `glob_pattern`, `special`"},
        {R"({"path":{"type":"special","value":{"kind":"home"}},"access":"read"})",
         "unknown variant `home`, expected one of `root`, `minimal`, `project_roots`, `tmpdir`, `slash_tmp`, `unknown`"},
        {R"({"access":"read"})", "missing field `path` in FileSystemSandboxEntry"},
        {R"({"path":{"type":"special","value":{"kind":"root"}}})", "missing field `access` in FileSystemSandboxEntry"},
        {R"({"path":{"type":"special","value":{"kind":"root"}},"access":"read","access":"write"})",
         "duplicate field `access` in FileSystemSandboxEntry"},
        {R"({"path":{"type":"special","value":{"kind":"root"}},"\u0061ccess":"read","access":"write"})",
         "duplicate field `access` in FileSystemSandboxEntry"},
        {R"({"path":{"type":"special","type":"path","value":{"kind":"root"}},"access":"read"})",
         "duplicate field `type` in FileSystemPath"},
        {R"({"path":{"type":"path","path":7},"access":"read"})",
         "invalid type for `path` in FileSystemPath: an integer, expected a string"},
        {R"({"path":{"type":"special","value":{"kind":"root"}},"access":"read","missing_path_behavior":"fail"})",
         "unknown variant `fail`, expected `skip`"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        auto r = read_entry(row.input);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), row.message);
    }
}

TEST(PolicyJson, PathsThatCannotBeWrittenLosslessly) {
    // Raw bytes with no native rendering: the URI text would read back as
    // something else entirely.
    const PathUri no_convention = PathUri::from_opaque_path_bytes(R"(\\?\Volume{x}\y)");
    EXPECT_EQ(write_entry(e(no_convention, Mode::Read)), "error: permission path cannot be represented losslessly");
    // A segment holding a backslash renders as two segments.
    const PathUri split = *PathUri::parse("file:///C:/a%5Cb");
    EXPECT_EQ(write_entry(e(split, Mode::Read)), "error: permission path cannot be represented losslessly");
    // A volume path kept as UTF-16 renders and reads back exactly.
    EXPECT_EQ(write_entry(e(p(R"(\\?\Volume{x}\y)"), Mode::Read)),
              R"({"path":{"type":"path","path":"\\\\?\\Volume{x}\\y"},"access":"read"})");
}

TEST(PolicyPredicates, FullDiskReadAndWrite) {
    const auto root_read = e(special(SKind::Root), Mode::Read);
    const auto root_write = e(special(SKind::Root), Mode::Write);
    struct Row {
        const char* name;
        FileSystemSandboxPolicy policy;
        bool full_read;
        bool full_write;
    };
    const Row rows[] = {
        {"readable root", FileSystemSandboxPolicy::restricted({root_read}), true, false},
        {"readable root, denied path", FileSystemSandboxPolicy::restricted({root_read, e(p(R"(C:\secret)"), Mode::Deny)}), false, false},
        {"readable root, denied /tmp", FileSystemSandboxPolicy::restricted({root_read, e(special(SKind::SlashTmp), Mode::Deny)}), true, false},
        {"readable root, denied glob", FileSystemSandboxPolicy::restricted({root_read, e(GlobPattern{"*.pem"}, Mode::Deny)}), false, false},
        {"writable root", FileSystemSandboxPolicy::restricted({root_write}), true, true},
        {"writable root, read entry", FileSystemSandboxPolicy::restricted({root_write, e(p(R"(C:\x)"), Mode::Read)}), true, false},
        {"writable root, read and write entry",
         FileSystemSandboxPolicy::restricted({root_write, e(p(R"(C:\x)"), Mode::Read), e(p(R"(c:\X)"), Mode::Write)}), true, true},
        {"writable root, deny overridden by nothing",
         FileSystemSandboxPolicy::restricted({root_write, e(p(R"(C:\x)"), Mode::Deny), e(p(R"(C:\x)"), Mode::Write)}), false, false},
        {"writable root, readable glob", FileSystemSandboxPolicy::restricted({root_write, e(GlobPattern{"a"}, Mode::Read)}), true, false},
        {"writable root, readable minimal and /tmp",
         FileSystemSandboxPolicy::restricted({root_write, e(special(SKind::Minimal), Mode::Read), e(special(SKind::SlashTmp), Mode::Read)}),
         true, true},
        {"writable root, read root too", FileSystemSandboxPolicy::restricted({root_write, root_read}), true, true},
        {"writable root, denied root", FileSystemSandboxPolicy::restricted({root_write, e(special(SKind::Root), Mode::Deny)}), false, false},
        {"writable root, read C:\\ as a path", FileSystemSandboxPolicy::restricted({root_write, e(p(R"(C:\)"), Mode::Read)}), true, true},
        {"no root", FileSystemSandboxPolicy::restricted({e(p(R"(C:\x)"), Mode::Write)}), false, false},
        {"unrestricted", FileSystemSandboxPolicy::unrestricted(), true, true},
        {"external", FileSystemSandboxPolicy::external_sandbox(), true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.policy.has_full_disk_read_access(), row.full_read);
        EXPECT_EQ(row.policy.has_full_disk_write_access(), row.full_write);
        // Checked for every row: no policy reports both platform defaults and full-disk read.
        EXPECT_FALSE(row.policy.include_platform_defaults() && row.policy.has_full_disk_read_access());
    }
    // Without a convention a restricted policy is never full-disk writable.
    EXPECT_FALSE(FileSystemSandboxPolicy::restricted({root_write}).has_full_disk_write_access(std::nullopt));
    // /tmp is a real place for POSIX: denying it narrows there.
    const auto posix_tmp = FileSystemSandboxPolicy::restricted({root_read, e(special(SKind::SlashTmp), Mode::Deny)});
    // The table row with this same policy reported full read when asked with no convention
    // argument. Under POSIX, /tmp is a real folder, so the deny there counts as a read
    // restriction.
    EXPECT_TRUE(posix_tmp.has_denied_read_restrictions(PathConvention::posix));
}

// A readable Minimal entry turns platform defaults on. A denied Minimal does not. Adding a
// readable Root, which gives full-disk read, turns them off, as does an unrestricted policy.
TEST(PolicyPredicates, PlatformDefaultsNeedAReadableMinimalEntry) {
    EXPECT_TRUE(FileSystemSandboxPolicy::restricted({e(special(SKind::Minimal), Mode::Read)}).include_platform_defaults());
    EXPECT_FALSE(FileSystemSandboxPolicy::restricted({e(special(SKind::Minimal), Mode::Deny)}).include_platform_defaults());
    EXPECT_FALSE(FileSystemSandboxPolicy::restricted({e(special(SKind::Root), Mode::Read), e(special(SKind::Minimal), Mode::Read)})
                     .include_platform_defaults());
    EXPECT_FALSE(FileSystemSandboxPolicy::unrestricted().include_platform_defaults());
}

TEST(PolicyPredicates, SharedTargets) {
    const auto w = PathConvention::windows;
    EXPECT_TRUE(file_system_paths_share_target(p(R"(C:\A)"), p(R"(c:\a)"), w));
    EXPECT_TRUE(file_system_paths_share_target(p(R"(C:\)"), special(SKind::Root), w));
    EXPECT_FALSE(file_system_paths_share_target(p(R"(C:\)"), special(SKind::Root), PathConvention::posix));
    EXPECT_TRUE(file_system_paths_share_target(special(SKind::SlashTmp), *PathUri::parse("file:///tmp"), PathConvention::posix));
    EXPECT_FALSE(file_system_paths_share_target(special(SKind::SlashTmp), *PathUri::parse("file:///tmp/x"), PathConvention::posix));
    EXPECT_FALSE(file_system_paths_share_target(GlobPattern{"a"}, special(SKind::Root), w));
    EXPECT_TRUE(file_system_paths_share_target(GlobPattern{"a"}, GlobPattern{"a"}, w));
    EXPECT_FALSE(file_system_paths_share_target(FileSystemSpecialPath::project_roots("a"), FileSystemSpecialPath::project_roots("b"), w));
    EXPECT_TRUE(file_system_paths_share_target(special(SKind::Tmpdir), special(SKind::Tmpdir), w));
    EXPECT_FALSE(file_system_paths_share_target(p(R"(C:\x)"), special(SKind::Tmpdir), w));
}

}  // namespace
}  // namespace pnl::permissions
