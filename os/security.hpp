// Security identifiers, the process token's user, security descriptors and
// the access list of a kernel object, each as one operating-system operation.
// Decisions about them (which sizes to trust, which errors to ignore) are
// made by the callers above this layer.
//
// Host layer: SIDs convert through os/sid_text; the process token's user is
// "S-1-5-21-0-0-0-<uid>", in the form Wine gives its one user. Security
// descriptors follow the access-control model of os/access_control: the
// machine folder keeps one descriptor per object ("security/<device>-<inode>",
// the descriptor in SDDL), keyed by the object and not by the spelling of its
// path. An object with no record of its own has what a fresh Windows machine
// gives it: the documented descriptors of the drive roots, C:\Users, the
// profiles, Program Files and ProgramData, and below them what the folder it
// sits in passes on. A change by name (SetNamedSecurityInfo) carries the
// inheritable entries down to the objects below; a change through a handle
// (SetSecurityInfo) changes the one object. Kernel objects (the null device)
// have a record of their own name and no list until one is set. The host
// layer keeps these descriptors and answers with them; it enforces none.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/access_control.hpp"
#include "os/files.hpp"
#include "os/sid_text.hpp"
#include "os/unique.hpp"

namespace pnl::os {

// ---- SIDs -------------------------------------------------------------------

// ConvertStringSidToSidW, GetLengthSid and CopySid: the SID's bytes. Errors
// read "ConvertStringSidToSidW failed for <text>", "GetLengthSid failed for
// <text>", "CopySid failed for <text>".
[[nodiscard]] Result<SidBytes> sid_from_string(std::string_view text);
// ConvertSidToStringSidW; invalid UTF-16 in the answer is replaced.
[[nodiscard]] Result<std::string> sid_to_string(std::span<const std::uint8_t> sid);
// IsValidSid. False for bytes too short to hold the header.
[[nodiscard]] bool is_valid_sid(std::span<const std::uint8_t> sid);

// A SID allocated by the system's string conversion, freed with LocalFree.
struct LocalSidTraits {
    using Raw = void*;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept;
};

class LocalSid {
public:
    // "invalid SID string: <text>" when the system refuses the text.
    [[nodiscard]] static Result<LocalSid> from_string(std::string_view text);
    // The raw SID for a system call; borrowed while this value lives.
    [[nodiscard]] void* as_ptr() const { return sid_.get(); }
    // A copy of its bytes.
    [[nodiscard]] SidBytes bytes() const;

private:
    explicit LocalSid(void* raw) : sid_(raw) {}
    Unique<LocalSidTraits> sid_;
};

// ---- The process token --------------------------------------------------------

struct TokenTraits {
    using Raw = void*;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept;
};
using Token = Unique<TokenTraits>;

// OpenProcessToken of this process with the rights a restricted token is
// made from (query, duplicate, assign primary, adjust default). The error
// reads "OpenProcessToken failed".
[[nodiscard]] Result<Token> open_current_process_token();
// OpenProcessToken of this process with TOKEN_QUERY only, for reading who
// the process runs as. The error reads "OpenProcessToken failed".
[[nodiscard]] Result<Token> open_current_process_token_for_query();
// GetTokenInformation(TokenUser) asked with no buffer: the size it reports
// needing, whatever the call returned (0 when it reported none).
[[nodiscard]] std::uint32_t token_user_size(const Token& token);
// GetTokenInformation(TokenUser) into `buffer`: the size the call reports
// having used. The buffer then holds a TOKEN_USER: a pointer to the SID
// (which points into the buffer), the attributes, and the SID itself.
[[nodiscard]] Result<std::uint32_t> read_token_user(const Token& token, std::span<std::uint8_t> buffer);

// GetTokenInformation(TokenLinkedToken) of this process's token, then the
// linked token's user (TokenUser): when this process is the elevated half of
// a split token, the user who was asked to elevate. A token without a linked
// token is the call's error (ERROR_NO_SUCH_LOGON_SESSION). The host layer
// has no split tokens: always that error.
[[nodiscard]] Result<SidBytes> linked_token_user_sid();

// ---- Owners and protected lists of files and folders --------------------------

// The owner of the file or folder behind the handle (GetSecurityInfo with
// OWNER_SECURITY_INFORMATION; the handle was opened as itself, so a link is
// not followed). Host layer: the owner the object's security record holds
// (set_path_owner), else the owner a fresh machine gives it or, below
// that, its host owner's uid in the token user's form, "S-1-5-21-0-0-0-<uid>".
[[nodiscard]] Result<SidBytes> handle_owner_sid(const FileHandle& handle);
// The owner of the object at `path` itself, a link or junction not followed
// (CreateFileW with READ_CONTROL, FILE_FLAG_OPEN_REPARSE_POINT and
// FILE_FLAG_BACKUP_SEMANTICS, sharing read, write and delete, so that a
// file another process holds open for writing can still be asked; then
// GetSecurityInfo with OWNER_SECURITY_INFORMATION).
[[nodiscard]] Result<SidBytes> path_owner_sid(std::string_view path);
// Gives the file or folder at `path` (a link followed) the owner `owner_sid`
// (SetNamedSecurityInfoW with OWNER_SECURITY_INFORMATION; the system allows
// only a SID the caller may assign, or any with SeRestorePrivilege).
[[nodiscard]] Result<void> set_path_owner(std::string_view path, std::span<const std::uint8_t> owner_sid);

// Replaces the folder's list with a protected one (nothing inherited from
// above) granting full control to SYSTEM, the Administrators group and
// `user_sid`, and read and execute (icacls' RX) to each of `readers`, all
// inherited by everything created below it (SetNamedSecurityInfoW). Host
// layer: mode 0700 (0755 with readers), and the same entries as the
// folder's access record.
[[nodiscard]] Result<void> restrict_folder_to_user(std::string_view path, std::span<const std::uint8_t> user_sid,
                                                   std::span<const SidBytes> readers = {});

// FILE_ALL_ACCESS and FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, the rights
// the list above grants.
inline constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
inline constexpr std::uint32_t kFileReadExecute = 0x1200A9;
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// ---- Security descriptors ---------------------------------------------------

struct SecurityDescriptorTraits {
    using Raw = void*;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept;
};
using SecurityDescriptor = Unique<SecurityDescriptorTraits>;

// ConvertStringSecurityDescriptorToSecurityDescriptorW, revision 1. The
// error reads "ConvertStringSecurityDescriptorToSecurityDescriptorW failed".
[[nodiscard]] Result<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl);

