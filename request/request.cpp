#include "request/request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>

#include "common/ascii.hpp"
#include "common/json_value.hpp"
#include "common/path_text.hpp"
#include "common/unicode_case.hpp"
#include "request/provider_template.hpp"
#include "os/memory.hpp"

namespace pnl::request {
namespace {

constexpr std::size_t kMaxPathBytes = 1023;
constexpr std::size_t kMaxPayloadFiles = 20'000;
constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;
constexpr std::uint64_t kMaxTotalBytes = 3ull * 1024 * 1024 * 1024;
constexpr std::size_t kMaxMcpEntries = 32;
constexpr std::size_t kMaxMcpName = 64;
constexpr std::size_t kMaxPluginEntries = 128;
constexpr std::size_t kMaxPluginName = 4096;
constexpr unsigned kMinBridgePort = 1024;

constexpr std::string_view kNativeDir = "runtime/native/";
constexpr std::array<std::string_view, 5> kNativeFiles = {
    "production-native-launch.exe", "quarn-command-runner.exe", "quarn-windows-sandbox-setup.exe",
    "quarn-windows-managed-deny-probe.exe", "libunwind.dll",
};
constexpr std::array<std::string_view, 5> kEntryFiles = {
    "core/main/index.js", "core/main/sidecar.js", "desktop/native-realpath.mjs",
    "desktop/production-directory-boundary.mjs", "desktop/production-core-control.mjs",
};
constexpr std::string_view kBridgePrefix = "http://127.0.0.1:";
constexpr std::string_view kBridgeSuffix = "/v1";

Result<json::View> string_field(const json::Record& record, std::string_view field) {
    TRY_ASSIGN(const json::View value, record.required<json::View>(field));
    if (!value.is_string()) return pnl::unexpected(record.invalid_type(field, value, "a string"));
    return value;
}

Result<PayloadFiles> decode_files(const json::Record& request) {
    TRY_ASSIGN(const json::View files, request.required<json::View>("files"));
    if (!files.is_array()) return pnl::unexpected(request.invalid_type("files", files, "a sequence"));
    PayloadFiles out;
    // Decoded, the strings are never longer than the array's text.
    out.reserve(kMaxPayloadFiles + 1, files.text().size());
    for (const json::View item : files.elements()) {
        TRY_ASSIGN(const json::Record file,
                   json::Record::read(item, "PayloadFile", {"path", "sha256", "bytes"}, json::UnknownKeys::refuse));
        TRY_ASSIGN(const json::View path, string_field(file, "path"));
        TRY_ASSIGN(const json::View sha256, string_field(file, "sha256"));
        TRY_ASSIGN(const std::uint64_t bytes, file.required<std::uint64_t>("bytes"));
        // Every entry is decoded, so that a malformed one is refused wherever
        // it stands; past the count that validation allows, entries are not
        // kept: the request is refused for its count whatever they hold, and a
        // line of tiny entries would otherwise cost many times its own size.
        if (out.size() <= kMaxPayloadFiles) out.push_back(path, sha256, bytes);
    }
    return out;
}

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

// The provider configuration is walked in its text and never expanded into a
// tree: a valid request may carry megabytes of tool-server settings, and a
// hostile one megabytes of tiny objects anywhere.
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

// Folds ASCII capitals to small letters, eight bytes at a time. Bytes of
// multi-byte UTF-8 sequences are left as they are.
std::uint64_t fold8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t low7 = w & ~highs;
    const std::uint64_t at_least_a = low7 + ones * (0x80 - 'A');
    const std::uint64_t above_z = low7 + ones * (0x80 - 'Z' - 1);
    const std::uint64_t capitals = (at_least_a ^ above_z) & ~w & highs;
    return w | (capitals >> 2);
}

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint64_t hash_folded(std::string_view s) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    const auto mix = [&](std::uint64_t w) {
        h ^= w;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        mix(fold8(w));
    }
    std::uint64_t tail = 0;
    for (std::size_t k = 0; i + k < s.size(); ++k) {
        tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(ascii_to_lower(s[i + k]))) << (8 * k);
    }
    mix(tail);
    return h;
}

