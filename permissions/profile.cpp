#include "permissions/profile.hpp"

#include <cstdio>
#include <cstdlib>

namespace pnl::permissions {
namespace {

using MKind = ManagedFileSystemPermissions::Kind;

Result<std::vector<FileSystemSandboxEntry>> entries_from_json(const json::Document& doc, const json::Value& value) {
    if (!value.is_array()) return pnl::unexpected(invalid_type(value, "a sequence"));
    std::vector<FileSystemSandboxEntry> out;
    for (const auto& e : value) {
        TRY_ASSIGN(FileSystemSandboxEntry entry, entry_from_json(doc, e));
        out.push_back(std::move(entry));
    }
    return out;
}

// A positive count, or absent (null reads as absent).
Result<std::optional<std::uint64_t>> depth_from_json(const json::Value* value) {
    if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() == 0) {
        return pnl::unexpected(invalid_type(*value, "a nonzero unsigned integer"));
    }
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

const json::Value* field(const json::Value& object, std::string_view name) {
    auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
}

Result<void> only_keys(const json::Value& object, std::initializer_list<std::string_view> known) {
    for (const auto& [key, _] : object.items()) {
        bool ok = false;
        for (auto k : known) ok = ok || key == k;
        if (!ok) return fail("unknown field `" + key + "`");
    }
    return {};
}

Result<ManagedFileSystemPermissions> managed_fs_from_json(const json::Document& doc, const json::Value& value) {
    if (!value.is_object()) return pnl::unexpected(invalid_type(value, "managed file system permissions"));
    TRY(refuse_duplicate_keys(doc, value));
    const json::Value* type = field(value, "type");
    if (type == nullptr) return pnl::unexpected(missing_field("type"));
    if (!type->is_string()) return pnl::unexpected(invalid_type(*type, "a string"));
    const auto& t = type->get_ref<const std::string&>();
    ManagedFileSystemPermissions out;
    if (t == "unrestricted") {
        out.kind = MKind::Unrestricted;
        return out;
    }
    if (t != "restricted") return pnl::unexpected(unknown_variant(t, {"restricted", "unrestricted"}));
    const json::Value* entries = field(value, "entries");
    if (entries == nullptr) return pnl::unexpected(missing_field("entries"));
    TRY_ASSIGN(out.entries, entries_from_json(doc, *entries));
    TRY_ASSIGN(out.glob_scan_max_depth, depth_from_json(field(value, "glob_scan_max_depth")));
    return out;
}

Result<PermissionProfile> tagged_from_json(const json::Document& doc, const json::Value& value) {
    if (!value.is_object()) return pnl::unexpected(invalid_type(value, "a permission profile"));
    TRY(refuse_duplicate_keys(doc, value));
    const json::Value* type = field(value, "type");
    if (type == nullptr) return pnl::unexpected(missing_field("type"));
    if (!type->is_string()) return pnl::unexpected(invalid_type(*type, "a string"));
    const auto& t = type->get_ref<const std::string&>();
    if (t == "disabled") return PermissionProfile::disabled();
    if (t != "managed" && t != "external") return pnl::unexpected(unknown_variant(t, {"managed", "disabled", "external"}));
    const json::Value* network = field(value, "network");
    if (t == "managed") {
        const json::Value* fs = field(value, "file_system");
        if (fs == nullptr) return pnl::unexpected(missing_field("file_system"));
        if (network == nullptr) return pnl::unexpected(missing_field("network"));
        TRY_ASSIGN(ManagedFileSystemPermissions managed, managed_fs_from_json(doc, *fs));
        TRY_ASSIGN(const NetworkSandboxPolicy net, network_policy_from_json(*network));
        return PermissionProfile::managed(std::move(managed), net);
    }
    if (network == nullptr) return pnl::unexpected(missing_field("network"));
    TRY_ASSIGN(const NetworkSandboxPolicy net, network_policy_from_json(*network));
    return PermissionProfile::external(net);
}

Result<FileSystemPermissions> canonical_fs_from_json(const json::Document& doc, const json::Value& value) {
    if (!value.is_object()) return pnl::unexpected(invalid_type(value, "file system permissions"));
    TRY(refuse_duplicate_keys(doc, value));
    TRY(only_keys(value, {"entries", "glob_scan_max_depth"}));
    FileSystemPermissions out;
    if (const json::Value* entries = field(value, "entries"); entries != nullptr && !entries->is_null()) {
        TRY_ASSIGN(out.entries, entries_from_json(doc, *entries));
    }
    TRY_ASSIGN(out.glob_scan_max_depth, depth_from_json(field(value, "glob_scan_max_depth")));
    return out;
}

Result<std::vector<AbsolutePathBuf>> roots_from_json(const json::Value* value) {
    std::vector<AbsolutePathBuf> out;
    if (value == nullptr || value->is_null()) return out;
    if (!value->is_array()) return pnl::unexpected(invalid_type(*value, "a sequence"));
    for (const auto& v : *value) {
        TRY_ASSIGN(AbsolutePathBuf path, AbsolutePathBuf::from_json(v));
        out.push_back(std::move(path));
    }
    return out;
}

Result<FileSystemPermissions> read_write_fs_from_json(const json::Document& doc, const json::Value& value) {
    if (!value.is_object()) return pnl::unexpected(invalid_type(value, "read and write roots"));
    TRY(refuse_duplicate_keys(doc, value));
    TRY(only_keys(value, {"read", "write"}));
    TRY_ASSIGN(const auto read, roots_from_json(field(value, "read")));
    TRY_ASSIGN(const auto write, roots_from_json(field(value, "write")));
    return FileSystemPermissions::from_read_write_roots(read, write);
}

Result<PermissionProfile> legacy_from_json(const json::Document& doc, const json::Value& value) {
    if (!value.is_object()) return pnl::unexpected(invalid_type(value, "a legacy permission profile"));
    TRY(refuse_duplicate_keys(doc, value));
    TRY(only_keys(value, {"network", "file_system"}));
    NetworkSandboxPolicy network = NetworkSandboxPolicy::Restricted;
    if (const json::Value* n = field(value, "network"); n != nullptr && !n->is_null()) {
        if (!n->is_object()) return pnl::unexpected(invalid_type(*n, "network permissions"));
        TRY(refuse_duplicate_keys(doc, *n));
        TRY(only_keys(*n, {"enabled"}));
        if (const json::Value* enabled = field(*n, "enabled"); enabled != nullptr && !enabled->is_null()) {
            if (!enabled->is_boolean()) return pnl::unexpected(invalid_type(*enabled, "a boolean"));
            if (enabled->get<bool>()) network = NetworkSandboxPolicy::Enabled;
        }
    }
    ManagedFileSystemPermissions fs;
    if (const json::Value* f = field(value, "file_system"); f != nullptr && !f->is_null()) {
        auto canonical = canonical_fs_from_json(doc, *f);
        if (!canonical) canonical = read_write_fs_from_json(doc, *f);
        if (!canonical) return fail(std::string(kFileSystemMismatch));
        fs.entries = std::move(canonical->entries);
        fs.glob_scan_max_depth = canonical->glob_scan_max_depth;
    }
    return PermissionProfile::managed(std::move(fs), network);
}

}  // namespace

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
    std::fputs("internal error: entered unreachable code: external filesystem policies are represented by "
               "PermissionProfile::External\n",
               stderr);
    std::abort();
}

