/*
 * Wraps the service control manager calls. SC_HANDLE values travel as std::intptr_t inside
 * ServiceHandle, and ServiceHandleTraits::close turns them back to close them. A caller opens the
 * manager first and passes that handle to open_service. It can then query the status of the handle
 * open_service returns. Each failure becomes an error naming the call that failed.
 */
#include "os/services.hpp"

#include "os/win32/windows.hpp"

namespace pnl::os {
namespace {

// The one way back from the integer form stored in ServiceHandle to the handle the API takes.
SC_HANDLE sc_handle(std::intptr_t raw) { return reinterpret_cast<SC_HANDLE>(raw); }

}  // namespace

void ServiceHandleTraits::close(Raw raw) noexcept { ::CloseServiceHandle(sc_handle(raw)); }

Result<ServiceHandle> open_service_manager(std::uint32_t access) {
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, access);
    if (manager == nullptr) return pnl::unexpected(os_error("OpenSCManagerW"));
    return ServiceHandle(reinterpret_cast<std::intptr_t>(manager));
}

Result<ServiceHandle> open_service(const ServiceHandle& manager, std::string_view name, std::uint32_t access) {
    TRY_ASSIGN(const std::wstring wide, win32::widen(name));
    const SC_HANDLE service = ::OpenServiceW(sc_handle(manager.get()), wide.c_str(), access);
    if (service == nullptr) return pnl::unexpected(os_error("OpenServiceW", name));
    return ServiceHandle(reinterpret_cast<std::intptr_t>(service));
}

Result<ServiceStatus> query_service_status(const ServiceHandle& service) {
    SERVICE_STATUS_PROCESS record{};
    DWORD needed = 0;
    // The process form of the query is used so that the process id comes back with the state and
    // exit codes. The record has a fixed size, so needed is filled in but not used.
    if (!::QueryServiceStatusEx(sc_handle(service.get()), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&record),
                                sizeof record, &needed)) {
        return pnl::unexpected(os_error("QueryServiceStatusEx"));
    }
    return ServiceStatus{record.dwCurrentState, record.dwWin32ExitCode, record.dwServiceSpecificExitCode,
                         record.dwProcessId};
}

}  // namespace pnl::os
