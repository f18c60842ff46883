/*
 * Keeps the machine's local accounts as tab-separated text records and answers logon checks,
 * account creation and the system's account lookups from them. parse_account_records turns the
 * file's text into AccountRecord values and format_account_records writes them back. The find
 * helpers, the logon check and the lookups read that vector, and records_create_or_reset_user
 * edits it in place so it can be written back later. Passwords enter only as salted SHA-256
 * verifiers, made by password_verifier and checked by verifier_matches.
 */
#include "os/account_records.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/ascii.hpp"
#include "os/call_failed.hpp"
#include "os/hashing.hpp"
#include "os/local_users.hpp"
#include "os/os_error.hpp"
#include "os/random.hpp"
#include "os/sid_text.hpp"

namespace pnl::os {
namespace {

// Accepts decimal or, after a "0x"/"0X" prefix, hexadecimal, and nothing else: no sign, no spaces,
// no trailing text and nothing past 32 bits. "0x201" and "513" both give 513, and a bare "0x" is
// empty after the prefix and is rejected.
std::optional<std::uint32_t> parse_flags(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

constexpr std::string_view kVerifierScheme = "sha256:";
constexpr std::size_t kSaltBytes = 16;

// Hashes the salt first and the password after it, the order that password_verifier writes and
// verifier_matches checks; the digest comes back as lower-case hex text.
Result<std::string> salted_digest(std::string_view salt, std::string_view password) {
    TRY_ASSIGN(const auto provider, Sha256Provider::open());
    TRY_ASSIGN(auto stream, provider.stream());
    TRY(stream.update(salt));
    TRY(stream.update(password));
    TRY_ASSIGN(const auto digest, stream.finish());
    return lower_hex(digest);
}

std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

// Compares without stopping at the first difference, so that the time taken
// says nothing about how much of a guess was right.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Splits "sha256:SALT:DIGEST" at the first colon after the scheme and requires the salt to decode
// to exactly 16 bytes (32 hex digits). It rehashes that salt with the password and compares the
// result with the stored text exactly, so a digest stored in upper case never matches. A hashing
// failure counts as no match.
bool verifier_matches(std::string_view verifier, std::string_view password) {
    if (!verifier.starts_with(kVerifierScheme)) return false;
    verifier.remove_prefix(kVerifierScheme.size());
    const auto colon = verifier.find(':');
    if (colon == std::string_view::npos) return false;
    const auto salt = unhex(verifier.substr(0, colon));
    if (!salt || salt->size() != kSaltBytes) return false;
    const auto digest = salted_digest(*salt, password);
    return digest && same_text(*digest, verifier.substr(colon + 1));
}

}  // namespace

// The salt is hashed as its raw bytes but written as hex, so 16 salt bytes become 32 characters
// between "sha256:" and the colon before the digest.
Result<std::string> password_verifier(std::string_view password) {
    std::array<std::uint8_t, kSaltBytes> salt{};
    TRY(fill_random(salt));
    const std::string salt_bytes(salt.begin(), salt.end());
    TRY_ASSIGN(const std::string digest, salted_digest(salt_bytes, password));
    return std::string(kVerifierScheme) + lower_hex(salt) + ":" + digest;
}

Result<void> records_check_logon(const std::vector<AccountRecord>& records, std::string_view name,
                                 std::string_view password) {
    const AccountRecord* record = find_account_by_name(records, name);
    // A missing record, a record with no verifier and a wrong password give the same error. The
    // disabled flag is looked at only after the password has matched, so only a caller who knows
    // the password learns that an account is disabled.
    if (record == nullptr || record->reserved.empty() || !verifier_matches(record->reserved.front(), password)) {
        return pnl::unexpected(Error::from_os("logon " + std::string(name), kErrorLogonFailure));
    }
    if ((record->flags & kAccountDisabledFlag) != 0) {
        return pnl::unexpected(Error::from_os("logon " + std::string(name), kErrorAccountDisabled));
    }
    return {};
}

Result<void> records_create_or_reset_user(std::vector<AccountRecord>& records, std::string_view name,
                                          std::string_view password) {
    // The verifier is made before any record is touched, so a failure of the random source or of
    // the hashing leaves the records as they were.
    TRY_ASSIGN(std::string verifier, password_verifier(password));
    for (auto& record : records) {
        if (!ascii_iequal(record.name, name)) continue;
        // An existing account keeps its name as written and its SID; its flags are reset and all
        // further fields give way to the one new verifier.
        record.flags = kSandboxUserFlags;
        record.reserved = {std::move(verifier)};
        return {};
    }
    const std::string prefix = std::string(kAccountRecordsSidDomain) + "-";
    // Each time a record holds the candidate SID, the number goes up and the scan starts over, so
    // record order does not matter: with ...-1001 and ...-1002 present, in either order, the new
    // account gets ...-1003.
    std::uint32_t rid = 1001;
    for (bool taken = true; taken;) {
        taken = false;
        for (const auto& record : records) {
            if (ascii_iequal(record.sid, prefix + std::to_string(rid))) {
                taken = true;
                ++rid;
                break;
            }
        }
    }
    records.push_back({std::string(name), prefix + std::to_string(rid), kSandboxUserFlags, {std::move(verifier)}});
    return {};
}

Result<std::vector<AccountRecord>> parse_account_records(std::string_view text) {
    std::vector<AccountRecord> records;
    // Counts every line, comments and blank ones included, so the number in an error is the file's
    // own line number.
    std::size_t number = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#')) continue;
        std::vector<std::string_view> fields;
        // Splits on every tab, so two tabs in a row give an empty field, and an empty name or SID
        // is reported rather than skipped.
        for (;;) {
            const auto tab = line.find('\t');
            fields.push_back(line.substr(0, tab));
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        const auto bad = [&](std::string_view why) {
            return fail("account records line " + std::to_string(number) + ": " + std::string(why));
        };
        if (fields.size() < 3) return bad("needs name, SID and flags");
        if (fields[0].empty()) return bad("empty name");
        if (!parse_sid_string(fields[1])) return bad("not a SID");
        const auto flags = parse_flags(fields[2]);
        if (!flags) return bad("flags are not a 32-bit number");
        AccountRecord record{std::string(fields[0]), std::string(fields[1]), *flags, {}};
        // Fields after the flags are kept as they stand, without any check; the logon check takes
        // the first of them as the verifier.
        for (std::size_t i = 3; i < fields.size(); ++i) record.reserved.emplace_back(fields[i]);
        records.push_back(std::move(record));
    }
    return records;
}

std::string format_account_records(const std::vector<AccountRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        // Flags are always written in decimal, and comment and blank lines are not kept, so
        // "0x201" read in comes back out as "513"; the output parses back to the same records.
        out += r.name + "\t" + r.sid + "\t" + std::to_string(r.flags);
        for (const auto& field : r.reserved) out += "\t" + field;
        out += "\n";
    }
    return out;
}

// Returns the first record whose name matches ignoring ASCII case. The pointer points into the
// vector, so it must not be used after the vector grows, as records_create_or_reset_user makes it
// do.
const AccountRecord* find_account_by_name(const std::vector<AccountRecord>& records, std::string_view name) {
    for (const auto& r : records) {
        if (ascii_iequal(r.name, name)) return &r;
    }
    return nullptr;
}

const AccountRecord* find_account_by_sid(const std::vector<AccountRecord>& records, std::string_view sid) {
    for (const auto& r : records) {
        if (ascii_iequal(r.sid, sid)) return &r;
    }
    return nullptr;
}

namespace {

// The account part of "DOMAIN\name" when DOMAIN is the records' own; the
// whole text when it names no domain; nullopt for any other domain.
std::optional<std::string_view> records_account_part(std::string_view account_name) {
    const auto slash = account_name.find('\\');
    if (slash == std::string_view::npos) return account_name;
    if (!ascii_iequal(account_name.substr(0, slash), kAccountRecordsDomain)) return std::nullopt;
    return account_name.substr(slash + 1);
}

}  // namespace

Result<SidBytes> records_lookup_account_sid(const std::vector<AccountRecord>& records, std::string_view account_name,
                                            const ProcessUser* self) {
    // A name of another domain skips both the records and the process user and goes straight to
    // the not-mapped error; a record of the process user's name is found before the process user
    // itself.
    const auto name = records_account_part(account_name);
    if (name) {
        // parse_account_records checked the SID.
        if (const AccountRecord* found = find_account_by_name(records, *name)) return *parse_sid_string(found->sid);
        if (self != nullptr && ascii_iequal(*name, self->name)) return self->sid;
    }
    return pnl::unexpected(call_failed("LookupAccountNameW", kErrorNoneMapped, account_name));
}

Result<AccountName> records_lookup_account_name(const std::vector<AccountRecord>& records,
                                                std::span<const std::uint8_t> sid, const ProcessUser* self) {
    // The SID bytes are turned into text and compared case-insensitively with the records' SID
    // strings. If they cannot be formatted, no record matches, but the process's own SID is still
    // compared byte for byte.
    const auto text = format_sid_bytes(sid);
    if (const AccountRecord* found = text ? find_account_by_sid(records, *text) : nullptr) {
        return AccountName{std::string(kAccountRecordsDomain), found->name, SidUse::user};
    }
    if (self != nullptr && std::ranges::equal(sid, self->sid)) {
        return AccountName{std::string(kAccountRecordsDomain), self->name, SidUse::user};
    }
    return pnl::unexpected(Error::from_os("LookupAccountSidW", kErrorNoneMapped));
}

Result<std::uint32_t> records_local_user_flags(const std::vector<AccountRecord>& records, std::string_view name) {
    const AccountRecord* found = find_account_by_name(records, name);
    if (found == nullptr) return pnl::unexpected(Error::from_os("NetUserGetInfo " + std::string(name), kNerrUserNotFound));
    return found->flags;
}

}  // namespace pnl::os
