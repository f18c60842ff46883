// Services as records in the host machine's folder "services"
// (os/host/service_records.hpp). A handle is a small object holding the
// service's name, so that every query reads the record as it is then, as a
// query of the real manager reports the service's current state.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>

#include "common/ascii.hpp"
#include "os/host/errno.hpp"
#include "os/host/machine.hpp"
#include "os/host/records.hpp"
#include "os/host/service_records.hpp"
#include "os/services.hpp"

namespace pnl::os {
namespace {

// The object a ServiceHandle points at. A manager handle has an empty name, while a service handle
// keeps only the name it was opened with, so the record is read again whenever the handle is used.
struct HostServiceObject {
    bool manager = false;
    std::string name;
};

// The kind of object is not checked here, so callers test for null and for the manager flag
// themselves.
HostServiceObject* object_of(const ServiceHandle& handle) {
    return reinterpret_cast<HostServiceObject*>(handle.get());
}

// The object is allocated on the heap and the handle owns it: ServiceHandleTraits::close deletes
// it when the handle closes.
ServiceHandle make_handle(HostServiceObject object) {
    return ServiceHandle(reinterpret_cast<std::intptr_t>(new HostServiceObject(std::move(object))));
}

// The name is lower-cased before encoding, so "MySvc" and "mysvc" lead to one and the same record
// file.
Result<std::string> record_path(std::string_view name) {
    TRY_ASSIGN(const std::string dir, host::records_dir("services"));
    std::string lower(name);
    for (char& c : lower) c = ascii_to_lower(c);
    return dir + "/" + host::percent_encode(lower);
}

// Every malformed record gives the same generic failure code, and only the message text tells the
// cases apart.
Error record_unreadable(std::string_view name, std::string_view why) {
    return Error::from_os("host service record " + std::string(name) + ": " + std::string(why), kErrorGenFailure);
}

}  // namespace

void ServiceHandleTraits::close(Raw raw) noexcept { delete reinterpret_cast<HostServiceObject*>(raw); }

namespace host {

Result<void> write_service_record(std::string_view name, const ServiceRecord& record) {
    TRY_ASSIGN(const std::string path, record_path(name));
    const ServiceStatus& s = record.status;
    // Every field is written as a decimal number, and these are exactly the keys that
    // read_service_record accepts.
    std::string text = "state=" + std::to_string(s.current_state) + "\nprocess_id=" + std::to_string(s.process_id) +
                       "\nwin32_exit_code=" + std::to_string(s.win32_exit_code) +
                       "\nservice_exit_code=" + std::to_string(s.service_specific_exit_code) + "\n";
    // The key is left out when the flag is false, and the reader then keeps its default of false.
    if (record.marked_for_delete) text += "marked_for_delete=1\n";
    return write_record(path, text);
}

Result<void> remove_service_record(std::string_view name) {
    TRY_ASSIGN(const std::string path, record_path(name));
    // ENOENT counts as success, so removing a record that is already gone, or removing it twice,
    // still returns success.
    if (std::remove(path.c_str()) != 0) {
        const LastError failure;
        if (failure.native() != ENOENT) return pnl::unexpected(failure.error("remove host service record", path));
    }
    return {};
}

Result<std::optional<ServiceRecord>> read_service_record(std::string_view name) {
    TRY_ASSIGN(const std::string path, record_path(name));
    TRY_ASSIGN(const std::optional<std::string> text, read_record(path));
    if (!text) return std::optional<ServiceRecord>();
    ServiceRecord record;
    bool has_state = false;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // When there is no newline the whole rest is consumed, so the last line needs no trailing
        // newline.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Empty lines are skipped, such as the one a doubled "\n" would leave.
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return pnl::unexpected(record_unreadable(name, "a line without '='"));
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        std::uint32_t number = 0;
        // Parsing into an unsigned 32-bit value rejects an empty value, a minus sign, anything
        // above 4294967295 and trailing text. For example, "state=4 " fails because ptr stops at
        // the space.
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (ec != std::errc() || ptr != value.data() + value.size()) {
            return pnl::unexpected(record_unreadable(name, "not a number: " + std::string(line)));
        }
        // A key that appears twice is not an error; the later value overwrites the earlier one.
        if (key == "state") {
            record.status.current_state = number;
            has_state = true;
        } else if (key == "process_id") {
            record.status.process_id = number;
        } else if (key == "win32_exit_code") {
            record.status.win32_exit_code = number;
        } else if (key == "service_exit_code") {
            record.status.service_specific_exit_code = number;
        } else if (key == "marked_for_delete") {
            record.marked_for_delete = number != 0;
        } else {
            return pnl::unexpected(record_unreadable(name, "unknown key " + std::string(key)));
        }
    }
    // Only state must be present. The other fields may be missing and then keep the values a
    // default ServiceRecord has.
    if (!has_state) return pnl::unexpected(record_unreadable(name, "no state"));
    return std::optional<ServiceRecord>(record);
}

}  // namespace host

// The access rights are ignored, and the manager handle only marks that a machine folder exists.
Result<ServiceHandle> open_service_manager(std::uint32_t /*access*/) {
    // The manager is the machine's folder; without a machine there is none.
    if (!host::machine_dir()) {
        return pnl::unexpected(Error::from_os("OpenSCManagerW: no host machine", kErrorFileNotFound));
    }
    return make_handle(HostServiceObject{true, {}});
}

Result<ServiceHandle> open_service(const ServiceHandle& manager, std::string_view name, std::uint32_t /*access*/) {
    const HostServiceObject* object = object_of(manager);
    if (object == nullptr || !object->manager) {
        return pnl::unexpected(Error::from_os("OpenServiceW " + std::string(name), kErrorInvalidHandle));
    }
    // The record is read once here, only to refuse a missing service or one marked for delete.
    TRY_ASSIGN(const std::optional<host::ServiceRecord> record, host::read_service_record(name));
    if (!record) return pnl::unexpected(Error::from_os("OpenServiceW " + std::string(name), kErrorServiceDoesNotExist));
    if (record->marked_for_delete) {
        return pnl::unexpected(Error::from_os("OpenServiceW " + std::string(name), kErrorServiceMarkedForDelete));
    }
    return make_handle(HostServiceObject{false, std::string(name)});
}

// Each query reads the record afresh, so a test that rewrites the record between queries sees the
// new state through the same handle.
Result<ServiceStatus> query_service_status(const ServiceHandle& service) {
    const HostServiceObject* object = object_of(service);
    if (object == nullptr || object->manager) {
        return pnl::unexpected(Error::from_os("QueryServiceStatusEx", kErrorInvalidHandle));
    }
    TRY_ASSIGN(const std::optional<host::ServiceRecord> record, host::read_service_record(object->name));
    // Uninstalled since it was opened: what Windows reports for a service
    // deleted while a handle to it is open.
    if (!record) return pnl::unexpected(Error::from_os("QueryServiceStatusEx", kErrorServiceMarkedForDelete));
    return record->status;
}

}  // namespace pnl::os