// The declared payload paths as a set under Unicode lowercasing, without an
// allocation per file. An ASCII path (the usual case) stands for itself and
// is compared and hashed with its capitals folded; any other path is
// lowercased once and kept. Lowercased text is unchanged by folding, so both
// kinds meet in one comparison.
class DeclaredPaths {
public:
    explicit DeclaredPaths(std::size_t count) {
        std::size_t slots = 16;
        while (slots < count + count / 2) slots *= 2;
        slots_.assign(slots, Slot{});
        keys_.reserve(count);
    }

    // Adds the path; false when it was declared already in some letter case.
    bool insert(std::string_view path) {
        const std::string_view key = key_of(path, Keep::yes);
        Slot& slot = slots_[find(key)];
        if (slot.index != 0) return false;
        keys_.push_back(key);
        slot = Slot{static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(hash_folded(key) >> 32)};
        return true;
    }

    [[nodiscard]] bool contains(std::string_view path) {
        return slots_[find(key_of(path, Keep::no))].index != 0;
    }

    // The most recently inserted path, lowercased as far as ASCII folding goes.
    [[nodiscard]] std::string_view last() const { return keys_.back(); }

private:
    enum class Keep { no, yes };
    struct Slot {
        std::uint32_t index = 0;  // 1 + index into keys_, 0 when empty
        std::uint32_t hash = 0;   // the high half of the key's hash
    };

    std::string_view key_of(std::string_view path, Keep keep) {
        if (ascii(path)) return path;
        if (keep == Keep::no) {
            scratch_ = to_lowercase(path);
            return scratch_;
        }
        lowered_.push_back(to_lowercase(path));
        return lowered_.back();
    }

    // The slot that holds `key`, or the empty slot where it would go. The
    // table has half as many slots again as there are paths, so a probe
    // always ends at an empty one.
    [[nodiscard]] std::size_t find(std::string_view key) const {
        const std::uint64_t h = hash_folded(key);
        const auto high = static_cast<std::uint32_t>(h >> 32);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.index == 0) return i;
            if (slot.hash == high && ascii_iequal(keys_[slot.index - 1], key)) return i;
        }
    }

    std::vector<std::string_view> keys_;  // into the request's paths or lowered_
    std::deque<std::string> lowered_;     // a deque never moves what it holds
    std::string scratch_;
    std::vector<Slot> slots_;
};

}  // namespace

void PayloadFiles::reserve(std::size_t entries, std::size_t text_bytes) {
    // Address space up front; pages are backed only as entries fill them.
    entries_.reserve(entries);
    text_.reserve(text_bytes);
    os::advise_filled_buffer(text_.data(), text_.capacity());
}

void PayloadFiles::push_back(std::string_view path, std::string_view sha256, std::uint64_t bytes) {
    text_.append(path);
    const std::size_t path_end = text_.size();
    text_.append(sha256);
    entries_.push_back({path_end, text_.size(), bytes});
}

void PayloadFiles::push_back(json::View path, json::View sha256, std::uint64_t bytes) {
    path.append_string(text_);
    const std::size_t path_end = text_.size();
    sha256.append_string(text_);
    entries_.push_back({path_end, text_.size(), bytes});
}

PayloadFileRef PayloadFiles::operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : entries_[i - 1].sha256_end;
    const Entry& e = entries_[i];
    const std::string_view text = text_;
    return {text.substr(start, e.path_end - start), text.substr(e.path_end, e.sha256_end - e.path_end), e.bytes};
}

