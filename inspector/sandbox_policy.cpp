// sandbox-policy: shows why the permission model allows or refuses a path,
// and what the launcher derives from a launch request. See kUsage.
//
// One line of JSON on standard output and exit code 0; for bad input one
// error line on standard error and exit code 2. The program's own input
// files (FILE) are files of this machine, host paths natively; every other
// path is Windows path text, which natively reaches the disk through the
// host layer.
#include <charconv>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "common/ascii.hpp"
#include "os/access_control.hpp"
#include "os/child_token.hpp"
#include "os/filesystem.hpp"
#include "os/firewall.hpp"
#include "os/local_file.hpp"
#include "os/process.hpp"
#include "os/security.hpp"
#include "os/stdio.hpp"
#include "permissions/materialize.hpp"
#include "permissions/profile_json.hpp"
#include "permissions/read_deny.hpp"
#include "permissions/roots.hpp"
#include "permissions/absolute_path.hpp"
#include "request/derive.hpp"
#include "request/diagnostic_line.hpp"
#include "request/request_line.hpp"
#include "sandbox/cap.hpp"
#include "sandbox/effective_access.hpp"
#include "sandbox/firewall.hpp"
#include "sandbox/grant_plan.hpp"
#include "sandbox/resolved_permissions.hpp"
#include "setup/identity.hpp"

