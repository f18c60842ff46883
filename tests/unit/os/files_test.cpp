// File pinning as the payload check relies on it: what the handle says about
// the object, that links are seen rather than followed, and that the content
// read is the content of the object that was opened.
#include "tests/support/platform.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "os/files.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {
namespace {

namespace fs = std::filesystem;

std::string read_all(const os::FileHandle& handle, std::size_t chunk) {
    std::string out;
    std::string buffer(chunk, '\0');
    for (;;) {
        auto n = os::read_file(handle, buffer);
        if (!n) throw std::runtime_error(n.error().display_chain());
        if (*n == 0) return out;
        out.append(buffer.data(), *n);
    }
}

class PinnedFiles : public testing::Test {
protected:
    ScratchDrive drive;
};

// What each kind of object looks like through a pinned handle.
TEST_F(PinnedFiles, IdentityAndMetadataDescribeTheObjectItself) {
    struct Row {
        const char* name;
        std::function<void(const ScratchDrive&)> make;
        bool open_as_directory;
        bool reparse_point;
        bool directory;
        std::uint32_t links;  // 0: not checked (folders count links their own way)
        std::uint64_t size;   // checked for files only
        bool native_only;     // Wine cannot make links or FIFOs
    };
    const Row rows[] = {
        {"plain file", [](const ScratchDrive& d) { d.write("f", "hello"); }, false, false, false, 1, 5, false},
        {"empty file", [](const ScratchDrive& d) { d.write("f", ""); }, false, false, false, 1, 0, false},
        {"folder", [](const ScratchDrive& d) { d.mkdir("f"); }, true, false, true, 0, 0, false},
        {"folder opened as a file", [](const ScratchDrive& d) { d.mkdir("f"); }, false, false, true, 0, 0, false},
        {"file opened as a folder", [](const ScratchDrive& d) { d.write("f", "abc"); }, true, false, false, 1, 3, false},
        {"hard-linked file",
         [](const ScratchDrive& d) {
             d.write("other", "abc");
             fs::create_hard_link(d.host("other"), d.host("f"));
         },
         false, false, false, 2, 3, false},
        {"link to a file",
         [](const ScratchDrive& d) {
             d.write("target", "abc");
             fs::create_symlink(d.host("target"), d.host("f"));
         },
         false, true, false, 0, 0, true},
        {"link to a folder",
         [](const ScratchDrive& d) {
             d.mkdir("target");
             fs::create_directory_symlink(d.host("target"), d.host("f"));
         },
         true, true, false, 0, 0, true},
        {"dangling link", [](const ScratchDrive& d) { fs::create_symlink(d.host("nowhere"), d.host("f")); }, false, true,
         false, 0, 0, true},
#ifndef _WIN32
        // A FIFO must neither hang the open nor pass for a file.
        {"fifo", [](const ScratchDrive& d) { ASSERT_EQ(::mkfifo(d.host("f").c_str(), 0600), 0); }, false, true, false, 0, 0,
         true},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.native_only && kWindows) continue;
        ScratchDrive d;
        row.make(d);
        auto handle = os::open_pinned(d.win("f"), row.open_as_directory);
        ASSERT_TRUE(handle) << handle.error().display_chain();
        auto id = os::file_identity(*handle);
        ASSERT_TRUE(id) << id.error().display_chain();
        EXPECT_EQ(id->reparse_point, row.reparse_point);
        if (row.reparse_point) continue;
        if (row.links != 0) {
            EXPECT_EQ(id->link_count, row.links);
        }
        auto meta = os::handle_metadata(*handle);
        ASSERT_TRUE(meta) << meta.error().display_chain();
        EXPECT_EQ(meta->directory, row.directory);
        if (!row.directory) {
            EXPECT_EQ(meta->size, row.size);
        }
    }
}

TEST_F(PinnedFiles, HardLinksShareOneIdentity) {
    drive.write("a", "same");
    fs::create_hard_link(drive.host("a"), drive.host("b"));
    drive.write("c", "same");
    auto a = os::open_pinned(drive.win("a"), false);
    auto b = os::open_pinned(drive.win("b"), false);
    auto c = os::open_pinned(drive.win("c"), false);
    ASSERT_TRUE(a && b && c);
    auto ia = os::file_identity(*a), ib = os::file_identity(*b), ic = os::file_identity(*c);
    ASSERT_TRUE(ia && ib && ic);
    EXPECT_EQ(ia->volume, ib->volume);
    EXPECT_EQ(ia->file_index, ib->file_index);
    EXPECT_NE(ia->file_index, ic->file_index);
}