Result<std::string> first_line(os::BufferedInput& stdin_lock) {
    // Room for the longest line up front: address space only, since pages are
    // backed as the line fills them. A buffer that doubled as it grew would
    // copy the line and touch about twice its size on the way, which for a
    // large request cost more than decoding it.
    std::string line;
    line.reserve(kMaxRequestLine + 1);
    os::advise_filled_buffer(line.data(), line.capacity());
    for (;;) {
        TRY_ASSIGN(const std::span<const char> chunk, stdin_lock.fill_buf());
        if (chunk.empty()) return fail("B_LAUNCH_REQUEST_EOF");
        const auto lf = std::find(chunk.begin(), chunk.end(), '\n');
        const auto before_lf = static_cast<std::size_t>(lf - chunk.begin());
        if (line.size() + before_lf > kMaxRequestLine) {
            // The line is too long: take exactly the first byte past the limit,
            // as a byte-by-byte reader would have, and refuse it.
            const std::size_t n = kMaxRequestLine + 1 - line.size();
            line.append(chunk.data(), n);
            stdin_lock.consume(n);
            return fail("B_LAUNCH_REQUEST_LIMIT");
        }
        line.append(chunk.data(), before_lf);
        if (lf != chunk.end()) {
            stdin_lock.consume(before_lf + 1);
            return line;
        }
        stdin_lock.consume(before_lf);
    }
}

Result<Request> decode_request(std::string_view line) {
    TRY_ASSIGN(const json::View document, json::check(line));
    TRY_ASSIGN(const json::Record record,
               json::Record::read(document, "Request",
                                  {"kind", "applicationRoot", "userDataRoot", "nativeStateRoot", "workspaceRoot",
                                   "preparationRoot", "channel", "bootstrapSHA256", "nodeRelative", "files",
                                   "providerConfig", "networkPolicy"},
                                  json::UnknownKeys::refuse));
    Request r;
    TRY_ASSIGN(r.kind, record.required<std::string>("kind"));
    TRY_ASSIGN(r.applicationRoot, record.required<std::string>("applicationRoot"));
    TRY_ASSIGN(r.userDataRoot, record.required<std::string>("userDataRoot"));
    TRY_ASSIGN(r.nativeStateRoot, record.required<std::string>("nativeStateRoot"));
    TRY_ASSIGN(r.workspaceRoot, record.required<std::string>("workspaceRoot"));
    TRY_ASSIGN(r.preparationRoot, record.required<std::string>("preparationRoot"));
    TRY_ASSIGN(r.channel, record.required<std::string>("channel"));
    TRY_ASSIGN(r.bootstrapSHA256, record.required<std::string>("bootstrapSHA256"));
    TRY_ASSIGN(r.nodeRelative, record.required<std::string>("nodeRelative"));
    TRY_ASSIGN(r.files, decode_files(record));
    TRY_ASSIGN(const json::View config, record.required<json::View>("providerConfig"));
    r.providerConfig = json::RawValue(config);
    TRY_ASSIGN(const std::string policy, record.value_or<std::string>("networkPolicy", "loopback-only"));
    if (policy == "loopback-only") {
        r.networkPolicy = NetworkPolicy::loopback_only;
    } else if (policy == "enabled") {
        r.networkPolicy = NetworkPolicy::enabled;
    } else {
        return pnl::unexpected(json::unknown_variant(policy, {"loopback-only", "enabled"}));
    }
    return r;
}

std::string Request::core() const { return join_path(userDataRoot, "core"); }
std::string Request::state() const { return nativeStateRoot; }
std::string Request::bootstrap() const { return join_path(preparationRoot, "core-bootstrap.mjs"); }
std::string Request::node() const { return join_path(applicationRoot, nodeRelative); }
std::string Request::git() const { return join_path(applicationRoot, "runtime/git"); }

std::vector<std::string> Request::reads() const {
    return {applicationRoot, "C:\\Windows", preparationRoot, workspaceRoot, core()};
}

std::vector<std::string> Request::writes() const { return {workspaceRoot, core()}; }

std::vector<std::string> Request::denied() const {
    std::vector<std::string> out{state()};
    for (std::string_view name : {"desktop", "credentials", "session", "home", "logs", "crashes", "tmp"}) {
        out.push_back(join_path(userDataRoot, name));
    }
    return out;
}

