// The confined child's token made from an account's token: one function for
// the command runner's start of its child and for the access check asked
// with a session child's token, so that both are the same token.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "os/access_control.hpp"
#include "os/win32/windows.hpp"

namespace pnl::os::win32 {

// The logon session's SID among the token's groups (TokenGroups,
// SE_GROUP_LOGON_ID), copied out of the buffer.
[[nodiscard]] Result<std::vector<BYTE>> logon_sid(HANDLE token);

// SetTokenInformation(TokenDefaultDacl) with the entries of `dacl` (built by
// SetEntriesInAclW); the handle needs TOKEN_ADJUST_DEFAULT.
[[nodiscard]] Result<void> set_default_dacl(HANDLE token, const access::Acl& dacl);

// CreateRestrictedToken of `base` (opened with at least TOKEN_DUPLICATE and
// TOKEN_QUERY) with the flags and restricting SIDs of
// os::child_token_restriction for these capability SIDs and the base's
// logon SID, then its default DACL: a primary token.
[[nodiscard]] Result<UniqueHandle> restrict_child_token(HANDLE base, std::span<const std::string> capability_sids);

}  // namespace pnl::os::win32