namespace pnl::inspector {
namespace {

using permissions::OrderedJson;

// A profile is a small document; anything larger is not one.
constexpr std::size_t kMaxProfileFile = 1024 * 1024;
constexpr int kExitBadInput = 2;

constexpr std::string_view kUsage =
    "usage: sandbox-policy COMMAND ARGUMENTS...\n"
    "\n"
    "  path TEXT...             the absolute form of each path, or why it has none\n"
    "  uri TEXT [--convention windows|posix]\n"
    "                           a path or file URL as a path URI, and what it implies\n"
    "  profile-json FILE        a permission profile in its tagged JSON form\n"
    "  access --profile FILE --cwd DIR [--workspace-root DIR]... PATH...\n"
    "                           the access (read, write, deny) the profile gives each PATH\n"
    "  roots --profile FILE --cwd DIR [--workspace-root DIR]... [--probe PATH]...\n"
    "                           readable and writable roots; whether each probe is read-denied\n"
    "  request FILE             what the launcher derives from a launch request line\n"
    "                           (profile, command line, environment), or why it refuses it\n"
    "  sddl PATH...             each path's owner, group and DACL in SDDL\n"
    "  access-check --sddl SDDL --user SID [--group SID]... [--deny-only SID]...\n"
    "               [--restricting SID]... [--write-restricted] [--type TYPE] --desired MASK\n"
    "                           the rights a token of exactly these SIDs gets on an object\n"
    "                           with that descriptor: {\"granted\", \"allowed\"}; MASK in hex,\n"
    "                           0x02000000 for the maximum allowed; TYPE file (default),\n"
    "                           directory, desktop, window-station, process or token\n"
    "  effective REQUEST PATH... [--connect HOST:PORT]...\n"
    "                           what a session of the request lets the child do to each\n"
    "                           PATH (read, write, delete, execute), from the token the\n"
    "                           runner builds (the sandbox account logged on with the\n"
    "                           password the setup stored) and the entries on the machine; with\n"
    "                           --connect also whether it may open a TCP connection there\n"
    "  -h, --help               this text\n"
    "\n"
    "FILE is a file of this machine, or - for standard input. DIR, PATH and TEXT, and\n"
    "the paths inside the documents, are Windows path text. On Linux they reach the\n"
    "disk through the host layer: LAUNCH_HOST_MACHINE names a folder whose file\n"
    "\"drives\" maps drive letters to folders, one line each, such as C=/home/ada/c\n";

// A document already in memory, read the way standard input is.
class InMemoryInput final : public os::BufferedInput {
public:
    explicit InMemoryInput(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<std::span<const char>> fill_buf() override {
        return std::span<const char>(bytes_.data() + pos_, bytes_.size() - pos_);
    }
    void consume(std::size_t n) override { pos_ += n; }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

constexpr std::string_view kStandardInput = "-";

// The whole of standard input, up to `max_bytes`.
Result<std::string> read_all_stdin(std::size_t max_bytes) {
    auto in = os::lock_stdin();
    std::string out;
    for (;;) {
        TRY_ASSIGN(const std::span<const char> chunk, in.fill_buf());
        if (chunk.empty()) return out;
        if (out.size() + chunk.size() > max_bytes) return fail("standard input holds more than a profile");
        out.append(chunk.data(), chunk.size());
        in.consume(chunk.size());
    }
}

std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

// Options of `access` and `roots`.
struct PolicyArgs {
    std::string profile;
    std::string cwd;
    std::vector<std::string> workspace_roots;
    std::vector<std::string> probes;
    std::vector<std::string> paths;
};

// What a command takes besides the policy's own options.
enum class Probes { refused, allowed };
enum class Paths { refused, allowed };

Result<PolicyArgs> parse_policy_args(const std::vector<std::string>& args, Probes probes, Paths paths) {
    PolicyArgs out;
    std::optional<std::string> profile, cwd;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= args.size()) return fail("option " + a + " needs a value");
            return args[++i];
        };
        if (a == "--profile") {
            TRY_ASSIGN(profile, value());
        } else if (a == "--cwd") {
            TRY_ASSIGN(cwd, value());
        } else if (a == "--workspace-root") {
            TRY_ASSIGN(std::string v, value());
            out.workspace_roots.push_back(std::move(v));
        } else if (a == "--probe" && probes == Probes::allowed) {
            TRY_ASSIGN(std::string v, value());
            out.probes.push_back(std::move(v));
        } else if (a.starts_with("--")) {
            return fail("unknown option " + a);
        } else if (paths == Paths::allowed) {
            out.paths.push_back(a);
        } else {
            return fail("unexpected argument " + a);
        }
    }
    if (!profile) return fail("--profile FILE is required");
    if (!cwd) return fail("--cwd DIR is required");
    out.profile = *profile;
    out.cwd = *cwd;
    return out;
}

Result<permissions::PermissionProfile> read_profile(const std::string& file) {
    TRY_ASSIGN_CONTEXT(const std::string text,
                       file == kStandardInput ? read_all_stdin(kMaxProfileFile) : os::read_local_file(file, kMaxProfileFile),
                       "read profile " + file);
    TRY_ASSIGN_CONTEXT(auto profile, permissions::PermissionProfile::parse(text), "read profile " + file);
    return profile;
}

// The profile's filesystem policy, with project roots placed on the
// workspace roots when any are given.
Result<permissions::FileSystemSandboxPolicy> load_policy(const PolicyArgs& args) {
    TRY_ASSIGN(const auto profile, read_profile(args.profile));
    auto policy = profile.file_system_sandbox_policy();
    if (!args.workspace_roots.empty()) {
        std::vector<permissions::AbsolutePathBuf> roots;
        for (const auto& r : args.workspace_roots) {
            TRY_ASSIGN_CONTEXT(auto root, permissions::AbsolutePathBuf::from_absolute_path(r), "workspace root " + r);
            roots.push_back(std::move(root));
        }
        policy = permissions::materialize_project_roots_with_workspace_roots(policy, roots);
    }
    return policy;
}

OrderedJson path_list(const std::vector<permissions::AbsolutePathBuf>& paths) {
    OrderedJson out = OrderedJson::array();
    for (const auto& p : paths) out.push_back(p.as_str());
    return out;
}

Result<OrderedJson> cmd_path(const std::vector<std::string>& args) {
    if (args.empty()) return fail("path needs at least one TEXT");
    OrderedJson out = OrderedJson::array();
    for (const auto& text : args) {
        OrderedJson item = OrderedJson::object();
        item["input"] = text;
        auto abs = permissions::AbsolutePathBuf::from_absolute_path_checked(text);
        if (abs) item["absolute"] = abs->as_str();
        else item["error"] = abs.error().message();
        out.push_back(std::move(item));
    }
    return out;
}

bool begins_with_scheme(std::string_view text) {
    // Two characters at least: a single letter before a colon is a drive.
    if (text.empty() || !ascii_is_alpha(text[0])) return false;
    std::size_t i = 1;
    while (i < text.size() && (ascii_is_alnum(text[i]) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
        ++i;
    }
    return i >= 2 && i < text.size() && text[i] == ':';
}

Result<OrderedJson> cmd_uri(const std::vector<std::string>& args) {
    std::optional<std::string> text;
    auto convention = permissions::native_convention();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--convention") {
            if (i + 1 >= args.size()) return fail("option --convention needs a value");
            const std::string& c = args[++i];
            if (c == "windows") convention = permissions::PathConvention::windows;
            else if (c == "posix") convention = permissions::PathConvention::posix;
            else return fail("unknown convention " + c + " (windows or posix)");
        } else if (text) {
            return fail("uri takes one TEXT");
        } else {
            text = args[i];
        }
    }
    if (!text) return fail("uri needs a TEXT");
    OrderedJson out = OrderedJson::object();
    std::optional<permissions::PathUri> uri;
    if (begins_with_scheme(*text)) {
        auto parsed = permissions::PathUri::parse(*text);
        if (!parsed) {
            out["error"] = parsed.error().to_string();
            return out;
        }
        uri = std::move(*parsed);
    } else {
        uri = permissions::PathUri::from_absolute_native_path(*text, convention);
        if (!uri) {
            out["error"] = permissions::LegacyAppPathStringError::not_absolute(*text, convention).to_string();
            return out;
        }
    }
    out["uri"] = uri->as_str();
    const auto inferred = uri->infer_path_convention();
    out["convention"] = inferred ? OrderedJson(std::string(permissions::to_string(*inferred))) : OrderedJson(nullptr);
    const auto depth = uri->lexical_depth();
    out["depth"] = depth ? OrderedJson(*depth) : OrderedJson(nullptr);
    out["native"] = uri->inferred_native_path_string();
    out["opaque"] = uri->is_opaque();
    return out;
}