Result<permissions::PermissionProfile> Request::profile() const {
    using permissions::FileSystemAccessMode;
    using permissions::FileSystemSandboxEntry;
    // Handed over in this order and unmerged: overlaps (the workspace both
    // read and written, the root entry covering everything) are for the
    // policy's own resolution rules to settle.
    std::vector<FileSystemSandboxEntry> entries{
        FileSystemSandboxEntry::make(permissions::FileSystemSpecialPath::root(), FileSystemAccessMode::Read)};
    const auto add = [&](const std::string& text, FileSystemAccessMode access) -> Result<void> {
        TRY_ASSIGN(const auto path, permissions::AbsolutePathBuf::from_absolute_path(text));
        entries.push_back(FileSystemSandboxEntry::make(permissions::file_system_path(path), access));
        return {};
    };
    for (const auto& path : reads()) TRY(add(path, FileSystemAccessMode::Read));
    for (const auto& path : writes()) TRY(add(path, FileSystemAccessMode::Write));
    TRY(add(join_path(workspaceRoot, ".git"), FileSystemAccessMode::Write));
    for (const auto& path : denied()) TRY(add(path, FileSystemAccessMode::Deny));
    const auto network = networkPolicy == NetworkPolicy::enabled ? permissions::NetworkSandboxPolicy::Enabled
                                                                : permissions::NetworkSandboxPolicy::Restricted;
    return permissions::PermissionProfile::from_runtime_permissions(
        permissions::FileSystemSandboxPolicy::restricted(std::move(entries)), network);
}

std::vector<std::string> Request::command() const {
    return {node(), "--preserve-symlinks-main", "--preserve-symlinks", bootstrap()};
}

Result<std::map<std::string, std::string>> Request::environment() const {
    // Written from the checked text without a tree, keys sorted, so that an
    // equal configuration always gives the same variable.
    std::string config = json::dump_compact(providerConfig.view());
    const std::string node_path = node();
    // The folder of node.exe as joined: everything before the last separator.
    const std::string node_dir = node_path.substr(0, node_path.find_last_of("\\/"));
    const std::string home = join_path(core(), "home");
    const std::string tmp = join_path(core(), "tmp");
    return std::map<std::string, std::string>{
        {"SystemRoot", "C:\\Windows"},
        {"WINDIR", "C:\\Windows"},
        {"COMSPEC", "C:\\Windows\\System32\\cmd.exe"},
        {"PATH", node_dir + ";" + join_path(git(), "cmd") + ";" + join_path(git(), "mingw64/bin") + ";C:\\Windows\\System32"},
        {"PATHEXT", ".COM;.EXE;.BAT;.CMD"},
        {"GIT_EXEC_PATH", join_path(git(), "mingw64/libexec/git-core")},
        {"GIT_SSL_CAINFO", join_path(git(), "mingw64/etc/ssl/certs/ca-bundle.crt")},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "safe.directory"},
        {"GIT_CONFIG_VALUE_0", workspaceRoot},
        {"GIT_CONFIG_GLOBAL", "NUL"},
        {"GIT_CONFIG_SYSTEM", "NUL"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"QUARN_NETWORK_ALLOW_LOCAL_BINDING", "1"},
        {"QUARN_WINDOWS_SANDBOX_PROXY_PORTS", ""},
        {"PELIMORE_CONFIG_CONTENT", std::move(config)},
        {"PELIMORE_EXPERIMENTAL_FILEWATCHER", "true"},
        {"PELIMORE_SIDECAR_V2", "0"},
        {"PELIMORE_PURE", "1"},
        {"PELIMORE_DISABLE_AUTOUPDATE", "1"},
        {"PELIMORE_DISABLE_MODELS_FETCH", "1"},
        {"PELIMORE_DISABLE_FFF", "1"},
        {"PELIMORE_DISABLE_DEFAULT_PLUGINS", "1"},
        {"PELIMORE_TEST_HOME", home},
        {"TOLVA_B_PRODUCTION_CONFIG", "1"},
        {"TOLVA_B_NATIVE_CORE_PROFILE", core()},
        {"TOLVA_B_NATIVE_CORE_CHANNEL", channel},
        {"TOLVA_B_LIVE_PROFILE_ROOT", core()},
        {"USERPROFILE", home},
        {"HOME", home},
        {"APPDATA", join_path(core(), "home/AppData/Roaming")},
        {"LOCALAPPDATA", join_path(core(), "home/AppData/Local")},
        {"TEMP", tmp},
        {"TMP", tmp},
        {"XDG_DATA_HOME", join_path(core(), "data")},
        {"XDG_CONFIG_HOME", join_path(core(), "config")},
        {"XDG_CACHE_HOME", join_path(core(), "cache")},
        {"XDG_STATE_HOME", join_path(core(), "state")},
    };
}

