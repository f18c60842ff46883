#include "request/provider_config.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/json_value.hpp"
#include "request/provider_template.hpp"
#include "request/validate.hpp"

namespace pnl::request {
namespace {

constexpr std::size_t kMaxMcpEntries = 32;
constexpr std::size_t kMaxMcpName = 64;
constexpr std::size_t kMaxPluginEntries = 128;
constexpr std::size_t kMaxPluginName = 4096;
constexpr unsigned kMinBridgePort = 1024;
constexpr std::string_view kBridgePrefix = "http://127.0.0.1:";
constexpr std::string_view kBridgeSuffix = "/v1";

// The value at a path of object keys (the last of repeated keys, as a generic
// value keeps it), or nothing when a key is missing or a value on the way is
// not an object.
std::optional<json::View> at_path(json::View root, std::initializer_list<std::string_view> keys) {
    std::optional<json::View> v = root;
    for (std::string_view key : keys) {
        if (!v->is_object()) return std::nullopt;
        v = v->find(key);
        if (!v) return std::nullopt;
    }
    return v;
}

// A missing value counts as null, and a value that is not a string as the
// empty string.
std::string string_or_empty(const std::optional<json::View>& v) { return v && v->is_string() ? v->string() : std::string(); }

// Only http://127.0.0.1:<port>/v1 with a canonical decimal port above 1023.
bool local_bridge_url(std::string_view url) {
    if (url.size() < kBridgePrefix.size() + kBridgeSuffix.size() || !url.starts_with(kBridgePrefix) ||
        !url.ends_with(kBridgeSuffix)) {
        return false;
    }
    std::string_view port = url.substr(kBridgePrefix.size(), url.size() - kBridgePrefix.size() - kBridgeSuffix.size());
    std::uint16_t p = 0;
    const char* first = port.data();
    if (!port.empty() && port.front() == '+') ++first;  // a sign parses, then fails the canonical form below
    const auto [end, ec] = std::from_chars(first, port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || first == end) return false;
    if (p < kMinBridgePort) return false;
    return url == std::string(kBridgePrefix) + std::to_string(p) + std::string(kBridgeSuffix);
}

bool string_of_size(json::View v, std::size_t min, std::size_t max) {
    if (!v.is_string()) return false;
    const std::size_t n = v.string().size();
    return n >= min && n <= max;
}

// The object's distinct keys, counted up to `limit` + 1.
std::size_t distinct_keys(json::View object, std::size_t limit) {
    std::vector<std::string> seen;
    for (const json::Member& m : object.members()) {
        std::string key = m.key();
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        if (seen.size() > limit) break;
    }
    return seen.size();
}

// At most 32 tool servers, each named with 1 to 64 bytes and configured by an
// object. A repeated name is one entry, configured by its last value.
bool mcp_config_ok(json::View mcp) {
    std::vector<std::pair<std::string, bool>> entries;  // name, value is an object
    for (const json::Member& m : mcp.members()) {
        std::string name = m.key();
        if (name.empty() || name.size() > kMaxMcpName) return false;
        const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
        if (it != entries.end()) {
            it->second = m.value.is_object();
            continue;
        }
        if (entries.size() == kMaxMcpEntries) return false;
        entries.emplace_back(std::move(name), m.value.is_object());
    }
    return std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e.second; });
}

// At most 128 plug-ins, each a name of 1 to 4,096 bytes, or a pair of such a
// name and an object of options.
bool plugin_config_ok(json::View plugin) {
    std::size_t count = 0;
    for (const json::View item : plugin.elements()) {
        if (++count > kMaxPluginEntries) return false;
        if (item.is_string()) {
            if (!string_of_size(item, 1, kMaxPluginName)) return false;
            continue;
        }
        if (!item.is_array()) return false;
        auto it = item.elements().begin();
        const auto end = item.elements().end();
        if (it == end || !string_of_size(*it, 1, kMaxPluginName)) return false;
        if (++it == end || !it->is_object()) return false;
        if (++it != end) return false;
    }
    return true;
}

}  // namespace

Result<void> check_provider_config(json::View config) {
    // The three places the checks look at, found in one walk of the top
    // level (the last of repeated keys, as a generic value keeps it): a
    // configuration of megabytes is walked a few times, not once per question.
    std::optional<json::View> provider, mcp, plugin;
    if (config.is_object()) {
        for (const json::Member& m : config.members()) {
            if (m.key_is("provider")) provider = m.value;
            else if (m.key_is("mcp")) mcp = m.value;
            else if (m.key_is("plugin")) plugin = m.value;
        }
    }
    // The one model endpoint is the local bridge: the options' key is 64
    // lowercase hexadecimal digits and their URL is http://127.0.0.1:<port>/v1.
    const std::optional<json::View> options = provider ? at_path(*provider, {"tolva", "options"}) : std::nullopt;
    const std::string api_key = string_or_empty(options ? at_path(*options, {"apiKey"}) : std::nullopt);
    const std::string base_url = string_or_empty(options ? at_path(*options, {"baseURL"}) : std::nullopt);
    if (!hex(api_key, 64) || !local_bridge_url(base_url)) return fail("B_LAUNCH_LOCAL_BRIDGE_ONLY");

    // The first-party template with the three places the request fills in
    // (the bridge options, the tool servers and the plug-ins) left open: a
    // discarded value matches whatever the request holds there, which is
    // what comparing with a copy of the request's own values would decide.
    TRY_ASSIGN(json::Value expected, json::parse(kProviderTemplate));
    expected["provider"]["tolva"]["options"] = json::Value(json::Value::value_t::discarded);

    // The two lists the user may fill in, bounded.
    if (!mcp || !mcp->is_object() || !mcp_config_ok(*mcp)) return fail("B_LAUNCH_MCP_CONFIG");
    if (!plugin || !plugin->is_array() || !plugin_config_ok(*plugin)) return fail("B_LAUNCH_PLUGIN_CONFIG");

    // Nothing else differs from the template, and the options hold exactly
    // the two settings read above.
    expected["mcp"] = json::Value(json::Value::value_t::discarded);
    expected["plugin"] = json::Value(json::Value::value_t::discarded);
    if (!options || !options->is_object() || distinct_keys(*options, 2) != 2 || !json::matches(config, expected)) {
        return fail("B_LAUNCH_FIRST_PARTY_POLICY");
    }
    return {};
}

}  // namespace pnl::request