Result<OrderedJson> cmd_profile_json(const std::vector<std::string>& args) {
    if (args.size() != 1) return fail("profile-json takes one FILE");
    TRY_ASSIGN(const auto profile, read_profile(args[0]));
    TRY_ASSIGN_CONTEXT(OrderedJson out, permissions::to_json(profile), "write profile");
    return out;
}

// Per path what it really meets: the policy may grant a write that the
// protection of repository and tool metadata inside writable places then
// refuses, and the user sees that refusal and its reason, not "write".
Result<OrderedJson> cmd_access(const std::vector<std::string>& args) {
    TRY_ASSIGN(const PolicyArgs parsed, parse_policy_args(args, Probes::refused, Paths::allowed));
    if (parsed.paths.empty()) return fail("access needs at least one PATH");
    TRY_ASSIGN(const auto policy, load_policy(parsed));
    using permissions::FileSystemAccessMode;
    using permissions::FileSystemSandboxPolicy;
    using permissions::PathUri;
    using permissions::PolicyResolutionContext;
    const permissions::LocalPolicyFn<std::optional<std::string>> write_refusal =
        [](const FileSystemSandboxPolicy& p, const PathUri& uri, const PolicyResolutionContext& ctx) {
            if (permissions::can_write_path(p, uri, ctx)) return std::optional<std::string>();
            auto name = permissions::metadata_write_denial(p, uri, ctx);
            return std::optional<std::string>(name ? "`" + *name + "` is protected metadata inside a writable place: " +
                                                         "only a write entry on that folder or inside it allows writes there"
                                                   : "the write cannot be confirmed");
        };
    OrderedJson out = OrderedJson::array();
    for (const auto& p : parsed.paths) {
        auto access = permissions::resolve_access_for_local_path_with_cwd(policy, p, parsed.cwd);
        std::optional<std::string> refused;
        if (access == FileSystemAccessMode::Write) {
            // Nothing back means the path could not be resolved at all.
            refused = permissions::with_local_policy_context(p, parsed.cwd, policy, write_refusal)
                          .value_or(std::optional<std::string>("the path cannot be resolved"));
            if (refused) access = FileSystemAccessMode::Read;
        }
        OrderedJson item = OrderedJson::object();
        item["path"] = p;
        item["access"] = std::string(permissions::to_string(access));
        if (refused) item["write_refused"] = *refused;
        out.push_back(std::move(item));
    }
    return out;
}

