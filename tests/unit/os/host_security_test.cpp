// The host layer's security descriptors: a fresh machine's, kept per object,
// inherited by new objects, carried down by a change by name and not by a
// change through a handle.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

#include "os/access_control.hpp"
#include "os/account_records.hpp"
#include "os/files.hpp"
#include "os/security.hpp"

namespace pnl::os {
namespace {

namespace fs = std::filesystem;
namespace ac = access;

constexpr std::string_view kCapSid = "S-1-5-21-9-9-9-1";
constexpr std::string_view kOtherCapSid = "S-1-5-21-9-9-9-2";

// A machine with a system drive C: and a second drive D:.
class HostSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        base_ = fs::temp_directory_path() / ("pnl-security-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(base_ / "machine");
        fs::create_directories(base_ / "c");
        fs::create_directories(base_ / "d");
        std::ofstream(base_ / "machine" / "drives") << "C=" << (base_ / "c").string() << "\nD=" << (base_ / "d").string()
                                                    << "\n";
        if (const char* old = std::getenv("LAUNCH_HOST_MACHINE")) saved_ = old;
        ::setenv("LAUNCH_HOST_MACHINE", (base_ / "machine").c_str(), 1);
    }
    void TearDown() override {
        if (saved_.empty()) ::unsetenv("LAUNCH_HOST_MACHINE");
        else ::setenv("LAUNCH_HOST_MACHINE", saved_.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // `relative` ("c/a/b") made as a folder, or as a file when it has a dot.
    void make(std::string_view relative) const {
        const fs::path p = base_ / relative;
        if (p.filename().string().find('.') != std::string::npos) {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "x";
        } else {
            fs::create_directories(p);
        }
    }

    static std::string sddl(std::string_view path) {
        const auto text = read_path_security_descriptor_sddl(path);
        EXPECT_TRUE(text.has_value()) << path << ": " << (text ? "" : text.error().display_chain());
        return text ? *text : "";
    }
    static ac::SecurityDescriptor descriptor(std::string_view path) {
        const auto parsed = ac::parse_sddl(sddl(path));
        EXPECT_TRUE(parsed.has_value());
        return parsed ? *parsed : ac::SecurityDescriptor{};
    }
    // The entries of `sid` as SDDL ACE text, inherited or not.
    static std::vector<std::string> entries_of(std::string_view path, std::string_view sid) {
        std::vector<std::string> out;
        const auto sd = descriptor(path);
        if (!sd.dacl) return out;
        for (const auto& ace : *sd.dacl) {
            if (ace.sid == sid) out.push_back(ac::format_sddl({.dacl = ac::Acl{ace}}).substr(2));
        }
        return out;
    }
    static void grant(std::string_view path, std::string_view sid, AccessEntry::Kind kind, std::uint32_t mask) {
        const PathAccessEntry entry{kind, mask, *parse_sid_string(sid)};
        const auto done = add_path_access_entries(path, std::span(&entry, 1));
        ASSERT_TRUE(done.has_value()) << done.error().display_chain();
    }

    static std::string me() { return "S-1-5-21-0-0-0-" + std::to_string(::getuid()); }

    fs::path base_;
    std::string saved_;
};

TEST_F(HostSecurity, AFreshMachineHasTheDocumentedDescriptors) {
    for (const char* dir : {"c/Users/alice", "c/Program Files/App", "c/ProgramData", "c/work", "d/data"}) make(dir);
    struct Row {
        const char* name;
        std::string path;
        std::string expected;
    };
    const Row rows[] = {
        {"system drive root", "C:\\", ac::default_system_drive_root_sddl()},
        {"second drive root", "D:\\", ac::default_data_drive_root_sddl()},
        {"users", "C:\\Users", ac::default_users_sddl()},
        {"a profile belongs to the folder's owner", "C:\\Users\\alice", ac::default_profile_sddl(me())},
        {"program files", "C:\\Program Files", ac::default_program_files_sddl()},
        {"program data", "C:\\ProgramData", ac::default_program_data_sddl()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sddl(row.path), ac::format_sddl(*ac::parse_sddl(row.expected)));
    }
    // Below them, what the folder passes on, with the host user as creator.
    EXPECT_EQ(sddl("C:\\work"), "O:" + me() + "G:" + me() +
                                    "D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)"
                                    "(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)");
    EXPECT_EQ(entries_of("D:\\data", std::string(ac::sid::kAuthenticatedUsers)),
              std::vector<std::string>{"(A;OICIID;0x1301bf;;;AU)"});
    EXPECT_EQ(entries_of("C:\\Program Files\\App", std::string(ac::sid::kUsers)),
              (std::vector<std::string>{"(A;ID;0x1200a9;;;BU)", "(A;OICIIOID;GXGR;;;BU)"}));
    EXPECT_FALSE(read_path_security_descriptor_sddl("C:\\missing").has_value());
}

TEST_F(HostSecurity, AChangeByNameReachesExistingChildren) {
    for (const char* p : {"c/work/sub/deep", "c/work/sub/file.txt", "c/work/own"}) make(p);
    // A child with a descriptor of its own, holding an explicit entry.
    grant("C:\\work\\own", kOtherCapSid, AccessEntry::Kind::deny, ac::kDelete);

    grant("C:\\work", kCapSid, AccessEntry::Kind::allow, ac::kFileModify);
    EXPECT_EQ(entries_of("C:\\work", kCapSid), std::vector<std::string>{"(A;OICI;0x1301bf;;;" + std::string(kCapSid) + ")"});
    for (const char* child : {"C:\\work\\sub", "C:\\work\\sub\\deep", "C:\\work\\own"}) {
        SCOPED_TRACE(child);
        EXPECT_EQ(entries_of(child, kCapSid), std::vector<std::string>{"(A;OICIID;0x1301bf;;;" + std::string(kCapSid) + ")"});
    }
    EXPECT_EQ(entries_of("C:\\work\\sub\\file.txt", kCapSid),
              std::vector<std::string>{"(A;ID;0x1301bf;;;" + std::string(kCapSid) + ")"});
    // The explicit entry stays, in front of the inherited ones.
    const auto own = descriptor("C:\\work\\own");
    ASSERT_TRUE(own.dacl && !own.dacl->empty());
    EXPECT_EQ(own.dacl->front(), (ac::Ace{ac::AceType::deny, ac::kObjectInherit | ac::kContainerInherit, ac::kDelete,
                                          std::string(kOtherCapSid)}));
}

TEST_F(HostSecurity, AProtectedChildTakesNothingFromAbove) {
    // A profile is protected: a grant on C:\Users does not reach it.
    make("c/Users/alice");
    grant("C:\\Users", kCapSid, AccessEntry::Kind::allow, ac::kFileModify);
    EXPECT_TRUE(entries_of("C:\\Users\\alice", kCapSid).empty());
    EXPECT_EQ(sddl("C:\\Users\\alice"), ac::format_sddl(*ac::parse_sddl(ac::default_profile_sddl(me()))));
}

TEST_F(HostSecurity, AChangeThroughAHandleStaysOnTheObject) {
    for (const char* p : {"c/work/sub/deep", "c/work/file.txt"}) make(p);
    grant("C:\\work", kCapSid, AccessEntry::Kind::allow, ac::kFileGenericRead);
    const std::string sub_before = sddl("C:\\work\\sub");
    const std::string deep_before = sddl("C:\\work\\sub\\deep");
    ASSERT_TRUE(set_object_access_for_sid("C:\\work", *parse_sid_string(kCapSid), ac::kFileModify).has_value());
    // SET_ACCESS: the SID's earlier entry gave way, and it is no longer inheritable.
    EXPECT_EQ(entries_of("C:\\work", kCapSid), std::vector<std::string>{"(A;;0x1301bf;;;" + std::string(kCapSid) + ")"});
    EXPECT_EQ(sddl("C:\\work\\sub"), sub_before);
    EXPECT_EQ(sddl("C:\\work\\sub\\deep"), deep_before);
    // An object made afterwards inherits what the folder now passes on: nothing of kCapSid.
    make("c/work/later");
    EXPECT_TRUE(entries_of("C:\\work\\later", kCapSid).empty());
}

TEST_F(HostSecurity, NewObjectsInheritWhatTheirFolderPassesOn) {
    make("c/work");
    grant("C:\\work", kCapSid, AccessEntry::Kind::allow, ac::kFileModify);
    grant("C:\\work", kOtherCapSid, AccessEntry::Kind::deny, ac::kFileWriteData);
    make("c/work/new/inner.txt");
    EXPECT_EQ(entries_of("C:\\work\\new", kCapSid), std::vector<std::string>{"(A;OICIID;0x1301bf;;;" + std::string(kCapSid) + ")"});
    EXPECT_EQ(entries_of("C:\\work\\new\\inner.txt", kOtherCapSid),
              std::vector<std::string>{"(D;ID;DC;;;" + std::string(kOtherCapSid) + ")"});
}

TEST_F(HostSecurity, ADescriptorBelongsToTheObjectNotToThePathSpelling) {
    make("c/work/real/file.txt");
    fs::create_directory_symlink(base_ / "c/work/real", base_ / "c/work/link");
    fs::create_hard_link(base_ / "c/work/real/file.txt", base_ / "c/work/hard.txt");
    grant("C:\\work\\link", kCapSid, AccessEntry::Kind::allow, ac::kFileModify);
    // The named call follows the link: the target carries the entry.
    EXPECT_EQ(entries_of("C:\\work\\real", kCapSid), std::vector<std::string>{"(A;OICI;0x1301bf;;;" + std::string(kCapSid) + ")"});
    EXPECT_EQ(sddl("C:\\work\\link"), sddl("C:\\work\\real"));
    grant("C:\\work\\hard.txt", kOtherCapSid, AccessEntry::Kind::deny, ac::kDelete);
    EXPECT_EQ(sddl("C:\\work\\real\\file.txt"), sddl("C:\\work\\hard.txt"));
    EXPECT_FALSE(entries_of("C:\\work\\real\\file.txt", kOtherCapSid).empty());
    // Moved, a folder keeps its own entries.
    fs::rename(base_ / "c/work/real", base_ / "c/moved");
    EXPECT_EQ(entries_of("C:\\moved", kCapSid).size(), 1u);
}

// The owner is the descriptor's, whichever way it is asked for: through a
// handle on the object, by the path of the object itself (a link is its
// own object), and as SDDL shows it.
TEST_F(HostSecurity, AnOwnerIsTheObjectsAndIsAskedOfTheObjectItself) {
    make("c/work/mine/file.txt");
    make("c/work/given");
    fs::create_directory_symlink(base_ / "c/work/given", base_ / "c/work/link");
    const auto owner_through_handle = [](std::string_view path) -> std::string {
        auto handle = open_pinned(path, !path.ends_with(".txt"));
        EXPECT_TRUE(handle.has_value()) << path;
        if (!handle) return "";
        const auto sid = handle_owner_sid(*handle);
        EXPECT_TRUE(sid.has_value()) << path;
        return sid ? *format_sid_bytes(*sid) : "";
    };
    const auto owner_by_path = [](std::string_view path) -> std::string {
        const auto sid = path_owner_sid(path);
        EXPECT_TRUE(sid.has_value()) << path;
        return sid ? *format_sid_bytes(*sid) : "";
    };
    ASSERT_TRUE(set_path_owner("C:\\work\\link", *parse_sid_string(kOtherCapSid)).has_value());
    struct Row {
        const char* name;
        std::string path;
        std::string owner;
    };
    const Row rows[] = {
        {"made by the host user", "C:\\work\\mine", me()},
        {"a file of it", "C:\\work\\mine\\file.txt", me()},
        {"given to another through a link to it", "C:\\work\\given", std::string(kOtherCapSid)},
        {"the drive root, as a fresh machine has it", "C:\\", std::string(ac::sid::kTrustedInstaller)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(owner_through_handle(row.path), row.owner);
        EXPECT_EQ(owner_by_path(row.path), row.owner);
        EXPECT_EQ(*descriptor(row.path).owner, row.owner);
    }
    // Asked by its own path, the link is the host user's: nobody gave it away.
    EXPECT_EQ(owner_by_path("C:\\work\\link"), me());
    // What is below a folder that changed hands keeps its own owner.
    make("c/work/given/later");
    EXPECT_EQ(owner_by_path("C:\\work\\given\\later"), me());
}

TEST_F(HostSecurity, RemovingDenialsLeavesGrantsAndInheritedEntries) {
    make("c/work/secret");
    grant("C:\\work", kCapSid, AccessEntry::Kind::allow, ac::kFileGenericRead);
    grant("C:\\work\\secret", kCapSid, AccessEntry::Kind::deny, ac::kFileReadData);
    const SidBytes sids[] = {*parse_sid_string(kCapSid)};
    ASSERT_TRUE(remove_path_deny_entries("C:\\work\\secret", sids).has_value());
    EXPECT_EQ(entries_of("C:\\work\\secret", kCapSid), std::vector<std::string>{"(A;OICIID;FR;;;" + std::string(kCapSid) + ")"});
    const auto dacl = read_path_dacl("C:\\work\\secret");
    ASSERT_TRUE(dacl.has_value());
    EXPECT_FALSE(dacl->null_dacl);
    for (const auto& e : dacl->entries) EXPECT_NE(e.flags & ac::kInherited, 0) << e.sid;
}

TEST(HostToken, TheUserIsTheUidsSidWhicheverRightsTheTokenWasOpenedWith) {
    const std::string expected = "S-1-5-21-0-0-0-" + std::to_string(::getuid());
    for (auto open : {&open_current_process_token, &open_current_process_token_for_query}) {
        const auto token = open();
        ASSERT_TRUE(token.has_value());
        const std::uint32_t size = token_user_size(*token);
        std::vector<std::uint8_t> buffer(size);
        ASSERT_EQ(read_token_user(*token, buffer), size);
        std::uint8_t* sid = nullptr;
        std::memcpy(&sid, buffer.data(), sizeof sid);
        ASSERT_TRUE(sid > buffer.data() && sid < buffer.data() + size);
        EXPECT_EQ(sid_to_string(std::span<const std::uint8_t>(sid, buffer.data() + size)), expected);

        // Too small a buffer fails in the system's words, with its code.
        std::vector<std::uint8_t> small(size - 1);
        const auto refused = read_token_user(*token, small);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "GetTokenInformation(TokenUser) failed: 122");
        EXPECT_EQ(refused.error().first_os_code(), 122u);
    }
}

// The security and account helpers name the Windows call and its error
// number in one fixed wording, which callers above show as it stands; the
// number is also the error's code, for the diagnostic line.
// The error of a call that must fail; nullopt when it succeeded.
template <class T>
std::optional<Error> failure_of(Result<T> result) {
    if (result) return std::nullopt;
    return std::move(result).error();
}

TEST(SecurityCallFailures, NameTheCallAndItsNumber) {
    struct Row {
        const char* name;
        std::optional<Error> (*run)();
        std::string message;
        std::uint32_t code;
    };
    const Row rows[] = {
        {"a SID string that is none", [] { return failure_of(sid_from_string("not a sid")); },
         "ConvertStringSidToSidW failed for not a sid: 1337", 1337},
        {"SID bytes that are none",
         [] {
             const std::uint8_t truncated[] = {1, 5, 0};
             return failure_of(sid_to_string(truncated));
         },
         "ConvertSidToStringSidW failed: 1337", 1337},
        {"an access list that does not parse", [] { return failure_of(security_descriptor_from_sddl("D:(nonsense")); },
         "ConvertStringSecurityDescriptorToSecurityDescriptorW failed: 87", 87},
        {"an account no record names",
         [] { return failure_of(records_lookup_account_sid({}, "Nobody", nullptr)); },
         "LookupAccountNameW failed for Nobody: 1332", 1332},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<Error> failure = row.run();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->message(), row.message);
        EXPECT_EQ(failure->first_os_code(), row.code);
    }
}

}  // namespace
}  // namespace pnl::os
#endif
