// The private desktop a sandboxed child runs on, so that it never shares the
// interactive desktop with the user's own windows. Only the launching user
// and the sandbox account may use it. Children of the same sandbox account
// under exactly the same sandbox policy share one desktop for the life of
// the process; the policy that decides the sharing is a fingerprint of
// everything that determines what a child may reach.
//
// Failures also write one marker line to standard error ("B_DESKTOP_..."),
// so that a failed start can be placed even where the error chain is lost.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/desktop.hpp"
#include "os/sid_text.hpp"
#include "sandbox/logging.hpp"
#include "sandbox/root_gathering.hpp"

namespace pnl::spawn {

inline constexpr std::string_view kDesktopNamePrefix = "TolvaBSandboxDesktop-";
// DESKTOP_READOBJECTS | CREATEWINDOW | CREATEMENU | HOOKCONTROL | ENUMERATE |
// WRITEOBJECTS | SWITCHDESKTOP, READ_CONTROL, WRITE_DAC.
inline constexpr std::uint32_t kDesktopCreateAccess = 0x601CF;
// All desktop rights and DELETE, READ_CONTROL, WRITE_DAC, WRITE_OWNER.
inline constexpr std::uint32_t kDesktopOwnerAccess = 0xF01FF;
// All desktop rights and READ_CONTROL.
inline constexpr std::uint32_t kDesktopSandboxAccess = 0x201FF;

inline constexpr std::string_view kMarkerResolveSidFailed = "B_DESKTOP_RESOLVE_SID_FAILED";
inline constexpr std::string_view kMarkerOwnerTokenFailed = "B_DESKTOP_OWNER_TOKEN_FAILED";
inline constexpr std::string_view kMarkerOwnerSidFailed = "B_DESKTOP_OWNER_SID_FAILED";
inline constexpr std::string_view kMarkerSddlFailed = "B_DESKTOP_SDDL_FAILED";
inline constexpr std::string_view kMarkerCreateFailed = "B_DESKTOP_CREATE_FAILED";

// Paths in a policy are held in their component form (separators made
// backslashes, no trailing separator), so that two spellings of one path
// are one element.
using PathSet = std::set<std::string, sandbox::PathLess>;

// Compared field by field in this order; every set is ordered, so the same
// inputs in any order give an equal policy.
struct DesktopPolicy {
    bool uses_write_capabilities = false;
    std::set<os::SidBytes> capability_sids;
    bool network_enabled = false;
    std::optional<os::SidBytes> network_restricting_sid;
    std::optional<PathSet> read_roots;
    PathSet write_roots;
    PathSet deny_read_paths;
    PathSet deny_write_paths;

    friend bool operator==(const DesktopPolicy&, const DesktopPolicy&) = default;
    friend auto operator<=>(const DesktopPolicy&, const DesktopPolicy&) = default;

    // The policy of an elevated-sandbox child: the setup payload's roots and
    // deny lists, its capability SIDs and network. `runtime` is the setup's
    // runtime, decided once by the caller.
    [[nodiscard]] static Result<DesktopPolicy> elevated(const sandbox::RootRequest& request,
                                                        sandbox::SetupRootOverrides overrides,
                                                        const std::vector<std::string>& cap_sids,
                                                        const std::optional<std::string>& restricting_sid,
                                                        sandbox::SetupRuntime runtime);
};

struct PrivateDesktop {
    std::string name;
    os::Desktop handle;
};

// "D:P(A;;0xf01ff;;;<owner>)(A;;0x201ff;;;<sandbox>)", then
// "(A;;0x201ff;;;<SID>)" for each restricting SID: a protected list granting
// the launching user, the sandbox account and the child's restricting SIDs,
// nobody else. The child's token is write-restricted, so the write-class
// desktop rights that starting a process with a user interface asks for
// (creating windows and menus, writing objects) must pass a second check
// against the restricting SIDs; without an entry for one of them that check
// fails and the child cannot start on the desktop.
[[nodiscard]] std::string desktop_sddl(std::string_view owner_sid, std::string_view sandbox_sid,
                                       const std::vector<std::string>& restricting_sids = {});
// The prefix and 32 lower-case hex digits of a random 128-bit value.
[[nodiscard]] Result<std::string> random_desktop_name();

// The name of the desktop shared by children of `account_name` under
// `policy`, created on first use and kept until the process ends.
[[nodiscard]] Result<std::string> shared_private_desktop_for_user(std::string_view account_name,
                                                                  const DesktopPolicy& policy, sandbox::LogDir log_dir);
// A new desktop for the sandbox account of that SID and a child restricted
// to these SIDs (the shared desktop passes the policy's capability SIDs).
[[nodiscard]] Result<PrivateDesktop> private_desktop_for_account_sid(
    std::string_view account_sid, sandbox::LogDir log_dir, const std::vector<std::string>& restricting_sids = {});

}  // namespace pnl::spawn
