// Putting a copy into place: what a file is, with and without following a
// link; folders made with their ancestors; unique files; a rename that never
// replaces.
#include "os/file_copy.hpp"
#include "os/file_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/host_file.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch drive. drive.win gives the Windows path handed to the os
// functions, and drive.host gives the same file as std::filesystem sees it.
class FileCopy : public testing::Test {
protected:
    ScratchDrive drive;
};

TEST_F(FileCopy, AFileShowsItsKindSizeAndModificationTime) {
    drive.write("a\\file.bin", "12345");
    // Whole seconds: std::filesystem of the Windows build sets no fraction.
    const auto when = std::chrono::system_clock::from_time_t(1'600'000'000);
    fs::last_write_time(drive.host("a\\file.bin"), std::chrono::file_clock::from_sys(when));

    const auto file = os::file_stat(drive.win("a\\file.bin"), os::FollowLinks::no);
    // file_stat returns an expected holding an optional: the outer part says the query worked, the
    // inner part says whether anything is there, so both must hold before dereferencing.
    ASSERT_TRUE(file.has_value() && file->has_value());
    EXPECT_EQ((*file)->kind, os::FileKind::file);
    EXPECT_EQ((*file)->size, 5u);
    // 1'600'000'000 seconds times 10^9 gives the expected nanosecond count exactly, because the
    // time set has no fractional part.
    EXPECT_EQ((*file)->modified_ns, 1'600'000'000'000'000'000);

    const auto folder = os::file_stat(drive.win("a"), os::FollowLinks::yes);
    ASSERT_TRUE(folder.has_value() && folder->has_value());
    EXPECT_EQ((*folder)->kind, os::FileKind::directory);

    // None of these names an object: a missing leaf, a missing parent, and a path below a regular
    // file. Each must come back as success with an empty optional, not as an error.
    for (const char* missing : {"a\\none", "none\\deeper", "a\\file.bin\\below"}) {
        SCOPED_TRACE(missing);
        const auto nothing = os::file_stat(drive.win(missing), os::FollowLinks::yes);
        ASSERT_TRUE(nothing.has_value()) << nothing.error().display_chain();
        EXPECT_FALSE(nothing->has_value());
    }
}

TEST_F(FileCopy, ALinkIsSeenAsALinkUnlessFollowed) {
    if (kWindows) GTEST_SKIP() << "Wine creates no symbolic links; shown natively";
    drive.write("target.bin", "abc");
    fs::create_symlink(drive.host("target.bin"), drive.host("link.bin"));
    const auto itself = os::file_stat(drive.win("link.bin"), os::FollowLinks::no);
    ASSERT_TRUE(itself.has_value() && itself->has_value());
    EXPECT_EQ((*itself)->kind, os::FileKind::symlink);
    const auto followed = os::file_stat(drive.win("link.bin"), os::FollowLinks::yes);
    ASSERT_TRUE(followed.has_value() && followed->has_value());
    EXPECT_EQ((*followed)->kind, os::FileKind::file);
    EXPECT_EQ((*followed)->size, 3u);
}

TEST_F(FileCopy, FoldersAreMadeWithTheirAncestors) {
    ASSERT_TRUE(os::create_directories(drive.win("x\\y\\z")).has_value());
    EXPECT_TRUE(fs::is_directory(drive.host("x\\y\\z")));
    // Asking again for a folder that already exists still succeeds, while a regular file on the
    // way or at the path itself makes both calls below fail.
    EXPECT_TRUE(os::create_directories(drive.win("x\\y")).has_value());
    drive.write("x\\file", "in the way");
    EXPECT_FALSE(os::create_directories(drive.win("x\\file\\below")).has_value());
    EXPECT_FALSE(os::create_directories(drive.win("x\\file")).has_value());
}

TEST_F(FileCopy, UniqueFilesAreNewAndDistinct) {
    drive.mkdir("d");
    std::set<std::string> names;
    for (int i = 0; i < 5; ++i) {
        const auto path = os::create_unique_file(drive.win("d"), ".runner.");
        ASSERT_TRUE(path.has_value()) << path.error().display_chain();
        // Every name must be the folder, a backslash and the given prefix. The set size and the
        // directory count then show that five distinct files were really created on disk.
        EXPECT_TRUE(path->starts_with(drive.win("d") + "\\.runner."));
        names.insert(*path);
    }
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(std::distance(fs::directory_iterator(drive.host("d")), fs::directory_iterator()), 5);
    // A missing folder makes creation fail instead of creating the folder.
    EXPECT_FALSE(os::create_unique_file(drive.win("no-such-folder"), "x").has_value());
}

TEST_F(FileCopy, WritingTruncatesAndTheRenameNeverReplaces) {
    drive.write("old.txt", "a much longer earlier content");
    {
        // The inner scope ends out's lifetime before the file is read back through the host path.
        auto out = os::OutputFile::open_truncate(drive.win("old.txt"));
        ASSERT_TRUE(out.has_value());
        ASSERT_TRUE(out->write_all("new").has_value());
        ASSERT_TRUE(out->flush().has_value());
    }
    EXPECT_EQ(read_host_file(drive.host("old.txt")), "new");

    auto in = os::InputFile::open(drive.win("old.txt"));
    ASSERT_TRUE(in.has_value());
    std::string buffer(16, '\0');
    // The 16-byte buffer receives only the 3 bytes of "new", which shows the earlier 29-byte
    // content was truncated. A second read returning 0 marks the end of the file.
    EXPECT_EQ(in->read(buffer), 3u);
    EXPECT_EQ(in->read(buffer), 0u);

    drive.write("taken.txt", "keep me");
    const auto refused = os::rename_no_replace(drive.win("old.txt"), drive.win("taken.txt"));
    ASSERT_FALSE(refused.has_value());
    // The refusal must carry OS code 183, and neither file's content may change.
    EXPECT_EQ(refused.error().first_os_code(), 183u);
    EXPECT_EQ(read_host_file(drive.host("taken.txt")), "keep me");
    EXPECT_EQ(read_host_file(drive.host("old.txt")), "new");

    // With a free target name the rename succeeds and the content moves with it.
    ASSERT_TRUE(os::rename_no_replace(drive.win("old.txt"), drive.win("moved.txt")).has_value());
    EXPECT_FALSE(fs::exists(drive.host("old.txt")));
    EXPECT_EQ(read_host_file(drive.host("moved.txt")), "new");
}

}  // namespace
}  // namespace pnl::test