// ---- Access lists of kernel objects ------------------------------------------

inline constexpr std::string_view kNullDevicePath = R"(\\.\NUL)";

struct AccessEntry {
    enum class Kind { allow, deny, other };
    Kind kind = Kind::other;
    std::uint32_t mask = 0;
    std::string sid;  // string form
    // The entry's ACE flags (access::kObjectInherit ... access::kInherited).
    std::uint8_t flags = 0;
    friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

struct ObjectDacl {
    // No list at all: the object is open to everyone.
    bool null_dacl = false;
    std::vector<AccessEntry> entries;
};

// Opens the object at `path` for READ_CONTROL and WRITE_DAC (sharing read
// and write, existing only), reads its DACL (kernel object), merges one
// explicit entry granting `mask` to `sid` with SET_ACCESS and no inheritance
// (SetEntriesInAclW: the SID's previous entries give way to it), and writes
// the list back (SetSecurityInfo). The first failing step is the error.
[[nodiscard]] Result<void> set_object_access_for_sid(std::string_view path, std::span<const std::uint8_t> sid,
                                                     std::uint32_t mask);
// The DACL of the object at `path` as the system reports it (GetSecurityInfo).
[[nodiscard]] Result<ObjectDacl> read_object_dacl(std::string_view path);

// ---- Access lists of files and folders ----------------------------------------

// One explicit entry to merge into a file's or folder's list: allow or deny
// `mask` to `sid`, inherited by everything below a folder.
struct PathAccessEntry {
    AccessEntry::Kind kind = AccessEntry::Kind::allow;
    std::uint32_t mask = 0;
    SidBytes sid;
};

// GetNamedSecurityInfoW (SE_FILE_OBJECT), SetEntriesInAclW with GRANT_ACCESS
// for allow entries and DENY_ACCESS for deny entries (masks merge with the
// SID's entry of the same kind; the system puts deny entries first),
// SUB_CONTAINERS_AND_OBJECTS_INHERIT, then SetNamedSecurityInfoW. As
// documented, a GRANT_ACCESS entry adds its rights to the SID's allow entry
// and takes them out of the SID's deny entry, so a denial meant to survive a
// grant to the same SID comes after it. A path that leads through a link
// names its target. The first failing step is the error, with its code. The
// host layer makes the same change with the model's SetEntriesInAcl and
// carries it down the tree.
[[nodiscard]] Result<void> add_path_access_entries(std::string_view path, std::span<const PathAccessEntry> entries);
// The same merge on the object at `path` itself, a link or junction not
// followed (CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT, GetSecurityInfo,
// SetEntriesInAclW, SetSecurityInfo), the entries not inherited by
// anything: it protects the link as an object, so that it cannot be removed
// or replaced, dangling or not.
[[nodiscard]] Result<void> add_link_access_entries(std::string_view path, std::span<const PathAccessEntry> entries);
// The DACL of the object at `path` itself, a link not followed.
[[nodiscard]] Result<ObjectDacl> read_link_dacl(std::string_view path);
// Removes the explicit deny entries of these SIDs from the path's list;
// allow entries and inherited entries stay.
[[nodiscard]] Result<void> remove_path_deny_entries(std::string_view path, std::span<const SidBytes> sids);
// The file's or folder's DACL (GetNamedSecurityInfoW), explicit and inherited entries alike.
[[nodiscard]] Result<ObjectDacl> read_path_dacl(std::string_view path);

// The file's or folder's owner, group and DACL in SDDL
// (GetNamedSecurityInfoW, then ConvertSecurityDescriptorToStringSecurityDescriptorW).
[[nodiscard]] Result<std::string> read_path_security_descriptor_sddl(std::string_view path);

// The system's own answer to "may a token like this have these rights on an
// object with this descriptor?". The host layer answers with the model; the
// Windows build has no client context for an arbitrary token description
// and fails with kErrorNotSupported.
[[nodiscard]] Result<access::AccessResult> system_access_check(std::string_view sddl, const access::Token& token,
                                                               std::uint32_t desired, access::ObjectType type);

}  // namespace pnl::os
