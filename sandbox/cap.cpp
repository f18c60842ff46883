/*
 * Keeps the capability SIDs of one launcher home in its cap_sid file, hands out one SID per
 * folder, and wraps the os layer for tokens, SIDs and accounts. Every lookup that may add a SID
 * goes through cap_sid_in_map. It takes the home's machine lock, loads or creates the file with
 * load_or_create_cap_sids_locked, and stores any new entry before returning it; the lock must be
 * held before the _locked loader is called. capability_sid_slots fixes each write root's order and
 * map, and root_capability_sids walks those slots to get or create a SID per root.
 * decode_token_user checks a TOKEN_USER buffer before copying the SID out of it.
 */
#include "sandbox/cap.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/path_text.hpp"
#include "common/utf.hpp"
#include "os/accounts.hpp"
#include "os/file_store.hpp"
#include "os/filesystem.hpp"
#include "os/machine_lock.hpp"
#include "os/random.hpp"
#include "os/sid_text.hpp"
#include "sandbox/root_gathering.hpp"

namespace pnl::sandbox {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Strips the six ASCII whitespace characters from both ends, so a file with a trailing newline
// still starts with "{" and ends with "}", or still parses as a bare SID.
std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Returns everything before the last "\" or "/", or empty when the path has neither, in which case
// persist_caps creates no folder; for example "C:\q\cap_sid" gives "C:\q".
std::string parent_of(std::string_view path) {
    const auto sep = path.find_last_of("\\/");
    if (sep == std::string_view::npos) return std::string();
    // Keep the separator of a drive root ("C:\cap_sid" has the parent "C:\").
    if (sep == 2 && path.size() > 1 && path[1] == ':') return std::string(path.substr(0, 3));
    return std::string(path.substr(0, sep));
}

// Draws two SIDs independently and leaves both maps empty; this is used when there is no usable
// file.
Result<CapSids> fresh_cap_sids() {
    CapSids caps;
    TRY_ASSIGN(caps.workspace, make_random_cap_sid_string());
    TRY_ASSIGN(caps.readonly, make_random_cap_sid_string());
    return caps;
}

// Every read-then-write of one home's cap_sid holds this machine-wide lock,
// so that of two launches adding SIDs at once neither writes over the
// other's: a SID handed out stays in the file. The name is a hash of the
// home's path key (a mutex name may not hold separators).
Result<os::MachineLock> lock_cap_sids(std::string_view quarn_home) {
    // XORs each byte of the path key into the hash and multiplies, wrapping at 64 bits; equal keys
    // give one lock name, so spellings of the home that share a key share a lock.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : canonical_path_key(quarn_home)) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    // "QuarnCapSid-" is 12 characters and the hash always prints as 16 hex digits, so the name is
    // 28 characters and fits the 48-byte buffer with its terminator.
    char name[48];
    std::snprintf(name, sizeof name, "QuarnCapSid-%016llx", static_cast<unsigned long long>(hash));
    // Waits up to kCapSidLockWait for a launch that holds the lock; callers keep the returned lock
    // alive across the whole read-then-write.
    TRY_ASSIGN_CONTEXT(os::MachineLock lock, os::MachineLock::acquire(name, kCapSidLockWait),
                       "lock cap sid file " + cap_sid_file_path(quarn_home));
    return lock;
}

// Declared ahead because cap_sid_in_map calls it before its definition further down.
Result<CapSids> load_or_create_cap_sids_locked(std::string_view quarn_home);

// Looks the key up in one map of the file, adding a fresh SID when missing.
Result<std::string> cap_sid_in_map(std::string_view quarn_home, CapSidMap which, std::string_view path) {
    // The lock comes first and the _locked loader is used, so loading, adding and saving happen as
    // one step with respect to other launches.
    TRY_ASSIGN(const os::MachineLock lock, lock_cap_sids(quarn_home));
    TRY_ASSIGN(CapSids caps, load_or_create_cap_sids_locked(quarn_home));
    auto& map = which == CapSidMap::workspace_by_cwd ? caps.workspace_by_cwd : caps.writable_root_by_path;
    // Lookups and inserts both use the canonical key, so two spellings of one folder that map to
    // the same key share a SID.
    const std::string key = canonical_path_key(path);
    // A known key returns its SID without writing the file.
    if (auto it = map.find(key); it != map.end()) return it->second;
    TRY_ASSIGN(std::string sid, make_random_cap_sid_string());
    // The new SID is written while the lock is still held and is returned only if the write
    // succeeds, so no SID leaves this function without being stored.
    map[key] = sid;
    TRY(persist_caps(cap_sid_file_path(quarn_home), caps));
    return sid;
}

// well_known_sid_str matches these names exactly, case included; resolve_sid turns them into SIDs
// without an account lookup.
constexpr struct {
    std::string_view name;
    std::string_view sid;
} kWellKnownSids[] = {
    {"Administrators", "S-1-5-32-544"}, {"Users", "S-1-5-32-545"}, {"Authenticated Users", "S-1-5-11"},
    {"Everyone", "S-1-1-0"},            {"SYSTEM", "S-1-5-18"},
};

}  // namespace

