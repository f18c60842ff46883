/*
 * Creates and reuses private desktops for sandboxed children. DesktopPolicy::elevated turns a
 * launch request into the desktop's key: capability SIDs, network setting, and the read, write and
 * deny paths, each in one comparable form. shared_private_desktop_for_user resolves the account's
 * SID and returns the name of the desktop cached for that SID and policy. On a miss,
 * private_desktop_for_account_sid creates one under a random name, with an access list from
 * desktop_sddl. The cache keeps each PrivateDesktop, name and handle, for the life of the process.
 */
#include "spawn/desktop.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "common/ascii.hpp"
#include "os/random.hpp"
#include "os/security.hpp"
#include "os/stdio.hpp"
#include "permissions/absolute_path.hpp"
#include "sandbox/acl.hpp"
#include "sandbox/cap.hpp"

namespace pnl::spawn {
namespace {

// A failed write to standard error is ignored, so a marker never changes the caller's result.
void write_marker(std::string_view line) { (void)os::write_all(os::StdStream::err, std::string(line) + "\n"); }

// Paths are stored as WindowsPath parses and re-renders them, so two spellings that parse alike
// become one set element.
std::string component_form(std::string_view path) { return permissions::WindowsPath::parse(path).to_string(); }

template <class Paths>
PathSet path_set(const Paths& paths) {
    PathSet out;
    for (const auto& p : paths) out.insert(component_form(p));
    return out;
}

// Gives SDDL an access mask in numeric form, for example 31 becomes "0x1f"; sixteen bytes hold
// "0x", eight hex digits and the terminator.
std::string hex(std::uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", value);
    return buf;
}

// One per process: the lock is held while a desktop is created, so that
// callers with the same key get the same desktop.
struct DesktopCache {
    std::mutex lock;
    std::map<std::pair<std::string, DesktopPolicy>, PrivateDesktop> desktops;
};

DesktopCache& desktop_cache() {
    static DesktopCache cache;
    return cache;
}

}  // namespace

Result<DesktopPolicy> DesktopPolicy::elevated(const sandbox::RootRequest& request, sandbox::SetupRootOverrides overrides,
                                              const std::vector<std::string>& cap_sids,
                                              const std::optional<std::string>& restricting_sid,
                                              sandbox::SetupRuntime runtime) {
    // The read roots are gathered from the request only when the overrides give none.
    if (!overrides.read_roots) overrides.read_roots = sandbox::gather_read_roots(request, runtime);
    const sandbox::PayloadRoots roots = sandbox::build_payload_roots(request, overrides, runtime);

    DesktopPolicy policy;
    policy.uses_write_capabilities = request.permissions.uses_write_capabilities_for_cwd(request.cwd, request.env);
    for (const auto& sid : cap_sids) {
        // One malformed capability SID string makes the whole policy fail.
        TRY_ASSIGN(os::SidBytes bytes, sandbox::sid_bytes_from_string(sid));
        policy.capability_sids.insert(std::move(bytes));
    }
    policy.network_enabled = request.permissions.network_policy() == permissions::NetworkSandboxPolicy::Enabled;
    if (restricting_sid) {
        TRY_ASSIGN(os::SidBytes bytes, sandbox::sid_bytes_from_string(*restricting_sid));
        policy.network_restricting_sid = std::move(bytes);
    }
    policy.read_roots = path_set(roots.read_roots);
    policy.write_roots = path_set(roots.write_roots);
    // With no deny-read override, the plan starts from an empty list.
    TRY_ASSIGN(const auto deny_read,
               sandbox::plan_deny_read_acl_paths(overrides.deny_read_paths.value_or(sandbox::PathList())));
    policy.deny_read_paths = path_set(deny_read);
    PathSet deny_write;
    for (const auto& path : sandbox::build_payload_deny_write_paths(request, overrides.deny_write_paths)) {
        // Deny-write paths are canonicalized before being brought to component form.
        deny_write.insert(component_form(sandbox::canonicalize_path(path)));
    }
    policy.deny_write_paths = std::move(deny_write);
    return policy;
}

std::string desktop_sddl(std::string_view owner_sid, std::string_view sandbox_sid,
                         const std::vector<std::string>& restricting_sids) {
    // "D:P" marks the access list protected from inheritance, and it holds only allow entries: the
    // owner, the sandbox account, then each restricting SID. For example, owner O, account S and
    // one SID C give "D:P(A;;owner;;;O)(A;;sandbox;;;S)(A;;sandbox;;;C)" with the masks in hex.
    std::string sddl = "D:P(A;;" + hex(kDesktopOwnerAccess) + ";;;" + std::string(owner_sid) + ")(A;;" +
                       hex(kDesktopSandboxAccess) + ";;;" + std::string(sandbox_sid) + ")";
    for (const auto& sid : restricting_sids) sddl += "(A;;" + hex(kDesktopSandboxAccess) + ";;;" + sid + ")";
    return sddl;
}

// Sixteen random bytes give 32 lowercase hex digits after the prefix.
Result<std::string> random_desktop_name() {
    std::uint8_t bytes[16];
    TRY(os::fill_random(bytes));
    std::string name(kDesktopNamePrefix);
    name += lower_hex(bytes);
    return name;
}

Result<std::string> shared_private_desktop_for_user(std::string_view account_name, const DesktopPolicy& policy,
                                                    sandbox::LogDir log_dir) {
    const auto resolve = [&]() -> Result<std::string> {
        TRY_ASSIGN(const os::SidBytes bytes, sandbox::resolve_sid(account_name));
        return sandbox::string_from_sid_bytes(bytes);
    };
    auto sid = resolve();
    if (!sid) {
        write_marker(kMarkerResolveSidFailed);
        return pnl::unexpected(std::move(sid).error());
    }
    DesktopCache& cache = desktop_cache();
    // The lock spans both the lookup and the creation, so a second caller with the same key waits
    // and then finds the first one's desktop.
    const std::lock_guard guard(cache.lock);
    auto key = std::make_pair(std::move(*sid), policy);
    if (auto it = cache.desktops.find(key); it != cache.desktops.end()) return it->second.name;
    std::vector<std::string> restricting;
    // The capability SIDs are written into the SDDL in the policy set's order.
    for (const auto& capability : policy.capability_sids) {
        TRY_ASSIGN(std::string text, sandbox::string_from_sid_bytes(capability));
        restricting.push_back(std::move(text));
    }
    TRY_ASSIGN(PrivateDesktop desktop, private_desktop_for_account_sid(key.first, log_dir, restricting));
    std::string name = desktop.name;
    // The cache keeps the desktop's handle; the caller gets only a copy of its name.
    cache.desktops.emplace(std::move(key), std::move(desktop));
    return name;
}

Result<PrivateDesktop> private_desktop_for_account_sid(std::string_view account_sid, sandbox::LogDir log_dir,
                                                       const std::vector<std::string>& restricting_sids) {
    auto token = sandbox::get_current_token_for_restriction();
    if (!token) {
        write_marker(kMarkerOwnerTokenFailed);
        return pnl::unexpected(std::move(token).error());
    }
    auto owner = sandbox::get_user_sid_bytes(*token);
    // The token is released once its user SID has been read, before either outcome is checked.
    token->reset();
    if (!owner) {
        write_marker(kMarkerOwnerSidFailed);
        return pnl::unexpected(std::move(owner).error());
    }
    TRY_ASSIGN(const std::string owner_sid, sandbox::string_from_sid_bytes(*owner));

    auto descriptor = os::security_descriptor_from_sddl(desktop_sddl(owner_sid, account_sid, restricting_sids));
    if (!descriptor) {
        write_marker(kMarkerSddlFailed);
        return pnl::unexpected(std::move(descriptor).error());
    }
    TRY_ASSIGN(std::string name, random_desktop_name());
    auto desktop = os::create_desktop(name, kDesktopCreateAccess, *descriptor);
    // The descriptor is released whether or not the creation succeeded.
    descriptor->reset();
    if (!desktop) {
        // When the error carries no system code, the marker and the log both show 0.
        const std::uint32_t code = desktop.error().first_os_code().value_or(0);
        write_marker(std::string(kMarkerCreateFailed) + " win32=" + std::to_string(code));
        const std::string message = "CreateDesktopW failed for shared private desktop: " + std::to_string(code);
        sandbox::debug_log(message, log_dir);
        return fail(message);
    }
    return PrivateDesktop{std::move(name), std::move(*desktop)};
}

}  // namespace pnl::spawn
