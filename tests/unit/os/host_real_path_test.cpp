// The host layer's path resolution must answer as realpath(3) does, success
// and errno alike: every check of a path on the host machine rests on it.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/host/real_path.hpp"

namespace pnl::os::host {
namespace {

namespace fs = std::filesystem;

// Builds a tree of folders, a file and links of each kind under the temp folder, then checks each
// path against realpath(3).
TEST(HostRealPath, AgreesWithTheCLibrary) {
    // The process id keeps concurrent runs apart, and the removal below clears whatever an earlier
    // run with the same id left.
    const fs::path base = fs::temp_directory_path() / ("pnl-real-path-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "dir" / "sub");
    std::ofstream(base / "dir" / "file") << "x";
    fs::create_directory_symlink(base / "dir", base / "to-dir");
    // A relative target resolves against the link's own folder, so this leads through to-dir to
    // dir/file.
    fs::create_symlink("to-dir/file", base / "relative-to-file");
    fs::create_symlink(base / "to-dir", base / "link-to-link");
    fs::create_symlink(base / "nowhere", base / "dangling");
    // The two links point at each other, so resolving either one never ends and realpath fails
    // with ELOOP.
    fs::create_symlink(base / "loop-b", base / "loop-a");
    fs::create_symlink(base / "loop-a", base / "loop-b");

    const std::string b = base.string();
    const char* const paths[] = {
        "/",          "/tmp/../tmp/.",
        "dir",        "dir/sub/..",
        "to-dir/sub", "relative-to-file",
        "link-to-link/file",
        "dangling",   "loop-a",
        "dir/file/x", "absent/x",
        "dir/file/",  "",
    };
    for (const char* rel : paths) {
        // Absolute and empty paths are used as they stand; the others are joined to the test
        // folder.
        const std::string path = rel[0] == '/' || rel[0] == '\0' ? std::string(rel) : b + "/" + rel;
        SCOPED_TRACE(path);
        char buf[PATH_MAX];
        // Cleared before each call, so each errno read comes from that call alone.
        errno = 0;
        const char* expected = ::realpath(path.c_str(), buf);
        const int expected_errno = errno;
        errno = 0;
        const auto got = real_path(path);
        // On failure, real_path must fail too and leave the same errno.
        if (expected == nullptr) {
            EXPECT_FALSE(got) << *got;
            EXPECT_EQ(errno, expected_errno);
        } else {
            ASSERT_TRUE(got) << std::strerror(errno);
            EXPECT_EQ(*got, expected);
        }
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace pnl::os::host
#endif
