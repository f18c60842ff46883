/*
 * Turns FramedProvisioningMessage values into a JSON object and back, and moves them through
 * frames. At the top level the object holds version and type; the other members depend on the
 * type. Encoding uses JsonWriter and writes keys in a fixed order. Decoding checks the body with
 * json::check, then reads it through json::Record and ignores unknown keys. from_proxy_environment
 * builds the HTTP and SOCKS listener port lists from the proxy variables, using the loopback URL
 * parsing in loopback_proxy.hpp.
 */
#include "protocol/provisioning_protocol.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/loopback_proxy.hpp"

namespace pnl::protocol {
namespace {


// Both spellings are listed because the lookup below is std::map::find, which matches case
// exactly.
constexpr std::string_view kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "WS_PROXY", "WSS_PROXY",
                                                "http_proxy", "https_proxy", "all_proxy", "ws_proxy", "wss_proxy"};

// Ports are written in the vector's order, with any repeats kept.
void write_ports(JsonWriter& w, const std::vector<std::uint16_t>& ports) {
    w.begin_array();
    for (auto port : ports) w.unsigned_number(port);
    w.end_array();
}

// Appends members after "version" to the envelope object the caller has already opened. Ignoring
// the results of key and of string on literals is sound: those texts are ASCII, and valid_text
// always accepts ASCII.
Result<void> write_message(JsonWriter& w, const ProvisioningMessage& message) {
    if (const auto* r = std::get_if<RegisterInstallationRequest>(&message)) {
        (void)w.key("type");
        (void)w.string("register_installation_request");
        (void)w.key("quarn_home");
        // Only strings supplied by the caller can fail the UTF-8 check; the error is then returned
        // in place of finishing the object.
        if (!w.string(r->quarn_home)) return fail(std::string(kPathNotUtf8));
        return {};
    }
    if (const auto* r = std::get_if<ProvisionSandboxRequest>(&message)) {
        const SandboxProvisioningRequest& p = r->payload;
        (void)w.key("type");
        (void)w.string("provision_sandbox_request");
        (void)w.key("payload");
        w.begin_object();
        (void)w.key("quarn_home");
        if (!w.string(p.quarn_home)) return fail(std::string(kPathNotUtf8));
        // These flags are written only when true; read_request reads a missing flag as false, so
        // both forms decode to the same request.
        if (p.registered_core) {
            (void)w.key("registered_core");
            w.boolean(true);
        }
        if (p.refresh_only) {
            (void)w.key("refresh_only");
            w.boolean(true);
        }
        (void)w.key("settings");
        w.begin_object();
        (void)w.key("proxy_ports");
        write_ports(w, p.settings.proxy_ports);
        (void)w.key("allow_local_binding");
        w.boolean(p.settings.allow_local_binding);
        w.end_object();
        (void)w.key("listeners");
        w.begin_object();
        (void)w.key("http_ports");
        write_ports(w, p.listeners.http_ports);
        (void)w.key("socks_ports");
        write_ports(w, p.listeners.socks_ports);
        w.end_object();
        w.end_object();
        return {};
    }
    // The remaining alternative is the response.
    const auto& response = std::get<ProvisionSandboxResponse>(message).payload;
    (void)w.key("type");
    (void)w.string("provision_sandbox_response");
    (void)w.key("payload");
    w.begin_object();
    (void)w.key("status");
    // Only the "error" status adds a message member, and read_response requires message for that
    // status.
    if (std::holds_alternative<ProvisioningOk>(response)) {
        (void)w.string("ok");
    } else if (std::holds_alternative<ProvisioningUnavailable>(response)) {
        (void)w.string("unavailable");
    } else {
        (void)w.string("error");
        (void)w.key("message");
        if (!w.string(std::get<ProvisioningError>(response).message)) return fail(std::string(kTextNotUtf8));
    }
    w.end_object();
    return {};
}

using json::Record;
using json::UnknownKeys;

// registered_core and refresh_only default to false; quarn_home and every port list and setting
// inside the settings and listeners records must be present.
Result<SandboxProvisioningRequest> read_request(json::View payload) {
    TRY_ASSIGN(const Record r, Record::read(payload, "SandboxProvisioningRequest",
                                            {"quarn_home", "registered_core", "refresh_only", "settings", "listeners"},
                                            UnknownKeys::ignore));
    SandboxProvisioningRequest out;
    TRY_ASSIGN(out.quarn_home, r.required<std::string>("quarn_home"));
    TRY_ASSIGN(out.registered_core, r.value_or<bool>("registered_core", false));
    TRY_ASSIGN(out.refresh_only, r.value_or<bool>("refresh_only", false));
    TRY_ASSIGN(const Record settings, r.record("settings", "WindowsSandboxProvisioningSettings",
                                               {"proxy_ports", "allow_local_binding"}, UnknownKeys::ignore));
    TRY_ASSIGN(out.settings.proxy_ports, settings.required<std::vector<std::uint16_t>>("proxy_ports"));
    TRY_ASSIGN(out.settings.allow_local_binding, settings.required<bool>("allow_local_binding"));
    TRY_ASSIGN(const Record listeners, r.record("listeners", "WindowsSandboxProxyListeners",
                                                {"http_ports", "socks_ports"}, UnknownKeys::ignore));
    TRY_ASSIGN(out.listeners.http_ports, listeners.required<std::vector<std::uint16_t>>("http_ports"));
    TRY_ASSIGN(out.listeners.socks_ports, listeners.required<std::vector<std::uint16_t>>("socks_ports"));
    return out;
}

Result<SandboxProvisioningResponse> read_response(json::View payload) {
    TRY_ASSIGN(const Record r,
               Record::read(payload, "SandboxProvisioningResponse", {"status", "message"}, UnknownKeys::ignore));
    TRY_ASSIGN(const std::string status, r.required<std::string>("status"));
    if (status == "ok") return SandboxProvisioningResponse(ProvisioningOk{});
    if (status == "unavailable") return SandboxProvisioningResponse(ProvisioningUnavailable{});
    if (status == "error") {
        TRY_ASSIGN(std::string message, r.required<std::string>("message"));
        return SandboxProvisioningResponse(ProvisioningError{std::move(message)});
    }
    // Any other status becomes an unknown_variant error that names the three accepted values.
    return pnl::unexpected(json::unknown_variant(status, {"ok", "unavailable", "error"}));
}

}  // namespace

