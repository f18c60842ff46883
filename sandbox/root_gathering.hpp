// The read and write roots that the sandbox user is granted, gathered from
// the resolved permissions and cleaned by a chain of filters that keep
// secrets out of reach:
//
//   - the user's profile folder is never granted whole, only child by child;
//   - twelve credential folders of the profile are never granted at all;
//   - profile children that the ssh configuration depends on (identity
//     files, known hosts, included files) are never granted;
//   - the launcher's own state folders are never writable.
//
// Paths are compared by their key: the canonical path (links resolved, the
// real case) in its plain form (a verbatim \\?\ prefix taken off, whatever
// the length) with "/" separators, lower-cased in ASCII. Every filter works on
// keys, so a root spelled in another case or with other separators, or
// reached through a link, meets the same filter as the real folder.
//
// A write root that cannot be checked is not granted: a root whose canonical
// path cannot be had is dropped at the end of the write chain, and when an
// ssh configuration file exists but cannot be read, every profile child is
// dropped, since its dependencies are unknown.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/resolved_permissions.hpp"
#include "sandbox/spawn_prep.hpp"

namespace pnl::sandbox {

using PathList = std::vector<std::string>;
// The user's profile folder, USERPROFILE of the launcher; every profile step
// does nothing without it.
using UserProfile = std::optional<std::string>;

// Compared with the first component below the profile, ignoring ASCII case.
inline constexpr std::array<std::string_view, 12> kSensitiveProfileNames = {
    ".ssh", ".tsh", ".brev", ".gnupg", ".aws", ".azure", ".kube", ".docker", ".config", ".npm", ".pki", ".terraform.d",
};
// On drive C whatever the system drive is.
inline constexpr std::array<std::string_view, 4> kPlatformDefaultReadRoots = {
    R"(C:\Windows)", R"(C:\Program Files)", R"(C:\Program Files (x86))", R"(C:\ProgramData)",
};
inline constexpr std::string_view kSandboxDirName = ".sandbox";
inline constexpr std::string_view kHelperBinDirName = ".sandbox-bin";
inline constexpr std::string_view kSandboxSecretsDirName = ".sandbox-secrets";
// The setup's two records: the marker in the sandbox folder, the users file
// in the secrets folder. The setup program writes them, the launcher reads them.
inline constexpr std::string_view kSetupMarkerFileName = "setup_marker.json";
inline constexpr std::string_view kSandboxUsersFileName = "sandbox_users.json";
inline constexpr std::array<std::string_view, 3> kSandboxStateDirNames = {kSandboxDirName, kHelperBinDirName,
                                                                         kSandboxSecretsDirName};
inline constexpr std::string_view kUserProfileVariable = "USERPROFILE";

// Which runner the setup serves: a "registered" runtime brings its own
// helpers, so the helper folder is not granted for it.
enum class SetupRuntime { legacy, registered };

// Replacements that the setup path hands in instead of gathering.
struct SetupRootOverrides {
    std::optional<PathList> read_roots;
    std::optional<PathList> write_roots;
    std::optional<PathList> deny_read_paths;
    std::optional<PathList> deny_write_paths;
    // Adds the platform default read roots; used only with read_roots.
    bool read_roots_include_platform_defaults = false;
};

// Whether gathering creates the helper folder it grants (a session does; the
// inspector, which only looks, does not).
enum class HelperBinDir { create, leave };

// What gathering reads of a launch: the setup request's permissions, working
// directory, child environment and state folder, and the user's profile
// folder as the driver found it.
struct RootRequest {
    const ResolvedWindowsSandboxPermissions& permissions;
    std::string cwd;
    Environment env;
    std::string quarn_home;
    UserProfile user_profile;
    HelperBinDir helper_bin_dir = HelperBinDir::create;
};

// Why a candidate root was left out, for the inspector. `step` is one of the
// kRemoved* names below.
struct RemovedRoot {
    std::string path;
    std::string step;
    friend bool operator==(const RemovedRoot&, const RemovedRoot&) = default;
};
using RootTrace = std::vector<RemovedRoot>;

inline constexpr std::string_view kRemovedMissing = "missing";
inline constexpr std::string_view kRemovedProfileExpanded = "user_profile_granted_child_by_child";
inline constexpr std::string_view kRemovedDuplicate = "duplicate";
inline constexpr std::string_view kRemovedProfileRoot = "user_profile_root";
inline constexpr std::string_view kRemovedSensitiveProfileName = "sensitive_profile_folder";
inline constexpr std::string_view kRemovedSshDependency = "ssh_config_dependency";
inline constexpr std::string_view kRemovedStateDir = "launcher_state_folder";
inline constexpr std::string_view kRemovedUncheckable = "cannot_be_checked";
inline constexpr std::string_view kRemovedAlsoWriteRoot = "also_write_root";
inline constexpr std::string_view kRemovedDenyRead = "deny_read";

// ---- Paths and keys ---------------------------------------------------------

// USERPROFILE of the launcher process, for the driver to hand down.
[[nodiscard]] UserProfile launcher_user_profile();

// The system's canonical path, in plain drive-letter or UNC form where that
// form names the same object and in the verbatim \\?\ form otherwise;
// nullopt when the system cannot canonicalise the path.
[[nodiscard]] std::optional<std::string> try_canonicalize_path(std::string_view path);
// The same, or the path itself when canonicalisation fails.
[[nodiscard]] std::string canonicalize_path(std::string_view path);
// Whether the plain form of a verbatim path would name the same object:
// short enough, no reserved device name, no component ending in a dot or a
// space, no character that plain paths give a meaning to.
[[nodiscard]] bool plain_form_is_faithful(std::string_view plain);
[[nodiscard]] std::string canonical_path_key(std::string_view path);
// The key of a Windows path as text, without touching the disk: ASCII
// lower case, "/" separators, no trailing separator. Two spellings of one
// path by case or separator share it.
[[nodiscard]] std::string lexical_path_key(std::string_view path);
// The key of `dir` without trailing "/" and with one "/" appended: the
// prefix of every key inside it.
[[nodiscard]] std::string key_prefix_inside(std::string_view dir_key);
// Follows links; false when the path cannot be reached.
[[nodiscard]] bool path_exists(std::string_view path);
// Component-wise order of Windows paths (both separators, no trailing one).
[[nodiscard]] bool path_less(std::string_view a, std::string_view b);
struct PathLess {
    bool operator()(const std::string& a, const std::string& b) const { return path_less(a, b); }
};

// ---- Gathering --------------------------------------------------------------

// For each path that exists, in order, its canonical form; no de-duplication.
[[nodiscard]] PathList canonical_existing(const PathList& paths, RootTrace* trace = nullptr);
// [the helper bin folder], created first if missing; empty for "registered".
[[nodiscard]] PathList gather_helper_read_roots(std::string_view quarn_home, SetupRuntime runtime,
                                               HelperBinDir helper_bin_dir = HelperBinDir::create);
// Every entry of the profile folder except the sensitive names, in listing
// order; [profile] when the folder cannot be listed.
[[nodiscard]] PathList profile_read_roots(std::string_view profile);
[[nodiscard]] PathList gather_read_roots(const RootRequest& request, SetupRuntime runtime, RootTrace* trace = nullptr);
[[nodiscard]] PathList gather_full_read_roots_for_permissions(const RootRequest& request, SetupRuntime runtime,
                                                             RootTrace* trace = nullptr);
[[nodiscard]] PathList gather_write_roots_for_permissions(const ResolvedWindowsSandboxPermissions& permissions,
                                                         std::string_view cwd, const Environment& env,
                                                         RootTrace* trace = nullptr);
[[nodiscard]] PathList effective_write_roots_for_permissions(const RootRequest& request,
                                                            const std::optional<PathList>& override_roots,
                                                            RootTrace* trace = nullptr);
[[nodiscard]] PathList effective_write_roots_for_setup(const RootRequest& request,
                                                      const std::optional<PathList>& override_roots,
                                                      RootTrace* trace = nullptr);

// ---- Filters ----------------------------------------------------------------

[[nodiscard]] PathList expand_user_profile_root(const PathList& roots, const UserProfile& profile);
[[nodiscard]] PathList expand_user_profile_root_for(const PathList& roots, std::string_view profile);
[[nodiscard]] PathList filter_user_profile_root(const PathList& roots, const UserProfile& profile);
[[nodiscard]] PathList filter_user_profile_root_exclusions(const PathList& roots, const UserProfile& profile);
[[nodiscard]] PathList filter_ssh_config_dependency_roots(const PathList& roots, const UserProfile& profile);
[[nodiscard]] PathList filter_sensitive_write_roots(const PathList& roots, std::string_view quarn_home);
// Drops every root whose canonical path cannot be had.
[[nodiscard]] PathList filter_uncheckable_write_roots(const PathList& roots);

// The first component below the profile, as it stands in the path key.
[[nodiscard]] std::optional<std::string> user_profile_child_name(std::string_view path, std::string_view profile);
[[nodiscard]] bool is_user_profile_root_exclusion(std::string_view path, std::string_view profile);
[[nodiscard]] bool is_ssh_config_dependency_root(std::string_view path, std::string_view profile,
                                                 const PathList& dependencies);

// ---- The setup payload --------------------------------------------------------

struct PayloadRoots {
    PathList read_roots;
    PathList write_roots;
};
[[nodiscard]] PayloadRoots build_payload_roots(const RootRequest& request, const SetupRootOverrides& overrides,
                                               SetupRuntime runtime, RootTrace* read_trace = nullptr,
                                               RootTrace* write_trace = nullptr);
[[nodiscard]] PathList build_payload_deny_read_paths(const std::optional<PathList>& override_paths);
[[nodiscard]] PathList build_payload_deny_write_paths(const RootRequest& request,
                                                      const std::optional<PathList>& override_paths);

}  // namespace pnl::sandbox
