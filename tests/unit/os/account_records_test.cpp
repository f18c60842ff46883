/*
 * Checks the tab-separated account records: parsing and its line-numbered errors, formatting back
 * to text, lookups by name and SID, and password logons. Parsed records feed the lookup helpers,
 * which answer with the system's account error codes. A process user may be passed in to answer
 * for itself when no record holds it. Verifiers made by password_verifier sit in a record's
 * reserved fields and must survive format_account_records followed by parse_account_records.
 */
#include "os/account_records.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace pnl::os {
namespace {

TEST(AccountRecords, ReadAsWritten) {
    // The text mixes CRLF and LF endings, a comment line and a blank line, none of which become
    // records. Flags appear in hex with a 0x prefix and in decimal. The third record repeats the
    // first name in other case, which the parse accepts.
    const auto records = parse_account_records(
        "# sandbox accounts\r\n"
        "TolvaBOffline\tS-1-5-21-7-7-7-1001\t0x201\tcHJvdGVjdGVk\textra\r\n"
        "\n"
        "TolvaBOnline\tS-1-5-21-7-7-7-1002\t66051\n"
        "tolvaboffline\tS-1-5-21-7-7-7-1003\t0\n");
    // On failure, the parse error's chain is printed so the failing line is visible.
    ASSERT_TRUE(records.has_value()) << records.error().display_chain();
    // Three records: the comment line and the blank line count for nothing.
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ((*records)[0].flags, 0x201u);
    // Fields past the third are kept in order as opaque reserved strings, not read as flags or
    // SIDs.
    EXPECT_EQ((*records)[0].reserved, (std::vector<std::string>{"cHJvdGVjdGVk", "extra"}));
    EXPECT_EQ((*records)[1].flags, 66051u);
    // Names compare ignoring case; the first of equal names counts.
    const AccountRecord* found = find_account_by_name(*records, "TOLVABOFFLINE");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->sid, "S-1-5-21-7-7-7-1001");
    // SIDs also match ignoring case, and the returned pointer aims into the parsed vector itself,
    // not at a copy.
    EXPECT_EQ(find_account_by_sid(*records, "s-1-5-21-7-7-7-1002"), &(*records)[1]);
    EXPECT_EQ(find_account_by_name(*records, "Nobody"), nullptr);

    // Formatting then reparsing must keep the count, the reserved fields and each name's original
    // case.
    const auto again = parse_account_records(format_account_records(*records));
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->size(), 3u);
    EXPECT_EQ((*again)[0].reserved, (*records)[0].reserved);
    EXPECT_EQ((*again)[2].name, "tolvaboffline");
}

// Any bad line fails the whole parse, and the message names the line, counted from 1.
TEST(AccountRecords, ABrokenLineSpoilsTheFile) {
    struct Row {
        const char* name;
        std::string text;
        std::string message;
    };
    const Row rows[] = {
        {"two fields", "a\tS-1-5-18\n", "account records line 1: needs name, SID and flags"},
        {"empty name", "ok\tS-1-5-18\t0\n\tS-1-5-18\t0\n", "account records line 2: empty name"},
        {"not a SID", "a\tS-1-x\t0\n", "account records line 1: not a SID"},
        {"flags not a number", "a\tS-1-5-18\tlots\n", "account records line 1: flags are not a 32-bit number"},
        {"flags too large", "a\tS-1-5-18\t4294967296\n", "account records line 1: flags are not a 32-bit number"},
        {"spaces instead of tabs", "a S-1-5-18 0\n", "account records line 1: needs name, SID and flags"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto records = parse_account_records(row.text);
        ASSERT_FALSE(records.has_value());
        EXPECT_EQ(records.error().message(), row.message);
    }
}

// Unknown names and SIDs give kErrorNoneMapped; only the flags lookup reports kNerrUserNotFound.
TEST(AccountRecords, LookupsAnswerWithTheSystemsErrors) {
    // 513 is the same value as the 0x201 in the first test.
    const auto records = *parse_account_records("TolvaBOffline\tS-1-5-21-7-7-7-1001\t513\n");
    EXPECT_EQ(records_lookup_account_sid(records, "tolvaboffline"), *parse_sid_string("S-1-5-21-7-7-7-1001"));
    EXPECT_EQ(records_lookup_account_sid(records, "x").error().first_os_code(), kErrorNoneMapped);
    // A SID found in the records comes back as a user in kAccountRecordsDomain, with the record's
    // own spelling of the name.
    const auto name = records_lookup_account_name(records, *parse_sid_string("S-1-5-21-7-7-7-1001"));
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->name, "TolvaBOffline");
    EXPECT_EQ(name->domain, kAccountRecordsDomain);
    EXPECT_EQ(name->use, SidUse::user);
    EXPECT_EQ(records_lookup_account_name(records, *parse_sid_string("S-1-5-18")).error().first_os_code(),
              kErrorNoneMapped);
    EXPECT_EQ(records_local_user_flags(records, "TolvaBOffline"), 513u);
    EXPECT_EQ(records_local_user_flags(records, "x").error().first_os_code(), kNerrUserNotFound);
}

