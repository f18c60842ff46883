// The one derivation of a launch from its request line, shared by the
// launcher (check mode and session mode) and the inspector, so that the
// inspector refuses exactly what the launcher would refuse.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "os/stdio.hpp"
#include "permissions/profile.hpp"
#include "request/request.hpp"

namespace pnl::request {

// What a launch derives from its request before anything is opened: the
// request, valid, and its permission profile, which the Windows sandbox has
// been found able to enforce.
struct Launch {
    Request request;
    permissions::PermissionProfile profile;
};

// The request line from `input`, under the input stage. The driver reads
// standard input this way; the inspector reads a file the same way, so that
// it refuses what the launcher would refuse.
[[nodiscard]] Result<std::string> read_request_line(os::BufferedInput& input);

// Decoding, validation, the profile and the policy check, each failure
// marked with its stage. The one derivation of a launch: check mode, session
// mode and the inspector all go through it. The line is released once it
// has been decoded.
[[nodiscard]] Result<Launch> derive_launch(std::string line);

// Resolves the profile for the Windows sandbox against the one workspace root
// and checks that an elevated sandbox can enforce it there.
[[nodiscard]] Result<void> check_policy(const permissions::PermissionProfile& profile, std::string_view workspace_root);

}  // namespace pnl::request