std::string cap_sid_file_path(std::string_view quarn_home) { return join_path(quarn_home, kCapSidFileName); }

std::string serialize_cap_sids(const CapSids& caps) {
    // Ordered JSON keeps insertion order, which gives the file format's key order; the std::map
    // entries come out sorted by key.
    OrderedJson out = OrderedJson::object();
    out["workspace"] = caps.workspace;
    out["readonly"] = caps.readonly;
    out["workspace_by_cwd"] = OrderedJson::object();
    for (const auto& [key, sid] : caps.workspace_by_cwd) out["workspace_by_cwd"][key] = sid;
    out["writable_root_by_path"] = OrderedJson::object();
    for (const auto& [key, sid] : caps.writable_root_by_path) out["writable_root_by_path"][key] = sid;
    // Writes compact output with no indentation; the replace handler substitutes invalid UTF-8 in
    // keys or SIDs instead of throwing.
    return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<CapSids> parse_cap_sids(std::string_view text) {
    // Malformed JSON or a non-object gives nullopt rather than an error, and the caller then
    // treats the file as damaged.
    auto doc = json::check(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    // A known key written twice is a damaged file, not a choice between two
    // SIDs: the record reader refuses the repeat.
    auto record = json::Record::read(*doc, "CapSids", {"workspace", "readonly", "workspace_by_cwd", "writable_root_by_path"},
                                     json::UnknownKeys::ignore);
    if (!record) return std::nullopt;
    auto workspace = record->required<std::string>("workspace");
    auto readonly = record->required<std::string>("readonly");
    using Map = std::map<std::string, std::string>;
    // A missing map becomes empty, but a present value of the wrong shape makes the whole parse
    // nullopt, as a bad required string does.
    auto by_cwd = record->value_or<Map>("workspace_by_cwd", {});
    auto by_path = record->value_or<Map>("writable_root_by_path", {});
    if (!workspace || !readonly || !by_cwd || !by_path) return std::nullopt;
    return CapSids{std::move(*workspace), std::move(*readonly), std::move(*by_cwd), std::move(*by_path)};
}

Result<CapSids> load_or_create_cap_sids(std::string_view quarn_home) {
    // The public loader takes the home's lock itself; code that already holds the lock calls the
    // _locked form.
    TRY_ASSIGN(const os::MachineLock lock, lock_cap_sids(quarn_home));
    return load_or_create_cap_sids_locked(quarn_home);
}

namespace {

Result<CapSids> load_or_create_cap_sids_locked(std::string_view quarn_home) {
    const std::string path = cap_sid_file_path(quarn_home);
    // A metadata error counts as the file existing, so the read below is attempted and its failure
    // is reported rather than the file being replaced by fresh SIDs; only a clean "not there"
    // skips to creation.
    auto meta = os::symlink_metadata(path);
    const bool exists = !meta || meta->has_value();
    if (exists) {
        // Read errors, including a file over kCapSidFileMaxBytes, end the load with an error
        // rather than a replacement.
        TRY_ASSIGN_CONTEXT(const std::string text, os::read_small_file(path, kCapSidFileMaxBytes),
                           "read cap sid file " + path);
        const std::string_view trimmed = trim(text);
        if (trimmed.starts_with('{') && trimmed.ends_with('}')) {
            // Braced text that fails to parse falls through to fresh SIDs.
            if (auto caps = parse_cap_sids(trimmed)) return std::move(*caps);
        } else if (os::parse_sid_string(trimmed)) {
            // The older file held the workspace SID alone. Other text (a JSON
            // document cut short, say) is damage, and gets fresh SIDs.
            CapSids caps;
            // Keeps the older workspace SID so grants already made for it still match; only the
            // read-only SID is new, and the file is rewritten in JSON form.
            caps.workspace = std::string(trimmed);
            TRY_ASSIGN(caps.readonly, make_random_cap_sid_string());
            TRY(persist_caps(path, caps));
            return caps;
        }
    }
    // Reached for a missing file and for text that is neither a cap-SID object nor a SID.
    TRY_ASSIGN(CapSids caps, fresh_cap_sids());
    TRY(persist_caps(path, caps));
    return caps;
}

}  // namespace

Result<void> persist_caps(std::string_view path, const CapSids& caps) {
    // Creates the file's folder first, so the file can be stored in a home that does not exist
    // yet.
    const std::string parent = parent_of(path);
    if (!parent.empty()) TRY_CONTEXT(os::create_directories(parent), "create cap sid dir " + parent);
    // Written beside and renamed over: a reader finds the old file or the
    // new one, never a part (a part would be taken for damage and replaced
    // by fresh SIDs, dropping every grant made for the old ones).
    TRY_CONTEXT(os::write_file_atomically(path, serialize_cap_sids(caps)), "write cap sid file " + std::string(path));
    return {};
}

Result<std::string> make_random_cap_sid_string() {
    // Sixteen bytes give four 32-bit values; each memcpy reads four bytes in the machine's byte
    // order, and each value is printed in decimal from 0 to 4294967295, as in
    // "S-1-5-21-123-4567-89-1011".
    std::uint8_t bytes[16];
    TRY(os::fill_random(bytes));
    std::string out = "S-1-5-21";
    for (int i = 0; i < 4; ++i) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes + 4 * i, sizeof value);
        out += "-" + std::to_string(value);
    }
    return out;
}

