// The provisioning service's protocol: one request and one response per pipe
// connection, each one frame of the runner protocol's framing (4-byte
// little-endian length, at most 8 MiB of compact JSON).
//
// Envelope: "version" first (this side writes 1; any value is read, and the
// caller decides what a version other than 1 means), then "type" and the
// keys of the message itself:
//   "register_installation_request"  "quarn_home"
//   "provision_sandbox_request"      "payload": SandboxProvisioningRequest
//   "provision_sandbox_response"     "payload": {"status": "ok" | "unavailable"
//                                                | "error" with "message"}
// Unknown keys are ignored on reading; an unknown type or status, or a
// missing required key, makes the frame unreadable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "protocol/ipc_framed.hpp"

namespace pnl::protocol {

inline constexpr std::uint8_t kProvisioningProtocolVersion = 1;

// The offline account's firewall exceptions.
struct WindowsSandboxProvisioningSettings {
    std::vector<std::uint16_t> proxy_ports;
    bool allow_local_binding = false;
    friend bool operator==(const WindowsSandboxProvisioningSettings&, const WindowsSandboxProvisioningSettings&) = default;
};

// Loopback ports on which HTTP and SOCKS proxies listen.
struct WindowsSandboxProxyListeners {
    std::vector<std::uint16_t> http_ports;
    std::vector<std::uint16_t> socks_ports;
    friend bool operator==(const WindowsSandboxProxyListeners&, const WindowsSandboxProxyListeners&) = default;
};

struct SandboxProvisioningRequest {
    std::string quarn_home;
    bool registered_core = false;  // written only when true
    bool refresh_only = false;     // written only when true
    WindowsSandboxProvisioningSettings settings;
    WindowsSandboxProxyListeners listeners;
    friend bool operator==(const SandboxProvisioningRequest&, const SandboxProvisioningRequest&) = default;
};

struct ProvisioningOk {
    friend bool operator==(const ProvisioningOk&, const ProvisioningOk&) = default;
};
struct ProvisioningUnavailable {
    friend bool operator==(const ProvisioningUnavailable&, const ProvisioningUnavailable&) = default;
};
struct ProvisioningError {
    std::string message;
    friend bool operator==(const ProvisioningError&, const ProvisioningError&) = default;
};
using SandboxProvisioningResponse = std::variant<ProvisioningOk, ProvisioningUnavailable, ProvisioningError>;

struct RegisterInstallationRequest {
    std::string quarn_home;
    friend bool operator==(const RegisterInstallationRequest&, const RegisterInstallationRequest&) = default;
};
struct ProvisionSandboxRequest {
    SandboxProvisioningRequest payload;
    friend bool operator==(const ProvisionSandboxRequest&, const ProvisionSandboxRequest&) = default;
};
struct ProvisionSandboxResponse {
    SandboxProvisioningResponse payload;
    friend bool operator==(const ProvisionSandboxResponse&, const ProvisionSandboxResponse&) = default;
};
using ProvisioningMessage = std::variant<RegisterInstallationRequest, ProvisionSandboxRequest, ProvisionSandboxResponse>;

struct FramedProvisioningMessage {
    std::uint8_t version = kProvisioningProtocolVersion;
    ProvisioningMessage message;
    friend bool operator==(const FramedProvisioningMessage&, const FramedProvisioningMessage&) = default;
};

[[nodiscard]] Result<std::string> encode_provisioning_message(const FramedProvisioningMessage& message);
[[nodiscard]] Result<FramedProvisioningMessage> decode_provisioning_message(std::string_view body);

[[nodiscard]] Result<void> write_provisioning_frame(ByteWriter& writer, const FramedProvisioningMessage& message);
// The next message, or nullopt when the stream ended before one.
[[nodiscard]] Result<std::optional<FramedProvisioningMessage>> read_provisioning_frame(ByteReader& reader);

// The loopback proxy listeners that an environment names in HTTP_PROXY,
// HTTPS_PROXY, ALL_PROXY, WS_PROXY, WSS_PROXY (upper or lower case), by
// scheme: http and https to http_ports; socks4, socks4a, socks5 and socks5h
// to socks_ports. Both lists ascending without repeats.
[[nodiscard]] WindowsSandboxProxyListeners from_proxy_environment(const std::map<std::string, std::string>& env);

}  // namespace pnl::protocol
