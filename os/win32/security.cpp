/*
 * Windows versions of the SID, token and security-descriptor helpers. They convert SIDs between
 * text and bytes, read token users and object owners, set owners, and read or edit DACLs on paths,
 * links and open handles. SID byte spans passed to a system call are first checked with
 * is_valid_sid. Memory the system allocates is handed to an owning wrapper right after the call,
 * so it is freed on every later return. DACL edits read the current list, merge entries through
 * SetEntriesInAclW and write the merged list back, and the described-token access check always
 * fails as unsupported.
 */
#include "os/security.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "os/call_failed.hpp"
#include "os/os_error.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os {
namespace {

using win32::UniqueHandle;
using win32::UniqueLocal;

// The SID calls take a non-const PSID even where they only read it, so the span's const is cast
// away here.
PSID sid_ptr(std::span<const std::uint8_t> sid) { return const_cast<std::uint8_t*>(sid.data()); }

}  // namespace

Result<SidBytes> sid_from_string(std::string_view text) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(text));
    // ConvertStringSidToSidW allocates the SID; it is copied into owned bytes so the caller never
    // has to free system memory.
    PSID converted = nullptr;
    if (!::ConvertStringSidToSidW(wide.c_str(), &converted)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("ConvertStringSidToSidW", code, text));
    }
    // Owning the converted SID from here frees it on every return below, including the CopySid
    // failure.
    const UniqueLocal<decltype(converted)> owned(converted);
    const DWORD length = ::GetLengthSid(converted);
    // A zero length means GetLengthSid could not measure the SID, so no copy is attempted.
    if (length == 0) return fail("GetLengthSid failed for " + std::string(text));
    SidBytes out(length);
    if (!::CopySid(length, out.data(), converted)) return fail("CopySid failed for " + std::string(text));
    return out;
}

Result<std::string> sid_to_string(std::span<const std::uint8_t> sid) {
    // Bytes that are not a whole, valid SID are refused before the system reads them, with
    // ERROR_INVALID_SID under the conversion call's name.
    if (!is_valid_sid(sid)) return pnl::unexpected(call_failed("ConvertSidToStringSidW", ERROR_INVALID_SID));
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid_ptr(sid), &text)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("ConvertSidToStringSidW", code));
    }
    // owned frees the system's text only after narrow_lossy has built the returned string from it.
    const UniqueLocal<decltype(text)> owned(text);
    return win32::narrow_lossy(text);
}

bool is_valid_sid(std::span<const std::uint8_t> sid) {
    // IsValidSid reads the header and the sub-authorities the header
    // announces; it is only asked once the bytes are known to hold them.
    if (sid.size() < kSidHeaderBytes || sid.size() < sid_length(sid[1])) return false;
    return ::IsValidSid(sid_ptr(sid)) != FALSE;
}

// LocalSidTraits releases its SID with LocalFree, the release that ConvertStringSidToSidW's output
// requires.
void LocalSidTraits::close(Raw raw) noexcept { ::LocalFree(raw); }

namespace {

// A copy of a SID the system holds, checked before it is measured.
Result<SidBytes> copy_sid(PSID sid, std::string_view what) {
    // Validity is checked first because GetLengthSid only gives a meaningful answer for a valid
    // SID.
    if (sid == nullptr || !::IsValidSid(sid)) return fail(std::string(what) + ": invalid SID");
    const DWORD length = ::GetLengthSid(sid);
    SidBytes out(length);
    if (!::CopySid(length, out.data(), sid)) return pnl::unexpected(os_error("CopySid"));
    return out;
}

}  // namespace

