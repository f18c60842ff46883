// Windows services as the provisioning client sees them: whether a service of
// a name is installed, in which state it is, and which process runs it.
//
// Windows: the service control manager (OpenSCManagerW, OpenServiceW,
// QueryServiceStatusEx at SC_STATUS_PROCESS_INFO). Host layer: a record per
// service name in the folder "services" of the host machine (below), which
// tests and the test provisioning service write. Failures carry Windows error
// numbers on both platforms: a service that is not installed fails to open
// with kErrorServiceDoesNotExist, one being deleted with
// kErrorServiceMarkedForDelete. Callers add what they were doing.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "os/os_error.hpp"
#include "os/unique.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {

// Access rights asked of the manager and of a service.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;

// dwCurrentState values.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// The fields of SERVICE_STATUS_PROCESS that callers decide by.
struct ServiceStatus {
    std::uint32_t current_state = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    // 0 while no process runs the service.
    std::uint32_t process_id = 0;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// A handle of the service control manager or of one service: SC_HANDLE on
// Windows, closed with CloseServiceHandle; the host layer's own object.
struct ServiceHandleTraits {
    using Raw = std::intptr_t;
    static constexpr Raw none() noexcept { return 0; }
    static bool valid(Raw raw) noexcept { return raw != 0; }
    static void close(Raw raw) noexcept;
};
using ServiceHandle = Unique<ServiceHandleTraits>;

// The local machine's manager, its active database.
[[nodiscard]] Result<ServiceHandle> open_service_manager(std::uint32_t access);
[[nodiscard]] Result<ServiceHandle> open_service(const ServiceHandle& manager, std::string_view name,
                                                 std::uint32_t access);
[[nodiscard]] Result<ServiceStatus> query_service_status(const ServiceHandle& service);

}  // namespace pnl::os