Result<OrderedJson> cmd_roots(const std::vector<std::string>& args) {
    TRY_ASSIGN(const PolicyArgs parsed, parse_policy_args(args, Probes::allowed, Paths::refused));
    TRY_ASSIGN(const auto policy, load_policy(parsed));
    auto matcher = permissions::ReadDenyMatcher::try_new_for_local_paths(policy, parsed.cwd);
    if (!matcher) return fail(matcher.error());

    OrderedJson out = OrderedJson::object();
    out["full_disk_read"] = policy.has_full_disk_read_access();
    out["full_disk_write"] = policy.has_full_disk_write_access();
    out["readable"] = path_list(permissions::get_readable_roots_with_cwd(policy, parsed.cwd));
    OrderedJson writable = OrderedJson::array();
    for (const auto& root : permissions::get_writable_roots_with_cwd(policy, parsed.cwd)) {
        OrderedJson w = OrderedJson::object();
        w["root"] = root.root.as_str();
        w["read_only_subpaths"] = path_list(root.read_only_subpaths);
        w["protected_metadata_names"] = root.protected_metadata_names;
        writable.push_back(std::move(w));
    }
    out["writable"] = std::move(writable);
    OrderedJson denied = OrderedJson::array();
    for (const auto& probe : parsed.probes) denied.push_back(*matcher && (*matcher)->is_local_path_read_denied(probe));
    out["read_denied"] = std::move(denied);
    return out;
}

// What a session would grant the sandbox user for the request.
Result<OrderedJson> session_grants(const request::Request& request, const permissions::PermissionProfile& profile,
                                   const std::map<std::string, std::string>& environment) {
    return sandbox::describe_session_grants({profile, request.workspaceRoot, environment, request.state(), request.reads(),
                                             request.writes(), request.denied(), sandbox::launcher_user_profile(),
                                             sandbox::SetupRuntime::legacy});
}

// The request file, read as far as the launcher would read it.
Result<std::optional<InMemoryInput>> open_request(const std::string& file) {
    std::optional<InMemoryInput> from_file;
    if (file != kStandardInput) {
        // The longest line and its line feed, and one byte more so that a
        // line over the limit meets the launcher's own rule; a larger file is
        // no request. A file that cannot be read is the inspector's failure,
        // not a refusal.
        TRY_ASSIGN_CONTEXT(std::string text, os::read_local_file(file, request::kMaxRequestLine + 2),
                           "read request " + file);
        from_file.emplace(std::move(text));
    }
    return from_file;
}

// The launch the launcher derives from the request, or its refusal.
Result<request::Launch> derive_request(std::optional<InMemoryInput>& from_file) {
    std::string line;
    if (from_file) {
        TRY_ASSIGN(line, request::read_request_line(*from_file));
    } else {
        auto in = os::lock_stdin();
        TRY_ASSIGN(line, request::read_request_line(in));
    }
    return request::derive_launch(std::move(line));
}

// What the launcher would derive from a launch request in check mode, or why
// it would refuse the request: the launcher's own diagnostic line and the
// innermost reason, which the launcher itself never prints. The request is
// read as the launcher reads it: its first line, which must end in a line
// feed.
Result<OrderedJson> cmd_request(const std::vector<std::string>& args) {
    if (args.size() != 1) return fail("request takes one FILE");
    TRY_ASSIGN(std::optional<InMemoryInput> from_file, open_request(args[0]));

    const auto derive = [&]() -> Result<OrderedJson> {
        TRY_ASSIGN(const request::Launch launch, derive_request(from_file));
        TRY_ASSIGN(const auto environment, launch.request.environment());
        OrderedJson out = OrderedJson::object();
        TRY_ASSIGN(out["profile"], permissions::to_json(launch.profile));
        out["command"] = launch.request.command();
        out["environment"] = environment;
        TRY_ASSIGN(out["grants"], session_grants(launch.request, launch.profile, environment));
        return out;
    };
    auto derived = derive();
    if (derived) return derived;
    OrderedJson refused = OrderedJson::object();
    refused["refused"] = request::report(derived.error());
    refused["reason"] = derived.error().root_message();
    return refused;
}

