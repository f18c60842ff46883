#include "protocol/setup_payload.hpp"

#include "common/base64.hpp"
#include "protocol/json_writer.hpp"

namespace pnl::protocol {
namespace {

// Stops at the first item that is not valid UTF-8 and leaves the array unclosed. The caller's ok
// flag then fails the whole serialization, so that text is never returned.
bool write_strings(JsonWriter& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const auto& item : items) {
        if (!w.string(item)) return false;
    }
    w.end_array();
    return true;
}

// Accepts exactly the texts that setup_mode_str writes. Any other spelling, including a change of
// case, fails with the list of accepted names.
Result<SetupMode> parse_mode(const std::string& text) {
    if (text == "full") return SetupMode::full;
    if (text == "interactive-provision") return SetupMode::interactive_provision;
    if (text == "provision-only") return SetupMode::provision_only;
    return pnl::unexpected(json::unknown_variant(text, {"full", "interactive-provision", "provision-only"}));
}

// Only reached when "runtime" is present; when it is absent, the field keeps its default, legacy.
Result<PayloadRuntime> parse_runtime(const std::string& text) {
    if (text == "legacy") return PayloadRuntime::legacy;
    if (text == "registered") return PayloadRuntime::registered;
    return pnl::unexpected(json::unknown_variant(text, {"legacy", "registered"}));
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// ASCII only, so bytes of multibyte UTF-8 pass through unchanged and the locale plays no part.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices in every folder, with
// any extension and trailing spaces or dots.
bool is_dos_device_name(std::string_view component) {
    // Keeps only the text before the first dot, upper-cased, then drops trailing spaces. "nul.txt"
    // becomes "NUL" and "com3 .log" becomes "COM3", and both match. "COM0" and "COM10" do not,
    // because the base must be exactly four characters ending in 1-9.
    std::string base;
    for (const char c : component.substr(0, component.find('.'))) base += ascii_upper(c);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (const std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
        if (base == name) return true;
    }
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
           base[3] <= '9';
}

Result<void> check_text(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Rejects 0x00-0x1F and DEL. Bytes 0x80 and above pass, so UTF-8 text is allowed.
        if (byte < 0x20 || byte == 0x7F) return fail("holds a control character");
    }
    return {};
}

// An absolute path in drive form ("C:\...") or UNC form ("\\server\share\..."),
// also in their long forms ("\\?\C:\...", "\\?\UNC\server\share\..."),
// with no "." or ".." component, no device name and no colon past the drive.
// Everything else (relative and drive-relative text, the device namespace
// "\\.\", other "\\?\" forms such as volume GUIDs or GLOBALROOT) is refused.
Result<void> check_path(std::string_view path) {
    TRY(check_text(path));
    const auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    std::string_view rest = path;
    bool unc = false;
    // The long prefix is matched with backslashes only. "//?/" falls to the next branch, where it
    // is refused as a device path.
    if (rest.starts_with(R"(\\?\)")) {
        rest.remove_prefix(4);
        if (rest.size() >= 4 && ascii_upper(rest[0]) == 'U' && ascii_upper(rest[1]) == 'N' &&
            ascii_upper(rest[2]) == 'C' && rest[3] == '\\') {
            rest.remove_prefix(4);
            unc = true;
        } else if (!(rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && rest[2] == '\\')) {
            return fail("is a \\\\?\\ path that names no drive or share");
        }
    } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
        // "\\." or "\\?" refuses the path when it stands alone or is followed by a separator.
        // "\\.foo\share" passes on as a UNC path whose server is ".foo".
        if (rest.size() >= 3 && (rest[2] == '.' || rest[2] == '?') && (rest.size() == 3 || is_sep(rest[3]))) {
            return fail("is a device path");
        }
        rest.remove_prefix(2);
        unc = true;
    } else if (!(rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && is_sep(rest[2]))) {
        return fail("is not an absolute drive or UNC path");
    }
    // The drive forms, plain or long, still begin with the letter, colon and separator. Dropping
    // them here keeps the drive colon away from the colon check below.
    if (!unc) rest.remove_prefix(3);
    std::size_t index = 0;
    // Splits on either separator. An empty component from a doubled or trailing separator is
    // accepted except as the UNC server or share: "C:\a\" passes, while "\\srv\" fails because its
    // share is empty.
    while (true) {
        std::size_t end = 0;
        while (end < rest.size() && !is_sep(rest[end])) ++end;
        const std::string_view component = rest.substr(0, end);
        // A UNC path needs its server and its share.
        if (unc && index < 2 && component.empty()) return fail("is a UNC path without a server and share");
        if (component == "." || component == "..") return fail("has a \".\" or \"..\" component");
        // Any later colon is refused, e.g. "C:\dir\file:name".
        if (component.find(':') != std::string_view::npos) return fail("has a colon past the drive");
        if (!component.empty() && is_dos_device_name(component)) return fail("names a device");
        ++index;
        if (end == rest.size()) break;
        rest.remove_prefix(end + 1);
    }
    // Catches a UNC path that ends after its server, such as "\\srv", which yields only one
    // component.
    if (unc && index < 2) return fail("is a UNC path without a server and share");
    return {};
}

