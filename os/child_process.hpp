// A child program whose three standard streams are pipes to this process:
// what the command runner starts for the launcher's request.
//
// Windows, confined: the child runs with a restricted token made from this
// process's own token as os/child_token.hpp's child_token_restriction says
// (CreateRestrictedToken, DISABLE_MAX_PRIVILEGE |
// WRITE_RESTRICTED) whose default DACL grants only the logon session's SID
// and SYSTEM, on the named desktop, inside a job object that kills it when
// the job's last handle closes (so it dies with its starter) and that holds
// it to its own desktop (no clipboard, no global atoms, no handles of other
// processes' windows, no desktop switching, no system parameters, display
// settings or logoff). With
// WRITE_RESTRICTED the restricting SIDs take part only in checks for write
// access: reading stays as the user may read. The restricting SIDs are the
// capability SIDs given and this logon session's SID. The logon SID is there
// because the child must write objects of its own session to run at all (its
// own process and thread objects under the token's default DACL, the
// session's desktop objects); no file grants a logon session's SID, so a
// write to the disk succeeds only where a capability SID holds a grant.
// Everyone is deliberately not among them: plenty of the disk grants
// Everyone write. A step of the confinement that fails (token, desktop, job)
// fails the start, and the child is not left running.
//
// Windows, unconfined (tests that start a program of their own): a plain
// CreateProcessW with the same streams.
//
// The host layer confines nothing: the child runs as the current user with
// the current user's rights, whatever confinement is asked for. Its program,
// its working directory and every argument that is a whole path on a mapped
// drive are turned into the host paths they name. It starts in
// a session and process group of its own, so that terminating it ends
// everything it started, and it is killed when the thread that started it
// ends (PR_SET_PDEATHSIG), as the job does on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "os/pipes.hpp"
#include "os/process.hpp"
#include "os/system_handle.hpp"

namespace pnl::os {

struct ChildConfinement {
    // SID strings ("S-1-5-21-..."): where the child may write.
    std::vector<std::string> capability_sids;
    // A desktop of window station "winsta0"; nullopt for the default one.
    std::optional<std::string> desktop;
};

struct ChildStart {
    std::string program;       // Windows path text, used as it is (no search)
    std::string command_line;  // the whole line, program first, quoted for Windows
    std::string cwd;           // Windows path text
    // The child's whole environment; nothing of this process's is added.
    std::map<std::string, std::string> env;
    // nullopt: the child runs with this process's own rights.
    std::optional<ChildConfinement> confinement;
};

// A started child. Dropping it closes the pipes and handles; a confined
// Windows child then dies with its job.
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;

    [[nodiscard]] std::uint32_t id() const { return process_.id(); }
    [[nodiscard]] Process& process() { return process_; }

    // Ends the child and everything it started (its job, its process group),
    // with this exit code; a child that has already ended is not an error.
    [[nodiscard]] Result<void> terminate(std::uint32_t exit_code);
    // As Process::wait_for; a child ended by terminate reports the exit code
    // given there on both platforms.
    [[nodiscard]] Result<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds limit);

    Pipe stdin_pipe;   // this side writes the child's standard input
    Pipe stdout_pipe;  // this side reads the child's standard output
    Pipe stderr_pipe;  // and its standard error

private:
    friend Result<Child> start_child(const ChildStart& start);
    Process process_;
    UniqueSystemHandle job_;  // Windows: the job object of a confined child
    std::optional<std::uint32_t> terminated_with_;
};

// A failure carries the system's error number (GetLastError, or the host
// layer's mapping of errno), whichever step failed.
[[nodiscard]] Result<Child> start_child(const ChildStart& start);

// Gives this process's token a default DACL of its logon session's SID and
// SYSTEM only (GetTokenInformation(TokenGroups), SetEntriesInAclW,
// SetTokenInformation(TokenDefaultDacl)), so that what it creates from now
// on is not open to every process of its account. A confined child's token
// gets the same default DACL. The host layer confines nothing and does
// nothing here.
[[nodiscard]] Result<void> restrict_own_default_dacl();

}  // namespace pnl::os
