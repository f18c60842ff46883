/*
 * Describes the token a confined child gets and models it for access tests.
 * child_token_restriction gives the flags, restricting SIDs and default DACL. child_model_token
 * builds a model token with a standard interactive user's groups and that same restriction.
 * model_access_check runs the model's access check against an SDDL descriptor, and
 * records_child_token builds a model token only for a logon the account records accept.
 */
#include "os/child_token.hpp"

#include "os/win32_errors.hpp"

namespace pnl::os {

namespace ac = access;

access::Acl logon_session_default_dacl(std::string_view logon_sid) {
    return {
        {ac::AceType::allow, 0, ac::kGenericAll, std::string(logon_sid)},
        {ac::AceType::allow, 0, ac::kGenericAll, std::string(ac::sid::kSystem)},
    };
}

// The logon SID goes after the capability SIDs, and the default DACL is the one
// logon_session_default_dacl gives, so a model token and the real one share all three parts.
ChildTokenRestriction child_token_restriction(std::span<const std::string> capability_sids,
                                              std::string_view logon_sid) {
    ChildTokenRestriction out;
    out.flags = kDisableMaxPrivilege | kWriteRestricted;
    out.restricting_sids.assign(capability_sids.begin(), capability_sids.end());
    out.restricting_sids.emplace_back(logon_sid);
    out.default_dacl = logon_session_default_dacl(logon_sid);
    return out;
}

access::Token child_model_token(std::string_view account_sid, std::span<const std::string> capability_sids,
                                std::string_view logon_sid) {
    ac::Token token;
    token.user = std::string(account_sid);
    // (Microsoft Learn, "Well-known SIDs"; the groups `whoami /groups` lists
    // for an interactive logon of a standard local account.) No deny-only
    // group: CreateRestrictedToken is given none to disable.
    for (std::string_view group : {ac::sid::kEveryone, std::string_view("S-1-2-0"), ac::sid::kUsers,
                                   ac::sid::kInteractive, ac::sid::kAuthenticatedUsers, std::string_view("S-1-5-15"),
                                   std::string_view("S-1-5-113")}) {
        token.groups.push_back({std::string(group), ac::kGroupDefault});
    }
    // The logon session's SID is the only group marked as the logon ID; like the others, it is
    // also enabled by default.
    token.groups.push_back({std::string(logon_sid), ac::kGroupDefault | ac::kGroupLogonId});
    ChildTokenRestriction restriction = child_token_restriction(capability_sids, logon_sid);
    token.restricting_sids = std::move(restriction.restricting_sids);
    // This is read from the restriction's flags rather than set here, so the model follows any
    // change to child_token_restriction.
    token.write_restricted = (restriction.flags & kWriteRestricted) != 0;
    token.default_dacl = std::move(restriction.default_dacl);
    return token;
}

Result<access::AccessResult> model_access_check(std::string_view sddl, const access::Token& token,
                                                std::uint32_t desired, access::ObjectType type) {
    auto sd = ac::parse_sddl(sddl);
    // A descriptor that does not parse is reported as a failure of the Windows conversion call,
    // with ERROR_INVALID_PARAMETER.
    if (!sd) {
        return pnl::unexpected(std::move(sd).error().context_os(
            "ConvertStringSecurityDescriptorToSecurityDescriptorW failed", kErrorInvalidParameter));
    }
    return ac::access_check(*sd, token, desired, type);
}

Result<access::Token> records_child_token(const std::vector<AccountRecord>& records, const ChildLogon& logon) {
    TRY(records_check_logon(records, logon.username, logon.password));
    const AccountRecord* account = find_account_by_name(records, logon.username);
    // The logon check has found it; a record it found is not gone.
    if (account == nullptr) return pnl::unexpected(Error::from_os("LogonUserW failed", kErrorLogonFailure));
    // The record's SID text is made canonical before it becomes the token's user; a failure names
    // the account, never the password.
    TRY_ASSIGN_CONTEXT(const std::string sid, ac::canonical_sid(account->sid), "the account record of " +
                                                                                 std::string(logon.username));
    return child_model_token(sid, logon.capability_sids);
}

}  // namespace pnl::os
