/*
 * Reads and writes permission profiles as JSON, and converts them to and from the runtime pair of
 * filesystem sandbox policy and network policy. PermissionProfile::parse checks the text, then
 * from_json tries the tagged form, whose type is managed, disabled or external. If that fails, it
 * reads the legacy form of network and file_system objects, where file_system is either a
 * canonical entry list or read and write root lists. Writing always produces the tagged form. A
 * zero glob_scan_max_depth is refused when read and dropped when converted from a sandbox policy.
 */
#include "permissions/profile.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/unreachable.hpp"
#include "permissions/absolute_path_json.hpp"
#include "permissions/policy_json.hpp"
#include "permissions/profile_json.hpp"

namespace pnl::permissions {
namespace {

using MKind = ManagedFileSystemPermissions::Kind;

using json::Record;
using json::UnknownKeys;

// A non-array is reported against the entries field of r. The first entry that fails to read
// aborts the whole list, and entry order is preserved.
Result<std::vector<FileSystemSandboxEntry>> entries_from_json(const Record& r, json::View value) {
    if (!value.is_array()) return pnl::unexpected(r.invalid_type("entries", value, "a sequence"));
    std::vector<FileSystemSandboxEntry> out;
    for (const json::View item : value.elements()) {
        TRY_ASSIGN(FileSystemSandboxEntry entry, entry_from_json(item));
        out.push_back(std::move(entry));
    }
    return out;
}

// A positive count, or absent (null reads as absent).
Result<std::optional<std::uint64_t>> depth_from_json(const Record& r) {
    TRY_ASSIGN(const std::optional<std::uint64_t> depth, r.optional<std::uint64_t>("glob_scan_max_depth"));
    // Comparing the optional with zero is false when the field is absent, so only an explicit 0 is
    // refused.
    if (depth == std::uint64_t{0}) {
        return pnl::unexpected(r.invalid_value("glob_scan_max_depth", "0", "a nonzero unsigned integer"));
    }
    return depth;
}

Result<ManagedFileSystemPermissions> managed_fs_from_json(json::View value) {
    TRY_ASSIGN(const Record r, Record::read(value, "ManagedFileSystemPermissions",
                                            {"type", "entries", "glob_scan_max_depth"}, UnknownKeys::ignore));
    TRY_ASSIGN(const std::string type, r.required<std::string>("type"));
    ManagedFileSystemPermissions out;
    // An unrestricted form returns at once, without reading entries or glob_scan_max_depth, so
    // invalid values there go unnoticed.
    if (type == "unrestricted") {
        out.kind = MKind::Unrestricted;
        return out;
    }
    if (type != "restricted") return pnl::unexpected(json::unknown_variant(type, {"restricted", "unrestricted"}));
    // A restricted form must carry entries; the depth is optional.
    TRY_ASSIGN(const json::View entries, r.required<json::View>("entries"));
    TRY_ASSIGN(out.entries, entries_from_json(r, entries));
    TRY_ASSIGN(out.glob_scan_max_depth, depth_from_json(r));
    return out;
}

Result<PermissionProfile> tagged_from_json(json::View value) {
    TRY_ASSIGN(const Record r, Record::read(value, "PermissionProfile", {"type", "file_system", "network"},
                                            UnknownKeys::ignore));
    TRY_ASSIGN(const std::string type, r.required<std::string>("type"));
    // A disabled profile needs nothing else; file_system and network are not read.
    if (type == "disabled") return PermissionProfile::disabled();
    if (type != "managed" && type != "external") {
        return pnl::unexpected(json::unknown_variant(type, {"managed", "disabled", "external"}));
    }
    if (type == "managed") {
        // Both fields are required before either is parsed, so a missing network is reported ahead
        // of an error inside file_system.
        TRY_ASSIGN(const json::View fs, r.required<json::View>("file_system"));
        TRY_ASSIGN(const std::string network_name, r.required<std::string>("network"));
        TRY_ASSIGN(ManagedFileSystemPermissions managed, managed_fs_from_json(fs));
        TRY_ASSIGN(const NetworkSandboxPolicy net, network_policy_from_name(network_name));
        return PermissionProfile::managed(std::move(managed), net);
    }
    // An external profile reads only network; any file_system field is ignored.
    TRY_ASSIGN(const std::string network_name, r.required<std::string>("network"));
    TRY_ASSIGN(const NetworkSandboxPolicy net, network_policy_from_name(network_name));
    return PermissionProfile::external(net);
}

// The canonical form: only "entries" (absent or null: none) and the depth.
Result<FileSystemPermissions> canonical_fs_from_json(json::View value) {
    // Unknown keys are refused so that an object of read and write roots fails here and reaches
    // read_write_fs_from_json instead.
    TRY_ASSIGN(const Record r, Record::read(value, "FileSystemPermissions", {"entries", "glob_scan_max_depth"},
                                            UnknownKeys::refuse));
    FileSystemPermissions out;
    TRY_ASSIGN(const std::optional<json::View> entries, r.optional<json::View>("entries"));
    if (entries) {
        TRY_ASSIGN(out.entries, entries_from_json(r, *entries));
    }
    TRY_ASSIGN(out.glob_scan_max_depth, depth_from_json(r));
    return out;
}

// An absent field yields an empty list. Each element must read as an absolute path and is
// converted from a view to a value for absolute_path_from_json.
Result<std::vector<AbsolutePathBuf>> roots_from_json(const Record& r, std::string_view field) {
    std::vector<AbsolutePathBuf> out;
    TRY_ASSIGN(const std::optional<json::View> roots, r.optional<json::View>(field));
    if (!roots) return out;
    if (!roots->is_array()) return pnl::unexpected(r.invalid_type(field, *roots, "a sequence"));
    for (const json::View item : roots->elements()) {
        TRY_ASSIGN(AbsolutePathBuf path, absolute_path_from_json(json::to_value(item)));
        out.push_back(std::move(path));
    }
    return out;
}

Result<FileSystemPermissions> read_write_fs_from_json(json::View value) {
    TRY_ASSIGN(const Record r, Record::read(value, "LegacyReadWriteRoots", {"read", "write"}, UnknownKeys::refuse));
    TRY_ASSIGN(const auto read, roots_from_json(r, "read"));
    TRY_ASSIGN(const auto write, roots_from_json(r, "write"));
    // Read roots become Read entries placed ahead of the write roots, which become Write entries.
    return FileSystemPermissions::from_read_write_roots(read, write);
}

// Told apart from the tagged form by its keys, so unknown keys are refused.
Result<PermissionProfile> legacy_from_json(json::View value) {
    TRY_ASSIGN(const Record r, Record::read(value, "LegacyPermissionProfile", {"network", "file_system"},
                                            UnknownKeys::refuse));
    // Network defaults to Restricted. Only an explicit enabled true turns it on; false or an
    // absent enabled leaves it restricted.
    NetworkSandboxPolicy network = NetworkSandboxPolicy::Restricted;
    TRY_ASSIGN(const std::optional<json::View> n, r.optional<json::View>("network"));
    if (n) {
        TRY_ASSIGN(const Record permissions, Record::read(*n, "NetworkPermissions", {"enabled"}, UnknownKeys::refuse));
        TRY_ASSIGN(const std::optional<bool> enabled, permissions.optional<bool>("enabled"));
        if (enabled == true) network = NetworkSandboxPolicy::Enabled;
    }
    // Without file_system the profile keeps a default ManagedFileSystemPermissions. Example: {}
    // fails the tagged reader for lack of type, and reads here as managed with default filesystem
    // permissions and restricted network.
    ManagedFileSystemPermissions fs;
    TRY_ASSIGN(const std::optional<json::View> f, r.optional<json::View>("file_system"));
    if (f) {
        // The canonical form is tried first, then read and write roots. Both refuse unknown keys,
        // so an object that mixes entries with read or write matches neither. The specific errors
        // are then replaced by kFileSystemMismatch.
        auto canonical = canonical_fs_from_json(*f);
        if (!canonical) canonical = read_write_fs_from_json(*f);
        if (!canonical) return fail(std::string(kFileSystemMismatch));
        fs.entries = std::move(canonical->entries);
        fs.glob_scan_max_depth = canonical->glob_scan_max_depth;
    }
    return PermissionProfile::managed(std::move(fs), network);
}

}  // namespace

// Copies entries and depth into a Restricted policy; an Unrestricted kind drops them.
FileSystemSandboxPolicy ManagedFileSystemPermissions::to_sandbox_policy() const {
    if (kind == MKind::Unrestricted) return FileSystemSandboxPolicy::unrestricted();
    FileSystemSandboxPolicy policy = FileSystemSandboxPolicy::restricted(entries);
    policy.glob_scan_max_depth = glob_scan_max_depth;
    return policy;
}

ManagedFileSystemPermissions ManagedFileSystemPermissions::from_sandbox_policy(const FileSystemSandboxPolicy& policy) {
    ManagedFileSystemPermissions out;
    switch (policy.kind) {
        case FileSystemSandboxKind::Restricted:
            out.entries = policy.entries;
            // A zero depth is dropped so that the written profile still passes depth_from_json,
            // which refuses 0.
            if (policy.glob_scan_max_depth && *policy.glob_scan_max_depth != 0) {
                out.glob_scan_max_depth = policy.glob_scan_max_depth;
            }
            return out;
        case FileSystemSandboxKind::Unrestricted:
            out.kind = MKind::Unrestricted;
            return out;
        case FileSystemSandboxKind::ExternalSandbox:
            break;
    }
    // External policies belong to PermissionProfile::External.
    // from_runtime_permissions_with_enforcement returns before reaching this for them.
    unreachable("external filesystem policies are represented by PermissionProfile::External");
}

FileSystemSandboxPolicy PermissionProfile::file_system_sandbox_policy() const {
    switch (kind) {
        case Kind::Managed: return file_system.to_sandbox_policy();
        // Disabled and External profiles ignore their stored file_system.
        case Kind::Disabled: return FileSystemSandboxPolicy::unrestricted();
        case Kind::External: return FileSystemSandboxPolicy::external_sandbox();
    }
    // Reached only by a kind outside the three enumerators.
    return FileSystemSandboxPolicy::restricted({});
}

NetworkSandboxPolicy PermissionProfile::network_sandbox_policy() const {
    // A disabled profile reports its network as enabled, whatever its stored network value.
    return kind == Kind::Disabled ? NetworkSandboxPolicy::Enabled : network;
}

std::pair<FileSystemSandboxPolicy, NetworkSandboxPolicy> PermissionProfile::to_runtime_permissions() const {
    return {file_system_sandbox_policy(), network_sandbox_policy()};
}

PermissionProfile PermissionProfile::from_runtime_permissions(const FileSystemSandboxPolicy& fs,
                                                              NetworkSandboxPolicy network) {
    // Managed is chosen for every non-external policy, so this overload never yields a disabled
    // profile. Example: a disabled profile's runtime pair, Unrestricted with Enabled network,
    // comes back as managed Unrestricted with Enabled network.
    const auto enforcement =
        fs.kind == FileSystemSandboxKind::ExternalSandbox ? SandboxEnforcement::External : SandboxEnforcement::Managed;
    return from_runtime_permissions_with_enforcement(enforcement, fs, network);
}

PermissionProfile PermissionProfile::from_runtime_permissions_with_enforcement(SandboxEnforcement enforcement,
                                                                               const FileSystemSandboxPolicy& fs,
                                                                               NetworkSandboxPolicy network) {
    // An ExternalSandbox policy yields an external profile whatever the enforcement. An
    // Unrestricted policy yields a disabled profile only under Disabled enforcement. Every other
    // combination becomes managed, including External enforcement of a non-external policy.
    if (fs.kind == FileSystemSandboxKind::ExternalSandbox) return external(network);
    if (fs.kind == FileSystemSandboxKind::Unrestricted && enforcement == SandboxEnforcement::Disabled) return disabled();
    return managed(ManagedFileSystemPermissions::from_sandbox_policy(fs), network);
}

Result<OrderedJson> to_json(const PermissionProfile& profile) {
    OrderedJson out = OrderedJson::object();
    // Always writes the tagged form, in the order type, file_system, network. The disabled form
    // carries only its type, and the external form omits file_system.
    switch (profile.kind) {
        case PermissionProfile::Kind::Disabled:
            out["type"] = "disabled";
            return out;
        case PermissionProfile::Kind::External:
            out["type"] = "external";
            out["network"] = permissions::to_json(profile.network);
            return out;
        case PermissionProfile::Kind::Managed:
            break;
    }
    out["type"] = "managed";
    OrderedJson fs = OrderedJson::object();
    if (profile.file_system.kind == MKind::Unrestricted) {
        fs["type"] = "unrestricted";
    } else {
        fs["type"] = "restricted";
        OrderedJson entries = OrderedJson::array();
        for (const auto& e : profile.file_system.entries) {
            // Any entry whose path cannot round-trip fails the whole profile.
            TRY_ASSIGN(OrderedJson entry, permissions::to_json(e));
            entries.push_back(std::move(entry));
        }
        fs["entries"] = std::move(entries);
        // The depth appears only when set; entries is written even when empty.
        if (profile.file_system.glob_scan_max_depth) fs["glob_scan_max_depth"] = *profile.file_system.glob_scan_max_depth;
    }
    out["file_system"] = std::move(fs);
    out["network"] = permissions::to_json(profile.network);
    return out;
}

Result<json::RawValue> to_json_text(const PermissionProfile& profile) {
    TRY_ASSIGN(const OrderedJson value, to_json(profile));
    std::string text;
    try {
        // Produces compact output and keeps non-ASCII text as is. The strict handler throws
        // type_error on invalid UTF-8, which is turned into an error result here.
        text = value.dump(-1, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::strict);
    } catch (const OrderedJson::type_error&) {
        return fail("text contains invalid UTF-8 characters");
    }
    return json::RawValue::from_text(std::move(text));
}

Result<PermissionProfile> PermissionProfile::from_json(json::View value) {
    // The forms are tried in turn; as with any untagged reading, the reasons
    // each attempt failed are not reported, only that none matched.
    if (auto tagged = tagged_from_json(value)) return tagged;
    // A tagged object always has a type key, which the legacy reader refuses, so a malformed
    // tagged profile never reads as legacy.
    if (auto legacy = legacy_from_json(value)) return legacy;
    return fail(std::string(kProfileMismatch));
}

Result<PermissionProfile> PermissionProfile::parse(std::string_view text) {
    // The text is checked as JSON before any form is tried, and a syntax error is returned as is.
    TRY_ASSIGN(const json::View value, json::check(text));
    return from_json(value);
}

bool operator==(const PermissionProfile& a, const PermissionProfile& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case PermissionProfile::Kind::Managed: return a.file_system == b.file_system && a.network == b.network;
        // Only the fields each kind uses are compared. Disabled profiles are always equal, and
        // external profiles compare network alone, ignoring file_system.
        case PermissionProfile::Kind::Disabled: return true;
        case PermissionProfile::Kind::External: return a.network == b.network;
    }
    return false;
}

FileSystemPermissions FileSystemPermissions::from_read_write_roots(const std::vector<AbsolutePathBuf>& read,
                                                                   const std::vector<AbsolutePathBuf>& write) {
    FileSystemPermissions out;
    // Duplicates are kept, read roots come before write roots, and each root is converted to a
    // concrete URI path.
    for (const auto& p : read) out.entries.push_back(FileSystemSandboxEntry::make(file_system_path(p), FileSystemAccessMode::Read));
    for (const auto& p : write) out.entries.push_back(FileSystemSandboxEntry::make(file_system_path(p), FileSystemAccessMode::Write));
    return out;
}

}  // namespace pnl::permissions
