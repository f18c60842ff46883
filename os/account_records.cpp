#include "os/account_records.hpp"

#include <charconv>

#include "os/sid_text.hpp"

namespace pnl::os {
namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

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

}  // namespace

Result<std::vector<AccountRecord>> parse_account_records(std::string_view text) {
    std::vector<AccountRecord> records;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#')) continue;
        std::vector<std::string_view> fields;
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
        for (std::size_t i = 3; i < fields.size(); ++i) record.reserved.emplace_back(fields[i]);
        records.push_back(std::move(record));
    }
    return records;
}

std::string format_account_records(const std::vector<AccountRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        out += r.name + "\t" + r.sid + "\t" + std::to_string(r.flags);
        for (const auto& field : r.reserved) out += "\t" + field;
        out += "\n";
    }
    return out;
}

const AccountRecord* find_account_by_name(const std::vector<AccountRecord>& records, std::string_view name) {
    for (const auto& r : records) {
        if (iequal(r.name, name)) return &r;
    }
    return nullptr;
}

const AccountRecord* find_account_by_sid(const std::vector<AccountRecord>& records, std::string_view sid) {
    for (const auto& r : records) {
        if (iequal(r.sid, sid)) return &r;
    }
    return nullptr;
}

Result<SidBytes> records_lookup_account_sid(const std::vector<AccountRecord>& records, std::string_view account_name) {
    const AccountRecord* found = find_account_by_name(records, account_name);
    if (found == nullptr) {
        return pnl::unexpected(Error::from_os("LookupAccountNameW failed for " + std::string(account_name), kErrorNoneMapped));
    }
    // parse_account_records checked it.
    return *parse_sid_string(found->sid);
}

Result<AccountName> records_lookup_account_name(const std::vector<AccountRecord>& records,
                                                std::span<const std::uint8_t> sid) {
    const auto text = format_sid_bytes(sid);
    const AccountRecord* found = text ? find_account_by_sid(records, *text) : nullptr;
    if (found == nullptr) return pnl::unexpected(Error::from_os("LookupAccountSidW", kErrorNoneMapped));
    return AccountName{std::string(kAccountRecordsDomain), found->name, SidUse::user};
}

Result<std::uint32_t> records_local_user_flags(const std::vector<AccountRecord>& records, std::string_view name) {
    const AccountRecord* found = find_account_by_name(records, name);
    if (found == nullptr) return pnl::unexpected(Error::from_os("NetUserGetInfo " + std::string(name), kNerrUserNotFound));
    return found->flags;
}

}  // namespace pnl::os
