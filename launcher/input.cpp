/*
 * Reads the single request line from standard input, decodes its JSON into a Request, and checks
 * it against numbered rules before anything is launched. `first_line` bounds the line and leaves
 * everything after it unread, and `decode_request` maps each listed key onto a field. `validate`
 * then runs rules 1 to 15 in order and stops at the first failure: roots go through `absolute` and
 * `component`, payload paths through `relative`, and the provider configuration is compared with
 * the first-party template. The Request methods derive the sandbox profile, the child's command
 * line and its environment from the roots as written, joining them with `join_path`.
 */
#include "launcher/input.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include "common/unicode_case.hpp"
#include "launcher/provider_template.hpp"

namespace pnl::launcher {
namespace {

// Longest path text, in bytes, that both `absolute` and `relative` accept.
constexpr std::size_t kMaxPathBytes = 1023;
// Upper bound on the declared files for rule 4. Together with kMaxFileBytes it also bounds the
// running total in `validate`.
constexpr std::size_t kMaxPayloadFiles = 20'000;
// Largest declared size of any one payload file.
constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;
// Cap on the sum of all declared sizes (3 GiB), checked under rule 7.
constexpr std::uint64_t kMaxTotalBytes = 3ull * 1024 * 1024 * 1024;
// An MCP configuration may hold at most 32 entries, each named by 1 to 64 bytes.
constexpr std::size_t kMaxMcpEntries = 32;
constexpr std::size_t kMaxMcpName = 64;
// A plugin list may hold at most 128 items, each named by 1 to 4096 bytes.
constexpr std::size_t kMaxPluginEntries = 128;
constexpr std::size_t kMaxPluginName = 4096;
// Bridge ports below this are refused, so 1023 and lower never pass.
constexpr unsigned kMinBridgePort = 1024;

// Written in lowercase because rules 8 and 10 compare it with the lowercased set of declared
// paths.
constexpr std::string_view kNativeDir = "runtime/native/";
// The files that must be declared under kNativeDir (rule 8). They are also the only files allowed
// there (rule 10).
constexpr std::array<std::string_view, 5> kNativeFiles = {
    "production-native-launch.exe", "quarn-command-runner.exe", "quarn-windows-sandbox-setup.exe",
    "quarn-windows-managed-deny-probe.exe", "libunwind.dll",
};
// Paths that must each be declared exactly as written (rule 9). Unlike the native files, these are
// matched case-sensitively against the original paths.
constexpr std::array<std::string_view, 5> kEntryFiles = {
    "core/main/index.js", "core/main/sidecar.js", "desktop/native-realpath.mjs",
    "desktop/production-directory-boundary.mjs", "desktop/production-core-control.mjs",
};
constexpr std::string_view kBridgePrefix = "http://127.0.0.1:";
constexpr std::string_view kBridgeSuffix = "/v1";

// Decodes each array element as a PayloadFile record with the three listed keys, in array order.
// The first element that fails ends the decode with its error.
Result<std::vector<PayloadFile>> decode_files(const json::Document& doc, const json::Value& files) {
    std::vector<PayloadFile> out;
    out.reserve(files.size());
    for (const json::Value& item : files) {
        TRY_ASSIGN(auto file, json::RecordReader::open(doc, item, "PayloadFile", {"path", "sha256", "bytes"}));
        TRY_ASSIGN(std::string path, file.string("path"));
        TRY_ASSIGN(std::string sha256, file.string("sha256"));
        TRY_ASSIGN(std::uint64_t bytes, file.u64("bytes"));
        out.push_back({std::move(path), std::move(sha256), bytes});
    }
    return out;
}

// The value at a path of object keys, or null when a key is missing or a
// value on the way is not an object.
const json::Value& at_path(const json::Value& root, std::initializer_list<std::string_view> keys) {
    // The shared result for every miss. It is static so that the returned reference outlives the
    // call.
    static const json::Value null_value;
    const json::Value* v = &root;
    for (std::string_view key : keys) {
        if (!v->is_object()) return null_value;
        const auto& object = v->get_ref<const json::Value::object_t&>();
        // The object is keyed by std::string, so the view is copied for the lookup.
        auto it = object.find(std::string(key));
        if (it == object.end()) return null_value;
        v = &it->second;
    }
    return *v;
}

// Anything that is not a string reads as empty, including the null from `at_path`. The empty value
// then fails whichever check uses it.
std::string_view string_or_empty(const json::Value& v) {
    return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// Only http://127.0.0.1:<port>/v1 with a canonical decimal port above 1023.
bool local_bridge_url(std::string_view url) {
    // The length test keeps the port substring's length from going negative when the prefix and
    // suffix would overlap.
    if (url.size() < kBridgePrefix.size() + kBridgeSuffix.size() || !url.starts_with(kBridgePrefix) ||
        !url.ends_with(kBridgeSuffix)) {
        return false;
    }
    std::string_view port = url.substr(kBridgePrefix.size(), url.size() - kBridgePrefix.size() - kBridgeSuffix.size());
    std::uint16_t p = 0;
    const char* first = port.data();
    if (!port.empty() && port.front() == '+') ++first;  // a sign parses, then fails the canonical form below
    // Parsing into 16 bits makes a port such as 70000 fail with an out-of-range error.
    const auto [end, ec] = std::from_chars(first, port.data() + port.size(), p);
    // Trailing characters and an empty port are both refused.
    if (ec != std::errc() || end != port.data() + port.size() || first == end) return false;
    if (p < kMinBridgePort) return false;
    // Rebuilding the URL from the parsed number rejects any non-canonical spelling. For example
    // "08080" parses as 8080 and rebuilds as ":8080/v1", which differs from the input.
    return url == std::string(kBridgePrefix) + std::to_string(p) + std::string(kBridgeSuffix);
}

// Precondition: `mcp` is an object, which the caller checks first. Every entry needs a name of 1
// to 64 bytes and an object value.
bool mcp_config_ok(const json::Value& mcp) {
    const auto& entries = mcp.get_ref<const json::Value::object_t&>();
    if (entries.size() > kMaxMcpEntries) return false;
    return std::all_of(entries.begin(), entries.end(), [](const auto& entry) {
        return !entry.first.empty() && entry.first.size() <= kMaxMcpName && entry.second.is_object();
    });
}

bool plugin_name_ok(const json::Value& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s.size() <= kMaxPluginName;
}

// Precondition: `plugin` is an array. Each item is either a bare name or a pair of a name and an
// options object.
bool plugin_config_ok(const json::Value& plugin) {
    if (plugin.size() > kMaxPluginEntries) return false;
    return std::all_of(plugin.begin(), plugin.end(), [](const json::Value& item) {
        if (item.is_string()) return plugin_name_ok(item);
        return item.is_array() && item.size() == 2 && plugin_name_ok(item[0]) && item[1].is_object();
    });
}

// Runs rules 11 to 15 in order and returns the code of the first one that fails.
Result<void> check_provider_config(const json::Value& config) {
    // Rules 11 and 12: the one model endpoint is the local bridge.
    const std::string_view api_key = string_or_empty(at_path(config, {"provider", "tolva", "options", "apiKey"}));
    const std::string_view base_url = string_or_empty(at_path(config, {"provider", "tolva", "options", "baseURL"}));
    // The key must be exactly 64 lowercase hexadecimal digits.
    if (!hex(api_key, 64) || !local_bridge_url(base_url)) return fail("B_LAUNCH_LOCAL_BRIDGE_ONLY");

    // Rule 13: the first-party template with the request's bridge settings.
    TRY_ASSIGN(json::Value expected, json::parse(kProviderTemplate));
    const json::Value& options = at_path(config, {"provider", "tolva", "options"});
    expected["provider"]["tolva"]["options"] = options;

    // Rule 14: the two lists the user may fill in, bounded.
    const json::Value& mcp = at_path(config, {"mcp"});
    if (!mcp.is_object() || !mcp_config_ok(mcp)) return fail("B_LAUNCH_MCP_CONFIG");
    const json::Value& plugin = at_path(config, {"plugin"});
    if (!plugin.is_array() || !plugin_config_ok(plugin)) return fail("B_LAUNCH_PLUGIN_CONFIG");

    // Rule 15: nothing else differs from the template.
    expected["mcp"] = mcp;
    expected["plugin"] = plugin;
    // apiKey and baseURL have already passed as valid strings, so a size of two means options
    // holds nothing else. Missing options were copied in as null and fail the object test here.
    if (!options.is_object() || options.size() != 2 || !json::equal(config, expected)) {
        return fail("B_LAUNCH_FIRST_PARTY_POLICY");
    }
    return {};
}

}  // namespace

// Returns the bytes before the first line feed, without the line feed. Only what the line used,
// its line feed included, is consumed, so later input stays buffered for the next reader.
Result<std::string> first_line(os::BufferedInput& stdin_lock) {
    std::string line;
    for (;;) {
        TRY_ASSIGN(const std::span<const char> chunk, stdin_lock.fill_buf());
        // End of input before any line feed refuses the request, including a partial line already
        // gathered.
        if (chunk.empty()) return fail("B_LAUNCH_REQUEST_EOF");
        const auto lf = std::find(chunk.begin(), chunk.end(), '\n');
        const auto before_lf = static_cast<std::size_t>(lf - chunk.begin());
        // With L bytes already held and limit M, a chunk fails when L plus its bytes before any
        // line feed exceed M. A line of exactly M bytes followed by a line feed is still accepted.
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
        // The chunk held no line feed: all of it joins the line and more is read.
        stdin_lock.consume(before_lf);
    }
}

// Each listed key is read into its field, and the first failing key ends the decode. When
// networkPolicy is absent, the field keeps the Request's default.
Result<Request> decode_request(std::string_view line) {
    TRY_ASSIGN(const json::Document doc, json::parse_document(line));
    TRY_ASSIGN(auto record, json::RecordReader::open(doc, doc.value, "Request",
                                                     {"kind", "applicationRoot", "userDataRoot", "nativeStateRoot",
                                                      "workspaceRoot", "preparationRoot", "channel", "bootstrapSHA256",
                                                      "nodeRelative", "files", "providerConfig", "networkPolicy"}));
    Request r;
    TRY_ASSIGN(r.kind, record.string("kind"));
    TRY_ASSIGN(r.applicationRoot, record.string("applicationRoot"));
    TRY_ASSIGN(r.userDataRoot, record.string("userDataRoot"));
    TRY_ASSIGN(r.nativeStateRoot, record.string("nativeStateRoot"));
    TRY_ASSIGN(r.workspaceRoot, record.string("workspaceRoot"));
    TRY_ASSIGN(r.preparationRoot, record.string("preparationRoot"));
    TRY_ASSIGN(r.channel, record.string("channel"));
    TRY_ASSIGN(r.bootstrapSHA256, record.string("bootstrapSHA256"));
    TRY_ASSIGN(r.nodeRelative, record.string("nodeRelative"));
    TRY_ASSIGN(const json::Value* files, record.required("files"));
    // The element type is named in the error when files is not an array.
    if (!files->is_array()) return pnl::unexpected(record.invalid_type("files", *files, "an array of PayloadFile"));
    TRY_ASSIGN(r.files, decode_files(doc, *files));
    TRY_ASSIGN(const json::Value* config, record.required("providerConfig"));
    // Any JSON value is taken here; its shape is only checked later, by `validate`.
    r.providerConfig = *config;
    if (const json::Value* policy = record.optional("networkPolicy")) {
        if (!policy->is_string()) return pnl::unexpected(record.invalid_type("networkPolicy", *policy, "a string"));
        const auto& text = policy->get_ref<const std::string&>();
        if (text == "loopback-only") {
            r.networkPolicy = NetworkPolicy::loopback_only;
        } else if (text == "enabled") {
            r.networkPolicy = NetworkPolicy::enabled;
        } else {
            return fail("unknown variant `" + text + "`, expected `loopback-only` or `enabled`");
        }
    }
    return r;
}

// Inserts a backslash unless the base is empty or already ends in a separator. The tail is left as
// it is, so join_path("C:\\app", "runtime/git") gives "C:\\app\\runtime/git".
std::string join_path(std::string_view base, std::string_view tail) {
    std::string out(base);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += tail;
    return out;
}

// These paths are built from the roots as written, not from the lowercased text that `absolute`
// returns.
std::string Request::core() const { return join_path(userDataRoot, "core"); }
std::string Request::state() const { return nativeStateRoot; }
std::string Request::bootstrap() const { return join_path(preparationRoot, "core-bootstrap.mjs"); }
std::string Request::node() const { return join_path(applicationRoot, nodeRelative); }
std::string Request::git() const { return join_path(applicationRoot, "runtime/git"); }

// The core folder is both read here and written in `writes`.
std::vector<std::string> Request::reads() const {
    return {applicationRoot, "C:\\Windows", preparationRoot, workspaceRoot, core()};
}

std::vector<std::string> Request::writes() const { return {workspaceRoot, core()}; }

// The native state root plus seven folders under the user data root. The core folder is not among
// them.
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
    // A path that AbsolutePathBuf refuses ends the profile with that error.
    const auto add = [&](const std::string& text, FileSystemAccessMode access) -> Result<void> {
        TRY_ASSIGN(const auto path, permissions::AbsolutePathBuf::from_absolute_path(text));
        entries.push_back(FileSystemSandboxEntry::make(permissions::file_system_path(path), access));
        return {};
    };
    for (const auto& path : reads()) TRY(add(path, FileSystemAccessMode::Read));
    for (const auto& path : writes()) TRY(add(path, FileSystemAccessMode::Write));
    TRY(add(join_path(workspaceRoot, ".git"), FileSystemAccessMode::Write));
    for (const auto& path : denied()) TRY(add(path, FileSystemAccessMode::Deny));
    // Only `enabled` gives network access; every other policy is restricted.
    const auto network = networkPolicy == NetworkPolicy::enabled ? permissions::NetworkSandboxPolicy::Enabled
                                                                : permissions::NetworkSandboxPolicy::Restricted;
    return permissions::PermissionProfile::from_runtime_permissions(
        permissions::FileSystemSandboxPolicy::restricted(std::move(entries)), network);
}

// Node runs the bootstrap script, with both symlink-preserving flags placed before the script
// path.
std::vector<std::string> Request::command() const {
    return {node(), "--preserve-symlinks-main", "--preserve-symlinks", bootstrap()};
}

Result<std::map<std::string, std::string>> Request::environment() const {
    // Serialising may throw, and that is turned into an ordinary failure here.
    std::string config;
    try {
        config = json::dump_compact(providerConfig);
    } catch (const std::exception& e) {
        return fail(std::string("write the provider configuration as JSON: ") + e.what());
    }
    const std::string node_path = node();
    // The folder of node.exe as joined: everything before the last separator.
    const std::string node_dir = node_path.substr(0, node_path.find_last_of("\\/"));
    const std::string home = join_path(core(), "home");
    const std::string tmp = join_path(core(), "tmp");
    // Each value is either fixed text or derived from the request's roots and channel. The
    // provider configuration travels as compact JSON, and git trusts only the workspace while its
    // global and system configuration point at NUL.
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

// Exactly n digits from 0-9 and a-f; uppercase letters fail.
bool hex(std::string_view text, std::size_t n) {
    return text.size() == n &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Case-sensitive: the node path, anything under runtime/native/, .mjs files under desktop/ or
// src/, and .js, .mjs or .cjs files under core/main/.
bool startup_file(std::string_view path, std::string_view node) {
    if (path == node) return true;
    if (path.starts_with("runtime/native/")) return true;
    if ((path.starts_with("desktop/") || path.starts_with("src/")) && path.ends_with(".mjs")) return true;
    return path.starts_with("core/main/") && (path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".cjs"));
}

// Checks one path component. Device names are judged by the part before the first dot, so
// "con.txt" and "COM1.log" are refused while "COM10" and "console" pass.
Result<void> component(std::string_view text) {
    if (text.empty() || text == "." || text == ".." || text.back() == ' ' || text.back() == '.') {
        return fail("B_LAUNCH_PATH_COMPONENT");
    }
    constexpr std::string_view kForbidden = "<>:\"|?*%";
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) {
            return fail("B_LAUNCH_PATH_COMPONENT");
        }
    }
    // For ".git" the stem is empty and passes. "." and ".." were already refused above.
    std::string stem(text.substr(0, text.find('.')));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return fail("B_LAUNCH_PATH_DEVICE");
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9') {
        return fail("B_LAUNCH_PATH_DEVICE");
    }
    return {};
}

