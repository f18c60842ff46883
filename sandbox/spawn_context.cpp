/*
 * Prepares everything a sandboxed spawn needs in one pass. The child's environment is first
 * cleaned in place, then the sandbox folder is created and the start is logged. When the
 * permissions write to cwd, write roots are derived next. After that the identity store is asked
 * for credentials and the token's capability SIDs are loaded. Once credentials are held, each
 * later failure wipes the password before returning, and the first capability SID is granted the
 * null device before the context is built.
 */
#include "sandbox/spawn_context.hpp"

#include <algorithm>

#include "common/path_text.hpp"
#include "common/secret.hpp"
#include "sandbox/acl.hpp"
#include "sandbox/cap.hpp"
#include "sandbox/logging.hpp"

namespace pnl::sandbox {
namespace {

// The sets in a fixed order, so that the same request always hands the
// identity store the same lists.
PathList sorted_list(const std::unordered_set<std::string>& paths) {
    PathList out(paths.begin(), paths.end());
    std::sort(out.begin(), out.end(), PathLess{});
    return out;
}

// cap_sids go into the token in this order; grant_sid receives the null-device grant and is always
// the first entry of cap_sids.
struct TokenSids {
    std::vector<std::string> cap_sids;
    std::string grant_sid;
};

Result<TokenSids> token_sids(std::string_view quarn_home, std::string_view cwd, bool uses_write_capabilities,
                             const PathList& write_roots) {
    TRY_ASSIGN(const CapSids caps, load_or_create_cap_sids(quarn_home));
    // Read-only run: the single read-only capability SID serves as both the token list and the
    // grant SID.
    if (!uses_write_capabilities) return TokenSids{{caps.readonly}, caps.readonly};
    TRY_ASSIGN(const auto roots, root_capability_sids(quarn_home, cwd, write_roots));
    // A write run whose roots all fell to the filters fails here, so front() below always has an
    // element and the context's cap_sids is never empty.
    if (roots.empty()) return fail(std::string(kNoWriteRootCapabilitySids));
    TokenSids sids;
    for (const auto& root : roots) sids.cap_sids.push_back(root.sid);
    sids.grant_sid = sids.cap_sids.front();
    return sids;
}

}  // namespace

Result<ElevatedSpawnContext> prepare_elevated_spawn_context_for_permissions_with_policy(
    const ResolvedWindowsSandboxPermissions& permissions, std::string_view quarn_home, std::string_view cwd,
    Environment& env, const std::vector<std::string>& command, const SpawnRootOptions& roots,
    const UserProfile& user_profile, const ObtainSandboxCreds& obtain_creds) {
    normalize_null_device_env(env);
    ensure_non_interactive_pager(env);
    inherit_path_env(env);
    inject_git_safe_directory(env, cwd);

    const std::string sandbox_home = join_path(quarn_home, kSandboxDirName);
    TRY(ensure_quarn_home_exists(sandbox_home));
    log_start(command, sandbox_home);

    const bool uses_write_capabilities = permissions.uses_write_capabilities_for_cwd(cwd, env);
    const AllowDenyPaths allow_deny = compute_allow_paths_for_permissions(permissions, cwd, env);
    PathList allow = sorted_list(allow_deny.allow);
    PathList deny = sorted_list(allow_deny.deny);

    PathList write_roots;
    if (uses_write_capabilities) {
        const RootRequest request{permissions, std::string(cwd), env, std::string(quarn_home), user_profile};
        // Explicit write roots from the request replace the sorted allow list as the candidate
        // set; the filters may still drop entries.
        write_roots = effective_write_roots_for_permissions(request, roots.write_roots ? roots.write_roots : allow);
    }

    // Without the identity store nobody can vouch for the account: refuse.
    if (!obtain_creds) return fail("sandbox credentials are not available: no identity store");
    LogonCredsRequest creds_request{
        permissions,
        cwd,
        env,
        quarn_home,
        roots.read_roots,
        roots.read_roots_include_platform_defaults,
        uses_write_capabilities ? std::optional<PathList>(write_roots) : roots.write_roots,
        roots.deny_read_paths,
        roots.deny_write_paths.empty() ? std::move(deny) : roots.deny_write_paths,
        roots.force_offline,
        roots.use_marker_proxy_settings,
    };
    TRY_ASSIGN(SandboxCreds creds, obtain_creds(creds_request));

    // From here each failure wipes the clear-text password before returning, since creds is
    // dropped along with the error.
    auto sids = token_sids(quarn_home, cwd, uses_write_capabilities, write_roots);
    if (!sids) {
        wipe(creds.password);
        return pnl::unexpected(std::move(sids).error());
    }
    auto grant = os::LocalSid::from_string(sids->grant_sid);
    if (!grant) {
        wipe(creds.password);
        return pnl::unexpected(std::move(grant).error());
    }
    allow_null_device(*grant);

    // sandbox_home is passed twice: once as the folder and once as log_dir.
    return ElevatedSpawnContext{sandbox_home, std::move(creds), std::move(sids->cap_sids), sandbox_home};
}

}  // namespace pnl::sandbox
