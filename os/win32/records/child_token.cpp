// Wine has no logon and enforces no access list: in the Windows test programs
// the account records decide the logon, and the access-control model answers
// for the account's restricted token, as in the host layer.
#include "os/child_token.hpp"

namespace pnl::os {

struct ChildToken::State {
    access::Token token;
};

ChildToken::ChildToken(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildToken::ChildToken(ChildToken&&) noexcept = default;
ChildToken& ChildToken::operator=(ChildToken&&) noexcept = default;
ChildToken::~ChildToken() = default;

Result<ChildToken> ChildToken::logon(const ChildLogon& logon) {
    TRY_ASSIGN(const auto records, machine_account_records());
    TRY_ASSIGN(access::Token token, records_child_token(records, logon));
    return ChildToken(std::make_unique<State>(State{std::move(token)}));
}

Result<access::AccessResult> ChildToken::access_check(std::string_view sddl, std::uint32_t desired,
                                                      access::ObjectType type) const {
    return model_access_check(sddl, state_->token, desired, type);
}

}  // namespace pnl::os
