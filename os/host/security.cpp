#include "common/ascii.hpp"
#include "os/host/errno.hpp"
#include "os/security.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "os/host/machine.hpp"
#include "os/host/records.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {
namespace {

// The Win32 codes the host layer answers with where the system would.

// TOKEN_USER on a 64-bit system: the SID pointer, the attributes, padding.
constexpr std::size_t kTokenUserHeader = 16;

struct HostToken {
    SidBytes user;
};

std::optional<std::uint32_t> parse_mask(std::string_view text) {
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

// The part of SDDL this program writes: "D:", optionally "P", then entries
// "(A;;mask;;;SID)" or "(D;;mask;;;SID)".
bool sddl_acceptable(std::string_view sddl) {
    if (!sddl.starts_with("D:")) return false;
    sddl.remove_prefix(2);
    if (sddl.starts_with('P')) sddl.remove_prefix(1);
    if (sddl.empty()) return false;
    while (!sddl.empty()) {
        if (!sddl.starts_with('(')) return false;
        const auto close = sddl.find(')');
        if (close == std::string_view::npos) return false;
        std::string_view ace = sddl.substr(1, close - 1);
        sddl.remove_prefix(close + 1);
        std::vector<std::string_view> fields;
        for (;;) {
            const auto semi = ace.find(';');
            fields.push_back(ace.substr(0, semi));
            if (semi == std::string_view::npos) break;
            ace.remove_prefix(semi + 1);
        }
        if (fields.size() != 6) return false;
        if (fields[0] != "A" && fields[0] != "D") return false;
        if (!fields[1].empty() || !fields[3].empty() || !fields[4].empty()) return false;
        if (!parse_mask(fields[2]) || !parse_sid_string(fields[5])) return false;
    }
    return true;
}

// The record of an object's access list; the object must exist.
Result<std::string> dacl_record_path(std::string_view path) {
    if (path != kNullDevicePath) {
        TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
        struct stat st {};
        if (::stat(host_path.c_str(), &st) != 0) {
            const int code = errno;
            return pnl::unexpected(LastError(code).error("open " + std::string(path)));
        }
    }
    TRY_ASSIGN(const std::string dir, host::records_dir("dacls"));
    return dir + "/" + host::percent_encode(path);
}

Result<std::vector<AccessEntry>> parse_dacl_record(std::string_view text, std::string_view path) {
    std::vector<AccessEntry> entries;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty()) continue;
        const auto first = line.find(' ');
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos) return fail("damaged access record of " + std::string(path));
        const std::string_view kind = line.substr(0, first);
        const auto mask = parse_mask(line.substr(first + 1, second - first - 1));
        const std::string_view sid = line.substr(second + 1);
        if (!mask || !parse_sid_string(sid) || (kind != "allow" && kind != "deny")) {
            return fail("damaged access record of " + std::string(path));
        }
        entries.push_back({kind == "allow" ? AccessEntry::Kind::allow : AccessEntry::Kind::deny, *mask, std::string(sid)});
    }
    return entries;
}

std::string format_dacl_record(const std::vector<AccessEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%x", e.mask);
        out += (e.kind == AccessEntry::Kind::deny ? "deny " : "allow ") + std::string(mask) + " " + e.sid + "\n";
    }
    return out;
}

}  // namespace

Result<SidBytes> sid_from_string(std::string_view text) {
    auto sid = parse_sid_string(text);
    if (!sid) return pnl::unexpected(Error::from_os("ConvertStringSidToSidW failed for " + std::string(text), kErrorInvalidSid));
    return std::move(*sid);
}

Result<std::string> sid_to_string(std::span<const std::uint8_t> sid) {
    auto text = format_sid_bytes(sid);
    if (!text) return pnl::unexpected(Error::from_os("ConvertSidToStringSidW failed", kErrorInvalidSid));
    return std::move(*text);
}

bool is_valid_sid(std::span<const std::uint8_t> sid) { return sid_bytes_well_formed(sid); }

void LocalSidTraits::close(Raw raw) noexcept { delete static_cast<SidBytes*>(raw); }

Result<LocalSid> LocalSid::from_string(std::string_view text) {
    auto sid = parse_sid_string(text);
    if (!sid) return fail("invalid SID string: " + std::string(text));
    return LocalSid(new SidBytes(std::move(*sid)));
}

SidBytes LocalSid::bytes() const { return *static_cast<const SidBytes*>(sid_.get()); }

void TokenTraits::close(Raw raw) noexcept { delete static_cast<HostToken*>(raw); }

Result<Token> open_current_process_token() {
    const std::string text = "S-1-5-21-0-0-0-" + std::to_string(::getuid());
    auto sid = parse_sid_string(text);
    if (!sid) return pnl::unexpected(Error::from_os("OpenProcessToken failed", kErrorInvalidSid));
    return Token(new HostToken{std::move(*sid)});
}

std::uint32_t token_user_size(const Token& token) {
    const auto* t = static_cast<const HostToken*>(token.get());
    return static_cast<std::uint32_t>(kTokenUserHeader + t->user.size());
}

