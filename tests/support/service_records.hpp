// The services that the provisioning tests install: a status per service
// name, written by a test or by the test provisioning service, and read by
// the client through test_service_platform().
//
// Natively these are the host layer's own service records, so the client's
// real code path reads them. Windows has a service control manager that a
// test cannot register a service with (nor can Wine), so the Windows build
// keeps them as files in the folder that LAUNCH_TEST_SERVICES names and the
// tests' platform reads its status from there; every other call (the pipe,
// its server's process id) is the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "os/env.hpp"
#include "os/services.hpp"
#include "setup/provisioning_client.hpp"
#ifndef _WIN32
#include "os/host/service_records.hpp"
#endif

namespace pnl::test {

inline constexpr std::string_view kTestServicesVariable = "LAUNCH_TEST_SERVICES";

#ifdef _WIN32
inline std::string test_service_file(std::string_view name) {
    return os::env_var(kTestServicesVariable).value_or(".") + "\\" + std::string(name);
}
#endif

inline Result<void> install_test_service(std::string_view name, const os::ServiceStatus& status) {
#ifdef _WIN32
    std::ofstream out(test_service_file(name), std::ios::trunc);
    out << status.current_state << ' ' << status.process_id << ' ' << status.win32_exit_code << ' '
        << status.service_specific_exit_code << '\n';
    out.flush();
    if (!out) return fail("write test service " + std::string(name));
    return {};
#else
    return os::host::write_service_record(name, os::host::ServiceRecord{status, false});
#endif
}

inline Result<void> uninstall_test_service(std::string_view name) {
#ifdef _WIN32
    std::remove(test_service_file(name).c_str());
    return {};
#else
    return os::host::remove_service_record(name);
#endif
}

// The real platform, with the service's status from the records above.
inline setup::ServicePlatform test_service_platform() {
    setup::ServicePlatform platform = setup::system_service_platform();
#ifdef _WIN32
    platform.query_service_status = [](std::string_view name) -> Result<os::ServiceStatus> {
        // The test service rewrites its file in place when it restarts; a
        // read between the truncation and the write finds it empty, as no
        // read of the system's records would, so it is read again.
        for (int attempt = 0;; ++attempt) {
            std::ifstream in(test_service_file(name));
            if (!in) {
                return pnl::unexpected(Error::from_os("OpenServiceW " + std::string(name), os::kErrorServiceDoesNotExist)
                                           .context("open sandbox provisioning service"));
            }
            os::ServiceStatus status;
            in >> status.current_state >> status.process_id >> status.win32_exit_code >>
                status.service_specific_exit_code;
            if (in) return status;
            if (attempt == 200) return fail("unreadable test service " + std::string(name));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
#endif
    return platform;
}

}  // namespace pnl::test