Result<SidBytes> linked_token_user_sid() {
    HANDLE raw_token = nullptr;
    // Query rights are enough both to read the linked token and to read its user.
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("OpenProcessToken", code));
    }
    const UniqueHandle token(raw_token);
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenLinkedToken, &linked, sizeof linked, &size)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("GetTokenInformation(TokenLinkedToken)", code));
    }
    // TokenLinkedToken hands back a new handle, which linked_token closes on every later return.
    const UniqueHandle linked_token(linked.LinkedToken);
    DWORD needed = 0;
    ::GetTokenInformation(linked_token.get(), TokenUser, nullptr, 0, &needed);
    // The size probe fails by design. A reported size below TOKEN_USER or above 4096 is refused
    // before anything is allocated.
    if (needed < sizeof(TOKEN_USER) || needed > 4096) return fail("invalid TokenUser query size");
    std::vector<std::uint8_t> buffer(needed);
    if (!::GetTokenInformation(linked_token.get(), TokenUser, buffer.data(), needed, &needed)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("GetTokenInformation(TokenUser)", code));
    }
    // memcpy reads the header into a typed TOKEN_USER instead of casting the bytes. The SID
    // pointer inside still points into buffer, which lives until copy_sid returns.
    TOKEN_USER user{};
    std::memcpy(&user, buffer.data(), sizeof user);
    return copy_sid(user.User.Sid, "linked token user");
}

Result<SidBytes> handle_owner_sid(const FileHandle& handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
    const DWORD status = ::GetSecurityInfo(reinterpret_cast<HANDLE>(handle.raw()), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                           &raw_descriptor);
    if (status != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("GetSecurityInfo(owner)", status));
    // owner points into the descriptor GetSecurityInfo allocated, so the descriptor stays owned
    // until copy_sid has copied the SID out.
    const UniqueLocal<PSECURITY_DESCRIPTOR> descriptor(raw_descriptor);
    return copy_sid(owner, "folder owner");
}

Result<SidBytes> path_owner_sid(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide_path, win32::widen_path(path));
    // Only READ_CONTROL is asked. FILE_FLAG_OPEN_REPARSE_POINT reads the owner of a link itself,
    // not its target, and backup semantics lets folders be opened.
    const UniqueHandle object(::CreateFileW(wide_path.c_str(), READ_CONTROL,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                            nullptr));
    if (!object) return pnl::unexpected(os_error("open", path));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
    const DWORD status = ::GetSecurityInfo(object.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                           nullptr, nullptr, &raw_descriptor);
    if (status != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("GetSecurityInfo(owner) " + std::string(path), status));
    const UniqueLocal<PSECURITY_DESCRIPTOR> descriptor(raw_descriptor);
    return copy_sid(owner, "owner of " + std::string(path));
}

Result<void> set_path_owner(std::string_view path, std::span<const std::uint8_t> owner_sid) {
    // Only the owner part is written: null group, DACL and SACL leave those parts of the
    // descriptor as they are.
    if (!is_valid_sid(owner_sid)) return pnl::unexpected(Error::from_os("SetNamedSecurityInfoW", ERROR_INVALID_SID));
    TRY_ASSIGN(const std::wstring wide_path, win32::widen_path(path));
    const DWORD status = ::SetNamedSecurityInfoW(const_cast<LPWSTR>(wide_path.c_str()), SE_FILE_OBJECT,
                                                 OWNER_SECURITY_INFORMATION, sid_ptr(owner_sid), nullptr, nullptr,
                                                 nullptr);
    if (status != ERROR_SUCCESS) {
        return pnl::unexpected(Error::from_os("SetNamedSecurityInfoW " + std::string(path), status));
    }
    return {};
}

