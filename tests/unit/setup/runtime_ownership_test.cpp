/*
 * Tests how the sandbox installation record is read from a registry string value and parsed, and
 * how the runtime registration inside it decides whether it is ready for a package.
 * installation_record_from takes either the value or the OS error from reading it. A well-formed
 * value gives a present record, the two not-found codes give success with no record, and every
 * other failure becomes an error with context. parse_installation_record works on JSON text
 * directly, and the record's runtime() then gives the registration, or an error when the record
 * has no runtime object.
 */
#include "setup/runtime_ownership.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utf.hpp"

namespace pnl::setup {
namespace {

using ::testing::HasSubstr;

// A whole record with one offline and one online account, each with its own SID and alias path,
// plus a ready package. Every test damages or pads a copy of it. The padding below needs it to
// stay at most 4095 characters long.
constexpr std::string_view kRecord = R"({"user_sid":"S-1-5-21-1-2-3-1000","quarn_home":"\\\\?\\C:\\Users\\a\\.quarn",
    "session_id":1,"runtime":{"package_family":"Kestrine.TolvaB_abcdefghjkmnp","accounts":[
    {"account":"offline","user_sid":"S-1-5-21-1-2-3-1001","alias_path":"C:\\a\\tolva-b-core-command-runner.exe"},
    {"account":"online","user_sid":"S-1-5-21-1-2-3-1002","alias_path":"C:\\b\\tolva-b-core-command-runner.exe"}],
    "ready_package":"Kestrine.TolvaB_1.0.0.0_x64__abcdefghjkmnp"}})";

// Builds a value shaped like one read from the registry: UTF-16 units, a trailing NUL unless asked
// not to add one, and a byte count of two per unit. For example "{}" becomes 3 units and 6 bytes.
os::RegistryString registry_string(std::string_view text, bool terminated = true) {
    os::RegistryString out;
    out.units = utf::to_utf16(text).value();
    if (terminated) out.units.push_back(u'\0');
    out.byte_count = out.units.size() * 2;
    return out;
}

// The checks the rows show run in this order: the length must be even and at most 8192 bytes, the
// last unit must be NUL, the units must decode, and the JSON must parse into a record with a
// session.
TEST(InstallationRecordValue, OnlyAWholeTerminatedStringWithinTheLimitIsRead) {
    const auto read = installation_record_from(registry_string(kRecord));
    ASSERT_TRUE(read.has_value()) << read.error().display_chain();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->quarn_home, "\\\\?\\C:\\Users\\a\\.quarn");
    ASSERT_TRUE((*read)->runtime().has_value());

    struct Row {
        const char* name;
        os::RegistryString value;
        const char* error;
    };
    os::RegistryString odd = registry_string("{}");
    // 6 bytes becomes 5, which is not a whole number of UTF-16 units, so the length check fails
    // before anything is decoded.
    odd.byte_count -= 1;
    // 4097 units give 8194 bytes, two over the limit.
    os::RegistryString too_long = registry_string(std::string(4096, ' '));  // 4097 units with the NUL
    os::RegistryString lone_surrogate = registry_string("{}");
    // A high surrogate with no low surrogate after it. The byte count grows by 2 so the length and
    // terminator checks still pass and only decoding fails.
    lone_surrogate.units.insert(lone_surrogate.units.begin(), u'\xD800');
    lone_surrogate.byte_count += 2;
    // The empty value has zero bytes, which passes the length check, so it fails only because it
    // has no NUL. The "no session" row is valid JSON that lacks session_id, so it fails at
    // parsing.
    const Row rows[] = {
        {"odd byte count", odd, "sandbox installation record has an invalid length"},
        {"over 8192 bytes", too_long, "sandbox installation record has an invalid length"},
        {"no NUL at the end", registry_string("{}", false), "sandbox installation record is not null-terminated"},
        {"empty", os::RegistryString{}, "sandbox installation record is not null-terminated"},
        {"unpaired surrogate", lone_surrogate, "decode sandbox installation record"},
        {"not JSON", registry_string("{"), "parse sandbox installation record"},
        {"no session", registry_string(R"({"user_sid":"S","quarn_home":"C:\\h"})"), "parse sandbox installation record"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto bad = installation_record_from(row.value);
        ASSERT_FALSE(bad.has_value());
        EXPECT_THAT(bad.error().display_chain(), HasSubstr(row.error));
    }
    // 4096 units with the NUL is exactly 8192 bytes: still a record's size.
    const std::string padded = std::string(kRecord) + std::string(4095 - kRecord.size(), ' ');
    // 4095 characters plus the NUL make 4096 units, exactly 8192 bytes. This shows the limit is
    // inclusive.
    EXPECT_TRUE(installation_record_from(registry_string(padded)).has_value());
}

