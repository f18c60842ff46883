// The one argument of the setup program: the `ElevationPayload`, a JSON
// object written compact in a fixed key order, its UTF-8 bytes in standard
// base64 with padding. The encoded text is also what identical setup runs
// of one process are recognised by, so the key order is part of the format:
//
//   version, offline_username, online_username, quarn_home, command_cwd,
//   read_roots, write_roots, deny_read_paths, deny_write_paths, proxy_ports,
//   allow_local_binding, otel, real_user, user_profile (only when present),
//   mode, runtime (only when not "legacy"), refresh_only,
//   preserve_existing_deny_read
//
// The launcher writes it; the setup program reads it back here as strictly
// as the launch request is read: a key it does not know is refused, and so
// is every path that is not absolute in drive or UNC form (or their "\\?\"
// long forms), that holds a "." or ".." component, a device name or a
// control character (validate_elevation_payload). The program may run
// elevated for whoever wrote the payload. A payload too long for a command line travels in
// environment variables (protocol/launch_payload_env.hpp); its text is the
// same either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace pnl::protocol {

inline constexpr std::uint32_t kElevationPayloadVersion = 5;

// "full", "interactive-provision", "provision-only".
enum class SetupMode { full, interactive_provision, provision_only };
// "legacy" or "registered": which runner the setup serves.
enum class PayloadRuntime { legacy, registered };

[[nodiscard]] std::string_view setup_mode_str(SetupMode mode);
[[nodiscard]] std::string_view payload_runtime_str(PayloadRuntime runtime);

struct ElevationPayload {
    std::uint32_t version = kElevationPayloadVersion;
    std::string offline_username;
    std::string online_username;
    std::string quarn_home;
    std::string command_cwd;
    std::vector<std::string> read_roots;
    std::vector<std::string> write_roots;
    std::vector<std::string> deny_read_paths;
    std::vector<std::string> deny_write_paths;
    std::vector<std::uint16_t> proxy_ports;
    bool allow_local_binding = false;
    // Telemetry settings; the launcher installs none, so it is null.
    json::RawValue otel;
    std::string real_user;
    std::optional<std::string> user_profile;
    SetupMode mode = SetupMode::full;
    PayloadRuntime runtime = PayloadRuntime::legacy;
    bool refresh_only = false;
    bool preserve_existing_deny_read = false;
};

// Compact JSON in the order above; fails when a text in it is not UTF-8.
[[nodiscard]] Result<std::string> serialize_elevation_payload(const ElevationPayload& payload);
// serialize_elevation_payload, then standard base64.
[[nodiscard]] Result<std::string> encode_elevation_payload(const ElevationPayload& payload);

// The texts' rules above; the first failure is the error.
[[nodiscard]] Result<void> validate_elevation_payload(const ElevationPayload& payload);
// The rule for one path of the payload.
[[nodiscard]] Result<void> validate_payload_path(std::string_view path);
[[nodiscard]] Result<ElevationPayload> parse_elevation_payload(std::string_view json_text);
// base64, then parse_elevation_payload.
[[nodiscard]] Result<ElevationPayload> decode_elevation_payload(std::string_view encoded);

}  // namespace pnl::protocol
