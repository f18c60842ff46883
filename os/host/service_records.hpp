// The host layer's services: one record per installed service in the folder
// "services" of the host machine, named after the service (ASCII lower case,
// as Windows compares service names without regard to case, then
// percent-encoded). A record is "key=value" lines:
//
//   state=4                 dwCurrentState (1 stopped, 2 start pending, 4 running)
//   process_id=1234         0 while no process runs it
//   win32_exit_code=0
//   service_exit_code=0
//   marked_for_delete=1     optional: the service is being deleted
//
// No record: the service is not installed. Nothing in the program writes
// these; tests and the test provisioning service do, to stand for what the
// service control manager would report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "os/services.hpp"

namespace pnl::os::host {

struct ServiceRecord {
    ServiceStatus status;
    bool marked_for_delete = false;
};

[[nodiscard]] Result<void> write_service_record(std::string_view name, const ServiceRecord& record);
// Uninstalls: removing a record that is not there succeeds.
[[nodiscard]] Result<void> remove_service_record(std::string_view name);
// nullopt when the service is not installed; a record that does not read
// as above is an error.
[[nodiscard]] Result<std::optional<ServiceRecord>> read_service_record(std::string_view name);

}  // namespace pnl::os::host