FileSystemSandboxPolicy PermissionProfile::file_system_sandbox_policy() const {
    switch (kind) {
        case Kind::Managed: return file_system.to_sandbox_policy();
        case Kind::Disabled: return FileSystemSandboxPolicy::unrestricted();
        case Kind::External: return FileSystemSandboxPolicy::external_sandbox();
    }
    return FileSystemSandboxPolicy::restricted({});
}

NetworkSandboxPolicy PermissionProfile::network_sandbox_policy() const {
    return kind == Kind::Disabled ? NetworkSandboxPolicy::Enabled : network;
}

std::pair<FileSystemSandboxPolicy, NetworkSandboxPolicy> PermissionProfile::to_runtime_permissions() const {
    return {file_system_sandbox_policy(), network_sandbox_policy()};
}

PermissionProfile PermissionProfile::from_runtime_permissions(const FileSystemSandboxPolicy& fs,
                                                              NetworkSandboxPolicy network) {
    const auto enforcement =
        fs.kind == FileSystemSandboxKind::ExternalSandbox ? SandboxEnforcement::External : SandboxEnforcement::Managed;
    return from_runtime_permissions_with_enforcement(enforcement, fs, network);
}

PermissionProfile PermissionProfile::from_runtime_permissions_with_enforcement(SandboxEnforcement enforcement,
                                                                               const FileSystemSandboxPolicy& fs,
                                                                               NetworkSandboxPolicy network) {
    if (fs.kind == FileSystemSandboxKind::ExternalSandbox) return external(network);
    if (fs.kind == FileSystemSandboxKind::Unrestricted && enforcement == SandboxEnforcement::Disabled) return disabled();
    return managed(ManagedFileSystemPermissions::from_sandbox_policy(fs), network);
}

