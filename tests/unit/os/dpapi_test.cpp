// Password protection as the identity store relies on it: what is protected
// opens again on this machine, and nothing else opens at all.
#include "os/dpapi.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/support/platform.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {
namespace {

namespace fs = std::filesystem;

class Dpapi : public testing::Test {
protected:
    // Natively the machine folder (and so its key) is new for every test.
    ScratchDrive drive;
};

TEST_F(Dpapi, WhatIsProtectedOpensAgainAndShowsNoClearText) {
    const std::string rows[] = {"", "x", "pass\xC3\xA9word-with-some-length-0123456789", std::string(5000, 'q')};
    for (const auto& clear : rows) {
        SCOPED_TRACE(clear.size());
        const auto blob = os::dpapi_protect(clear);
        ASSERT_TRUE(blob.has_value()) << blob.error().display_chain();
        // A short text can turn up in random bytes by chance; a long one not.
        if (clear.size() >= 8) {
            EXPECT_EQ(blob->find(clear), std::string::npos);
        }
        const auto opened = os::dpapi_unprotect(*blob);
        ASSERT_TRUE(opened.has_value()) << opened.error().display_chain();
        EXPECT_EQ(*opened, clear);
    }
    // Two protections of the same bytes differ, so equal passwords cannot be spotted.
    EXPECT_NE(*os::dpapi_protect("same"), *os::dpapi_protect("same"));
}

TEST_F(Dpapi, AChangedOrCutBlobIsRefusedNotOpenedToGarbage) {
    const std::string clear = "the clear password";
    const auto blob = os::dpapi_protect(clear);
    ASSERT_TRUE(blob.has_value());
    struct Row {
        std::string name;
        std::string blob;
    };
    std::vector<Row> rows = {{"empty", ""}, {"cut by one byte", blob->substr(0, blob->size() - 1)},
                             {"first half", blob->substr(0, blob->size() / 2)}, {"one byte more", *blob + "x"}};
    for (std::size_t i = 0; i < blob->size(); ++i) {
        std::string changed = *blob;
        changed[i] = static_cast<char>(changed[i] ^ 0x20);
        rows.push_back({"byte " + std::to_string(i) + " changed", changed});
    }
    std::vector<std::string> opened_unchanged;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto opened = os::dpapi_unprotect(row.blob);
        if (opened.has_value()) {
            // Wine 8's DPAPI was seen to open a blob with a byte appended or
            // some header bytes changed: those lie outside what it checks,
            // and what opens is still exactly the protected bytes. The host
            // layer checks every byte.
            EXPECT_TRUE(kWindows) << "opened to " << opened->size() << " bytes";
            EXPECT_EQ(*opened, clear);
            opened_unchanged.push_back(row.name);
            continue;
        }
        EXPECT_TRUE(opened.error().first_os_code().has_value());
        EXPECT_EQ(opened.error().display_chain().find(clear), std::string::npos);
    }
    if (!opened_unchanged.empty()) {
        std::string list;
        for (const auto& name : opened_unchanged) list += " [" + name + "]";
        std::printf("opened despite the change, to the same bytes:%s\n", list.c_str());
    }
}

#ifndef _WIN32
// The host layer's machine key: one per machine folder, owner-only.

TEST_F(Dpapi, TheHostKeyIsOwnerOnlyAndABlobOfAnotherKeyIsRefused) {
    const auto blob = os::dpapi_protect("secret");
    ASSERT_TRUE(blob.has_value());
    const fs::path key = fs::path(drive.machine()) / "dpapi-machine-key";
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // Another machine: a new key, and the old blob does not open there.
    std::ofstream(key, std::ios::binary | std::ios::trunc) << std::string(32, 'k');
    const auto other = os::dpapi_unprotect(*blob);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().first_os_code(), 13u);
}

// A blob is standard AES-256-GCM with the magic bytes as associated data:
// this one was made by another implementation (Python's `cryptography`,
// AESGCM) under the key 01..20 and the nonce 40..4b, so that users files
// written by any earlier build of the host layer keep opening.
TEST_F(Dpapi, AStandardAesGcmBlobUnderTheMachineKeyOpens) {
    ASSERT_TRUE(os::dpapi_protect("makes the key file").has_value());
    const fs::path key = fs::path(drive.machine()) / "dpapi-machine-key";
    std::string key_bytes;
    for (char c = 1; c <= 32; ++c) key_bytes += c;
    std::ofstream(key, std::ios::binary | std::ios::trunc) << key_bytes;
    const std::string blob(
        "\x50\x4e\x4c\x44\x50\x31\x40\x41\x42\x43\x44\x45\x46\x47\x48\x49\x4a\x4b\xb9\xfb\xae\x03\x0a"
        "\x2c\x78\xbe\xd4\xf2\x10\xd6\x71\x56\x7a\x62\xcc\x0d\x54\x22\x4d\x12\xcb\xec\x40\x8e\x1d\x98"
        "\x9b\x39\xb4\x01\xd6\xdd\xb9\xc2\x0c\x6e\x5f\xb2\x2d\x9b\x16\x53",
        62);
    const auto opened = os::dpapi_unprotect(blob);
    ASSERT_TRUE(opened.has_value()) << opened.error().display_chain();
    EXPECT_EQ(*opened, "correct horse battery staple");

    // The same blob with the last byte of its tag changed does not open.
    std::string changed = blob;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    EXPECT_FALSE(os::dpapi_unprotect(changed).has_value());
}

TEST_F(Dpapi, AHostKeyOthersCouldReadOrThatIsDamagedIsNotUsed) {
    const auto blob = os::dpapi_protect("secret");
    ASSERT_TRUE(blob.has_value());
    const fs::path key = fs::path(drive.machine()) / "dpapi-machine-key";
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::uint32_t code;
    };
    const Row rows[] = {
        {"readable by the group", [&] { fs::permissions(key, fs::perms::group_read, fs::perm_options::add); }, 5},
        {"writable by others", [&] { fs::permissions(key, fs::perms::others_write, fs::perm_options::add); }, 5},
        {"cut short", [&] { fs::resize_file(key, 16); }, 13},
        {"missing", [&] { fs::remove(key); }, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        row.arrange();
        const auto opened = os::dpapi_unprotect(*blob);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().first_os_code(), row.code) << opened.error().display_chain();
    }
}

TEST(DpapiWithoutMachine, NothingIsProtectedWithoutAMachineFolder) {
    const char* saved = std::getenv("LAUNCH_HOST_MACHINE");
    const std::string keep = saved ? saved : "";
    ::unsetenv("LAUNCH_HOST_MACHINE");
    const auto blob = os::dpapi_protect("secret");
    if (saved) ::setenv("LAUNCH_HOST_MACHINE", keep.c_str(), 1);
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error().first_os_code(), 2u);
}
#endif

}  // namespace
}  // namespace pnl::test