Result<void> restrict_folder_to_user(std::string_view path, std::span<const std::uint8_t> user_sid,
                                     std::span<const SidBytes> readers) {
    // The user SID becomes SDDL text; an invalid one fails here, before the folder is touched.
    TRY_ASSIGN(const std::string user, sid_to_string(user_sid));
    TRY_ASSIGN(const std::wstring wide_path, win32::widen_path(path));
    // P: protected, nothing inherited from above; OICI: everything below
    // inherits the same entries.
    std::string text = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + ")";
    // After SYSTEM, the built-in administrators and the user, who each get full file access, each
    // reader adds one inheritable allow entry with the fixed mask 0x1200a9.
    for (const SidBytes& reader : readers) {
        TRY_ASSIGN(const std::string reader_text, sid_to_string(reader));
        text += "(A;OICI;0x1200a9;;;" + reader_text + ")";
    }
    TRY_ASSIGN(const std::wstring sddl, win32::widen(text));
    PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw_descriptor,
                                                                nullptr)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("ConvertStringSecurityDescriptorToSecurityDescriptorW", code));
    }
    const UniqueLocal<PSECURITY_DESCRIPTOR> descriptor(raw_descriptor);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // dacl points into descriptor's memory, which stays owned until SetNamedSecurityInfoW below
    // has used it.
    if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
        return pnl::unexpected(os_error("GetSecurityDescriptorDacl failed"));
    }
    // PROTECTED_DACL_SECURITY_INFORMATION keeps the parent's entries from flowing in, matching the
    // P flag in the string.
    const DWORD status = ::SetNamedSecurityInfoW(const_cast<LPWSTR>(wide_path.c_str()), SE_FILE_OBJECT,
                                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                 nullptr, nullptr, dacl, nullptr);
    if (status != ERROR_SUCCESS) {
        return pnl::unexpected(Error::from_os("SetNamedSecurityInfoW " + std::string(path), status));
    }
    return {};
}

Result<LocalSid> LocalSid::from_string(std::string_view text) {
    auto wide = win32::widen(text);
    // A widening failure and a conversion failure give the same message. On success the LocalSid
    // takes ownership of the converted SID.
    if (!wide) return fail("invalid SID string: " + std::string(text));
    PSID converted = nullptr;
    if (!::ConvertStringSidToSidW(wide->c_str(), &converted)) return fail("invalid SID string: " + std::string(text));
    return LocalSid(converted);
}

SidBytes LocalSid::bytes() const {
    // The held SID is copied, GetLengthSid bytes long, into a SidBytes the caller owns.
    const DWORD length = ::GetLengthSid(sid_.get());
    const auto* p = static_cast<const std::uint8_t*>(sid_.get());
    return SidBytes(p, p + length);
}

void TokenTraits::close(Raw raw) noexcept { ::CloseHandle(raw); }

Result<Token> open_current_process_token() {
    HANDLE token = nullptr;
    // Unlike the query-only form below, this handle also carries the duplicate, assign-primary and
    // adjust-default rights.
    const DWORD rights = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT;
    if (!::OpenProcessToken(::GetCurrentProcess(), rights, &token)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("OpenProcessToken", code));
    }
    return Token(token);
}

Result<Token> open_current_process_token_for_query() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("OpenProcessToken", code));
    }
    return Token(token);
}

std::uint32_t token_user_size(const Token& token) {
    DWORD needed = 0;
    // Fails by design (no buffer); only the size it reports is wanted.
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
    // Zero means the probe gave no size. Callers check the range themselves, as
    // machine_process_user does before allocating.
    return needed;
}

// Returns the byte count the system wrote. A buffer smaller than the probed size fails with the
// system's code.
Result<std::uint32_t> read_token_user(const Token& token, std::span<std::uint8_t> buffer) {
    DWORD returned = 0;
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &returned)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("GetTokenInformation(TokenUser)", code));
    }
    return static_cast<std::uint32_t>(returned);
}

void SecurityDescriptorTraits::close(Raw raw) noexcept { ::LocalFree(raw); }

Result<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(sddl));
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(call_failed("ConvertStringSecurityDescriptorToSecurityDescriptorW", code));
    }
    // The returned SecurityDescriptor owns the descriptor the conversion allocated.
    return SecurityDescriptor(sd);
}