// Each path's descriptor as the system reports it, or why it has none.
Result<OrderedJson> cmd_sddl(const std::vector<std::string>& args) {
    if (args.empty()) return fail("sddl needs at least one PATH");
    OrderedJson out = OrderedJson::array();
    for (const auto& path : args) {
        if (path.starts_with("--")) return fail("unknown option " + path);
        OrderedJson item = OrderedJson::object();
        item["path"] = path;
        auto sddl = os::read_path_security_descriptor_sddl(path);
        if (sddl) item["sddl"] = *sddl;
        else item["error"] = sddl.error().display_chain();
        out.push_back(std::move(item));
    }
    return out;
}

Result<std::uint32_t> parse_hex_mask(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (digits.empty() || digits.size() > 8 || ec != std::errc() || end != digits.data() + digits.size()) {
        return fail("--desired " + std::string(text) + " is not a 32-bit hex mask");
    }
    return value;
}

Result<os::access::ObjectType> parse_object_type(std::string_view text) {
    using os::access::ObjectType;
    if (text == "file") return ObjectType::file;
    if (text == "directory") return ObjectType::directory;
    if (text == "desktop") return ObjectType::desktop;
    if (text == "window-station") return ObjectType::window_station;
    if (text == "process") return ObjectType::process;
    if (text == "token") return ObjectType::token;
    return fail("unknown --type " + std::string(text) +
                " (file, directory, desktop, window-station, process or token)");
}

// The access check of a token that holds exactly the SIDs given: the user,
// enabled groups, deny-only groups and restricting SIDs.
Result<OrderedJson> cmd_access_check(const std::vector<std::string>& args) {
    namespace ac = os::access;
    std::optional<std::string> sddl, user;
    std::optional<std::uint32_t> desired;
    ac::Token token;
    auto type = ac::ObjectType::file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= args.size()) return fail("option " + a + " needs a value");
            return args[++i];
        };
        auto sid_value = [&]() -> Result<std::string> {
            TRY_ASSIGN(const std::string v, value());
            TRY_ASSIGN_CONTEXT(std::string sid, ac::canonical_sid(v), "option " + a);
            return sid;
        };
        if (a == "--sddl") {
            TRY_ASSIGN(sddl, value());
        } else if (a == "--user") {
            TRY_ASSIGN(user, sid_value());
        } else if (a == "--group") {
            TRY_ASSIGN(std::string sid, sid_value());
            token.groups.push_back({std::move(sid), ac::kGroupDefault});
        } else if (a == "--deny-only") {
            TRY_ASSIGN(std::string sid, sid_value());
            token.groups.push_back({std::move(sid), ac::kGroupUseForDenyOnly});
        } else if (a == "--restricting") {
            TRY_ASSIGN(std::string sid, sid_value());
            token.restricting_sids.push_back(std::move(sid));
        } else if (a == "--write-restricted") {
            token.write_restricted = true;
        } else if (a == "--type") {
            TRY_ASSIGN(const std::string v, value());
            TRY_ASSIGN(type, parse_object_type(v));
        } else if (a == "--desired") {
            TRY_ASSIGN(const std::string v, value());
            TRY_ASSIGN(desired, parse_hex_mask(v));
        } else {
            return fail("unknown argument " + a);
        }
    }
    if (!sddl) return fail("--sddl SDDL is required");
    if (!user) return fail("--user SID is required");
    if (!desired) return fail("--desired MASK is required");
    // A write-restricted token without restricting SIDs is no restricted
    // token at all; asking for one is a mistake, not a question.
    if (token.write_restricted && token.restricting_sids.empty()) {
        return fail("--write-restricted needs at least one --restricting SID");
    }
    token.user = *user;
    // Malformed text is refused here with the model's reason, on Windows too,
    // rather than with the bare code the system's conversion would give.
    TRY_CONTEXT(ac::parse_sddl(*sddl), "--sddl");
    TRY_ASSIGN(const ac::AccessResult result, os::system_access_check(*sddl, token, *desired, type));
    OrderedJson out = OrderedJson::object();
    out["granted"] = ac::hex_mask(result.granted);
    out["allowed"] = result.allowed;
    return out;
}

// ---- effective ---------------------------------------------------------------

