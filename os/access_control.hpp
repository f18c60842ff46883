// Windows access control as plain values: SIDs in their string form,
// access entries and lists, security descriptors and their SDDL text, tokens,
// inheritance, SetEntriesInAcl and the access check. No call of the operating
// system: the host layer keeps its descriptors with it, and tests, the
// inspector and the host layer ask it what Windows would answer.
//
// Every rule names the public documentation it follows. Where the
// documentation leaves a choice open, the comment at the rule says which
// reading was taken and why.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pnl::os::access {

// ---- Access rights ------------------------------------------------------------
// (Microsoft Learn, "Access Mask Format", "Standard Access Rights",
// "Generic Access Rights", "File Security and Access Rights")

inline constexpr std::uint32_t kDelete = 0x0001'0000;
inline constexpr std::uint32_t kReadControl = 0x0002'0000;
inline constexpr std::uint32_t kWriteDac = 0x0004'0000;
inline constexpr std::uint32_t kWriteOwner = 0x0008'0000;
inline constexpr std::uint32_t kSynchronize = 0x0010'0000;
inline constexpr std::uint32_t kStandardRightsRequired = 0x000F'0000;
inline constexpr std::uint32_t kAccessSystemSecurity = 0x0100'0000;
inline constexpr std::uint32_t kMaximumAllowed = 0x0200'0000;
inline constexpr std::uint32_t kGenericAll = 0x1000'0000;
inline constexpr std::uint32_t kGenericExecute = 0x2000'0000;
inline constexpr std::uint32_t kGenericWrite = 0x4000'0000;
inline constexpr std::uint32_t kGenericRead = 0x8000'0000;

inline constexpr std::uint32_t kFileReadData = 0x0001;  // FILE_LIST_DIRECTORY on a folder
inline constexpr std::uint32_t kFileWriteData = 0x0002;  // FILE_ADD_FILE
inline constexpr std::uint32_t kFileAppendData = 0x0004;  // FILE_ADD_SUBDIRECTORY
inline constexpr std::uint32_t kFileReadEa = 0x0008;
inline constexpr std::uint32_t kFileWriteEa = 0x0010;
inline constexpr std::uint32_t kFileExecute = 0x0020;  // FILE_TRAVERSE
inline constexpr std::uint32_t kFileDeleteChild = 0x0040;
inline constexpr std::uint32_t kFileReadAttributes = 0x0080;
inline constexpr std::uint32_t kFileWriteAttributes = 0x0100;
inline constexpr std::uint32_t kFileAllAccess = 0x001F'01FF;
inline constexpr std::uint32_t kFileGenericRead = 0x0012'0089;
inline constexpr std::uint32_t kFileGenericWrite = 0x0012'0116;
inline constexpr std::uint32_t kFileGenericExecute = 0x0012'00A0;
// icacls' "M" and "RX".
inline constexpr std::uint32_t kFileModify = 0x0013'01BF;
inline constexpr std::uint32_t kFileReadExecute = 0x0012'00A9;

// ---- SIDs -----------------------------------------------------------------------
// Always held in their canonical string form ("S-1-5-18"), never an alias.

namespace sid {
inline constexpr std::string_view kEveryone = "S-1-1-0";
inline constexpr std::string_view kCreatorOwner = "S-1-3-0";
inline constexpr std::string_view kCreatorGroup = "S-1-3-1";
inline constexpr std::string_view kOwnerRights = "S-1-3-4";
inline constexpr std::string_view kInteractive = "S-1-5-4";
inline constexpr std::string_view kAuthenticatedUsers = "S-1-5-11";
inline constexpr std::string_view kRestrictedCode = "S-1-5-12";
inline constexpr std::string_view kSystem = "S-1-5-18";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kUsers = "S-1-5-32-545";
inline constexpr std::string_view kAllApplicationPackages = "S-1-15-2-1";
inline constexpr std::string_view kAllRestrictedApplicationPackages = "S-1-15-2-2";
inline constexpr std::string_view kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}  // namespace sid

