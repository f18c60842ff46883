// The setup program's provisioning: the machine-wide part of the sandbox
// setup, run elevated (or by an administrator) with a payload whose
// refresh_only is false. The three modes ("full", "interactive-provision",
// "provision-only") do the same here:
//
//   1. the sandbox folder, and the secrets folder open only to SYSTEM, the
//      Administrators and the payload's real_user, who must be the user
//      that asked for the run (see requesting_user_sid in the source);
//   2. the old marker removed, under the machine-wide provisioning lock
//      held for the whole run; then each of the two accounts ("TolvaBOffline", then "TolvaBOnline")
//      created, or reset when it exists: a fresh random password, enabled,
//      the password never expiring (os/local_users.hpp);
//   3. the users file, version 5, each password DPAPI-protected with the
//      flags the launcher unprotects with and written as base64;
//   4. the offline account's firewall rules for the payload's proxy
//      settings (setup_program/firewall.hpp), each read back;
//   5. the setup marker, version 5, with the usernames, the time and the
//      payload's proxy settings; it comes last, since its presence is what
//      says a setup is complete;
//
// A provisioning payload naming roots or deny paths is refused: grants are
// the refresh's, made with the user's own rights, never with an
// administrator's for paths and SIDs the requester chose. For the same
// reason the state folders are held as themselves and refused when one is a
// link or reparse point (setup_program/state_folders.hpp).
//
// Both files are written beside their place and renamed over it, so a
// reader finds the old setup or the new one. The clear passwords live only
// in this process's memory (wiped after use); they reach the account call
// and DPAPI and nothing else: no file, log line or report holds one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "setup_program/refresh.hpp"

namespace pnl::setup_program {

// Random passwords: this many characters, each drawn without bias from an
// alphabet of upper- and lower-case letters, digits and punctuation, with
// at least one of each kind (what Windows' default complexity rule asks).
inline constexpr std::size_t kPasswordLength = 32;

// A fresh password from the system's entropy source.
[[nodiscard]] Result<std::string> generate_password();

struct ProvisionSummary {
    std::vector<std::string> accounts;
};

// The machine-wide lock every provisioning run holds from before its first
// change to after its last, and how long a run waits for another to finish
// before it gives up with helper_sandbox_lock_failed.
inline constexpr std::string_view kProvisioningLockName = "QuarnWindowsSandboxSetup";
inline constexpr std::chrono::milliseconds kProvisioningLockWait{60'000};

// Provisions as described above; every failure carries its setup error code.
[[nodiscard]] Outcome<ProvisionSummary> run_provisioning(const protocol::ElevationPayload& payload,
                                                         std::chrono::milliseconds lock_wait = kProvisioningLockWait);

}  // namespace pnl::setup_program