// The envelope is opened here so write_message can append its members directly after version.
Result<std::string> encode_provisioning_message(const FramedProvisioningMessage& message) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    (void)w.key("version");
    w.unsigned_number(message.version);
    TRY(write_message(w, message.message));
    w.end_object();
    return out;
}

Result<FramedProvisioningMessage> decode_provisioning_message(std::string_view body) {
    // json::check runs first, so Record only reads text it has already accepted.
    TRY_ASSIGN(const json::View document, json::check(body));
    TRY_ASSIGN(const Record envelope, Record::read(document, "FramedProvisioningMessage",
                                                   {"version", "type", "quarn_home", "payload"}, UnknownKeys::ignore));
    FramedProvisioningMessage out;
    TRY_ASSIGN(out.version, envelope.required<std::uint8_t>("version"));
    TRY_ASSIGN(const std::string type, envelope.required<std::string>("type"));
    // type decides what else is read: quarn_home at the top level for a registration, or the
    // payload object for the other two types.
    if (type == "register_installation_request") {
        TRY_ASSIGN(std::string home, envelope.required<std::string>("quarn_home"));
        out.message = RegisterInstallationRequest{std::move(home)};
    } else if (type == "provision_sandbox_request") {
        TRY_ASSIGN(const json::View payload, envelope.required<json::View>("payload"));
        TRY_ASSIGN(SandboxProvisioningRequest request, read_request(payload));
        out.message = ProvisionSandboxRequest{std::move(request)};
    } else if (type == "provision_sandbox_response") {
        TRY_ASSIGN(const json::View payload, envelope.required<json::View>("payload"));
        TRY_ASSIGN(SandboxProvisioningResponse response, read_response(payload));
        out.message = ProvisionSandboxResponse{std::move(response)};
    } else {
        return pnl::unexpected(json::unknown_variant(
            type, {"register_installation_request", "provision_sandbox_request", "provision_sandbox_response"}));
    }
    return out;
}

Result<void> write_provisioning_frame(ByteWriter& writer, const FramedProvisioningMessage& message) {
    TRY_ASSIGN(const std::string body, encode_provisioning_message(message));
    return write_frame_body(writer, body);
}

Result<std::optional<FramedProvisioningMessage>> read_provisioning_frame(ByteReader& reader) {
    TRY_ASSIGN(const std::optional<std::string> body, read_frame_body(reader));
    // When read_frame_body yields no body, the result is an empty optional, not an error; a body
    // that fails to decode is an error.
    if (!body) return std::optional<FramedProvisioningMessage>();
    TRY_ASSIGN(FramedProvisioningMessage message, decode_provisioning_message(*body));
    return std::optional<FramedProvisioningMessage>(std::move(message));
}

WindowsSandboxProxyListeners from_proxy_environment(const std::map<std::string, std::string>& env) {
    WindowsSandboxProxyListeners out;
    for (std::string_view name : kProxyVariables) {
        const auto it = env.find(std::string(name));
        if (it == env.end()) continue;
        const std::string_view value = trim_white_space(it->second);
        const auto scheme_end = value.find("://");
        // scheme_end is found on the same trimmed text that loopback_proxy_port_from_url sees, so
        // the scheme cut below matches it.
        if (scheme_end == std::string_view::npos) continue;
        const auto port = loopback_proxy_port_from_url(value);
        if (!port) continue;
        const std::string scheme = ascii_lowercase(value.substr(0, scheme_end));
        if (scheme == "http" || scheme == "https") {
            out.http_ports.push_back(*port);
        } else if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") {
            out.socks_ports.push_back(*port);
        }
    }
    // Sorting and then unique leave each list ascending and without repeats, whatever order the
    // variables came in.
    for (auto* ports : {&out.http_ports, &out.socks_ports}) {
        std::sort(ports->begin(), ports->end());
        ports->erase(std::unique(ports->begin(), ports->end()), ports->end());
    }
    return out;
}

}  // namespace pnl::protocol
