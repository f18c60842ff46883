#include "os/process.hpp"
#include "os/win32/windows.hpp"

#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "os/win32/process_start.hpp"
#include "os/command_line.hpp"

namespace pnl::os {

namespace win32 {

Result<NullStdio> null_stdio(DWORD flags) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    NullStdio stdio;
    stdio.device.reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!stdio.device) return pnl::unexpected(os_error("open the null device"));
    stdio.startup.cb = sizeof stdio.startup;
    stdio.startup.dwFlags = flags | STARTF_USESTDHANDLES;
    stdio.startup.hStdInput = stdio.device.get();
    stdio.startup.hStdOutput = stdio.device.get();
    stdio.startup.hStdError = stdio.device.get();
    return stdio;
}

}  // namespace win32

using win32::NullStdio;
using win32::null_stdio;

void prepare_process() {}

std::vector<std::string> arguments(int, char**) {
    std::vector<std::string> out;
    int count = 0;
    const win32::UniqueLocal<LPWSTR*> args(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!args) return out;
    for (int i = 1; i < count; ++i) out.push_back(win32::narrow_lossy(args.get()[i]));
    return out;
}

Result<std::string> current_exe_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return pnl::unexpected(os_error("read the executable path"));
        // A full buffer means the path may have been cut short; grow and retry.
        if (n < buf.size()) {
            buf.resize(n);
            return win32::narrow_lossy(buf);
        }
        if (buf.size() >= 32768) return pnl::unexpected(Error::from_os("read the executable path", ERROR_INSUFFICIENT_BUFFER));
        buf.resize(buf.size() * 2);
    }
}

void exit_now(int code) {
    // ExitProcess would run DLL detach code that can wait on locks held by a
    // blocked writer thread; this ends the process where it stands.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
}

namespace {

bool same_variable_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// This process's environment block less the command's removals, with its
// variables set: "name=value" entries, each NUL-terminated, and a final NUL.
Result<std::wstring> changed_environment_block(const Command& command) {
    std::vector<std::wstring> removed;
    for (const auto& name : command.env_removed) {
        TRY_ASSIGN(auto wide, win32::widen(name));
        removed.push_back(std::move(wide));
    }
    std::vector<std::wstring> set;
    for (const auto& [name, value] : command.env_set) {
        TRY_ASSIGN(auto wide_name, win32::widen(name));
        TRY_ASSIGN(const auto wide_value, win32::widen(value));
        removed.push_back(wide_name);
        set.push_back(wide_name + L"=" + wide_value);
    }
    std::wstring block;
    const win32::UniqueEnvironmentBlock current(::GetEnvironmentStringsW());
    if (current) {
        for (const wchar_t* p = current.get(); *p != L'\0';) {
            const std::wstring_view entry(p);
            p += entry.size() + 1;
            // Names may begin with '=' (the per-drive current directories).
            const auto eq = entry.find(L'=', 1);
            const std::wstring_view name = entry.substr(0, eq);
            const bool drop = std::any_of(removed.begin(), removed.end(),
                                          [&](const std::wstring& r) { return same_variable_name(name, r); });
            if (drop) continue;
            block.append(entry);
            block.push_back(L'\0');
        }
    }
    for (const auto& entry : set) {
        block.append(entry);
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

}  // namespace

namespace {

// A process attribute list with one entry, the handles a child may inherit;
// deleted and freed when dropped. The handles must outlive the start.
class AttributeList {
public:
    static Result<AttributeList> with_handle_list(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return pnl::unexpected(os_error("InitializeProcThreadAttributeList"));
        AttributeList list;
        list.storage_.resize(size);
        auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.storage_.data());
        if (!::InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
            return pnl::unexpected(os_error("InitializeProcThreadAttributeList"));
        }
        list.initialized_ = true;
        if (!::UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                         nullptr, nullptr)) {
            return pnl::unexpected(os_error("UpdateProcThreadAttribute(PROC_THREAD_ATTRIBUTE_HANDLE_LIST)"));
        }
        return list;
    }
    AttributeList(AttributeList&& other) noexcept
        : storage_(std::move(other.storage_)), initialized_(std::exchange(other.initialized_, false)) {}
    AttributeList& operator=(AttributeList&&) = delete;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (initialized_) ::DeleteProcThreadAttributeList(get());
    }
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    AttributeList() = default;
    // Storage of the size the system asked for; moving the vector keeps the
    // bytes where they are.
    std::vector<std::uint8_t> storage_;
    bool initialized_ = false;
};