Result<std::string> absolute(std::string_view text) {
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // A drive letter, a colon and a backslash must be followed by at least one more character, so
    // a bare "C:\\" is refused.
    if (text.size() <= 3 || !is_letter(text[0]) || text[1] != ':' || text[2] != '\\') {
        return fail("B_LAUNCH_LOCAL_PATH");
    }
    // Index 2 is the backslash, so searching from there finds any colon after the drive's own.
    if (text.size() > kMaxPathBytes || text.find('/') != std::string_view::npos ||
        text.find('%') != std::string_view::npos || text.find(':', 2) != std::string_view::npos) {
        return fail("B_LAUNCH_PATH_ALIAS");
    }
    std::string_view rest = text.substr(3);
    for (;;) {
        const auto sep = rest.find('\\');
        // A doubled or trailing backslash yields an empty component, which `component` refuses.
        TRY(component(rest.substr(0, sep)));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    // The markers are searched for anywhere in the lowercased text, so "c:\\x\\test-fixtures-old"
    // is refused as well.
    std::string lower = to_lowercase(text);
    for (std::string_view marker : {"\\artifacts\\qa", "\\test-fixtures", "\\.tolva-autonomous"}) {
        if (lower.find(marker) != std::string::npos) return fail("B_LAUNCH_TEST_ROOT");
    }
    return lower;
}

// Forward slashes only, with none leading or trailing. Empty text and "a//b" fail through the
// empty-component check in `component`.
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

// Equality counts as containment. With parent "c:\\app", child "c:\\app\\x" is inside it but
// "c:\\apple" is not.
bool contains(std::string_view parent, std::string_view child) {
    return child == parent ||
           (child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '\\');
}

// Applies rules 1 to 15 in order and returns the code of the first rule broken.
Result<void> validate(const Request& request) {
    // Rule 1.
    if (request.kind != kRequestKind || !hex(request.channel, 32) || !hex(request.bootstrapSHA256, 64)) {
        return fail("B_LAUNCH_REQUEST");
    }
    // Rules 2 and 3: plain local roots, none inside Windows or inside another.
    std::array<std::string, 5> roots;
    // Every pair is compared, so the order of the roots does not change the outcome.
    const std::array<const std::string*, 5> texts = {&request.applicationRoot, &request.userDataRoot,
                                                     &request.workspaceRoot, &request.preparationRoot,
                                                     &request.nativeStateRoot};
    for (std::size_t i = 0; i < roots.size(); ++i) {
        TRY_ASSIGN(roots[i], absolute(*texts[i]));
    }
    for (std::size_t i = 0; i < roots.size(); ++i) {
        // The lowercase literal matches because `absolute` returned lowercased text.
        if (contains("c:\\windows", roots[i])) return fail("B_LAUNCH_SYSTEM_ROOT");
        for (std::size_t j = i + 1; j < roots.size(); ++j) {
            // Testing both directions catches nesting either way; two equal roots count as
            // overlapping.
            if (contains(roots[i], roots[j]) || contains(roots[j], roots[i])) return fail("B_LAUNCH_ROOT_OVERLAP");
        }
    }
    // Rule 4.
    if (request.files.empty() || request.files.size() > kMaxPayloadFiles) return fail("B_LAUNCH_INVENTORY");
    // Rule 5.
    TRY(relative(request.nodeRelative));
    if (!request.nodeRelative.starts_with("runtime/") || !request.nodeRelative.ends_with("/node.exe")) {
        return fail("B_LAUNCH_NODE_ROLE");
    }
    // Rule 6.
    std::unordered_set<std::string> declared;
    declared.reserve(request.files.size());
    std::uint64_t total = 0;
    for (const PayloadFile& file : request.files) {
        TRY(relative(file.path));
        // Duplicates are detected case-insensitively through the lowercased set, so "A.js" and
        // "a.js" clash.
        if (!hex(file.sha256, 64) || file.bytes > kMaxFileBytes || !declared.insert(to_lowercase(file.path)).second) {
            return fail("B_LAUNCH_FILE_DECLARATION");
        }
        total += file.bytes;  // at most 20,000 x 512 MiB: no overflow
    }
    // Rule 7.
    if (total > kMaxTotalBytes || !declared.contains(to_lowercase(request.nodeRelative))) {
        return fail("B_LAUNCH_NODE_MISSING");
    }
    // Rule 8.
    for (std::string_view name : kNativeFiles) {
        // Matched against the lowercased set, so a native file declared in any letter case
        // satisfies the rule.
        if (!declared.contains(std::string(kNativeDir) + std::string(name))) return fail("B_LAUNCH_NATIVE_CLOSURE");
    }
    // Rule 9.
    for (std::string_view entry : kEntryFiles) {
        // A linear scan for each entry, with exact case.
        const bool present = std::any_of(request.files.begin(), request.files.end(),
                                         [&](const PayloadFile& f) { return f.path == entry; });
        if (!present) return fail("B_LAUNCH_ENTRY_MISSING");
    }
    // Rule 10: nothing else in the native folder, not even a subfolder.
    for (const std::string& path : declared) {
        // A declared path such as "runtime/native/sub/x" leaves "sub/x", which is not one of the
        // five names.
        if (!path.starts_with(kNativeDir)) continue;
        const std::string_view rest = std::string_view(path).substr(kNativeDir.size());
        if (std::find(kNativeFiles.begin(), kNativeFiles.end(), rest) == kNativeFiles.end()) {
            return fail("B_LAUNCH_NATIVE_SHADOW");
        }
    }
    // Rules 11 to 15.
    return check_provider_config(request.providerConfig);
}

}  // namespace pnl::launcher
