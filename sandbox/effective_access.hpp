// What the sandboxed child may do to a file or folder, asked of the access
// check with the token the command runner gives it (os/child_token.hpp): the
// sandbox account's logon, restricted (WRITE_RESTRICTED) to the session's
// capability SIDs and the logon SID. The descriptors and the check are the
// caller's: this module reads nothing of the machine.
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

// The access check that answers for the child's token: the model natively,
// the system's own on Windows (os::ChildToken::access_check).
using AccessAsk = std::function<Result<os::access::AccessResult>(const std::string& sddl, std::uint32_t desired,
                                                                 os::access::ObjectType type)>;

// read = FILE_GENERIC_READ, write = FILE_WRITE_DATA | FILE_APPEND_DATA
// (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY on a folder), execute =
// FILE_GENERIC_EXECUTE, each on the target (all false when there is none:
// nothing is there to open); delete = DELETE on the object the path names,
// or FILE_DELETE_CHILD on its folder.
[[nodiscard]] Result<EffectiveAccess> effective_access(const PathDescriptors& path, const AccessAsk& ask);

}  // namespace pnl::sandbox