Result<void> check_paths(std::string_view key, const std::vector<std::string>& paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The context names the list and the index, e.g. "ElevationPayload.write_roots[2]".
        TRY_CONTEXT(check_path(paths[i]), "ElevationPayload." + std::string(key) + "[" + std::to_string(i) + "]");
    }
    return {};
}

}  // namespace

Result<void> validate_payload_path(std::string_view path) { return check_path(path); }

// The checks run in this fixed order and the first failure is returned. Usernames and real_user
// get only the control-character check, not the path rules.
Result<void> validate_elevation_payload(const ElevationPayload& p) {
    TRY_CONTEXT(check_text(p.offline_username), "ElevationPayload.offline_username");
    TRY_CONTEXT(check_text(p.online_username), "ElevationPayload.online_username");
    TRY_CONTEXT(check_text(p.real_user), "ElevationPayload.real_user");
    TRY_CONTEXT(check_path(p.quarn_home), "ElevationPayload.quarn_home");
    TRY_CONTEXT(check_path(p.command_cwd), "ElevationPayload.command_cwd");
    TRY(check_paths("read_roots", p.read_roots));
    TRY(check_paths("write_roots", p.write_roots));
    TRY(check_paths("deny_read_paths", p.deny_read_paths));
    TRY(check_paths("deny_write_paths", p.deny_write_paths));
    if (p.user_profile) {
        TRY_CONTEXT(check_path(*p.user_profile), "ElevationPayload.user_profile");
    }
    return {};
}

std::string_view setup_mode_str(SetupMode mode) {
    switch (mode) {
        case SetupMode::full: return "full";
        case SetupMode::interactive_provision: return "interactive-provision";
        case SetupMode::provision_only: return "provision-only";
    }
    // Reached only for a value outside the three enumerators, which the switch does not cover.
    return "full";
}

std::string_view payload_runtime_str(PayloadRuntime runtime) {
    return runtime == PayloadRuntime::registered ? "registered" : "legacy";
}

Result<std::string> serialize_elevation_payload(const ElevationPayload& p) {
    std::string out;
    JsonWriter w(out);
    // Each member ANDs its own result into ok after writing, so one bad text does not stop the
    // later members from being written.
    bool ok = true;
    const auto text_member = [&](std::string_view key, std::string_view value) {
        ok = w.key(key) && w.string(value) && ok;
    };
    const auto list_member = [&](std::string_view key, const std::vector<std::string>& items) {
        ok = w.key(key) && write_strings(w, items) && ok;
    };
    w.begin_object();
    (void)w.key("version");
    // version, proxy_ports and the booleans are not text, so only their literal keys could fail,
    // and those results are discarded.
    w.unsigned_number(p.version);
    text_member("offline_username", p.offline_username);
    text_member("online_username", p.online_username);
    text_member("quarn_home", p.quarn_home);
    text_member("command_cwd", p.command_cwd);
    list_member("read_roots", p.read_roots);
    list_member("write_roots", p.write_roots);
    list_member("deny_read_paths", p.deny_read_paths);
    list_member("deny_write_paths", p.deny_write_paths);
    (void)w.key("proxy_ports");
    w.begin_array();
    for (const std::uint16_t port : p.proxy_ports) w.unsigned_number(port);
    w.end_array();
    (void)w.key("allow_local_binding");
    w.boolean(p.allow_local_binding);
    ok = w.key("otel") && ok;
    // The otel text is written as it is, without escaping or re-encoding.
    w.raw(p.otel);
    text_member("real_user", p.real_user);
    // Both optional keys are omitted rather than written as null: user_profile when it is absent,
    // and runtime when it is legacy.
    if (p.user_profile) text_member("user_profile", *p.user_profile);
    text_member("mode", setup_mode_str(p.mode));
    if (p.runtime != PayloadRuntime::legacy) text_member("runtime", payload_runtime_str(p.runtime));
    (void)w.key("refresh_only");
    w.boolean(p.refresh_only);
    (void)w.key("preserve_existing_deny_read");
    w.boolean(p.preserve_existing_deny_read);
    w.end_object();
    // The flag is checked only after the object is closed. On failure the text is discarded.
    if (!ok) return fail("a text of the payload is not valid UTF-8");
    return out;
}

