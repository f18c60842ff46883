// The token a confined child runs with, and the access check asked with it.
//
// The command runner runs as the sandbox account (a logon with the stored
// password) and gives its child that account's token restricted as
// `child_token_restriction` says. The same choice builds the token that
// answers "what may a session's child do to this object?": on Windows a
// fresh logon of the account restricted by the very function the runner
// uses, asked of the system's AccessCheck; natively, and in the Windows
// test build (Wine has no logon), the access-control model's token of the
// account, asked of the model.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/access_control.hpp"
#include "os/account_records.hpp"

namespace pnl::os {

// CreateRestrictedToken's flags (Microsoft Learn, "CreateRestrictedToken").
inline constexpr std::uint32_t kDisableMaxPrivilege = 0x1;
inline constexpr std::uint32_t kWriteRestricted = 0x8;

// How the child's token is made from the account's: the flags of
// CreateRestrictedToken, its restricting SIDs, and the default DACL set on
// the result.
struct ChildTokenRestriction {
    std::uint32_t flags = 0;
    std::vector<std::string> restricting_sids;
    access::Acl default_dacl;
};

// Every privilege but SeChangeNotify removed, write-restricted to the
// capability SIDs and the logon session's SID, default DACL of the logon
// SID and SYSTEM only.
//
// With WRITE_RESTRICTED the restricting SIDs take part only in checks for
// write access: reading stays as the account may read. The logon SID is
// among them because the child must write objects of its own session to run
// at all (its own process and thread objects under the default DACL, its
// desktop); no file grants a logon session's SID, so a write to the disk
// succeeds only where a capability SID holds a grant. Everyone is
// deliberately not among them: plenty of the disk grants Everyone write.
// The account's own default DACL grants the account SID, which every
// process of the shared sandbox account holds (another user's sandboxed
// child among them): objects made under it would be open to all of them.
[[nodiscard]] ChildTokenRestriction child_token_restriction(std::span<const std::string> capability_sids,
                                                            std::string_view logon_sid);

// The default DACL alone, for a token that keeps its restricting SIDs (the
// runner's own).
[[nodiscard]] access::Acl logon_session_default_dacl(std::string_view logon_sid);

// The logon SID a model token carries. A real logon gets a fresh
// S-1-5-5-0-<n>; no entry the setup makes names one, so any value answers
// the same.
inline constexpr std::string_view kModelLogonSid = "S-1-5-5-0-1";

// The model of the child's token: user `account_sid`; the groups an
// interactive logon of a standard local account holds (CreateProcessWithLogonW
// logs on through the secondary logon service as LOGON32_LOGON_INTERACTIVE):
// Everyone, LOCAL, Users, INTERACTIVE, Authenticated Users, This
// Organization, Local account and the logon SID; then restricted as
// `child_token_restriction` says.
[[nodiscard]] access::Token child_model_token(std::string_view account_sid,
                                              std::span<const std::string> capability_sids,
                                              std::string_view logon_sid = kModelLogonSid);

// The model's answer for a descriptor in SDDL; malformed text is the error
// ConvertStringSecurityDescriptorToSecurityDescriptorW would give.
[[nodiscard]] Result<access::AccessResult> model_access_check(std::string_view sddl, const access::Token& token,
                                                              std::uint32_t desired, access::ObjectType type);

// Who the child runs as. Borrowed for the call; the password is passed on
// to the logon only and appears in no error.
struct ChildLogon {
    std::string_view username;
    std::string_view password;
    std::span<const std::string> capability_sids;
};

// The logon of os/account_records.hpp (records_check_logon), then the
// model token of the account's SID: what ChildToken::logon holds where the
// records stand in for the system's accounts.
[[nodiscard]] Result<access::Token> records_child_token(const std::vector<AccountRecord>& records,
                                                        const ChildLogon& logon);

// A session child's token, held to ask the access check with it.
class ChildToken {
public:
    ChildToken(ChildToken&&) noexcept;
    ChildToken& operator=(ChildToken&&) noexcept;
    ~ChildToken();

    // Windows: LogonUserW (LOGON32_LOGON_INTERACTIVE, the logon the runner's
    // own start gets), the token restricted as the runner restricts its
    // child's, then DuplicateTokenEx to an impersonation token, which
    // AccessCheck needs. A failure carries the step's GetLastError (1326 for
    // a wrong password).
    //
    // Host layer and the Windows test build: the machine's account records
    // decide the logon as they do for start_with_logon (1326 for an unknown
    // account or a wrong password, 1331 for a disabled one), and the token is
    // child_model_token of the account's SID.
    [[nodiscard]] static Result<ChildToken> logon(const ChildLogon& logon);

    // Windows: the descriptor from SDDL
    // (ConvertStringSecurityDescriptorToSecurityDescriptorW), the desired
    // rights mapped through the type's generic mapping (MapGenericMask), then
    // AccessCheck: granted rights and status as it reports them. The host
    // layer and the test build: model_access_check.
    [[nodiscard]] Result<access::AccessResult> access_check(std::string_view sddl, std::uint32_t desired,
                                                            access::ObjectType type) const;

private:
    struct State;
    explicit ChildToken(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace pnl::os