Result<void> set_object_access_for_sid(std::string_view path, std::span<const std::uint8_t> sid, std::uint32_t mask) {
    // The DACL is read and written through one open handle. The new entry uses SET_ACCESS, which
    // replaces whatever rights that SID already had.
    if (!is_valid_sid(sid)) return pnl::unexpected(Error::from_os("SetEntriesInAclW", ERROR_INVALID_SID));
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    // READ_CONTROL and WRITE_DAC are the two rights needed to read the DACL and then write it
    // back.
    UniqueHandle object(::CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!object) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("open " + std::string(path), code));
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD read = ::GetSecurityInfo(object.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &dacl, nullptr, &sd);
    if (read != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("GetSecurityInfo " + std::string(path), read));
    // dacl points into sd, so sd stays owned until SetEntriesInAclW has built merged from it.
    const UniqueLocal<decltype(sd)> owned_sd(sd);

    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = mask;
    entry.grfAccessMode = SET_ACCESS;
    // NO_INHERITANCE keeps the entry on this object only.
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(sid_ptr(sid));
    PACL merged = nullptr;
    const DWORD set = ::SetEntriesInAclW(1, &entry, dacl, &merged);
    if (set != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("SetEntriesInAclW " + std::string(path), set));
    const UniqueLocal<decltype(merged)> owned_acl(merged);
    const DWORD written = ::SetSecurityInfo(object.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, merged, nullptr);
    if (written != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("SetSecurityInfo " + std::string(path), written));
    return {};
}

namespace {

// Walks the ACEs in order and yields exactly one entry per ACE. Only allow and deny ACEs get a
// kind, mask and SID; other types keep just their flags.
Result<std::vector<AccessEntry>> decode_acl(PACL dacl, std::string_view path) {
    std::vector<AccessEntry> out;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            const DWORD code = ::GetLastError();
            return pnl::unexpected(Error::from_os("GetAce " + std::string(path), code));
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        AccessEntry entry;
        entry.flags = header->AceFlags;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
            // Both layouts are the same: header, mask, then the SID.
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            entry.kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? AccessEntry::Kind::allow : AccessEntry::Kind::deny;
            entry.mask = allowed->Mask;
            const auto* sid_start = reinterpret_cast<const std::uint8_t*>(&allowed->SidStart);
            // room is the ACE's size minus the fixed part that comes before SidStart.
            const std::size_t room = header->AceSize - offsetof(ACCESS_ALLOWED_ACE, SidStart);
            // The SID is decoded only if room holds its header and every sub-authority it
            // announces; otherwise the entry keeps no SID.
            if (room >= kSidHeaderBytes && room >= sid_length(sid_start[1])) {
                TRY_ASSIGN(entry.sid, sid_to_string(std::span<const std::uint8_t>(sid_start, sid_length(sid_start[1]))));
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

namespace {

// The DACL of an open object (GetSecurityInfo); no list at all is a NULL DACL.
Result<ObjectDacl> read_handle_dacl(HANDLE object, SE_OBJECT_TYPE type, std::string_view path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD read =
        ::GetSecurityInfo(object, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    if (read != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("GetSecurityInfo " + std::string(path), read));
    const UniqueLocal<decltype(sd)> owned_sd(sd);
    ObjectDacl out;
    // A NULL DACL is reported by flag, not as an empty list, because it grants everyone everything
    // while an empty DACL grants nothing.
    if (dacl == nullptr) {
        out.null_dacl = true;
        return out;
    }
    TRY_ASSIGN(out.entries, decode_acl(dacl, path));
    return out;
}

}  // namespace

Result<ObjectDacl> read_object_dacl(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    // Opens with READ_CONTROL only and follows links, so the DACL read is the target's.
    UniqueHandle object(::CreateFileW(wide.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!object) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("open " + std::string(path), code));
    }
    return read_handle_dacl(object.get(), SE_KERNEL_OBJECT, path);
}

namespace {

// dacl points into descriptor's memory. The two travel together, and dacl is invalid once
// descriptor is freed.
struct NamedDacl {
    PACL dacl = nullptr;
    UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
};

Result<NamedDacl> get_named_dacl(const std::wstring& wide, std::string_view path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Reads by name, following links; dacl may come back null for a NULL DACL, which each caller
    // checks.
    const DWORD read = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &dacl, nullptr, &sd);
    if (read != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("GetNamedSecurityInfoW " + std::string(path), read));
    NamedDacl out;
    out.dacl = dacl;
    out.descriptor = UniqueLocal<PSECURITY_DESCRIPTOR>(sd);
    return out;
}

Result<void> set_named_dacl(const std::wstring& wide, std::string_view path, PACL dacl) {
    // Only the DACL is written; owner, group and SACL are left as they are.
    const DWORD written = ::SetNamedSecurityInfoW(const_cast<LPWSTR>(wide.c_str()), SE_FILE_OBJECT,
                                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    if (written != ERROR_SUCCESS) {
        return pnl::unexpected(Error::from_os("SetNamedSecurityInfoW " + std::string(path), written));
    }
    return {};
}

}  // namespace

namespace {

// One SetEntriesInAclW call per entry, each on the result of the one before:
// the documented merge of GRANT_ACCESS takes a trustee's denied rights out,
// so a denial that follows a grant for the same trustee must be merged after
// it, whatever one call would do with both.
Result<UniqueLocal<PACL>> merged_in_order(PACL current, std::span<const PathAccessEntry> entries, DWORD inheritance,
                                          std::string_view path) {
    // The first merge reads current and each later one reads the previous result. Reassigning
    // merged frees the list before it, and with no entries no list is returned.
    UniqueLocal<PACL> merged;
    for (const auto& entry : entries) {
        if (!is_valid_sid(entry.sid)) {
            return pnl::unexpected(Error::from_os("SetEntriesInAclW " + std::string(path), ERROR_INVALID_SID));
        }
        EXPLICIT_ACCESSW e{};
        e.grfAccessPermissions = entry.mask;
        // Allow entries use GRANT_ACCESS, which adds to a trustee's existing rights instead of
        // replacing them.
        e.grfAccessMode = entry.kind == AccessEntry::Kind::deny ? DENY_ACCESS : GRANT_ACCESS;
        e.grfInheritance = inheritance;
        e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        e.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
        e.Trustee.ptstrName = static_cast<LPWSTR>(sid_ptr(entry.sid));
        PACL next = nullptr;
        const DWORD set = ::SetEntriesInAclW(1, &e, merged ? merged.get() : current, &next);
        if (set != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("SetEntriesInAclW " + std::string(path), set));
        merged = UniqueLocal<PACL>(next);
    }
    return merged;
}

// The object at the path itself: a link or junction is opened, not followed.
Result<UniqueHandle> open_link_itself(std::string_view path, DWORD access) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    // Backup semantics lets a directory or junction be opened, and the share flags let others keep
    // using it meanwhile.
    UniqueHandle object(::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr));
    if (!object) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(Error::from_os("open " + std::string(path), code));
    }
    return object;
}

}  // namespace

