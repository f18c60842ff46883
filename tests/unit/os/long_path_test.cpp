// Paths past MAX_PATH: the extended-length form Windows needs for them, and
// the platform layer's file calls on a path longer than 260 characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "os/append_file.hpp"
#include "os/directory.hpp"
#include "os/files.hpp"
#include "os/filesystem.hpp"
#include "os/long_path.hpp"
#ifdef _WIN32
#include "os/win32/windows.hpp"
#endif
#include "tests/support/scratch_drive.hpp"

namespace pnl::os {
namespace {

bool running_under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

TEST(ExtendedLengthPath, OnlyAbsoluteNormalisedPathsAreConverted) {
    struct Row {
        const char* name;
        std::string path;
        std::string expected;  // empty: unchanged
    };
    const std::string long_tail(300, 'x');
    const Row rows[] = {
        {"drive path", R"(C:\a\b)", R"(\\?\C:\a\b)"},
        {"lower-case drive", R"(c:\a)", R"(\\?\c:\a)"},
        {"drive root", R"(C:\)", R"(\\?\C:\)"},
        {"folder with a trailing separator", R"(C:\a\)", R"(\\?\C:\a\)"},
        {"dots inside names", R"(C:\a.b\.git\c.txt)", R"(\\?\C:\a.b\.git\c.txt)"},
        {"search pattern", R"(C:\a\*)", R"(\\?\C:\a\*)"},
        {"names that only begin like devices", R"(C:\console\com10\nullish)", R"(\\?\C:\console\com10\nullish)"},
        {"past MAX_PATH", "C:\\" + long_tail, "\\\\?\\C:\\" + long_tail},
        {"UNC path", R"(\\server\share\x)", R"(\\?\UNC\server\share\x)"},
        {"UNC share", R"(\\server\share)", R"(\\?\UNC\server\share)"},
        {"UNC share with a trailing separator", R"(\\server\share\)", R"(\\?\UNC\server\share\)"},
        // Already past normalisation, or not a file path at all.
        {"verbatim drive path", R"(\\?\C:\a\..\b)", ""},
        {"verbatim UNC path", R"(\\?\UNC\server\share\x)", ""},
        {"NT object path", R"(\??\C:\a)", ""},
        {"pipe", R"(\\.\pipe\name)", ""},
        // Windows would normalise these; verbatim they would name something else.
        {"dot component", R"(C:\a\.\b)", ""},
        {"dot-dot component", R"(C:\a\..\b)", ""},
        {"dot-dot at the end", R"(C:\a\..)", ""},
        {"forward slashes", "C:/a/b", ""},
        {"one forward slash", R"(C:\a/b)", ""},
        {"repeated separator", R"(C:\a\\b)", ""},
        {"name ending in a dot", R"(C:\a.\b)", ""},
        {"name ending in a space", R"(C:\a \b)", ""},
        {"device name", R"(C:\a\NUL)", ""},
        {"device name with an extension", R"(C:\a\com1.txt)", ""},
        {"device name in lower case", R"(C:\a\lpt9)", ""},
        {"UNC path with a dot-dot", R"(\\server\share\..\x)", ""},
        {"UNC server only", R"(\\server)", ""},
        {"UNC server with an empty share", R"(\\server\)", ""},
        {"UNC with an empty server", R"(\\\share\x)", ""},
        // Not absolute: what they name depends on the process.
        {"relative path", R"(a\b)", ""},
        {"drive-relative path", "C:a", ""},
        {"drive alone", "C:", ""},
        {"rooted path", R"(\a\b)", ""},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(extended_length_path(row.path), row.expected.empty() ? row.path : row.expected);
    }
}

// Create, open, pin, read, list and delete under a folder whose Windows path
// is longer than MAX_PATH (260 characters).
TEST(LongPaths, FileCallsWorkPastMaxPath) {
    test::ScratchDrive drive;
    std::string deep;
    for (int i = 0; i < 5; ++i) deep += (deep.empty() ? "" : "\\") + std::string(60, static_cast<char>('a' + i));
    const std::string file = deep + "\\log.txt";
    ASSERT_GT(drive.win(file).size(), 300u);
    // The test's own folders: the standard library needs the long form on Windows.
    auto folder = drive.host(deep);
    folder.make_preferred();
#ifdef _WIN32
    folder = std::filesystem::path(L"\\\\?\\" + folder.wstring());
#endif
    std::filesystem::create_directories(folder);

    {
        auto log = AppendFile::open(drive.win(file));
        ASSERT_TRUE(log) << log.error().display_chain();
        ASSERT_TRUE(log->append("line\n"));
    }
    EXPECT_TRUE(is_existing_directory(drive.win(deep)));
    {
        auto dir = open_pinned(drive.win(deep), true);
        ASSERT_TRUE(dir) << dir.error().display_chain();
        auto pinned = open_pinned(drive.win(file), false);
        ASSERT_TRUE(pinned) << pinned.error().display_chain();
        auto id = file_identity(*pinned);
        ASSERT_TRUE(id) << id.error().display_chain();
        EXPECT_FALSE(id->reparse_point);
        EXPECT_EQ(id->link_count, 1u);
        char buffer[64];
        auto n = read_file(*pinned, buffer);
        ASSERT_TRUE(n) << n.error().display_chain();
        EXPECT_EQ(std::string(buffer, *n), "line\n");
    }
    auto content = read_small_file(drive.win(file), 100);
    ASSERT_TRUE(content) << content.error().display_chain();
    EXPECT_EQ(*content, "line\n");

    auto meta = symlink_metadata(drive.win(file));
    ASSERT_TRUE(meta && meta->has_value());
    EXPECT_EQ((*meta)->kind, FileKind::file);
    auto names = list_directory_names(drive.win(deep));
    ASSERT_TRUE(names) << names.error().display_chain();
    EXPECT_EQ(*names, std::vector<std::string>{"log.txt"});
    auto canonical = canonical_path(drive.win(file));
    if (running_under_wine()) {
        // Wine 8 asks the object's name with a MAX_PATH buffer and fails any
        // longer name with ERROR_MORE_DATA, whatever buffer it is given.
        ASSERT_FALSE(canonical);
        EXPECT_EQ(canonical.error().first_os_code(), 234u);
    } else {
        ASSERT_TRUE(canonical) << canonical.error().display_chain();
        EXPECT_TRUE(canonical->ends_with(file)) << *canonical;
    }

    ASSERT_TRUE(remove_file_entry(drive.win(file)));
    auto gone = symlink_metadata(drive.win(file));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace pnl::os