Result<std::string> workspace_cap_sid_for_cwd(std::string_view quarn_home, std::string_view cwd) {
    return cap_sid_in_map(quarn_home, CapSidMap::workspace_by_cwd, cwd);
}

Result<std::string> writable_root_cap_sid_for_path(std::string_view quarn_home, std::string_view root) {
    return cap_sid_in_map(quarn_home, CapSidMap::writable_root_by_path, root);
}

Result<std::string> workspace_write_cap_sid_for_root(std::string_view quarn_home, std::string_view cwd,
                                                     std::string_view root) {
    // A root whose key equals the working folder's uses the workspace map, the same choice
    // capability_sid_slots makes; every other root gets its own entry in the writable-root map.
    if (canonical_path_key(root) == canonical_path_key(cwd)) return workspace_cap_sid_for_cwd(quarn_home, cwd);
    return writable_root_cap_sid_for_path(quarn_home, root);
}

std::vector<CapSidSlot> capability_sid_slots(std::string_view cwd, const std::vector<std::string>& write_roots) {
    std::vector<std::pair<std::string, std::string>> canonical;  // (canonical, root)
    // Pairs each root with its canonical path; the stable sort keeps roots with the same canonical
    // path in input order, so the first one listed is the one kept.
    for (const auto& root : write_roots) canonical.emplace_back(canonicalize_path(root), root);
    std::stable_sort(canonical.begin(), canonical.end(),
                     [](const auto& a, const auto& b) { return path_less(a.first, b.first); });
    const std::string cwd_key = canonical_path_key(cwd);
    std::vector<CapSidSlot> slots;
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        // After sorting, roots with the same canonical path are adjacent, so comparing with the
        // previous entry drops repeats; for example "C:\a", "D:\b", "C:\a" give two slots.
        if (i > 0 && canonical[i].first == canonical[i - 1].first) continue;
        // The key comes from the root as given, not from its canonical form, and it picks the map:
        // a key equal to the working folder's means the workspace map.
        std::string key = canonical_path_key(canonical[i].second);
        const CapSidMap map = key == cwd_key ? CapSidMap::workspace_by_cwd : CapSidMap::writable_root_by_path;
        slots.push_back({canonical[i].second, std::move(key), map});
    }
    return slots;
}

Result<std::vector<RootCapabilitySid>> root_capability_sids(std::string_view quarn_home, std::string_view cwd,
                                                            const std::vector<std::string>& write_roots) {
    std::vector<RootCapabilitySid> out;
    // Visits slots in capability_sid_slots order, getting or creating each SID under the home
    // lock; a failure ends the list, while SIDs already created stay in the file.
    for (const auto& slot : capability_sid_slots(cwd, write_roots)) {
        TRY_ASSIGN(std::string sid, workspace_write_cap_sid_for_root(quarn_home, cwd, slot.root));
        // Converting the text to a LocalSid here means a SID string the system rejects fails the
        // whole call.
        TRY_ASSIGN(LocalSid local, LocalSid::from_string(sid));
        out.push_back({slot.root, std::move(sid), std::move(local)});
    }
    return out;
}