Result<void> add_path_access_entries(std::string_view path, std::span<const PathAccessEntry> entries) {
    // Every SID is checked before anything is read, so one bad entry fails the call with the DACL
    // untouched.
    for (const auto& entry : entries) {
        if (!is_valid_sid(entry.sid)) return pnl::unexpected(Error::from_os("SetEntriesInAclW " + std::string(path), ERROR_INVALID_SID));
    }
    if (entries.empty()) return {};
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    TRY_ASSIGN(const NamedDacl current, get_named_dacl(wide, path));
    // Inheritance to both sub-containers and objects carries the entries to everything below a
    // folder.
    TRY_ASSIGN(const UniqueLocal<PACL> merged, merged_in_order(current.dacl, entries, SUB_CONTAINERS_AND_OBJECTS_INHERIT, path));
    return set_named_dacl(wide, path, merged.get());
}

Result<void> add_link_access_entries(std::string_view path, std::span<const PathAccessEntry> entries) {
    if (entries.empty()) return {};
    // Same merge as for paths, but on the link itself, non-inheritable, and read and written
    // through one handle.
    TRY_ASSIGN(const UniqueHandle object, open_link_itself(path, READ_CONTROL | WRITE_DAC));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD read = ::GetSecurityInfo(object.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &dacl, nullptr, &sd);
    if (read != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("GetSecurityInfo " + std::string(path), read));
    const UniqueLocal<decltype(sd)> owned_sd(sd);
    // merged_in_order checks each SID as it goes, so an invalid one fails the call before anything
    // is written.
    TRY_ASSIGN(const UniqueLocal<PACL> merged, merged_in_order(dacl, entries, NO_INHERITANCE, path));
    const DWORD written = ::SetSecurityInfo(object.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                            merged.get(), nullptr);
    if (written != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("SetSecurityInfo " + std::string(path), written));
    return {};
}