struct StartedCommand {
    win32::UniqueHandle process;
    win32::UniqueHandle thread;
    DWORD id = 0;
};

// CreateProcessW of the command with its streams on the null device and
// `extra_flags` added to the command's own.
Result<StartedCommand> start_command(const Command& command, DWORD extra_flags) {
    // The path as given: process creation does not take every extended-length form.
    TRY_ASSIGN(const std::wstring application, win32::widen(command.program));
    std::string line = quote_windows_arg(command.program);
    for (const auto& arg : command.args) {
        // Appended piece by piece: GCC 12 warns wrongly about `" " + text` here.
        line += ' ';
        line += quote_windows_arg(arg);
    }
    TRY_ASSIGN(std::wstring wide_line, win32::widen(line));

    TRY_ASSIGN(NullStdio stdio, null_stdio(0));
    std::wstring block;
    if (!command.env_removed.empty() || !command.env_set.empty()) {
        TRY_ASSIGN(block, changed_environment_block(command));
    }
    // Inheritance is on for the null device alone: the explicit list keeps
    // every other inheritable handle of this process (the launcher's pipes,
    // its pinned payload files) out of the child.
    HANDLE inherited = stdio.device.get();
    TRY_ASSIGN(AttributeList attributes, AttributeList::with_handle_list(&inherited, 1));
    STARTUPINFOEXW startup{};
    startup.StartupInfo = stdio.startup;
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes.get();
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(application.c_str(), wide_line.data(), nullptr, nullptr, TRUE,
                          command.creation_flags | extra_flags | CREATE_UNICODE_ENVIRONMENT |
                              EXTENDED_STARTUPINFO_PRESENT,
                          block.empty() ? nullptr : block.data(), nullptr, &startup.StartupInfo, &info)) {
        return pnl::unexpected(os_error("start", command.program));
    }
    return StartedCommand{win32::UniqueHandle(info.hProcess), win32::UniqueHandle(info.hThread), info.dwProcessId};
}

using NtResumeProcessFn = LONG(NTAPI*)(HANDLE);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(LONG);

// NtResumeProcess; a failing status comes back as the Win32 code it stands for.
Result<void> resume_process(HANDLE process) {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto resume = ntdll == nullptr ? nullptr
                                         : reinterpret_cast<NtResumeProcessFn>(
                                               reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtResumeProcess")));
    const auto to_dos = ntdll == nullptr ? nullptr
                                         : reinterpret_cast<RtlNtStatusToDosErrorFn>(reinterpret_cast<void*>(
                                               ::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    if (resume == nullptr || to_dos == nullptr) return pnl::unexpected(os_error("find NtResumeProcess"));
    const LONG status = resume(process);
    if (status < 0) return pnl::unexpected(Error::from_os("NtResumeProcess", static_cast<std::uint32_t>(to_dos(status))));
    return {};
}

}  // namespace

Result<Process> spawn_with_retained_handles(const Command& command, std::span<const std::intptr_t> handles) {
    TRY_ASSIGN(StartedCommand started, start_command(command, CREATE_SUSPENDED));
    const auto abandon = [&](Error error) -> Result<Process> {
        ::TerminateProcess(started.process.get(), 1);
        ::WaitForSingleObject(started.process.get(), INFINITE);
        return pnl::unexpected(std::move(error));
    };
    for (const std::intptr_t raw : handles) {
        HANDLE duplicate = nullptr;
        // The copy belongs to the child; this process never closes it.
        if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(raw), started.process.get(), &duplicate,
                               0, FALSE, DUPLICATE_SAME_ACCESS)) {
            return abandon(os_error("DuplicateHandle into", command.program));
        }
    }
    if (auto resumed = resume_process(started.process.get()); !resumed) return abandon(std::move(resumed).error());
    const DWORD id = started.id;
    return Process::adopt(reinterpret_cast<std::intptr_t>(started.process.release()), id);
}

Result<std::uint32_t> run_command(const Command& command) {
    TRY_ASSIGN(const StartedCommand started, start_command(command, 0));
    const win32::UniqueHandle& process = started.process;
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
        return pnl::unexpected(os_error("wait for", command.program));
    }
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process.get(), &exit_code)) {
        return pnl::unexpected(os_error("read the exit code of", command.program));
    }
    return static_cast<std::uint32_t>(exit_code);
}

}  // namespace pnl::os