// A SID string or an SDDL alias ("SY", "BA", ...) in its canonical string
// form; an error for anything else.
[[nodiscard]] Result<std::string> canonical_sid(std::string_view text);
// The SDDL alias of a SID string, if it has one.
[[nodiscard]] std::optional<std::string_view> sddl_alias(std::string_view sid);

// ---- Entries, lists, descriptors ------------------------------------------------

enum class AceType : std::uint8_t { allow, deny };

// ACE header flags (Microsoft Learn, "ACE_HEADER").
inline constexpr std::uint8_t kObjectInherit = 0x01;
inline constexpr std::uint8_t kContainerInherit = 0x02;
inline constexpr std::uint8_t kNoPropagateInherit = 0x04;
inline constexpr std::uint8_t kInheritOnly = 0x08;
inline constexpr std::uint8_t kInherited = 0x10;
inline constexpr std::uint8_t kInheritanceFlags = kObjectInherit | kContainerInherit | kNoPropagateInherit | kInheritOnly;

struct Ace {
    AceType type = AceType::allow;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    std::string sid;  // canonical string form
    friend bool operator==(const Ace&, const Ace&) = default;
};

using Acl = std::vector<Ace>;

struct SecurityDescriptor {
    std::optional<std::string> owner;
    std::optional<std::string> group;
    // nullopt: a NULL DACL (or none at all), which grants everyone everything;
    // an empty list grants nobody anything.
    std::optional<Acl> dacl;
    bool dacl_protected = false;
    bool dacl_auto_inherited = false;
    friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// The subset of SDDL this model holds: "O:", "G:" and "D:" (flags "P",
// "AI"; "NO_ACCESS_CONTROL" for a NULL DACL), entries of type A or D with
// flags OI CI NP IO ID, rights in hex ("0x1200a9") or as abbreviations,
// SIDs as strings or aliases, and empty object GUID fields. Anything else
// (a SACL, object or conditional entries, whitespace, a repeated part) is an
// error naming what was wrong.
[[nodiscard]] Result<SecurityDescriptor> parse_sddl(std::string_view text);
// Canonical text: parts in the order O G D, aliases where one exists, flags
// and rights in a fixed order, so that format(parse(format(sd))) == format(sd).
[[nodiscard]] std::string format_sddl(const SecurityDescriptor& sd);
// Rights as SDDL writes them: an abbreviation, a run of abbreviations, or hex.
[[nodiscard]] std::string format_rights(std::uint32_t mask);
// "0x1200a9".
[[nodiscard]] std::string hex_mask(std::uint32_t mask);

// ---- Object types and their generic mappings ------------------------------------

enum class ObjectType { file, directory, desktop, window_station, process, token };

struct GenericMapping {
    std::uint32_t read = 0;
    std::uint32_t write = 0;
    std::uint32_t execute = 0;
    std::uint32_t all = 0;
};

[[nodiscard]] GenericMapping generic_mapping(ObjectType type);
// The generic bits of `mask` replaced by what they map to.
[[nodiscard]] std::uint32_t map_generic(std::uint32_t mask, const GenericMapping& mapping);
// The rights that count as write access for a write-restricted token (see
// the comment at the definition for why these).
[[nodiscard]] std::uint32_t write_rights(ObjectType type);

// ---- Tokens ------------------------------------------------------------------------
// (Microsoft Learn, "TOKEN_GROUPS", "SID_AND_ATTRIBUTES", "Restricted Tokens",
// "CreateRestrictedToken")

inline constexpr std::uint32_t kGroupMandatory = 0x0000'0001;
inline constexpr std::uint32_t kGroupEnabledByDefault = 0x0000'0002;
inline constexpr std::uint32_t kGroupEnabled = 0x0000'0004;
inline constexpr std::uint32_t kGroupOwner = 0x0000'0008;
inline constexpr std::uint32_t kGroupUseForDenyOnly = 0x0000'0010;
inline constexpr std::uint32_t kGroupLogonId = 0xC000'0000;
inline constexpr std::uint32_t kGroupDefault = kGroupMandatory | kGroupEnabledByDefault | kGroupEnabled;

struct TokenGroup {
    std::string sid;
    std::uint32_t attributes = kGroupDefault;
};

struct Token {
    std::string user;
    // CreateRestrictedToken may turn the user SID into a deny-only SID too.
    bool user_deny_only = false;
    std::vector<TokenGroup> groups;
    // Non-empty: a restricted token.
    std::vector<std::string> restricting_sids;
    // The restricting SIDs are consulted only for write access.
    bool write_restricted = false;
    // The owner given to objects this token creates; empty means the user.
    std::string owner;
    std::optional<std::string> primary_group;
    // The DACL of objects this token creates when nothing is inherited.
    std::optional<Acl> default_dacl;