TEST_F(PinnedFiles, MissingObjectsFailWithTheSystemCode) {
    drive.mkdir("dir");
    struct Row {
        const char* name;
        std::string path;
        bool directory;
        std::uint32_t code;
    };
    // Windows says ERROR_FILE_NOT_FOUND (2) for a missing last component and
    // ERROR_PATH_NOT_FOUND (3) when a folder on the way is missing; the host
    // layer reports the same numbers.
    const Row rows[] = {
        {"missing file", drive.win("dir\\nothing"), false, 2},
        {"missing folder", drive.win("dir\\nothing"), true, 2},
        {"missing parent", drive.win("absent\\nothing"), false, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto handle = os::open_pinned(row.path, row.directory);
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error().first_os_code(), row.code) << handle.error().display_chain();
    }
}

TEST_F(PinnedFiles, ReadsTheWholeContentInAnyChunkSize) {
    std::string content;
    for (int i = 0; i < 100'000; ++i) content += static_cast<char>(i * 7 + i / 256);
    drive.write("data", content);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, std::size_t{65'537}, std::size_t{1'000'000}}) {
        SCOPED_TRACE(chunk);
        auto handle = os::open_pinned(drive.win("data"), false);
        ASSERT_TRUE(handle);
        EXPECT_EQ(read_all(*handle, chunk), content);
    }
}

// The handle holds the object, not the name: Windows refuses to replace a
// pinned file; the host layer lets the name move but keeps reading what was
// opened.
TEST_F(PinnedFiles, ReplacingAPinnedFileNeverChangesWhatIsRead) {
    drive.write("payload", "original");
    drive.write("swap", "replaced");
    auto handle = os::open_pinned(drive.win("payload"), false);
    ASSERT_TRUE(handle);
    std::error_code rename_error;
    fs::rename(drive.host("swap"), drive.host("payload"), rename_error);
    EXPECT_EQ(static_cast<bool>(rename_error), kWindows);
    EXPECT_EQ(read_all(*handle, 3), "original");
}

#ifdef _WIN32
// The sharing modes are the Windows side of the pin; the host layer has none.
TEST_F(PinnedFiles, PinsKeepOthersFromWritingDeletingAndRenaming) {
    drive.write("dir\\file", "content");
    auto dir = os::open_pinned(drive.win("dir"), true);
    auto file = os::open_pinned(drive.win("dir\\file"), false);
    ASSERT_TRUE(dir && file);

    EXPECT_FALSE(std::ofstream(drive.host("dir\\file"), std::ios::app)) << "a pinned file opened for writing";
    std::error_code ec;
    EXPECT_FALSE(fs::remove(drive.host("dir\\file"), ec));
    fs::rename(drive.host("dir"), drive.host("moved"), ec);
    EXPECT_TRUE(ec) << "a pinned folder was renamed";
    // A folder stays writable: new files may appear in it.
    EXPECT_TRUE(std::ofstream(drive.host("dir\\new")));

    file = os::FileHandle();
    dir = os::FileHandle();
    EXPECT_TRUE(std::ofstream(drive.host("dir\\file"), std::ios::app)) << "the pin outlived its handle";
    fs::rename(drive.host("dir"), drive.host("moved"), ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(PinnedFiles, AFileOpenForWritingCannotBePinned) {
    drive.write("busy", "content");
    std::ofstream writer(drive.host("busy"), std::ios::app);
    ASSERT_TRUE(writer);
    auto handle = os::open_pinned(drive.win("busy"), false);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().first_os_code(), 32u) << handle.error().display_chain();  // ERROR_SHARING_VIOLATION
}
#else
TEST_F(PinnedFiles, APathOffTheMappedDrivesDoesNotOpen) {
    for (const char* path : {"Q:\\anything", "relative\\path", "/tmp"}) {
        SCOPED_TRACE(path);
        auto handle = os::open_pinned(path, true);
        ASSERT_FALSE(handle);
        EXPECT_TRUE(handle.error().first_os_code().has_value());
    }
}

// A link further up the path is followed by the open itself; the caller
// catches it by pinning that ancestor, which must show as a link.
TEST_F(PinnedFiles, ALinkedAncestorIsSeenWhenItIsPinned) {
    drive.write("real\\file", "abc");
    fs::create_directory_symlink(drive.host("real"), drive.host("alias"));
    auto ancestor = os::open_pinned(drive.win("alias"), true);
    ASSERT_TRUE(ancestor);
    auto id = os::file_identity(*ancestor);
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->reparse_point);
}
#endif

}  // namespace
}  // namespace pnl::test
