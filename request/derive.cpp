#include "request/derive.hpp"

#include <optional>

#include "protocol/stage_codes.hpp"
#include "request/request_line.hpp"
#include "request/step.hpp"
#include "request/validate.hpp"
#include "sandbox/resolved_permissions.hpp"

namespace pnl::request {

using protocol::kInputStage;
using protocol::kPolicyStage;

Result<std::string> read_request_line(os::BufferedInput& input) {
    return step(Code{kInputStage}, [&] { return first_line(input); });
}

Result<Launch> derive_launch(std::string line) {
    TRY_ASSIGN(Request request, step(Code{kInputStage}, [&] {
                   auto decoded = decode_request(line);
                   // Up to 8 MiB that nothing needs past decoding.
                   std::string().swap(line);
                   return decoded;
               }));
    TRY(step(Code{kInputStage}, [&] { return validate(request); }));
    // The profile and its resolution carry no stage: their failures are
    // reported by their own codes, if any.
    TRY_ASSIGN(permissions::PermissionProfile profile, step(std::nullopt, [&] { return request.profile(); }));
    TRY(check_policy(profile, request.workspaceRoot));
    return Launch{std::move(request), std::move(profile)};
}

Result<void> check_policy(const permissions::PermissionProfile& profile, std::string_view workspace_root) {
    TRY_ASSIGN(const auto resolved,
               step(std::nullopt, [&]() -> Result<sandbox::ResolvedWindowsSandboxPermissions> {
                   TRY_ASSIGN(const auto root, permissions::AbsolutePathBuf::from_absolute_path(workspace_root));
                   return sandbox::ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(
                       profile, {root});
               }));
    // Only needed for this check: a session resolves its own from the request.
    return step(Code{kPolicyStage}, [&] { return resolved.validate_elevated_filesystem_policy(workspace_root); });
}

}  // namespace pnl::request