Result<std::string> encode_elevation_payload(const ElevationPayload& payload) {
    TRY_ASSIGN(const std::string text, serialize_elevation_payload(payload));
    return base64::encode(text);
}

Result<ElevationPayload> parse_elevation_payload(std::string_view json_text) {
    TRY_ASSIGN(const json::View doc, json::check(json_text));
    // The accepted keys are exactly the keys the serializer writes, and any other key is refused.
    TRY_ASSIGN(const json::Record r,
               json::Record::read(doc, "ElevationPayload",
                                  {"version", "offline_username", "online_username", "quarn_home", "command_cwd",
                                   "read_roots", "write_roots", "deny_read_paths", "deny_write_paths", "proxy_ports",
                                   "allow_local_binding", "otel", "real_user", "user_profile", "mode", "runtime",
                                   "refresh_only", "preserve_existing_deny_read"},
                                  json::UnknownKeys::refuse));
    ElevationPayload p;
    // Any uint32 is accepted here. This function never compares it with kElevationPayloadVersion.
    TRY_ASSIGN(p.version, r.required<std::uint32_t>("version"));
    TRY_ASSIGN(p.offline_username, r.required<std::string>("offline_username"));
    TRY_ASSIGN(p.online_username, r.required<std::string>("online_username"));
    TRY_ASSIGN(p.quarn_home, r.required<std::string>("quarn_home"));
    TRY_ASSIGN(p.command_cwd, r.required<std::string>("command_cwd"));
    TRY_ASSIGN(p.read_roots, r.required<std::vector<std::string>>("read_roots"));
    TRY_ASSIGN(p.write_roots, r.required<std::vector<std::string>>("write_roots"));
    TRY_ASSIGN(p.deny_read_paths, r.required<std::vector<std::string>>("deny_read_paths"));
    TRY_ASSIGN(p.deny_write_paths, r.required<std::vector<std::string>>("deny_write_paths"));
    TRY_ASSIGN(p.proxy_ports, r.required<std::vector<std::uint16_t>>("proxy_ports"));
    TRY_ASSIGN(p.allow_local_binding, r.required<bool>("allow_local_binding"));
    // Kept as the compact text a tree of it would write: keys sorted, the last
    // of repeated keys.
    if (const std::optional<json::View> otel = r.find("otel")) {
        TRY_ASSIGN(p.otel, json::RawValue::from_text(json::dump_compact(*otel)));
    }
    TRY_ASSIGN(p.real_user, r.required<std::string>("real_user"));
    // user_profile and runtime may be absent. When "otel" is absent, p.otel keeps its
    // default-constructed value.
    TRY_ASSIGN(p.user_profile, r.optional<std::string>("user_profile"));
    TRY_ASSIGN(const std::string mode, r.required<std::string>("mode"));
    TRY_ASSIGN(p.mode, parse_mode(mode));
    TRY_ASSIGN(const auto runtime, r.optional<std::string>("runtime"));
    if (runtime) {
        TRY_ASSIGN(p.runtime, parse_runtime(*runtime));
    }
    TRY_ASSIGN(p.refresh_only, r.required<bool>("refresh_only"));
    // A payload that lacks this key still parses, with false. refresh_only, by contrast, is
    // required.
    TRY_ASSIGN(p.preserve_existing_deny_read, r.value_or<bool>("preserve_existing_deny_read", false));
    // Validation comes after every field has been read, so a well-formed payload with a bad path
    // or name still fails as a whole.
    TRY(validate_elevation_payload(p));
    return p;
}

Result<ElevationPayload> decode_elevation_payload(std::string_view encoded) {
    // A base64 failure is reported with its own context before any JSON is looked at.
    TRY_ASSIGN_CONTEXT(const std::string text, base64::decode(encoded), "base64 decode setup payload");
    return parse_elevation_payload(text);
}

}  // namespace pnl::protocol