// ---- Windows helpers ------------------------------------------------------------

Result<os::Token> get_current_token_for_restriction() { return os::open_current_process_token(); }

Result<SidBytes> get_user_sid_bytes(const os::Token& token) {
    // A size outside kTokenUserMinBytes to kTokenUserMaxBytes is refused before any buffer is
    // made.
    const std::uint32_t size = os::token_user_size(token);
    if (size < kTokenUserMinBytes || size > kTokenUserMaxBytes) return fail("invalid TokenUser query size");
    std::vector<std::uint8_t> buffer(size, 0);
    TRY_ASSIGN(const std::uint32_t returned, os::read_token_user(token, buffer));
    // A reported size larger than the buffer is refused before decoding.
    if (returned > size) return fail("invalid TokenUser result size");
    return decode_token_user(buffer);
}

Result<SidBytes> decode_token_user(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < kTokenUserMinBytes) return fail("truncated TokenUser");
    std::uintptr_t sid_address = 0;
    // The buffer starts with the SID pointer, which is read as an integer here so it can be
    // checked against the buffer's own address range.
    std::memcpy(&sid_address, buffer.data(), sizeof sid_address);
    const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
    // The pointer is the system's (or an attacker's): only an offset that
    // leaves a whole SID header inside the buffer is followed.
    if (sid_address < base || sid_address - base > buffer.size() - os::kSidHeaderBytes) {
        return fail("invalid token SID pointer");
    }
    const std::size_t offset = sid_address - base;
    // The SID's first byte is its revision and the second its sub-authority count, from which
    // os::sid_length gives the full length; the count limit and the fit are checked before
    // anything is copied.
    if (buffer[offset] != os::kSidRevision) return fail("invalid token SID revision");
    const std::size_t count = buffer[offset + 1];
    const std::size_t length = os::sid_length(count);
    if (count > os::kSidMaxSubAuthorities || length > buffer.size() - offset) return fail("invalid token SID size");
    SidBytes sid(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                 buffer.begin() + static_cast<std::ptrdiff_t>(offset + length));
    // Copies only bytes inside the buffer, then checks them once more with the system's SID
    // validation.
    if (!os::is_valid_sid(sid)) return fail("invalid token SID");
    return sid;
}

std::u16string to_wide(std::string_view text) {
    // Replaces invalid UTF-8 rather than refusing it; the appended zero is counted in the string's
    // size.
    std::u16string wide = utf::to_utf16_lossy(text);
    wide.push_back(u'\0');
    return wide;
}

std::optional<std::string_view> well_known_sid_str(std::string_view name) {
    for (const auto& entry : kWellKnownSids) {
        if (entry.name == name) return entry.sid;
    }
    return std::nullopt;
}

Result<SidBytes> resolve_sid(std::string_view name) {
    // Well-known names skip the account lookup; any other name goes to the system's account
    // lookup.
    if (auto well_known = well_known_sid_str(name)) return sid_bytes_from_string(*well_known);
    return os::lookup_account_sid(name);
}

Result<SidBytes> sid_bytes_from_string(std::string_view text) { return os::sid_from_string(text); }

Result<std::string> string_from_sid_bytes(std::span<const std::uint8_t> sid) { return os::sid_to_string(sid); }

Result<std::string> account_name_from_sid(std::span<const std::uint8_t> sid) {
    TRY_ASSIGN_CONTEXT(const os::AccountName account, os::lookup_account_name(sid), "resolve Windows account name");
    // Accepts only a user account that has a domain; groups, aliases and other SID kinds are
    // refused.
    if (account.use != os::SidUse::user || account.domain.empty()) return fail("SID is not a named Windows user");
    return account.domain + "\\" + account.name;
}

Result<std::optional<std::uint32_t>> local_user_flags(std::string_view name) {
    auto flags = os::local_user_flags(name);
    if (flags) return std::optional<std::uint32_t>(*flags);
    // The system's "user not found" code is the one error turned into an empty result; every other
    // error is returned with the account name added.
    if (flags.error().first_os_code() == os::kNerrUserNotFound) return std::optional<std::uint32_t>();
    return pnl::unexpected(std::move(flags).error().context("read local sandbox user " + std::string(name)));
}

}  // namespace pnl::sandbox