// The capability SIDs the runner restricts the child's token to, as the
// spawn context chooses them: the write roots' SIDs when the child writes,
// else the "readonly" one. They are read from the state folder's "cap_sid"
// file and never created: a root the file has no SID for yet gets a fresh
// one at the session, which no entry on the machine names, and so it does
// here.
Result<std::vector<std::string>> session_capability_sids(const sandbox::ResolvedWindowsSandboxPermissions& permissions,
                                                         const request::Request& request,
                                                         const sandbox::Environment& environment) {
    const std::string quarn_home = request.state();
    std::optional<sandbox::CapSids> caps;
    const std::string file = sandbox::cap_sid_file_path(quarn_home);
    TRY_ASSIGN(const auto meta, os::symlink_metadata(file));
    if (meta) {
        TRY_ASSIGN_CONTEXT(const std::string text, os::read_small_file(file, sandbox::kCapSidFileMaxBytes),
                           "read cap sid file " + file);
        caps = sandbox::parse_cap_sids(text);
    }
    const auto known_or_fresh = [](const std::map<std::string, std::string>* map,
                                   const std::string& key) -> Result<std::string> {
        if (map != nullptr) {
            if (auto it = map->find(key); it != map->end()) return it->second;
        }
        return sandbox::make_random_cap_sid_string();
    };

    const sandbox::RootRequest roots{permissions, request.workspaceRoot, environment, quarn_home,
                                     sandbox::launcher_user_profile(), sandbox::HelperBinDir::leave};
    std::vector<std::string> sids;
    if (!permissions.uses_write_capabilities_for_cwd(roots.cwd, roots.env)) {
        if (caps) sids.push_back(caps->readonly);
        else { TRY_ASSIGN(sids.emplace_back(), sandbox::make_random_cap_sid_string()); }
        return sids;
    }
    const auto write_roots = sandbox::effective_write_roots_for_permissions(roots, request.writes());
    for (const auto& slot : sandbox::capability_sid_slots(roots.cwd, write_roots)) {
        const auto* map = !caps ? nullptr
                          : slot.map == sandbox::CapSidMap::workspace_by_cwd ? &caps->workspace_by_cwd
                                                                            : &caps->writable_root_by_path;
        TRY_ASSIGN(std::string sid, known_or_fresh(map, slot.key));
        sids.push_back(std::move(sid));
    }
    // The session refuses to start a writing child without one.
    if (sids.empty()) return fail(std::string(sandbox::kNoWriteRootCapabilitySids));
    return sids;
}

// A link's own list as a descriptor. The list is all that is read of it;
// the system's access check wants an owner and a group too, and SYSTEM
// stands in for both: an owner outside the child's token gives it nothing,
// and the child owns no link the setup protects.
std::string link_sddl(const os::ObjectDacl& dacl) {
    os::access::SecurityDescriptor sd;
    sd.owner = std::string(os::access::sid::kSystem);
    sd.group = std::string(os::access::sid::kSystem);
    if (!dacl.null_dacl) {
        sd.dacl.emplace();
        for (const auto& e : dacl.entries) {
            if (e.kind == os::AccessEntry::Kind::other) continue;
            sd.dacl->push_back({e.kind == os::AccessEntry::Kind::deny ? os::access::AceType::deny
                                                                     : os::access::AceType::allow,
                                e.flags, e.mask, e.sid});
        }
    }
    return os::access::format_sddl(sd);
}

Result<sandbox::DescribedObject> describe_path(const std::string& path) {
    TRY_ASSIGN(const auto meta, os::metadata(path));
    if (!meta) return fail("nothing at " + path);
    TRY_ASSIGN(std::string sddl, os::read_path_security_descriptor_sddl(path));
    return sandbox::DescribedObject{std::move(sddl), meta->kind == os::FileKind::directory};
}

