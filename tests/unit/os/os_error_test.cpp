// Operating-system failures: the code is the one the failed call left, read
// before anything else ran, and it is the Windows number on both platforms,
// so that a diagnostic line reads alike natively and on Windows.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#ifdef _WIN32
#include "os/win32/windows.hpp"
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/host/errno.hpp"
#endif

#include "os/append_file.hpp"
#include "os/directory.hpp"
#include "os/files.hpp"
#include "os/filesystem.hpp"
#include "os/local_file.hpp"
#include "os/os_error.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::os {
namespace {

// What may go into os_error: text that exists before the call failed. A
// string made in the arguments would be built before the code is read.
template <class Word>
constexpr bool accepted = requires(Word&& word) { os_error(std::forward<Word>(word)); };
static_assert(accepted<const char (&)[5]>);
static_assert(accepted<std::string_view>);
static_assert(accepted<std::string&>);
static_assert(accepted<const std::string&>);
static_assert(!accepted<std::string>, "a temporary string would be built before the code is read");
static_assert(!accepted<const std::string>);

void set_system_error(int native) {
#ifdef _WIN32
    ::SetLastError(static_cast<DWORD>(native));
#else
    errno = native;
#endif
}

TEST(OsError, TheCodeIsTheOneLeftByTheFailedCallNotByWhatRanAfter) {
#ifdef _WIN32
    const int not_found = ERROR_FILE_NOT_FOUND, denied = ERROR_ACCESS_DENIED;
#else
    const int not_found = ENOENT, denied = EACCES;
#endif
    set_system_error(not_found);
    const std::string path = "C:\\held";
    const Error direct = os_error("open", path, "for appending");
    EXPECT_EQ(direct.first_os_code(), kErrorFileNotFound);
    EXPECT_EQ(direct.message(), "open C:\\held for appending (os error 2)");

    set_system_error(not_found);
    const LastError failure;
    set_system_error(denied);  // a cleanup or an allocation after the failed call
    EXPECT_EQ(failure.code(), kErrorFileNotFound);
    EXPECT_EQ(failure.error("list directory", path).first_os_code(), kErrorFileNotFound);
}

#ifndef _WIN32
TEST(OsError, ErrnoBecomesTheNumberWindowsGivesForTheSameFailure) {
    struct Row {
        const char* name;
        int err;
        std::uint32_t windows;
    };
    const Row rows[] = {
        {"no such file", ENOENT, 2},           {"a file on the way", ENOTDIR, 3},
        {"permission denied", EACCES, 5},      {"operation not permitted", EPERM, 5},
        {"a folder opened as a file", EISDIR, 5}, {"bad descriptor", EBADF, 6},
        {"already exists", EEXIST, 183},       {"name too long", ENAMETOOLONG, 206},
        {"disk full", ENOSPC, 112},            {"file too large", EFBIG, 223},
        {"pipe name taken", EADDRINUSE, 231},  {"nobody listening", ECONNREFUSED, 231},
        {"reader gone", EPIPE, 232},           {"peer reset", ECONNRESET, 232},
        {"not connected", ENOTCONN, 233},      {"too many links", ELOOP, 1921},
        {"no Windows counterpart", EPROTO, 31},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(host::windows_code_from_errno(row.err), row.windows);
        EXPECT_EQ(LastError(row.err).code(), row.windows);
        EXPECT_EQ(LastError(row.err).native(), row.err);
    }
    // The errno of a failure without a Windows number stays in the text.
    EXPECT_EQ(LastError(EPROTO).error("read pipe").message(),
              "read pipe (errno " + std::to_string(EPROTO) + ") (os error 31)");
}
#endif

Result<void> as_void(auto&& result) {
    if (result) return {};
    return pnl::unexpected(std::move(result).error());
}

// Real failures of the platform layer, with the numbers Windows reports for
// them; the host layer must report the same.
TEST(OsError, PlatformFailuresCarryTheWindowsNumbersOnBothPlatforms) {
    test::ScratchDrive drive;
    drive.mkdir("folder");
    drive.write("big", std::string(100, 'x'));
    struct Row {
        const char* name;
        std::function<Result<void>()> attempt;
        std::uint32_t code;
    };
    const Row rows[] = {
        {"pin a missing file", [&] { return as_void(open_pinned(drive.win("folder\\none"), false)); }, 2},
        {"read a missing file", [&] { return as_void(read_small_file(drive.win("none"), 10)); }, 2},
        {"read a file in a missing folder", [&] { return as_void(read_small_file(drive.win("none\\f"), 10)); }, 3},
        {"append in a missing folder", [&] { return as_void(AppendFile::open(drive.win("none\\log"))); }, 3},
        {"append to a folder", [&] { return as_void(AppendFile::open(drive.win("folder"))); }, 5},
        {"list a missing folder", [&] { return as_void(list_directory_names(drive.win("none"))); }, 3},
        {"delete a missing file", [&] { return remove_file_entry(drive.win("folder\\none")); }, 2},
        {"read a file over the limit", [&] { return as_void(read_small_file(drive.win("big"), 99)); }, 223},
        // A program's own input files, named by native paths.
        {"read a missing input file", [&] { return as_void(read_local_file(drive.local("none"), 10)); }, 2},
        {"read a folder as an input file", [&] { return as_void(read_local_file(drive.local("folder"), 10)); }, 5},
        {"read an input file over the limit", [&] { return as_void(read_local_file(drive.local("big"), 99)); }, 223},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result<void> result = row.attempt();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().first_os_code(), row.code) << result.error().display_chain();
    }
}

#ifndef _WIN32
// Access control is the one failure the Windows test build cannot show
// (Wine does not enforce access lists). The tests run as root, for whom
// file modes decide nothing, so the attempt runs in a child that gives up
// root first.
TEST(OsError, AFileTheUserMayNotReadReportsAccessDenied) {
    test::ScratchDrive drive;
    drive.write("secret", "content");
    std::filesystem::permissions(drive.host("secret"), std::filesystem::perms::none);
    // Root's child must still reach the file: open the way to it for others.
    for (auto p = drive.host("secret").parent_path(); p != p.root_path(); p = p.parent_path()) {
        if (p == std::filesystem::temp_directory_path()) break;
        std::filesystem::permissions(p, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(200);
        auto handle = open_pinned(drive.win("secret"), false);
        auto content = read_small_file(drive.win("secret"), 100);
        if (handle || content) ::_exit(201);
        const bool same = handle.error().first_os_code() == content.error().first_os_code();
        ::_exit(same ? static_cast<int>(handle.error().first_os_code().value_or(202)) : 203);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(kErrorAccessDenied))
        << "200: could not give up root, 201: the file opened, 203: the two calls disagree";
}
#endif

}  // namespace
}  // namespace pnl::os
