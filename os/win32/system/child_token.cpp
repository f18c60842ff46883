// A session child's token from the system: a logon of the sandbox account,
// restricted by the runner's own function, asked of AccessCheck. The
// Windows test programs link the account records' stand-in instead
// (records/child_token.cpp).
#include "os/child_token.hpp"
#include "os/security.hpp"
#include "os/win32/restricted_token.hpp"
#include "os/win32/windows.hpp"

#include <array>

#include "common/secret.hpp"

namespace pnl::os {

struct ChildToken::State {
    // An impersonation token: AccessCheck refuses a primary one.
    win32::UniqueHandle token;
};

ChildToken::ChildToken(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildToken::ChildToken(ChildToken&&) noexcept = default;
ChildToken& ChildToken::operator=(ChildToken&&) noexcept = default;
ChildToken::~ChildToken() = default;

Result<ChildToken> ChildToken::logon(const ChildLogon& logon) {
    TRY_ASSIGN(const std::wstring user, win32::widen(logon.username));
    win32::UniqueHandle account;
    {
        WipedString<wchar_t> password;
        TRY(win32::widen_secret(logon.password, password.text));
        // The runner is started by CreateProcessWithLogonW, whose logon is
        // an interactive one: the same groups, a fresh logon SID.
        if (!::LogonUserW(user.c_str(), L".", password.text.c_str(), LOGON32_LOGON_INTERACTIVE,
                          LOGON32_PROVIDER_DEFAULT, account.receive())) {
            return pnl::unexpected(os_error("LogonUserW failed for", logon.username));
        }
    }
    TRY_ASSIGN(const win32::UniqueHandle restricted, win32::restrict_child_token(account.get(), logon.capability_sids));
    auto state = std::make_unique<State>();
    if (!::DuplicateTokenEx(restricted.get(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, nullptr,
                            SecurityImpersonation, TokenImpersonation, state->token.receive())) {
        return pnl::unexpected(os_error("DuplicateTokenEx failed"));
    }
    return ChildToken(std::move(state));
}

Result<access::AccessResult> ChildToken::access_check(std::string_view sddl, std::uint32_t desired,
                                                      access::ObjectType type) const {
    TRY_ASSIGN(const SecurityDescriptor sd, security_descriptor_from_sddl(sddl));
    const access::GenericMapping model = access::generic_mapping(type);
    GENERIC_MAPPING mapping{model.read, model.write, model.execute, model.all};
    DWORD mapped = desired;
    ::MapGenericMask(&mapped, &mapping);
    // Room for the privileges a check may report using
    // (SeSecurityPrivilege for ACCESS_SYSTEM_SECURITY, and the like).
    alignas(PRIVILEGE_SET) std::array<BYTE, 256> privileges{};
    DWORD privileges_size = static_cast<DWORD>(privileges.size());
    DWORD granted = 0;
    BOOL status = FALSE;
    if (!::AccessCheck(sd.get(), state_->token.get(), mapped, &mapping,
                       reinterpret_cast<PPRIVILEGE_SET>(privileges.data()), &privileges_size, &granted, &status)) {
        return pnl::unexpected(os_error("AccessCheck failed"));
    }
    return access::AccessResult{status ? static_cast<std::uint32_t>(granted) : 0u, status != FALSE};
}

}  // namespace pnl::os
