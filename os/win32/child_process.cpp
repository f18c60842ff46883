// A child with piped standard streams on Windows, confined or not; see
// os/child_token.hpp for the choice of restricting SIDs.
#include "os/child_process.hpp"
#include "os/child_token.hpp"
#include "os/security.hpp"
#include "os/win32/restricted_token.hpp"
#include "os/win32/windows.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace pnl::os {
namespace {

HANDLE handle_of(std::intptr_t raw) { return reinterpret_cast<HANDLE>(raw); }
std::intptr_t raw_of(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

struct DesktopHandle {
    using Raw = HDESK;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept { ::CloseDesktop(raw); }
};

// The window station of the interactive session, which the private desktops
// belong to.
constexpr std::wstring_view kWindowStation = L"winsta0";

struct PipeEnds {
    win32::UniqueHandle read;
    win32::UniqueHandle write;
};

// Both ends are made inheritable, then this side's end is taken back out, so
// that only the child's end goes to the child.
Result<PipeEnds> make_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, &inheritable, static_cast<DWORD>(kPipeBufferSize))) {
        return pnl::unexpected(os_error("create a pipe for the child"));
    }
    PipeEnds ends{win32::UniqueHandle(r), win32::UniqueHandle(w)};
    if (!::SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0)) {
        return pnl::unexpected(os_error("keep the runner's end of a child pipe"));
    }
    return ends;
}

// "NAME=VALUE\0" each, sorted without regard to case as Windows keeps its
// blocks, and a final "\0".
Result<std::wstring> environment_block(const std::map<std::string, std::string>& env) {
    std::vector<std::wstring> entries;
    for (const auto& [name, value] : env) {
        TRY_ASSIGN(std::wstring wide, win32::widen(name + "=" + value));
        entries.push_back(std::move(wide));
    }
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view an(a.data(), a.find(L'='));
        const std::wstring_view bn(b.data(), b.find(L'='));
        return ::CompareStringOrdinal(an.data(), static_cast<int>(an.size()), bn.data(), static_cast<int>(bn.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// The runner's own token (the sandbox account's logon), restricted as the
// child's token is.
Result<win32::UniqueHandle> restricted_token(const std::vector<std::string>& capability_sids) {
    win32::UniqueHandle base;
    if (!::OpenProcessToken(::GetCurrentProcess(),
                            TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                                TOKEN_ADJUST_SESSIONID,
                            base.receive())) {
        return pnl::unexpected(os_error("open the runner's token"));
    }
    return win32::restrict_child_token(base.get(), capability_sids);
}

constexpr DWORD kChildUiLimits = JOB_OBJECT_UILIMIT_READCLIPBOARD | JOB_OBJECT_UILIMIT_WRITECLIPBOARD |
                                 JOB_OBJECT_UILIMIT_GLOBALATOMS | JOB_OBJECT_UILIMIT_DESKTOP |
                                 JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS |
                                 JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS;

// A job that ends the child when its last handle closes: the runner's exit,
// however it comes, takes the child along.
Result<win32::UniqueHandle> kill_on_close_job() {
    win32::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return pnl::unexpected(os_error("create the child's job"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return pnl::unexpected(os_error("limit the child's job"));
    }
    // The window station is the user's: without these the child could read
    // and write the user's clipboard, use the user's windows and atoms, or
    // change the session's settings.
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
    ui.UIRestrictionsClass = kChildUiLimits;
    if (!::SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof ui)) {
        return pnl::unexpected(os_error("limit the child's job to its own desktop"));
    }
    return job;
}

}  // namespace

Result<void> restrict_own_default_dacl() {
    win32::UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, token.receive())) {
        return pnl::unexpected(os_error("open this process's token"));
    }
    TRY_ASSIGN(const std::vector<BYTE> logon, win32::logon_sid(token.get()));
    TRY_ASSIGN(const std::string logon_text, sid_to_string(std::span<const std::uint8_t>(logon.data(), logon.size())));
    return win32::set_default_dacl(token.get(), logon_session_default_dacl(logon_text));
}

Result<Child> start_child(const ChildStart& start) {
    TRY_ASSIGN(const std::wstring application, win32::widen(start.program));
    TRY_ASSIGN(std::wstring command_line, win32::widen(start.command_line));
    TRY_ASSIGN(const std::wstring cwd, win32::widen(start.cwd));
    TRY_ASSIGN(std::wstring env, environment_block(start.env));

    TRY_ASSIGN(PipeEnds in, make_pipe(true));
    TRY_ASSIGN(PipeEnds out, make_pipe(false));
    TRY_ASSIGN(PipeEnds err, make_pipe(false));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.read.get();
    startup.hStdOutput = out.write.get();
    startup.hStdError = err.write.get();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
    PROCESS_INFORMATION info{};
    Child child;

    if (start.confinement) {
        // Every part of the confinement exists before the child does, and
        // the child runs no instruction before it is in the job.
        TRY_ASSIGN(win32::UniqueHandle token, restricted_token(start.confinement->capability_sids));
        std::wstring desktop;
        if (start.confinement->desktop) {
            TRY_ASSIGN(const std::wstring name, win32::widen(*start.confinement->desktop));
            // A desktop that cannot be opened would only fail the child
            // later, inside its start-up, with a less telling code.
            const Unique<DesktopHandle> check(::OpenDesktopW(name.c_str(), 0, FALSE, DESKTOP_READOBJECTS));
            if (!check) return pnl::unexpected(os_error("open the child's desktop", *start.confinement->desktop));
            desktop = std::wstring(kWindowStation) + L"\\" + name;
            startup.lpDesktop = desktop.data();
        }
        TRY_ASSIGN(win32::UniqueHandle job, kill_on_close_job());
        if (!::CreateProcessAsUserW(token.get(), application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                    flags | CREATE_SUSPENDED, env.data(), cwd.c_str(), &startup, &info)) {
            return pnl::unexpected(os_error("start", start.program));
        }
        child.process_ = Process::adopt(raw_of(info.hProcess), info.dwProcessId);
        const win32::UniqueHandle thread(info.hThread);
        if (!::AssignProcessToJobObject(job.get(), info.hProcess)) {
            const LastError failure;
            (void)child.process_.terminate(1);
            return pnl::unexpected(failure.error("put the child in its job"));
        }
        child.job_ = UniqueSystemHandle(raw_of(job.release()));
        if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const LastError failure;
            (void)child.terminate(1);
            return pnl::unexpected(failure.error("resume the child"));
        }
    } else {
        if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                              cwd.c_str(), &startup, &info)) {
            return pnl::unexpected(os_error("start", start.program));
        }
        child.process_ = Process::adopt(raw_of(info.hProcess), info.dwProcessId);
        ::CloseHandle(info.hThread);
    }
    child.stdin_pipe = Pipe::adopt(raw_of(in.write.release()));
    child.stdout_pipe = Pipe::adopt(raw_of(out.read.release()));
    child.stderr_pipe = Pipe::adopt(raw_of(err.read.release()));
    return child;
}

Result<void> Child::terminate(std::uint32_t exit_code) {
    if (!terminated_with_) terminated_with_ = exit_code;
    if (job_.valid()) {
        if (!::TerminateJobObject(handle_of(job_.get()), exit_code)) return pnl::unexpected(os_error("terminate the child's job"));
        return {};
    }
    return process_.terminate(exit_code);
}

Result<std::optional<std::uint32_t>> Child::wait_for(std::chrono::milliseconds limit) {
    return process_.wait_for(limit);
}

}  // namespace pnl::os
