#include "sandbox/acl.hpp"

#include <algorithm>
#include <set>

#include "os/filesystem.hpp"
#include "permissions/absolute_path.hpp"
#include "sandbox/root_gathering.hpp"

namespace pnl::sandbox {
namespace {

bool is_filesystem_root(std::string_view path) {
    const auto parsed = permissions::WindowsPath::parse(path);
    return parsed.is_absolute() && parsed.components.empty();
}

// ERROR_FILE_NOT_FOUND / ENOENT (both 2) and ERROR_PATH_NOT_FOUND; and
// whatever the path's own metadata shows to be absent (ENOTDIR natively).
bool is_not_found(const Error& error, std::string_view path) {
    const auto code = error.first_os_code();
    if (code == 2u || code == 3u) return true;
    auto meta = os::symlink_metadata(path);
    return meta && !meta->has_value();
}

// Something is there, a link that leads nowhere included: a read-only link
// is protected as an object whether or not its target exists.
bool object_exists(std::string_view path) {
    const auto meta = os::symlink_metadata(path);
    return meta && meta->has_value();
}

}  // namespace

AllowDenyPaths compute_allow_paths_for_permissions(const ResolvedWindowsSandboxPermissions& permissions,
                                                   std::string_view cwd, const Environment& env) {
    AllowDenyPaths out;
    for (const auto& writable : permissions.writable_roots_for_cwd(cwd, env)) {
        const std::string root = canonicalize_path(writable.root);
        if (path_exists(root)) out.allow.insert(root);
        for (const auto& sub : writable.read_only_subpaths) {
            if (object_exists(sub)) out.deny.insert(sub);
        }
    }
    return out;
}

Result<std::vector<std::string>> plan_deny_read_acl_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> planned;
    std::set<std::string> keys;
    const auto add = [&](const std::string& path) {
        if (keys.insert(lexical_path_key(path)).second) planned.push_back(path);
    };
    for (const auto& path : paths) {
        add(path);
        auto canonical = os::canonical_path(path);
        if (canonical) {
            add(canonicalize_path(path));
            continue;
        }
        // Only absence lets the plan go on (the path itself is still
        // planned); any other failure, such as access denied, leaves the
        // real target unknown and ends the plan.
        if (is_not_found(canonical.error(), path)) continue;
        return pnl::unexpected(std::move(canonical).error().context("canonicalize deny-read path " + path));
    }
    for (const auto& path : planned) {
        if (is_filesystem_root(path)) return fail("refusing to apply a deny-read ACE to filesystem root " + path);
    }
    return planned;
}

void allow_null_device(const os::LocalSid& sid) {
    (void)os::set_object_access_for_sid(os::kNullDevicePath, sid.bytes(), kNullDeviceAccess);
}

}  // namespace pnl::sandbox