    [[nodiscard]] const std::string& default_owner() const { return owner.empty() ? user : owner; }
};

// ---- The access check ------------------------------------------------------------

struct AccessResult {
    // What AccessCheck reports: the desired rights (mapped) when allowed,
    // everything allowed for MAXIMUM_ALLOWED, 0 when refused.
    std::uint32_t granted = 0;
    bool allowed = false;
    friend bool operator==(const AccessResult&, const AccessResult&) = default;
};

[[nodiscard]] AccessResult access_check(const SecurityDescriptor& sd, const Token& token, std::uint32_t desired,
                                        ObjectType type);

// Deleting a file or folder: DELETE on it, or FILE_DELETE_CHILD on the
// folder that holds it.
[[nodiscard]] bool can_delete(const SecurityDescriptor& child, const SecurityDescriptor& parent, const Token& token,
                              ObjectType child_type);

// ---- Inheritance ---------------------------------------------------------------------

// The entries a new child of a folder whose DACL is `parent_dacl` inherits,
// in the parent's order. `owner` and `group` replace CREATOR OWNER and
// CREATOR GROUP.
[[nodiscard]] Acl inherited_entries(const Acl& parent_dacl, bool child_is_directory, std::string_view owner,
                                    std::string_view group);

// The descriptor of an object created in a folder with descriptor `parent`
// by `creator`, with no descriptor of its own given: owner and group from
// the token, the DACL inherited, or the token's default DACL when nothing is
// inheritable.
[[nodiscard]] SecurityDescriptor inherit_for_new_object(const SecurityDescriptor& parent, bool is_directory,
                                                        const Token& creator);

// An existing object's descriptor once its folder's inheritable entries
// are `parent` (SetNamedSecurityInfo's propagation): its explicit entries
// stay first, its inherited ones are replaced, and a protected DACL keeps
// what it has and takes nothing.
[[nodiscard]] SecurityDescriptor reinherit(const SecurityDescriptor& object, const SecurityDescriptor& parent,
                                           bool is_directory);

// ---- SetEntriesInAcl ------------------------------------------------------------------

enum class AccessMode { grant, set, deny, revoke };

struct ExplicitAccess {
    std::uint32_t permissions = 0;
    AccessMode mode = AccessMode::grant;
    // ACE inheritance flags (NO_INHERITANCE 0, SUB_OBJECTS_ONLY_INHERIT 1,
    // SUB_CONTAINERS_ONLY_INHERIT 2, INHERIT_NO_PROPAGATE 4, INHERIT_ONLY 8).
    std::uint8_t inheritance = 0;
    std::string trustee;  // SID string
};

// The new list SetEntriesInAcl makes from `old` (nullopt: a NULL DACL,
// whose entries are then the new ones alone).
[[nodiscard]] Result<Acl> set_entries_in_acl(std::span<const ExplicitAccess> entries, const std::optional<Acl>& old);

// ---- A fresh machine's descriptors ----------------------------------------------------
// As a fresh installation of current Windows (10 and 11) reports them.

[[nodiscard]] std::string default_system_drive_root_sddl();
[[nodiscard]] std::string default_users_sddl();
[[nodiscard]] std::string default_profile_sddl(std::string_view user_sid);
[[nodiscard]] std::string default_program_files_sddl();
[[nodiscard]] std::string default_program_data_sddl();
[[nodiscard]] std::string default_data_drive_root_sddl();

}  // namespace pnl::os::access