Result<ObjectDacl> read_link_dacl(std::string_view path) {
    // Reads the DACL of the link or junction itself, not of what it points to.
    TRY_ASSIGN(const UniqueHandle object, open_link_itself(path, READ_CONTROL));
    return read_handle_dacl(object.get(), SE_FILE_OBJECT, path);
}

Result<void> remove_path_deny_entries(std::string_view path, std::span<const SidBytes> sids) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    TRY_ASSIGN(const NamedDacl current, get_named_dacl(wide, path));
    // A NULL DACL holds no deny entries, so there is nothing to remove.
    if (current.dacl == nullptr) return {};
    bool changed = false;
    // Backwards, so that a deletion leaves the indices still to visit alone.
    for (DWORD i = current.dacl->AceCount; i-- > 0;) {
        void* ace = nullptr;
        if (!::GetAce(current.dacl, i, &ace)) {
            const DWORD code = ::GetLastError();
            return pnl::unexpected(Error::from_os("GetAce " + std::string(path), code));
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Only explicit deny ACEs are candidates; allow entries and inherited entries stay.
        if (header->AceType != ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERITED_ACE) != 0) continue;
        const auto* denied = static_cast<const ACCESS_DENIED_ACE*>(ace);
        // The ACE's SID begins at SidStart, inside the ACE itself.
        PSID ace_sid = const_cast<DWORD*>(&denied->SidStart);
        const bool ours = std::any_of(sids.begin(), sids.end(), [&](const SidBytes& sid) {
            // Invalid SIDs in the list are skipped rather than failing the call.
            return is_valid_sid(sid) && ::EqualSid(ace_sid, sid_ptr(sid));
        });
        if (!ours) continue;
        // DeleteAce edits the list in the descriptor's own memory, which current keeps owned until
        // the write below.
        if (!::DeleteAce(current.dacl, i)) {
            const DWORD code = ::GetLastError();
            return pnl::unexpected(Error::from_os("DeleteAce " + std::string(path), code));
        }
        changed = true;
    }
    // The DACL is written back only when at least one entry was deleted.
    if (!changed) return {};
    return set_named_dacl(wide, path, current.dacl);
}

Result<ObjectDacl> read_path_dacl(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    TRY_ASSIGN(const NamedDacl current, get_named_dacl(wide, path));
    ObjectDacl out;
    // The same NULL-DACL flag as read_handle_dacl, here for a DACL read by name.
    if (current.dacl == nullptr) {
        out.null_dacl = true;
        return out;
    }
    TRY_ASSIGN(out.entries, decode_acl(current.dacl, path));
    return out;
}

Result<std::string> read_path_security_descriptor_sddl(std::string_view path) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(path));
    // Owner, group and DACL are rendered together as one SDDL string; the SACL is neither read nor
    // written.
    constexpr SECURITY_INFORMATION kParts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD read =
        ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, kParts, nullptr, nullptr, nullptr, nullptr, &sd);
    if (read != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("GetNamedSecurityInfoW " + std::string(path), read));
    const UniqueLocal<decltype(sd)> owned_sd(sd);
    LPWSTR text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, kParts, &text, nullptr)) {
        const DWORD code = ::GetLastError();
        return pnl::unexpected(
            Error::from_os("ConvertSecurityDescriptorToStringSecurityDescriptorW " + std::string(path), code));
    }
    const UniqueLocal<decltype(text)> owned_text(text);
    return win32::narrow_lossy(text);
}

// Every argument is ignored, and the call always fails with kErrorNotSupported.
Result<access::AccessResult> system_access_check(std::string_view, const access::Token&, std::uint32_t,
                                                 access::ObjectType) {
    // AuthzAccessCheck needs a client context, and a context built from a
    // SID and added groups has no write-restricted form: an answer from it
    // would not be the answer for the token described.
    return pnl::unexpected(Error::from_os(
        "access check of a described token: the Windows build has no client context for it", kErrorNotSupported));
}

}  // namespace pnl::os
