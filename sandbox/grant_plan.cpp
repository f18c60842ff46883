/*
 * Works out, without changing anything, what a session would grant. It resolves the profile for
 * the one workspace root and computes the spawn's write roots when the policy has any. Those roots
 * go in as overrides to the setup payload's root building, and the result is reported as one
 * ordered JSON object. Each filtering stage records the candidates it dropped in a trace, and the
 * traces end up under "removed".
 */
#include "sandbox/grant_plan.hpp"

#include "permissions/absolute_path.hpp"
#include "sandbox/acl.hpp"
#include "sandbox/cap.hpp"

namespace pnl::sandbox {
namespace {

using permissions::OrderedJson;

// Builds one {"path","filter"} object for each dropped candidate, in trace order.
OrderedJson removed_json(const RootTrace& trace) {
    OrderedJson out = OrderedJson::array();
    for (const auto& removed : trace) out.push_back({{"path", removed.path}, {"filter", removed.step}});
    return out;
}

}  // namespace

Result<OrderedJson> describe_session_grants(const SessionGrantInputs& inputs) {
    TRY_ASSIGN(const auto workspace, permissions::AbsolutePathBuf::from_absolute_path(inputs.workspace_root));
    TRY_ASSIGN(const auto permissions,
               ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(inputs.profile,
                                                                                                  {workspace}));
    const RootRequest request{permissions, inputs.workspace_root, inputs.env, inputs.quarn_home, inputs.user_profile,
                              HelperBinDir::leave};
    const bool uses_write = permissions.uses_write_capabilities_for_cwd(request.cwd, request.env);

    // The spawn context's write roots, then the setup payload built from them.
    RootTrace write_trace;
    RootTrace read_trace;
    // Both stages receive the same write_trace: this one and build_payload_roots below.
    const PathList spawn_write_roots =
        uses_write ? effective_write_roots_for_permissions(request, inputs.writes, &write_trace) : PathList();
    SetupRootOverrides overrides;
    overrides.read_roots = inputs.reads;
    // Without write capabilities the spawn computes no write roots, so the payload is built from
    // the request's write roots as given.
    overrides.write_roots = uses_write ? spawn_write_roots : inputs.writes;
    overrides.deny_read_paths = inputs.denied;
    overrides.deny_write_paths = inputs.denied;
    const PayloadRoots roots = build_payload_roots(request, overrides, inputs.runtime, &read_trace, &write_trace);

    OrderedJson out = OrderedJson::object();
    out["user_profile"] = inputs.user_profile ? OrderedJson(*inputs.user_profile) : OrderedJson(nullptr);
    out["uses_write_capabilities"] = uses_write;
    out["read_roots"] = roots.read_roots;
    out["write_roots"] = roots.write_roots;

    OrderedJson slots = OrderedJson::array();
    if (uses_write) {
        for (const auto& slot : capability_sid_slots(request.cwd, spawn_write_roots)) {
            slots.push_back({{"root", slot.root},
                             {"map", slot.map == CapSidMap::workspace_by_cwd ? "workspace_by_cwd" : "writable_root_by_path"},
                             {"key", slot.key}});
        }
    } else {
        // A read-only spawn still reports one slot, with a null root and key, so the array is
        // never empty.
        slots.push_back({{"root", nullptr}, {"map", "readonly"}, {"key", nullptr}});
    }
    out["capability_sid_slots"] = std::move(slots);

    auto deny_read = plan_deny_read_acl_paths(build_payload_deny_read_paths(overrides.deny_read_paths));
    // A refused deny-read plan does not fail the whole description. The plan becomes null and the
    // error chain is shown beside it.
    if (deny_read) {
        out["deny_read_plan"] = *deny_read;
    } else {
        out["deny_read_plan"] = nullptr;
        out["deny_read_refused"] = deny_read.error().display_chain();
    }
    out["deny_write_paths"] = build_payload_deny_write_paths(request, overrides.deny_write_paths);
    out["removed"] = {{"write", removed_json(write_trace)}, {"read", removed_json(read_trace)}};
    return out;
}

}  // namespace pnl::sandbox
