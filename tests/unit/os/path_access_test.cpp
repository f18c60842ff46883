// Access entries merged into the lists of files, folders and links, as the
// grant code relies on them: the documented merge of SetEntriesInAclW, and
// which object a path names (a link's target, or the link itself).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "os/security.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::os {
namespace {

using Kind = AccessEntry::Kind;

constexpr std::string_view kSid = "S-1-5-21-7-7-7-1001";
constexpr std::string_view kOtherSid = "S-1-5-21-7-7-7-1002";

// Wine 8 accepts a file's new access list and keeps none of it.
bool file_access_lists_are_kept() {
#ifdef _WIN32
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
#else
    return true;
#endif
}

PathAccessEntry entry(Kind kind, std::uint32_t mask, std::string_view sid) {
    return {kind, mask, sid_from_string(sid).value()};
}

// By name an entry is handed down to files and folders alike; on a link
// itself it is the link's alone.
constexpr std::uint8_t kHandedDown = access::kObjectInherit | access::kContainerInherit;

// The explicit entries of our two SIDs, in list order, once their flags are
// found to be `flags`.
std::vector<AccessEntry> ours(const Result<ObjectDacl>& dacl, std::uint8_t flags = kHandedDown) {
    std::vector<AccessEntry> out;
    EXPECT_TRUE(dacl.has_value()) << dacl.error().display_chain();
    if (!dacl) return out;
    for (auto e : dacl->entries) {
        if (e.sid != kSid && e.sid != kOtherSid) continue;
        EXPECT_EQ(e.flags, flags) << e.sid;
        e.flags = 0;
        out.push_back(e);
    }
    return out;
}

TEST(PathAccessEntries, MergeAsSetEntriesInAclDocumentsIt) {
    if (!file_access_lists_are_kept()) GTEST_SKIP() << "this system keeps no access list on files";
    struct Row {
        const char* name;
        std::vector<std::vector<PathAccessEntry>> calls;
        std::vector<AccessEntry> expected;
    };
    const Row rows[] = {
        {"a grant after a denial takes the granted rights out of it",
         {{entry(Kind::deny, 0x29, kSid)}, {entry(Kind::allow, 0x1200A9, kSid)}},
         {{Kind::allow, 0x1200A9, std::string(kSid)}}},
        {"in one call too, in the order given",
         {{entry(Kind::deny, 0x29, kSid), entry(Kind::allow, 0x1200A9, kSid)}},
         {{Kind::allow, 0x1200A9, std::string(kSid)}}},
        {"only the rights granted leave the denial",
         {{entry(Kind::deny, 0x10156, kSid)}, {entry(Kind::allow, 0x1301BF, kSid)}},
         {{Kind::deny, 0x40, std::string(kSid)}, {Kind::allow, 0x1301BF, std::string(kSid)}}},
        {"a denial after a grant stands, ahead of it",
         {{entry(Kind::allow, 0x1200A9, kSid), entry(Kind::deny, 0x29, kSid)}},
         {{Kind::deny, 0x29, std::string(kSid)}, {Kind::allow, 0x1200A9, std::string(kSid)}}},
        {"a grant to another SID leaves the denial alone",
         {{entry(Kind::deny, 0x29, kSid)}, {entry(Kind::allow, 0x1200A9, kOtherSid)}},
         {{Kind::deny, 0x29, std::string(kSid)}, {Kind::allow, 0x1200A9, std::string(kOtherSid)}}},
        {"denials of one SID merge",
         {{entry(Kind::deny, 0x29, kSid)}, {entry(Kind::deny, 0x10156, kSid)}},
         {{Kind::deny, 0x1017F, std::string(kSid)}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const test::ScratchDrive drive;
        drive.mkdir("folder");
        for (const auto& call : row.calls) {
            const auto done = add_path_access_entries(drive.win("folder"), call);
            ASSERT_TRUE(done.has_value()) << done.error().display_chain();
        }
        EXPECT_EQ(ours(read_path_dacl(drive.win("folder"))), row.expected);
    }
}

TEST(PathAccessEntries, APathThroughALinkNamesItsTargetUnlessTheLinkItselfIsMeant) {
    const test::ScratchDrive drive;
    drive.mkdir("target");
    if (!drive.dir_link("link", "target") || !drive.dir_link("dangling", "nowhere")) {
        GTEST_SKIP() << "this system makes no links";
    }
    const std::vector<PathAccessEntry> deny = {entry(Kind::deny, 0x10156, kSid)};
    const std::vector<AccessEntry> denied = {{Kind::deny, 0x10156, std::string(kSid)}};

    ASSERT_TRUE(add_path_access_entries(drive.win("link"), deny).has_value());
    EXPECT_EQ(ours(read_path_dacl(drive.win("target"))), denied);
    EXPECT_TRUE(ours(read_link_dacl(drive.win("link")), 0).empty());

    ASSERT_TRUE(add_link_access_entries(drive.win("link"), deny).has_value());
    EXPECT_EQ(ours(read_link_dacl(drive.win("link")), 0), denied);

    // A dangling link has no target to name, but is an object of its own.
    const auto through = add_path_access_entries(drive.win("dangling"), deny);
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().first_os_code(), 2u);
    ASSERT_TRUE(add_link_access_entries(drive.win("dangling"), deny).has_value());
    EXPECT_EQ(ours(read_link_dacl(drive.win("dangling")), 0), denied);
}

}  // namespace
}  // namespace pnl::os
