/*
 * Wraps the Windows package and process-image queries in one shape: each fills a caller's UTF-16
 * buffer and returns the status code with the length the system reported. The application-model
 * calls are looked up in kernel32 once per function through static locals. A null process means
 * the current one.
 */
#include "os/package.hpp"

#include "os/win32/windows.hpp"

namespace pnl::os {

namespace {

using PackageNameCall = LONG(WINAPI*)(HANDLE, UINT32*, PWSTR);
using StagedPathCall = LONG(WINAPI*)(PCWSTR, UINT32*, PWSTR);

// The application-model calls exist from Windows 8 on; taken at run time so
// that the program still starts where they are missing.
template <class Call>
Call kernel32_call(const char* name) {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return nullptr;
    return reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(kernel32, name)));
}

HANDLE process_handle(const Process* process) {
    return process == nullptr ? ::GetCurrentProcess() : reinterpret_cast<HANDLE>(process->native());
}

}  // namespace

QueryReply query_package_name(const Process* process, PackageNameKind kind, std::span<char16_t> buffer) {
    static const PackageNameCall full = kernel32_call<PackageNameCall>("GetPackageFullName");
    static const PackageNameCall family = kernel32_call<PackageNameCall>("GetPackageFamilyName");
    const PackageNameCall call = kind == PackageNameKind::full_name ? full : family;
    // When GetPackageFullName or GetPackageFamilyName is absent, the reply is the no-package code
    // with zero length.
    if (call == nullptr) return QueryReply{kAppModelErrorNoPackage, 0};
    // On entry the length is the buffer's capacity in UTF-16 units. The call overwrites it, and
    // the reply carries it back even on failure, so a caller can size a retry.
    UINT32 length = static_cast<UINT32>(buffer.size());
    const LONG code = call(process_handle(process), &length,
                           buffer.empty() ? nullptr : reinterpret_cast<PWSTR>(buffer.data()));
    return QueryReply{static_cast<std::uint32_t>(code), length};
}

QueryReply query_staged_package_path(std::string_view full_name, std::span<char16_t> buffer) {
    static const StagedPathCall call = kernel32_call<StagedPathCall>("GetStagedPackagePathByFullName");
    if (call == nullptr) return QueryReply{ERROR_CALL_NOT_IMPLEMENTED, 0};
    const auto wide = win32::widen(full_name);
    // A name that cannot be widened is answered as an invalid parameter instead of as an error
    // value.
    if (!wide) return QueryReply{ERROR_INVALID_PARAMETER, 0};
    UINT32 length = static_cast<UINT32>(buffer.size());
    const LONG code =
        call(wide->c_str(), &length, buffer.empty() ? nullptr : reinterpret_cast<PWSTR>(buffer.data()));
    return QueryReply{static_cast<std::uint32_t>(code), length};
}

QueryReply query_process_image_name(const Process& process, std::span<char16_t> buffer) {
    DWORD length = static_cast<DWORD>(buffer.size());
    if (::QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(process.native()), 0,
                                     reinterpret_cast<LPWSTR>(buffer.data()), &length) == 0) {
        return QueryReply{::GetLastError(), 0};
    }
    return QueryReply{0, length};
}

}  // namespace pnl::os
