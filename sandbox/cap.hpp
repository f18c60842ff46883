// Capability SIDs: random SIDs that the setup grants access to particular
// folders, and that the sandboxed child's token is restricted to. They are
// kept in the file "cap_sid" directly in the launcher's state folder, as
// compact JSON in this key order:
//
//   {"workspace":"S-1-5-21-…","readonly":"S-1-5-21-…",
//    "workspace_by_cwd":{"<path key>":"S-1-5-21-…"},
//    "writable_root_by_path":{"<path key>":"S-1-5-21-…"}}
//
// "workspace" and "readonly" are required, the maps default to empty, other
// keys are ignored. A file that holds only a SID string is the older
// single-SID form: it becomes "workspace". A damaged or half-written file is replaced by
// fresh SIDs, so grants made for the old ones no longer match; an unreadable
// file is an error. Every read-then-write holds a machine-wide lock for the
// home and the file is replaced atomically, so a SID handed out to one
// launch is never lost to another's write.
//
// Also here: the small Windows helpers for SIDs, accounts, tokens, wide
// strings and command-line quoting that the spawn and setup code shares.
#pragma once

#include <chrono>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/command_line.hpp"
#include "os/security.hpp"

namespace pnl::sandbox {

inline constexpr std::string_view kCapSidFileName = "cap_sid";
// A file larger than this is not one this program wrote.
inline constexpr std::size_t kCapSidFileMaxBytes = 16 * 1024 * 1024;

struct CapSids {
    std::string workspace;
    std::string readonly;
    std::map<std::string, std::string> workspace_by_cwd;
    std::map<std::string, std::string> writable_root_by_path;
    friend bool operator==(const CapSids&, const CapSids&) = default;
};

[[nodiscard]] std::string cap_sid_file_path(std::string_view quarn_home);
[[nodiscard]] std::string serialize_cap_sids(const CapSids& caps);
// nullopt for anything that is not a cap-SID object.
[[nodiscard]] std::optional<CapSids> parse_cap_sids(std::string_view text);

// How long a launch waits for another that is updating the same cap_sid.
inline constexpr std::chrono::milliseconds kCapSidLockWait{10'000};

[[nodiscard]] Result<CapSids> load_or_create_cap_sids(std::string_view quarn_home);
[[nodiscard]] Result<void> persist_caps(std::string_view path, const CapSids& caps);
// "S-1-5-21-" and four random 32-bit values, drawn from the system's
// entropy source anew for every SID.
[[nodiscard]] Result<std::string> make_random_cap_sid_string();

[[nodiscard]] Result<std::string> workspace_cap_sid_for_cwd(std::string_view quarn_home, std::string_view cwd);
[[nodiscard]] Result<std::string> writable_root_cap_sid_for_path(std::string_view quarn_home, std::string_view root);
[[nodiscard]] Result<std::string> workspace_write_cap_sid_for_root(std::string_view quarn_home, std::string_view cwd,
                                                                   std::string_view root);

// Which map of the file a write root's SID lives in, and under which key.
enum class CapSidMap { workspace_by_cwd, writable_root_by_path };
struct CapSidSlot {
    std::string root;
    std::string key;
    CapSidMap map = CapSidMap::writable_root_by_path;
};
// The write roots in the order their SIDs are handed out (by canonical path,
// roots with the same canonical path once), with their slots; no SID is
// created.
[[nodiscard]] std::vector<CapSidSlot> capability_sid_slots(std::string_view cwd, const std::vector<std::string>& write_roots);

struct RootCapabilitySid {
    std::string root;
    std::string sid;
    os::LocalSid local_sid;
};
[[nodiscard]] Result<std::vector<RootCapabilitySid>> root_capability_sids(std::string_view quarn_home,
                                                                          std::string_view cwd,
                                                                          const std::vector<std::string>& write_roots);

// ---- Windows helpers ------------------------------------------------------------

using os::LocalSid;
using os::SidBytes;

// TOKEN_USER sizes outside these bounds are not believed.
inline constexpr std::uint32_t kTokenUserMinBytes = 16;
inline constexpr std::uint32_t kTokenUserMaxBytes = 4096;

[[nodiscard]] Result<os::Token> get_current_token_for_restriction();
[[nodiscard]] Result<SidBytes> get_user_sid_bytes(const os::Token& token);
// The SID of a TOKEN_USER buffer, checked against the buffer: the pointer
// must lie inside it, the SID must fit in it and be valid.
[[nodiscard]] Result<SidBytes> decode_token_user(std::span<const std::uint8_t> buffer);

// UTF-16 code units of the text and a terminating zero.
[[nodiscard]] std::u16string to_wide(std::string_view text);
// Quoted so that CommandLineToArgvW gives the argument back exactly.
using os::quote_windows_arg;
// "Administrators", "Users", "Authenticated Users", "Everyone", "SYSTEM".
[[nodiscard]] std::optional<std::string_view> well_known_sid_str(std::string_view name);

[[nodiscard]] Result<SidBytes> resolve_sid(std::string_view name);
[[nodiscard]] Result<SidBytes> sid_bytes_from_string(std::string_view text);
[[nodiscard]] Result<std::string> string_from_sid_bytes(std::span<const std::uint8_t> sid);
// "DOMAIN\name" of a user account.
[[nodiscard]] Result<std::string> account_name_from_sid(std::span<const std::uint8_t> sid);
// nullopt when the local account does not exist.
[[nodiscard]] Result<std::optional<std::uint32_t>> local_user_flags(std::string_view name);

}  // namespace pnl::sandbox
