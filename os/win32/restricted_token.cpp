/*
 * Builds the confined child's primary token from a base token. logon_sid finds the base's
 * logon-session SID, and child_token_restriction turns it and the capability SIDs into flags,
 * restricting SIDs and a default DACL. restrict_child_token then creates the restricted token and
 * applies that DACL through set_default_dacl. SID strings become system-allocated SIDs that are
 * kept owned until the call pointing at them returns.
 */
#include "os/win32/restricted_token.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "os/child_token.hpp"
#include "os/security.hpp"

namespace pnl::os::win32 {
namespace {

// The portable flag constants must equal the Windows ones, because restriction.flags goes straight
// to CreateRestrictedToken.
static_assert(kDisableMaxPrivilege == DISABLE_MAX_PRIVILEGE);
static_assert(kWriteRestricted == WRITE_RESTRICTED);

Result<UniqueLocal<PSID>> sid_of(const std::string& text) {
    TRY_ASSIGN(const std::wstring wide, widen(text));
    UniqueLocal<PSID> sid;
    if (!::ConvertStringSidToSidW(wide.c_str(), sid.receive())) return pnl::unexpected(os_error("read SID", text));
    return sid;
}

}  // namespace

Result<std::vector<BYTE>> logon_sid(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    // The first call passes no buffer only to learn the size; zero means that probe failed
    // outright.
    if (size == 0) return pnl::unexpected(os_error("read the token's groups"));
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) {
        return pnl::unexpected(os_error("read the token's groups"));
    }
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        // The first group with the logon-ID attribute wins, and its SID is copied so it outlives
        // the buffer.
        if ((groups->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
            const PSID sid = groups->Groups[i].Sid;
            const auto* bytes = static_cast<const BYTE*>(sid);
            return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
        }
    }
    return pnl::unexpected(Error::from_os("the token has no logon SID", ERROR_NO_SUCH_LOGON_SESSION));
}

Result<void> set_default_dacl(HANDLE token, const access::Acl& dacl) {
    // Owns each converted SID so the trustee pointers in entries stay valid until SetEntriesInAclW
    // has built the ACL.
    std::vector<UniqueLocal<PSID>> sids;
    std::vector<EXPLICIT_ACCESSW> entries(dacl.size());
    for (std::size_t i = 0; i < dacl.size(); ++i) {
        TRY_ASSIGN(UniqueLocal<PSID> sid, sid_of(dacl[i].sid));
        entries[i].grfAccessPermissions = dacl[i].mask;
        // Deny entries become DENY_ACCESS; every other entry replaces the trustee's rights through
        // SET_ACCESS.
        entries[i].grfAccessMode = dacl[i].type == access::AceType::deny ? DENY_ACCESS : SET_ACCESS;
        // Only the inheritance bits of the entry's flags reach the ACL.
        entries[i].grfInheritance = static_cast<DWORD>(dacl[i].flags & access::kInheritanceFlags);
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sid.get());
        sids.push_back(std::move(sid));
    }
    PACL made = nullptr;
    // No existing ACL is passed, so the result holds only these entries.
    const DWORD code = ::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &made);
    if (code != ERROR_SUCCESS) return pnl::unexpected(Error::from_os("build the token's default DACL", code));
    const UniqueLocal<PACL> acl(made);
    TOKEN_DEFAULT_DACL value{acl.get()};
    if (!::SetTokenInformation(token, TokenDefaultDacl, &value, sizeof value)) {
        return pnl::unexpected(os_error("set the token's default DACL"));
    }
    return {};
}

Result<UniqueHandle> restrict_child_token(HANDLE base, std::span<const std::string> capability_sids) {
    TRY_ASSIGN(const std::vector<BYTE> logon, logon_sid(base));
    // The logon SID goes in as text because child_token_restriction works on SID strings.
    TRY_ASSIGN(const std::string logon_text, sid_to_string(std::span<const std::uint8_t>(logon.data(), logon.size())));
    const ChildTokenRestriction restriction = child_token_restriction(capability_sids, logon_text);
    std::vector<UniqueLocal<PSID>> sids;
    std::vector<SID_AND_ATTRIBUTES> restricting;
    for (const auto& text : restriction.restricting_sids) {
        TRY_ASSIGN(UniqueLocal<PSID> sid, sid_of(text));
        restricting.push_back({sid.get(), 0});
        sids.push_back(std::move(sid));
    }
    UniqueHandle token;
    // No privileges are deleted and no SIDs disabled here; only restriction.flags and the
    // restricting SIDs shape the token.
    if (!::CreateRestrictedToken(base, restriction.flags, 0, nullptr, 0, nullptr,
                                 static_cast<DWORD>(restricting.size()), restricting.data(), token.receive())) {
        return pnl::unexpected(os_error("create the child's restricted token"));
    }
    TRY(set_default_dacl(token.get(), restriction.default_dacl));
    return token;
}

}  // namespace pnl::os::win32