bool hex(std::string_view text, std::size_t n) {
    return text.size() == n &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool startup_file(std::string_view path, std::string_view node) {
    if (path == node) return true;
    if (path.starts_with("runtime/native/")) return true;
    if ((path.starts_with("desktop/") || path.starts_with("src/")) && path.ends_with(".mjs")) return true;
    return path.starts_with("core/main/") && (path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".cjs"));
}

namespace {

// Bytes that no path component may hold: controls and the eight characters
// that Windows reserves or expands ("%" would name an environment variable).
constexpr std::array<bool, 256> kForbiddenInComponent = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    for (const char c : std::string_view("<>:\"|?*%")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// Whether `text` equals `upper` with ASCII letters compared case-insensitively.
bool equals_ascii_upper(std::string_view text, std::string_view upper) {
    return text.size() == upper.size() && std::equal(text.begin(), text.end(), upper.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a) == b;
           });
}

}  // namespace

Result<void> component(std::string_view text) {
    if (text.empty() || text == "." || text == ".." || text.back() == ' ' || text.back() == '.') {
        return fail("B_LAUNCH_PATH_COMPONENT");
    }
    for (const char c : text) {
        if (kForbiddenInComponent[static_cast<unsigned char>(c)]) return fail("B_LAUNCH_PATH_COMPONENT");
    }
    // Device names, whatever follows their first dot: CON, PRN, AUX, NUL, and
    // COM or LPT with one digit.
    const std::string_view stem = text.substr(0, text.find('.'));
    for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
        if (equals_ascii_upper(stem, device)) return fail("B_LAUNCH_PATH_DEVICE");
    }
    if (stem.size() == 4 && (equals_ascii_upper(stem.substr(0, 3), "COM") || equals_ascii_upper(stem.substr(0, 3), "LPT")) &&
        stem[3] >= '0' && stem[3] <= '9') {
        return fail("B_LAUNCH_PATH_DEVICE");
    }
    return {};
}