Result<std::uint32_t> read_token_user(const Token& token, std::span<std::uint8_t> buffer) {
    const auto* t = static_cast<const HostToken*>(token.get());
    const std::size_t needed = kTokenUserHeader + t->user.size();
    if (buffer.size() < needed) {
        return pnl::unexpected(Error::from_os("GetTokenInformation(TokenUser)", kErrorInsufficientBuffer));
    }
    std::memset(buffer.data(), 0, kTokenUserHeader);
    const auto sid_address = reinterpret_cast<std::uintptr_t>(buffer.data() + kTokenUserHeader);
    std::memcpy(buffer.data(), &sid_address, sizeof sid_address);
    std::memcpy(buffer.data() + kTokenUserHeader, t->user.data(), t->user.size());
    return static_cast<std::uint32_t>(needed);
}

void SecurityDescriptorTraits::close(Raw raw) noexcept { delete static_cast<host::SecurityDescriptorRecord*>(raw); }

Result<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl) {
    if (!sddl_acceptable(sddl)) {
        return pnl::unexpected(
            Error::from_os("ConvertStringSecurityDescriptorToSecurityDescriptorW failed", kErrorInvalidParameter));
    }
    return SecurityDescriptor(new host::SecurityDescriptorRecord{std::string(sddl)});
}

Result<void> set_object_access_for_sid(std::string_view path, std::span<const std::uint8_t> sid, std::uint32_t mask) {
    TRY_ASSIGN(const std::string record, dacl_record_path(path));
    auto sid_text = format_sid_bytes(sid);
    if (!sid_text) return pnl::unexpected(Error::from_os("SetEntriesInAclW", kErrorInvalidSid));
    TRY_ASSIGN(const auto text, host::read_record(record));
    std::vector<AccessEntry> entries;
    if (text) {
        TRY_ASSIGN(entries, parse_dacl_record(*text, path));
    }
    std::erase_if(entries, [&](const AccessEntry& e) { return ascii_iequal(e.sid, *sid_text); });
    entries.push_back({AccessEntry::Kind::allow, mask, *sid_text});
    return host::write_record(record, format_dacl_record(entries));
}

Result<void> add_path_access_entries(std::string_view path, std::span<const PathAccessEntry> changes) {
    TRY_ASSIGN(const std::string record, dacl_record_path(path));
    TRY_ASSIGN(const auto text, host::read_record(record));
    std::vector<AccessEntry> entries;
    if (text) {
        TRY_ASSIGN(entries, parse_dacl_record(*text, path));
    }
    for (const auto& change : changes) {
        auto sid_text = format_sid_bytes(change.sid);
        if (!sid_text) return pnl::unexpected(Error::from_os("SetEntriesInAclW " + std::string(path), kErrorInvalidSid));
        const auto same = std::find_if(entries.begin(), entries.end(), [&](const AccessEntry& e) {
            return e.kind == change.kind && ascii_iequal(e.sid, *sid_text);
        });
        if (same != entries.end()) {
            same->mask |= change.mask;
            continue;
        }
        AccessEntry entry{change.kind, change.mask, *sid_text};
        if (change.kind == AccessEntry::Kind::deny) {
            // Denials before grants, as the system orders an access list.
            const auto first_allow = std::find_if(entries.begin(), entries.end(),
                                                  [](const AccessEntry& e) { return e.kind != AccessEntry::Kind::deny; });
            entries.insert(first_allow, std::move(entry));
        } else {
            entries.push_back(std::move(entry));
        }
    }
    return host::write_record(record, format_dacl_record(entries));
}

Result<void> remove_path_deny_entries(std::string_view path, std::span<const SidBytes> sids) {
    TRY_ASSIGN(const std::string record, dacl_record_path(path));
    TRY_ASSIGN(const auto text, host::read_record(record));
    if (!text) return {};
    TRY_ASSIGN(auto entries, parse_dacl_record(*text, path));
    std::vector<std::string> sid_texts;
    for (const auto& sid : sids) {
        if (auto t = format_sid_bytes(sid)) sid_texts.push_back(std::move(*t));
    }
    std::erase_if(entries, [&](const AccessEntry& e) {
        return e.kind == AccessEntry::Kind::deny &&
               std::any_of(sid_texts.begin(), sid_texts.end(), [&](const std::string& s) { return ascii_iequal(e.sid, s); });
    });
    return host::write_record(record, format_dacl_record(entries));
}

Result<ObjectDacl> read_path_dacl(std::string_view path) { return read_object_dacl(path); }

Result<ObjectDacl> read_object_dacl(std::string_view path) {
    TRY_ASSIGN(const std::string record, dacl_record_path(path));
    TRY_ASSIGN(const auto text, host::read_record(record));
    ObjectDacl dacl;
    // An object nobody has set a list on: the host layer restricts nothing.
    if (!text) {
        dacl.null_dacl = true;
        return dacl;
    }
    TRY_ASSIGN(dacl.entries, parse_dacl_record(*text, path));
    return dacl;
}

}  // namespace pnl::os
