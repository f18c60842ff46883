#include "protocol/launch_payload_env.hpp"

#include "common/unicode_case.hpp"
#include "common/utf.hpp"
#include "os/env.hpp"

namespace pnl::protocol {
namespace {

// UTF-16 code units of the text; a byte that is not part of well-formed
// UTF-8 counts as one U+FFFD, as the system would show it.
std::u16string utf16_units(std::string_view text) { return utf::to_utf16_lossy(text); }

// One code unit as the system's ordinal ignore-case compare sees it: its
// simple uppercase when that is one unit. Upper-casing, not lower-casing,
// decides which units meet: U+212A (Kelvin) lower-cases to 'k' but stays
// itself in upper case. A unit outside ASCII never meets an ASCII one, so
// U+0131 and U+017F, whose capitals are 'I' and 'S', stay themselves.
// Surrogates stand for themselves.
char16_t fold_unit(char16_t unit) {
    if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    const char32_t upper = simple_uppercase(unit);
    if (upper < 0x80 || upper > 0xFFFF) return unit;
    return static_cast<char16_t>(upper);
}

bool units_equal_ignoring_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && fold_unit(a[i]) != fold_unit(b[i])) return false;
    }
    return true;
}

bool is_char_boundary(std::string_view text, std::size_t index) {
    return index == 0 || index >= text.size() || (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Every character starts with one non-continuation byte; four-byte
        // characters need a surrogate pair.
        if ((b & 0xC0) != 0x80) ++units;
        if (b >= 0xF0) ++units;
    }
    return units;
}

}  // namespace

bool environment_key_eq(std::string_view name, std::string_view text) {
    return units_equal_ignoring_case(utf16_units(name), utf16_units(text));
}

bool environment_key_starts_with(std::string_view name, std::string_view prefix) {
    const std::u16string n = utf16_units(name);
    const std::u16string p = utf16_units(prefix);
    if (n.size() < p.size()) return false;
    return units_equal_ignoring_case(std::u16string_view(n).substr(0, p.size()), p);
}

bool is_key(std::string_view name) { return environment_key_starts_with(name, kLaunchPayloadPrefix); }

bool needs_environment(std::string_view payload) { return utf16_length(payload) > kCommandLinePayloadMaxUnits; }

Result<void> encode(std::string_view payload, EnvironmentMap& env) {
    if (payload.empty() || payload.size() > kMaxLaunchPayloadBytes) {
        return fail("sandbox launch payload must contain 1..=" + std::to_string(kMaxLaunchPayloadBytes) + " bytes");
    }
    if (payload.find('\0') != std::string_view::npos) return fail("sandbox launch payload contains a NUL");
    // Chunks end on character boundaries, which only well-formed text has.
    if (!utf::valid_utf8(payload)) return fail("sandbox launch payload is not valid UTF-8");

    std::vector<std::string_view> chunks;
    for (std::size_t start = 0; start < payload.size();) {
        std::size_t end = std::min(start + kPayloadChunkBytes, payload.size());
        while (!is_char_boundary(payload, end)) --end;
        chunks.push_back(payload.substr(start, end - start));
        start = end;
    }
    if (chunks.size() > kMaxPayloadChunks) return fail("sandbox launch payload has too many chunks");

    std::erase_if(env, [](const auto& entry) { return is_key(entry.first); });
    env[std::string(kLaunchPayloadCountVariable)] = std::to_string(chunks.size());
    env[std::string(kLaunchPayloadBytesVariable)] = std::to_string(payload.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        env[std::string(kLaunchPayloadPrefix) + std::to_string(i)] = std::string(chunks[i]);
    }
    return {};
}

Result<void> configure_command(ProcessCommand& command, std::string_view payload,
                               const std::vector<std::pair<std::string, std::string>>& launcher_env) {
    const bool via_environment = needs_environment(payload);
    EnvironmentMap variables;
    if (via_environment) TRY(encode(payload, variables));

    // Stale chunks of an earlier payload in the launcher's own environment
    // would otherwise reach the helper beside (or instead of) this one.
    for (const auto& [name, value] : launcher_env) {
        if (is_key(name)) command.env_removed.push_back(name);
    }
    if (via_environment) {
        command.args.emplace_back(kLaunchPayloadEnvArgument);
        for (auto& [name, value] : variables) command.env_set.emplace_back(name, std::move(value));
    } else {
        command.args.emplace_back(payload);
    }
    return {};
}

Result<void> configure_command(ProcessCommand& command, std::string_view payload) {
    return configure_command(command, payload, os::environment());
}

namespace {

// A decimal number as encode() writes it: digits only, no leading zero.
std::optional<std::size_t> canonical_decimal(std::string_view text, std::size_t max) {
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

}  // namespace

Result<std::string> decode_from_environment(const EnvironmentLookup& lookup) {
    const auto count_text = lookup(kLaunchPayloadCountVariable);
    const auto bytes_text = lookup(kLaunchPayloadBytesVariable);
    if (!count_text || !bytes_text) return fail("sandbox launch payload variables are missing");
    const auto count = canonical_decimal(*count_text, kMaxPayloadChunks);
    const auto bytes = canonical_decimal(*bytes_text, kMaxLaunchPayloadBytes);
    if (!count || *count == 0) return fail("sandbox launch payload count is invalid: " + *count_text);
    if (!bytes || *bytes == 0) return fail("sandbox launch payload length is invalid: " + *bytes_text);
    std::string payload;
    payload.reserve(*bytes);
    for (std::size_t i = 0; i < *count; ++i) {
        const std::string name = std::string(kLaunchPayloadPrefix) + std::to_string(i);
        const auto chunk = lookup(name);
        if (!chunk || chunk->empty() || chunk->size() > kPayloadChunkBytes) {
            return fail("sandbox launch payload chunk " + std::to_string(i) + " is missing or invalid");
        }
        if (payload.size() + chunk->size() > *bytes) return fail("sandbox launch payload is longer than announced");
        payload += *chunk;
    }
    if (payload.size() != *bytes) return fail("sandbox launch payload is shorter than announced");
    if (payload.find('\0') != std::string::npos || !utf::valid_utf8(payload)) {
        return fail("sandbox launch payload is not NUL-free UTF-8");
    }
    return payload;
}

Result<std::string> decode_from_process_environment() {
    return decode_from_environment([](std::string_view name) { return os::env_var(name); });
}

}  // namespace pnl::protocol