Result<std::string> absolute(std::string_view text) {
    if (text.size() <= 3 || !ascii_is_alpha(text[0]) || text[1] != ':' || text[2] != '\\') {
        return fail("B_LAUNCH_LOCAL_PATH");
    }
    if (text.size() > kMaxPathBytes || text.find('/') != std::string_view::npos ||
        text.find('%') != std::string_view::npos || text.find(':', 2) != std::string_view::npos) {
        return fail("B_LAUNCH_PATH_ALIAS");
    }
    std::string_view rest = text.substr(3);
    for (;;) {
        const auto sep = rest.find('\\');
        TRY(component(rest.substr(0, sep)));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    std::string lower = to_lowercase(text);
    for (std::string_view marker : {"\\artifacts\\qa", "\\test-fixtures", "\\.tolva-autonomous"}) {
        if (lower.find(marker) != std::string::npos) return fail("B_LAUNCH_TEST_ROOT");
    }
    return lower;
}

Result<void> relative(std::string_view text) {
    if (text.find('\\') != std::string_view::npos || text.starts_with('/') || text.ends_with('/') ||
        text.size() > kMaxPathBytes) {
        return fail("B_LAUNCH_RELATIVE_PATH");
    }
    for (;;) {
        const auto sep = text.find('/');
        TRY(component(text.substr(0, sep)));
        if (sep == std::string_view::npos) return {};
        text.remove_prefix(sep + 1);
    }
}

bool contains(std::string_view parent, std::string_view child) {
    return child == parent ||
           (child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '\\');
}

Result<void> validate(const Request& request) {
    // The request's format tag, and its channel and bootstrap digest as
    // lowercase hexadecimal of their fixed lengths.
    if (request.kind != kRequestKind || !hex(request.channel, 32) || !hex(request.bootstrapSHA256, 64)) {
        return fail("B_LAUNCH_REQUEST");
    }
    // Each root a plain local absolute path (in root order), then none inside
    // the Windows directory and none inside another or equal to it; all checks
    // of one root come before those of the next.
    std::array<std::string, 5> roots;
    const std::array<const std::string*, 5> texts = {&request.applicationRoot, &request.userDataRoot,
                                                     &request.workspaceRoot, &request.preparationRoot,
                                                     &request.nativeStateRoot};
    for (std::size_t i = 0; i < roots.size(); ++i) {
        TRY_ASSIGN(roots[i], absolute(*texts[i]));
    }
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (contains("c:\\windows", roots[i])) return fail("B_LAUNCH_SYSTEM_ROOT");
        for (std::size_t j = i + 1; j < roots.size(); ++j) {
            if (contains(roots[i], roots[j]) || contains(roots[j], roots[i])) return fail("B_LAUNCH_ROOT_OVERLAP");
        }
    }
    // A payload inventory of 1 to 20,000 files.
    if (request.files.empty() || request.files.size() > kMaxPayloadFiles) return fail("B_LAUNCH_INVENTORY");
    // node.exe: a plain relative path inside runtime/.
    TRY(relative(request.nodeRelative));
    if (!request.nodeRelative.starts_with("runtime/") || !request.nodeRelative.ends_with("/node.exe")) {
        return fail("B_LAUNCH_NODE_ROLE");
    }
    // Each payload file, in order: a plain relative path, a digest, a size
    // within bounds, and a path not declared before in any letter case. The
    // same single pass notes what the later checks need: the entry files
    // declared exactly, and any stray path in the native folder.
    DeclaredPaths declared(request.files.size());
    std::uint64_t total = 0;
    std::array<bool, kEntryFiles.size()> entry_declared{};
    bool native_shadow = false;
    for (const PayloadFileRef file : request.files) {
        TRY(relative(file.path));
        if (!hex(file.sha256, 64) || file.bytes > kMaxFileBytes || !declared.insert(file.path)) {
            return fail("B_LAUNCH_FILE_DECLARATION");
        }
        total += file.bytes;  // at most 20,000 x 512 MiB: no overflow
        for (std::size_t k = 0; k < kEntryFiles.size(); ++k) entry_declared[k] = entry_declared[k] || file.path == kEntryFiles[k];
        // Nothing may sit in the native folder but its five files, not even a subfolder.
        const std::string_view key = declared.last();
        if (key.size() > kNativeDir.size() && ascii_iequal(key.substr(0, kNativeDir.size()), kNativeDir)) {
            const std::string_view rest = key.substr(kNativeDir.size());
            native_shadow = native_shadow || std::none_of(kNativeFiles.begin(), kNativeFiles.end(),
                                                          [&](std::string_view name) { return ascii_iequal(rest, name); });
        }
    }
    // The sizes add up to at most 3 GiB, and node.exe is declared.
    if (total > kMaxTotalBytes || !declared.contains(request.nodeRelative)) return fail("B_LAUNCH_NODE_MISSING");
    // Every native runtime file is declared (in any letter case).
    for (std::string_view name : kNativeFiles) {
        if (!declared.contains(std::string(kNativeDir) + std::string(name))) {
            return fail("B_LAUNCH_NATIVE_CLOSURE");
        }
    }
    // Every entry file is declared exactly as named.
    if (!std::all_of(entry_declared.begin(), entry_declared.end(), [](bool d) { return d; })) {
        return fail("B_LAUNCH_ENTRY_MISSING");
    }
    if (native_shadow) return fail("B_LAUNCH_NATIVE_SHADOW");
    // The core's configuration: the local model bridge, bounded tool servers
    // and plug-ins, and otherwise exactly the first-party template.
    return check_provider_config(request.providerConfig.view());
}

}  // namespace pnl::request