// The process user answers only when passed in, and only for its own name or SID. A domain prefix
// is accepted ignoring case when it is launch-host; another domain maps nothing, even for a
// record's name.
TEST(AccountRecords, TheProcessUserIsAnsweredWhenNoRecordHoldsItAndDomainNamesResolve) {
    // The Shadow record holds a SID used below as a process user's.
    const auto records = *parse_account_records("TolvaBOffline\tS-1-5-21-7-7-7-1001\t513\n"
                                                "Shadow\tS-1-5-21-0-0-0-1000\t0\n");
    const ProcessUser self{*parse_sid_string("S-1-5-21-0-0-0-1234"), "alice"};
    struct Row {
        const char* label;
        const char* name;
        const ProcessUser* self;
        const char* sid;  // nullptr: none mapped
    };
    const Row names[] = {
        {"the process user", "alice", &self, "S-1-5-21-0-0-0-1234"},
        {"the process user in another case, with the domain", "launch-host\\ALICE", &self, "S-1-5-21-0-0-0-1234"},
        {"a record with the domain", "LAUNCH-HOST\\TolvaBOffline", &self, "S-1-5-21-7-7-7-1001"},
        {"a record before the process user", "TolvaBOffline", &self, "S-1-5-21-7-7-7-1001"},
        {"another domain", "OTHER\\alice", &self, nullptr},
        {"another domain's record", "OTHER\\TolvaBOffline", &self, nullptr},
        {"no process user given", "alice", nullptr, nullptr},
    };
    for (const Row& row : names) {
        SCOPED_TRACE(row.label);
        const auto got = records_lookup_account_sid(records, row.name, row.self);
        if (row.sid == nullptr) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().first_os_code(), kErrorNoneMapped);
        } else {
            EXPECT_EQ(got, *parse_sid_string(row.sid));
        }
    }

    // The process user's SID, held by no record, is named from ProcessUser with the records'
    // domain.
    const auto own = records_lookup_account_name(records, self.sid, &self);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->domain, kAccountRecordsDomain);
    EXPECT_EQ(own->name, "alice");
    EXPECT_EQ(own->use, SidUse::user);
    // A record holding a SID names it even when it is the process user's.
    const ProcessUser shadowed{*parse_sid_string("S-1-5-21-0-0-0-1000"), "alice"};
    EXPECT_EQ(records_lookup_account_name(records, shadowed.sid, &shadowed)->name, "Shadow");
    // Without the ProcessUser argument the same SID maps to nothing.
    EXPECT_EQ(records_lookup_account_name(records, self.sid).error().first_os_code(), kErrorNoneMapped);
}

// Every refusal except a disabled account with the right password is kErrorLogonFailure. A wrong
// password on a disabled account does not reveal that the account is disabled.
TEST(AccountRecords, ALogonNeedsTheRightPasswordOfAnEnabledAccount) {
    const auto verifier = password_verifier("s3cret-pw");
    ASSERT_TRUE(verifier.has_value());
    // The verifier is prefixed text and never holds the password in clear.
    EXPECT_TRUE(verifier->starts_with("sha256:"));
    EXPECT_EQ(verifier->find("s3cret-pw"), std::string::npos);
    // A fresh salt each time: the same password never gives the same text.
    EXPECT_NE(*verifier, *password_verifier("s3cret-pw"));

    // The verifier goes in the first reserved field, the fourth field of the file line.
    std::vector<AccountRecord> records = {
        {"TolvaBOffline", "S-1-5-21-7-7-7-1001", 0, {*verifier}},
        {"TolvaBOnline", "S-1-5-21-7-7-7-1002", kAccountDisabledFlag, {*verifier}},
        {"NoVerifier", "S-1-5-21-7-7-7-1003", 0, {}},
        {"BadVerifier", "S-1-5-21-7-7-7-1004", 0, {"sha256:zz:00"}},
    };
    struct Row {
        const char* name;
        const char* account;
        const char* password;
        std::optional<std::uint32_t> code;  // nullopt: accepted
    };
    // A trailing space is not trimmed, and an empty password matches neither a missing verifier
    // nor one that does not parse.
    const Row rows[] = {
        {"right password", "TolvaBOffline", "s3cret-pw", std::nullopt},
        {"name in other case", "tolvaboffline", "s3cret-pw", std::nullopt},
        {"wrong password", "TolvaBOffline", "s3cret-pX", kErrorLogonFailure},
        {"password with more", "TolvaBOffline", "s3cret-pw ", kErrorLogonFailure},
        {"empty password", "TolvaBOffline", "", kErrorLogonFailure},
        {"unknown account", "Nobody", "s3cret-pw", kErrorLogonFailure},
        {"disabled account", "TolvaBOnline", "s3cret-pw", kErrorAccountDisabled},
        {"disabled account, wrong password", "TolvaBOnline", "nope", kErrorLogonFailure},
        {"no verifier", "NoVerifier", "", kErrorLogonFailure},
        {"damaged verifier", "BadVerifier", "", kErrorLogonFailure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = records_check_logon(records, row.account, row.password);
        if (!row.code) {
            EXPECT_TRUE(result.has_value()) << result.error().display_chain();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().first_os_code(), *row.code);
        // No refusal's message may echo any part of the password.
        EXPECT_EQ(result.error().display_chain().find("s3cret"), std::string::npos);
    }
    // The verifier survives the file's round trip.
    const auto reread = parse_account_records(format_account_records(records));
    ASSERT_TRUE(reread.has_value());
    EXPECT_TRUE(records_check_logon(*reread, "TolvaBOffline", "s3cret-pw").has_value());
}

}  // namespace
}  // namespace pnl::os
