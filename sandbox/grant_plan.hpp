// What a session would grant the sandbox user, worked out the way a session
// works it out but without creating anything (no SID, no access entry, no
// setup run): the read and write roots after every filter, with the filter
// that removed each candidate; the write roots' capability-SID slots in the
// "cap_sid" file; the deny-read plan and the deny-write paths. It answers
// "why can the sandbox not write here?" for the inspector.
#pragma once

#include <string>

#include "common/error.hpp"
#include "permissions/policy_json.hpp"
#include "permissions/profile.hpp"
#include "sandbox/root_gathering.hpp"

namespace pnl::sandbox {

struct SessionGrantInputs {
    const permissions::PermissionProfile& profile;
    // The workspace root, which is also the child's working directory.
    std::string workspace_root;
    Environment env;
    std::string quarn_home;
    // The request's read roots, write roots and denied paths, as a session
    // hands them to the setup.
    PathList reads;
    PathList writes;
    PathList denied;
    UserProfile user_profile;
    SetupRuntime runtime = SetupRuntime::legacy;
};

// One JSON object; an error only when the profile cannot be resolved.
[[nodiscard]] Result<permissions::OrderedJson> describe_session_grants(const SessionGrantInputs& inputs);

}  // namespace pnl::sandbox
