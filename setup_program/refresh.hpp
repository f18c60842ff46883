// The setup program's refresh: the grants a launch needs on the read and
// write roots it names, made for the SIDs that decide the sandboxed child's
// access.
//
//   read roots        allow read and execute to every sandbox SID
//   write roots       allow modify to the sandbox accounts and to the root's
//                     own capability SID
//   deny-read paths   deny reading to every sandbox SID (planned as the
//                     spawn side plans them: each path and its canonical form)
//   deny-write paths  deny writing and deleting to every sandbox SID
//
// The child's token is the sandbox account's, write-restricted to capability
// SIDs. Windows consults a write-restricted token's restricting SIDs only for
// write access, so a read is decided by the account's own SIDs, and a write
// must pass both the account's check and the capability SIDs' check. The
// sandbox SIDs are therefore the two sandbox accounts (named by the payload,
// resolved through the system's accounts), the "readonly" SID and the write
// roots' SIDs, the latter taken from (or added to) "cap_sid" in the
// launcher's state folder, the same file the launcher reads when it builds
// the child's token. Denials are applied before grants, so no moment exists
// in which a denied path is only granted; a grant on a path that this run
// also denies carries the denials after it, since the system's merge of a
// grant takes the same SID's denied rights out. A denied path that is a link
// or junction gets its entries on the link itself as well as on its target,
// so that the link can be neither removed nor replaced; a dangling one on
// the link alone.
//
// Deny-read paths granted earlier are recorded in the sandbox folder
// ("deny_read_acls.json"); a refresh that does not preserve existing
// deny-read rules lifts those that are no longer asked for. A path that does
// not exist gets no entry (there is nothing to attach one to); it is noted.
//
// Before any grant, the refresh checks the offline account's firewall rules
// against the setup marker (setup_program/firewall.hpp).
//
// Every failure carries a code of the setup error list; the program writes it
// to setup_error.json and exits non-zero. The refresh handles no secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "protocol/launch_payload_env.hpp"
#include "protocol/setup_error_report.hpp"
#include "protocol/setup_payload.hpp"

namespace pnl::setup_program {

// FILE_GENERIC_READ | FILE_GENERIC_EXECUTE.
inline constexpr std::uint32_t kReadGrantMask = 0x1200A9;
// Modify: read, write, execute and DELETE.
inline constexpr std::uint32_t kWriteGrantMask = 0x1301BF;
// FILE_READ_DATA (listing a folder) | FILE_READ_EA | FILE_EXECUTE (traversal).
inline constexpr std::uint32_t kDenyReadMask = 0x29;
// FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
// FILE_WRITE_ATTRIBUTES | DELETE.
inline constexpr std::uint32_t kDenyWriteMask = 0x10156;

inline constexpr std::string_view kDenyReadRecordFileName = "deny_read_acls.json";
inline constexpr int kFailureExitCode = 2;

// A failure of the program: the report it leaves.
using Failure = protocol::SetupErrorReport;
template <class T>
using Outcome = pnl::expected<T, Failure>;

[[nodiscard]] inline pnl::unexpected<Failure> failed(protocol::SetupErrorCode code, std::string message) {
    return pnl::unexpected(Failure{code, std::move(message)});
}

// The payload from the command line: the encoded payload as the one
// argument, or "--launch-payload-env" and the environment transport.
[[nodiscard]] Outcome<protocol::ElevationPayload> read_payload(const std::vector<std::string>& args,
                                                               const protocol::EnvironmentLookup& env);
// Where a report can go when the payload is unusable: its quarn_home, if
// that much of it can be read and it passes the payload's path rule.
[[nodiscard]] std::optional<std::string> salvage_quarn_home(const std::vector<std::string>& args,
                                                            const protocol::EnvironmentLookup& env);

// What the refresh did, for the sandbox log.
struct RefreshSummary {
    std::size_t read_grants = 0;
    std::size_t write_grants = 0;
    std::size_t deny_read_entries = 0;
    std::size_t deny_write_entries = 0;
    std::size_t lifted_deny_reads = 0;
    // Paths whose entries were all in place already.
    std::size_t unchanged = 0;
    std::vector<std::string> skipped;
};

// The refresh: refuses a payload whose refresh_only is false (that is a
// provisioning run), then run_grants.
[[nodiscard]] Outcome<RefreshSummary> run_refresh(const protocol::ElevationPayload& payload);
// The grants and denials of the payload's roots and deny lists, in any mode.
[[nodiscard]] Outcome<RefreshSummary> run_grants(const protocol::ElevationPayload& payload);
// Whether the payload names any root or deny path to apply.
[[nodiscard]] bool payload_has_roots(const protocol::ElevationPayload& payload);
// The line the sandbox log gets for what the grants did.
[[nodiscard]] std::string grants_summary_text(const RefreshSummary& summary);

[[nodiscard]] std::string sandbox_dir_of(std::string_view quarn_home);
[[nodiscard]] std::string setup_error_path_of(std::string_view quarn_home);
// Writes the report into the sandbox folder, creating it; false when it cannot.
bool write_failure_report(std::string_view quarn_home, const Failure& failure);

}  // namespace pnl::setup_program