// A missing key or value counts as success with no record, so callers can tell "never installed"
// apart from a read that failed.
TEST(InstallationRecordValue, MissingKeyOrValueIsNoRecordAndOtherFailuresAreErrors) {
    // These are the two codes the function treats as absence. Code 5 below is treated as a real
    // error.
    for (const std::uint32_t code : {2u, 3u}) {
        const auto none = installation_record_from(pnl::unexpected(Error::from_os("read", code)));
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
    }
    const auto denied = installation_record_from(pnl::unexpected(Error::from_os("read", 5)));
    ASSERT_FALSE(denied.has_value());
    EXPECT_THAT(denied.error().display_chain(), HasSubstr("read protected sandbox installation record"));
    // The OS code survives the context that was added, so callers can still branch on it.
    EXPECT_EQ(denied.error().first_os_code(), 5u);
}

// ready_for_package needs the whole registration: not retiring, one offline and one online
// account, every alias path set, no logon cleanup pending, and a ready_package equal to the name
// given.
TEST(RuntimeRegistration, ResumableOnlyWhenWholeAndReadyOnlyForTheExactPackage) {
    const auto parsed = parse_installation_record(kRecord);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display_chain();
    const RuntimeRegistration base = *parsed->runtime().value();
    const std::string package = "Kestrine.TolvaB_1.0.0.0_x64__abcdefghjkmnp";
    EXPECT_TRUE(base.ready_for_package(package));
    // The comparison is exact and case-sensitive, so a lowercased copy of the same name is
    // refused.
    EXPECT_FALSE(base.ready_for_package("kestrine.tolvab_1.0.0.0_x64__abcdefghjkmnp"));

    struct Row {
        const char* name;
        void (*damage)(RuntimeRegistration&);
    };
    const Row rows[] = {
        {"retiring", [](RuntimeRegistration& r) { r.retiring = "x"; }},
        {"both online", [](RuntimeRegistration& r) { r.accounts[0].account = SandboxRuntimeAccount::online; }},
        {"one account", [](RuntimeRegistration& r) { r.accounts.pop_back(); }},
        {"no alias", [](RuntimeRegistration& r) { r.accounts[1].alias_path.reset(); }},
        {"logon cleanup pending", [](RuntimeRegistration& r) { r.accounts[0].cleanup_logon_pending = true; }},
        {"no ready package", [](RuntimeRegistration& r) { r.ready_package.reset(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row damages a fresh copy of the base, so each row breaks exactly one condition and
        // shows that condition alone blocks readiness.
        RuntimeRegistration damaged = base;
        row.damage(damaged);
        EXPECT_FALSE(damaged.ready_for_package(package));
    }
}

// The record's cleanup key is read into retiring and stops registration from resuming. A record
// with both cleanup and retiring is refused, and a record without a runtime object parses but has
// no runtime.
TEST(RuntimeRegistration, CleanupIsReadAsRetiringAndTheRuntimeIsAskedForOnlyWhenNeeded) {
    std::string with_cleanup(kRecord);
    // Replacing zero characters at the position of "ready_package" inserts the new key just before
    // it, inside the runtime object.
    with_cleanup.replace(with_cleanup.find("\"ready_package\""), 0, R"("cleanup":"2026-01-01",)");
    const auto cleanup = parse_installation_record(with_cleanup);
    ASSERT_TRUE(cleanup.has_value()) << cleanup.error().display_chain();
    EXPECT_EQ(cleanup->runtime().value()->retiring, "2026-01-01");
    EXPECT_FALSE(cleanup->runtime().value()->can_resume_registration());

    std::string both = with_cleanup;
    both.replace(both.find("\"ready_package\""), 0, R"("retiring":"x",)");
    // Once cleanup is read as retiring, a record that also names retiring is a parse error rather
    // than having one key win.
    EXPECT_FALSE(parse_installation_record(both).has_value());

    // A record with a session but no runtime object still parses. Only the call to runtime()
    // reports it missing.
    const auto legacy = parse_installation_record(R"({"user_sid":"S","quarn_home":"C:\\h","session_id":2})");
    ASSERT_TRUE(legacy.has_value()) << legacy.error().display_chain();
    const auto runtime = legacy->runtime();
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().display_chain(), "registered runtime ownership is missing");
}

}  // namespace
}  // namespace pnl::setup
