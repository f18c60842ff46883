// What the sandboxed child may do to a file or folder, asked of the access
// check with the token the command runner gives it: the sandbox account's
// logon, restricted (WRITE_RESTRICTED) to the session's capability SIDs and
// the logon SID. The descriptors are the caller's: this module reads nothing
// of the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/access_control.hpp"

namespace pnl::sandbox {

// The logon SID a model token carries. A real logon gets a fresh
// S-1-5-5-0-<n>; no entry the setup makes names one, so any value answers
// the same.
inline constexpr std::string_view kModelLogonSid = "S-1-5-5-0-1";

// The child's token: user `account_sid`; the groups an interactive logon of
// a standard local account holds (CreateProcessWithLogonW logs on through
// the secondary logon service as LOGON32_LOGON_INTERACTIVE): Everyone,
// LOCAL, Users, INTERACTIVE, Authenticated Users, This Organization, Local
// account and the logon SID; restricted to `capability_sids` and the logon
// SID, for write access only.
[[nodiscard]] os::access::Token sandbox_child_token(std::string_view account_sid,
                                                     const std::vector<std::string>& capability_sids,
                                                     std::string_view logon_sid = kModelLogonSid);

struct EffectiveAccess {
    bool read = false;
    bool write = false;
    bool del = false;
    bool execute = false;
    friend bool operator==(const EffectiveAccess&, const EffectiveAccess&) = default;
};

// One object's descriptor in SDDL, and whether it is a folder.
struct DescribedObject {
    std::string sddl;
    bool is_directory = false;
};

// The descriptors that decide one path: what opening it reaches (a link
// followed; nullopt when a link leads nowhere), the object the path itself
// names (the link, when it is one: deleting the path deletes that), and the
// folder that holds it.
struct PathDescriptors {
    std::optional<DescribedObject> target;
    // nullopt: the path is no link, and `target` is the object itself.
    std::optional<DescribedObject> link;
    // nullopt: a drive root, which no folder holds.
    std::optional<DescribedObject> parent;
};

// The access check that answers: the model natively, the system's own
// where it has one (os::system_access_check).
using AccessAsk = std::function<Result<os::access::AccessResult>(const std::string& sddl,
                                                                 const os::access::Token& token,
                                                                 std::uint32_t desired, os::access::ObjectType type)>;

// read = FILE_GENERIC_READ, write = FILE_WRITE_DATA | FILE_APPEND_DATA
// (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY on a folder), execute =
// FILE_GENERIC_EXECUTE, each on the target (all false when there is none:
// nothing is there to open); delete = DELETE on the object the path names,
// or FILE_DELETE_CHILD on its folder.
[[nodiscard]] Result<EffectiveAccess> effective_access(const PathDescriptors& path, const os::access::Token& token,
                                                       const AccessAsk& ask);

}  // namespace pnl::sandbox