// What decides one path: the object it reaches, the link it is (if it is
// one) and the folder that holds it.
Result<sandbox::PathDescriptors> path_descriptors(const std::string& path) {
    TRY_ASSIGN_CONTEXT(const auto absolute, permissions::AbsolutePathBuf::from_absolute_path_checked(path),
                       "path " + path);
    TRY_ASSIGN(const auto own, os::symlink_metadata(path));
    if (!own) return fail("nothing at " + path);
    sandbox::PathDescriptors out;
    if (own->kind == os::FileKind::symlink) {
        TRY_ASSIGN(const os::ObjectDacl dacl, os::read_link_dacl(path));
        // A link to a folder is a directory object (a junction, or a
        // directory symbolic link); a dangling one is taken as a file link.
        TRY_ASSIGN(const auto reached, os::metadata(path));
        out.link = sandbox::DescribedObject{link_sddl(dacl), reached && reached->kind == os::FileKind::directory};
        if (reached) { TRY_ASSIGN(out.target, describe_path(path)); }
    } else {
        TRY_ASSIGN(out.target, describe_path(path));
    }
    if (const auto parent = absolute.parent()) { TRY_ASSIGN(out.parent, describe_path(parent->as_str())); }
    return out;
}

// "HOST:PORT" or "[IPv6]:PORT".
Result<std::pair<std::string, std::uint16_t>> parse_endpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("--connect " + std::string(text) + " is not HOST:PORT");
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (host.empty() || port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port == 0) {
        return fail("--connect " + std::string(text) + " is not HOST:PORT");
    }
    return std::pair<std::string, std::uint16_t>(std::string(host), port);
}

// Whether the account may open each connection: the online account has the
// network; the offline account what the firewall rules on the machine
// leave it, none of them when the firewall filters nothing.
Result<OrderedJson> connect_answers(const std::vector<std::string>& endpoints, bool offline,
                                    const std::string& account_sid) {
    OrderedJson out = OrderedJson::array();
    std::optional<std::vector<os::FirewallRule>> rules;
    if (offline && !endpoints.empty()) {
        auto policy = os::FirewallPolicy::open();
        if (!policy) return pnl::unexpected(std::move(policy).error().error.context("open the firewall policy"));
        TRY_ASSIGN(const bool enabled, policy->enabled_on_current_profiles());
        if (enabled) { TRY_ASSIGN(rules, sandbox::machine_offline_firewall_rules(*policy)); }
        else rules.emplace();
    }
    for (const auto& text : endpoints) {
        TRY_ASSIGN(const auto endpoint, parse_endpoint(text));
        bool allowed = true;
        if (rules) { TRY_ASSIGN(allowed, sandbox::connect_allowed(*rules, account_sid, endpoint.first, endpoint.second)); }
        out.push_back({{"to", text}, {"allowed", allowed}});
    }
    return out;
}

// The token a session's child gets: the sandbox account logged on with the
// password the setup stored, as the session reads it, and restricted as the
// runner restricts it. Without a whole setup there is no account to ask
// for, and no answer.
Result<os::ChildToken> child_token(setup::SandboxNetworkIdentity identity, std::string_view quarn_home,
                                   const std::vector<std::string>& capability_sids) {
    TRY_ASSIGN(std::optional<setup::SandboxIdentity> creds, setup::select_identity(identity, quarn_home));
    if (!creds) {
        return fail("no sandbox setup in " + std::string(quarn_home) +
                    " (setup marker and users file of the current version): run the setup first");
    }
    WipedString<char> password;
    password.text = std::move(creds->password);
    // A short password lives inside the string itself and is copied, not moved.
    wipe(creds->password);
    const std::string_view expected = setup::expected_username(identity);
    if (creds->username != expected) {
        return fail("the users file names " + creds->username + " where the setup's account is " +
                    std::string(expected));
    }
    TRY_ASSIGN_CONTEXT(os::ChildToken token,
                       os::ChildToken::logon({creds->username, password.text, capability_sids}),
                       "log on the sandbox account " + creds->username);
    return token;
}

