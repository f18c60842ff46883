// The child's token: the one restriction the runner and the access check
// share, the model token made from it, and the records' logon that yields
// it where the records stand in for the system's accounts.
#include "os/child_token.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "os/win32_errors.hpp"

namespace pnl::os {
namespace {

namespace ac = access;

// Fixed SIDs: the account, its logon SID and two capability SIDs for different roots.
constexpr std::string_view kAccount = "S-1-5-21-7-7-7-1001";
constexpr std::string_view kLogon = "S-1-5-5-0-4242";
const std::string kCap = "S-1-5-21-9-9-9-9";
const std::string kOtherCap = "S-1-5-21-9-9-9-8";

// Linear search with exact, case-sensitive comparison.
bool contains(const std::vector<std::string>& sids, std::string_view sid) {
    return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

// Each capability list must give the same flags and default DACL. Only the restricting SIDs
// change.
TEST(ChildTokenRestriction, WriteRestrictedToTheCapabilitiesAndTheLogonSidWithALogonSessionDefaultDacl) {
    struct Row {
        const char* name;
        std::vector<std::string> capabilities;
    };
    const Row rows[] = {
        {"no capability (a child that writes nowhere)", {}},
        {"one root", {kCap}},
        {"two roots", {kCap, kOtherCap}},
    };
    // The default DACL grants full access to the logon SID and to SYSTEM only, so objects the
    // child makes are not opened by the shared account's other processes.
    const ac::Acl want_dacl = {{ac::AceType::allow, 0, ac::kGenericAll, std::string(kLogon)},
                               {ac::AceType::allow, 0, ac::kGenericAll, std::string(ac::sid::kSystem)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ChildTokenRestriction r = child_token_restriction(row.capabilities, kLogon);
        // 0x1 | 0x8: the values CreateRestrictedToken documents.
        EXPECT_EQ(r.flags, 0x9u);
        // The restricting SIDs are the capabilities in the given order with the logon SID last.
        // With no capability, only the logon SID remains.
        std::vector<std::string> want = row.capabilities;
        want.emplace_back(kLogon);
        EXPECT_EQ(r.restricting_sids, want);
        // Much of the disk grants these write: as restricting SIDs they
        // would let the child write there.
        for (std::string_view wide_open : {ac::sid::kEveryone, ac::sid::kUsers, ac::sid::kAuthenticatedUsers}) {
            EXPECT_FALSE(contains(r.restricting_sids, wide_open)) << wide_open;
        }
        // Never the account SID, which every process of the shared account holds.
        EXPECT_EQ(r.default_dacl, want_dacl);
    }
    // The standalone helper must build the same DACL the restriction carries.
    EXPECT_EQ(logon_session_default_dacl(kLogon), want_dacl);
}

// The model token must reuse child_token_restriction's SIDs and DACL rather than choose its own.
TEST(ChildModelToken, IsTheAccountsInteractiveLogonRestrictedByTheSameChoice) {
    const std::vector<std::string> caps = {kCap};
    const ac::Token token = child_model_token(kAccount, caps, kLogon);
    const ChildTokenRestriction restriction = child_token_restriction(caps, kLogon);
    EXPECT_EQ(token.user, kAccount);
    EXPECT_FALSE(token.user_deny_only);
    EXPECT_TRUE(token.write_restricted);
    EXPECT_EQ(token.restricting_sids, restriction.restricting_sids);
    EXPECT_EQ(token.default_dacl, restriction.default_dacl);
    // The logon SID must appear as a group carrying the logon-id attribute.
    bool logon_group = false;
    for (const auto& g : token.groups) {
        // A standard account: never Administrators, and no deny-only group
        // that would hide a denial.
        EXPECT_NE(g.sid, ac::sid::kAdministrators);
        EXPECT_EQ(g.attributes & ac::kGroupUseForDenyOnly, 0u) << g.sid;
        if (g.sid == kLogon) logon_group = (g.attributes & ac::kGroupLogonId) == ac::kGroupLogonId;
    }
    EXPECT_TRUE(logon_group);
    // Without a logon SID, the model uses kModelLogonSid in the last restricting place.
    EXPECT_EQ(child_model_token(kAccount, caps).restricting_sids.back(), kModelLogonSid);
}

// A write-restricted token needs two passes for a write: the user and groups, then the restricting
// SIDs. A read needs only the first pass. So "Everyone" reads but cannot write, and a capability
// alone grants neither.
TEST(ChildModelToken, WritesOnlyWhereTheAccountAndACapabilityAreBothGranted) {
    const std::vector<std::string> caps = {kCap};
    const ac::Token token = child_model_token(kAccount, caps, kLogon);
    const std::string account(kAccount);
    struct Row {
        const char* name;
        std::string sddl;
        bool read;
        bool write;
    };
    const Row rows[] = {
        {"Everyone may modify: read, but the restricted check refuses the write", "O:SYG:SYD:(A;;0x1301bf;;;WD)", true,
         false},
        {"the account and its capability may modify", "O:SYG:SYD:(A;;0x1301bf;;;" + account + ")(A;;0x1301bf;;;" + kCap + ")",
         true, true},
        {"the capability alone: no read, no write", "O:SYG:SYD:(A;;0x1301bf;;;" + kCap + ")", false, false},
        {"another root's capability does not write here",
         "O:SYG:SYD:(A;;0x1301bf;;;" + account + ")(A;;0x1301bf;;;" + kOtherCap + ")", true, false},
        {"the logon SID holds no file", "O:SYG:SYD:(A;;0x1301bf;;;" + account + ")", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto read = model_access_check(row.sddl, token, ac::kFileGenericRead, ac::ObjectType::file);
        const auto write = model_access_check(row.sddl, token, ac::kFileWriteData, ac::ObjectType::file);
        ASSERT_TRUE(read.has_value() && write.has_value());
        EXPECT_EQ(read->allowed, row.read);
        EXPECT_EQ(write->allowed, row.write);
    }
    // A malformed SDDL string is an error with kErrorInvalidParameter, not a refusal with allowed
    // false.
    const auto malformed = model_access_check("D:(A;;FA;;", token, ac::kFileGenericRead, ac::ObjectType::file);
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().first_os_code(), kErrorInvalidParameter);
}

// The record's SID is lowercase yet the token's user equals the uppercase kAccount. The logon name
// matches ignoring case.
TEST(RecordsChildToken, TheRecordsLogonDecidesAndTheTokenIsTheAccounts) {
    const auto verifier = password_verifier("s3cret-pw");
    ASSERT_TRUE(verifier.has_value());
    const std::vector<AccountRecord> records = {
        {"TolvaBOffline", "s-1-5-21-7-7-7-1001", 0, {*verifier}},
        {"TolvaBOnline", "S-1-5-21-7-7-7-1002", kAccountDisabledFlag, {*verifier}},
    };
    const std::vector<std::string> caps = {kCap};

    const auto token = records_child_token(records, {"tolvaboffline", "s3cret-pw", caps});
    ASSERT_TRUE(token.has_value()) << token.error().display_chain();
    EXPECT_EQ(token->user, kAccount);
    EXPECT_TRUE(token->write_restricted);
    // The token is the model token built with the default kModelLogonSid.
    EXPECT_EQ(token->restricting_sids, child_model_token(kAccount, caps).restricting_sids);

    struct Row {
        const char* name;
        ChildLogon logon;
        std::uint32_t code;
    };
    const Row rows[] = {
        {"wrong password", {"TolvaBOffline", "s3cret-pX", caps}, kErrorLogonFailure},
        {"unknown account", {"Nobody", "s3cret-pw", caps}, kErrorLogonFailure},
        {"disabled account", {"TolvaBOnline", "s3cret-pw", caps}, kErrorAccountDisabled},
    };
    // A refused logon gives the records' logon codes and no token, and the message leaves out the
    // password.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto refused = records_child_token(records, row.logon);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().first_os_code(), row.code);
        EXPECT_EQ(refused.error().display_chain().find("s3cret"), std::string::npos);
    }
}

}  // namespace
}  // namespace pnl::os