Result<OrderedJson> PermissionProfile::to_json() const {
    OrderedJson out = OrderedJson::object();
    switch (kind) {
        case Kind::Disabled:
            out["type"] = "disabled";
            return out;
        case Kind::External:
            out["type"] = "external";
            out["network"] = permissions::to_json(network);
            return out;
        case Kind::Managed:
            break;
    }
    out["type"] = "managed";
    OrderedJson fs = OrderedJson::object();
    if (file_system.kind == MKind::Unrestricted) {
        fs["type"] = "unrestricted";
    } else {
        fs["type"] = "restricted";
        OrderedJson entries = OrderedJson::array();
        for (const auto& e : file_system.entries) {
            TRY_ASSIGN(OrderedJson entry, permissions::to_json(e));
            entries.push_back(std::move(entry));
        }
        fs["entries"] = std::move(entries);
        if (file_system.glob_scan_max_depth) fs["glob_scan_max_depth"] = *file_system.glob_scan_max_depth;
    }
    out["file_system"] = std::move(fs);
    out["network"] = permissions::to_json(network);
    return out;
}

Result<PermissionProfile> PermissionProfile::from_json(const json::Document& doc, const json::Value& value) {
    // The forms are tried in turn; as with any untagged reading, the reasons
    // each attempt failed are not reported, only that none matched.
    if (auto tagged = tagged_from_json(doc, value)) return tagged;
    if (auto legacy = legacy_from_json(doc, value)) return legacy;
    return fail(std::string(kProfileMismatch));
}

Result<PermissionProfile> PermissionProfile::parse(std::string_view text) {
    TRY_ASSIGN(const json::Document doc, json::parse_document(text));
    return from_json(doc, doc.value);
}

bool operator==(const PermissionProfile& a, const PermissionProfile& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case PermissionProfile::Kind::Managed: return a.file_system == b.file_system && a.network == b.network;
        case PermissionProfile::Kind::Disabled: return true;
        case PermissionProfile::Kind::External: return a.network == b.network;
    }
    return false;
}

FileSystemPermissions FileSystemPermissions::from_read_write_roots(const std::vector<AbsolutePathBuf>& read,
                                                                   const std::vector<AbsolutePathBuf>& write) {
    FileSystemPermissions out;
    for (const auto& p : read) out.entries.push_back(FileSystemSandboxEntry::make(file_system_path(p), FileSystemAccessMode::Read));
    for (const auto& p : write) out.entries.push_back(FileSystemSandboxEntry::make(file_system_path(p), FileSystemAccessMode::Write));
    return out;
}

}  // namespace pnl::permissions