// What a session of the request lets its child do: the sandbox account's
// token as the runner restricts it, asked against each path's descriptor by
// the system's access check (the model natively).
Result<OrderedJson> cmd_effective(const std::vector<std::string>& args) {
    std::optional<std::string> request_file;
    std::vector<std::string> paths, endpoints;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--connect") {
            if (i + 1 >= args.size()) return fail("option --connect needs a value");
            endpoints.push_back(args[++i]);
        } else if (a.starts_with("--")) {
            return fail("unknown option " + a);
        } else if (!request_file) {
            request_file = a;
        } else {
            paths.push_back(a);
        }
    }
    if (!request_file) return fail("effective needs a REQUEST file");
    if (paths.empty() && endpoints.empty()) return fail("effective needs at least one PATH or --connect");

    TRY_ASSIGN(std::optional<InMemoryInput> from_file, open_request(*request_file));
    auto launch = derive_request(from_file);
    if (!launch) return fail("the launcher refuses the request: " + request::report(launch.error()));
    TRY_ASSIGN(const auto environment, launch->request.environment());
    TRY_ASSIGN(const auto workspace, permissions::AbsolutePathBuf::from_absolute_path(launch->request.workspaceRoot));
    TRY_ASSIGN(const auto resolved,
               sandbox::ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(
                   launch->profile, {workspace}));

    const auto identity = setup::network_identity_from_permissions(resolved, false);
    const std::string_view account = setup::expected_username(identity);
    TRY_ASSIGN_CONTEXT(const auto account_sid_bytes, sandbox::resolve_sid(account), "the sandbox account");
    TRY_ASSIGN(const std::string account_sid, sandbox::string_from_sid_bytes(account_sid_bytes));

    OrderedJson answers = OrderedJson::array();
    std::optional<os::ChildToken> token;
    if (!paths.empty()) {
        TRY_ASSIGN(const auto capability_sids, session_capability_sids(resolved, launch->request, environment));
        TRY_ASSIGN(token, child_token(identity, launch->request.state(), capability_sids));
    }
    const sandbox::AccessAsk ask = [&token](const std::string& sddl, std::uint32_t desired,
                                            os::access::ObjectType type) {
        return token->access_check(sddl, desired, type);
    };
    for (const auto& path : paths) {
        OrderedJson item = OrderedJson::object();
        item["path"] = path;
        sandbox::EffectiveAccess access;
        auto descriptors = path_descriptors(path);
        if (descriptors) {
            TRY_ASSIGN_CONTEXT(access, sandbox::effective_access(*descriptors, ask), "effective access");
        }
        item["read"] = access.read;
        item["write"] = access.write;
        item["delete"] = access.del;
        item["execute"] = access.execute;
        // A path that cannot be described is reported with everything
        // refused and the reason, never as open.
        if (!descriptors) item["error"] = descriptors.error().display_chain();
        answers.push_back(std::move(item));
    }
    if (endpoints.empty()) return answers;
    OrderedJson out = OrderedJson::object();
    out["paths"] = std::move(answers);
    TRY_ASSIGN(out["connect"], connect_answers(endpoints, setup::uses_offline_identity(identity), account_sid));
    return out;
}

int run(const std::vector<std::string>& argv) {
    if (argv.size() == 1 && (argv[0] == "--help" || argv[0] == "-h")) {
        return os::write_all(os::StdStream::out, kUsage) ? 0 : 1;
    }
    const std::string_view cmd = argv.empty() ? std::string_view() : std::string_view(argv[0]);
    const std::vector<std::string> rest(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    Result<OrderedJson> result = OrderedJson();
    if (cmd == "path") result = cmd_path(rest);
    else if (cmd == "uri") result = cmd_uri(rest);
    else if (cmd == "profile-json") result = cmd_profile_json(rest);
    else if (cmd == "access") result = cmd_access(rest);
    else if (cmd == "roots") result = cmd_roots(rest);
    else if (cmd == "request") result = cmd_request(rest);
    else if (cmd == "sddl") result = cmd_sddl(rest);
    else if (cmd == "access-check") result = cmd_access_check(rest);
    else if (cmd == "effective") result = cmd_effective(rest);
    else {
        // No command, or one that does not exist: say which, then how to ask.
        std::string text = argv.empty() ? std::string() : "sandbox-policy: unknown command " + std::string(cmd) + "\n";
        text += kUsage;
        (void)os::write_all(os::StdStream::err, text);
        return kExitBadInput;
    }
    if (!result) {
        // One line, whatever the chain's messages hold.
        std::string line = "sandbox-policy: " + result.error().display_chain();
        for (char& c : line) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        (void)os::write_all(os::StdStream::err, line + "\n");
        return kExitBadInput;
    }
    if (!os::write_all(os::StdStream::out, dump(*result))) return 1;
    return 0;
}

}  // namespace
}  // namespace pnl::inspector

int main(int argc, char** argv) {
    pnl::os::prepare_process();
    return pnl::inspector::run(pnl::os::arguments(argc, argv));
}
