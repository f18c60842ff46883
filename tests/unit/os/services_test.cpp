// Services through the platform layer. Natively they are the host layer's
// records, which these tests write; the Windows build asks the real service
// control manager (Wine's too) about a service that is not installed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "os/process_id.hpp"
#include "os/services.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/scratch_drive.hpp"
#ifndef _WIN32
#include <filesystem>
#include <fstream>

#include "os/host/service_records.hpp"
#endif

namespace pnl::os {
namespace {

std::string unique_service_name() {
    static std::atomic<int> counter{0};
    return "PnlTestService." + std::to_string(current_process_id()) + "." + std::to_string(counter++);
}

TEST(Services, AServiceThatIsNotInstalledFailsToOpenWith1060) {
    const test::ScratchDrive machine;
    auto manager = open_service_manager(kScManagerConnect);
    ASSERT_TRUE(manager) << manager.error().display_chain();
    auto service = open_service(*manager, unique_service_name(), kServiceQueryStatus);
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().first_os_code(), kErrorServiceDoesNotExist);
}

#ifndef _WIN32
TEST(HostServices, TheStatusIsTheRecordAsItIsWhenQueried) {
    const test::ScratchDrive machine;
    const std::string name = unique_service_name();
    ASSERT_TRUE(host::write_service_record(name, {ServiceStatus{kServiceStartPending, 0, 0, 0}, false}));
    auto manager = open_service_manager(kScManagerConnect);
    ASSERT_TRUE(manager);
    // Service names are compared without regard to case, as Windows does.
    auto service = open_service(*manager, "pnltestSERVICE" + name.substr(14), kServiceQueryStatus);
    ASSERT_TRUE(service) << service.error().display_chain();
    EXPECT_EQ(query_service_status(*service), (ServiceStatus{kServiceStartPending, 0, 0, 0}));

    const ServiceStatus running{kServiceRunning, 0, 0, 4242};
    ASSERT_TRUE(host::write_service_record(name, {running, false}));
    EXPECT_EQ(query_service_status(*service), running);

    const ServiceStatus stopped{kServiceStopped, 1067, 17, 0};
    ASSERT_TRUE(host::write_service_record(name, {stopped, false}));
    EXPECT_EQ(query_service_status(*service), stopped);

    // Uninstalled under an open handle.
    ASSERT_TRUE(host::remove_service_record(name));
    const auto gone = query_service_status(*service);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().first_os_code(), kErrorServiceMarkedForDelete);
    EXPECT_TRUE(host::remove_service_record(name));
}

TEST(HostServices, OpenFailures) {
    const std::string name = unique_service_name();
    {
        const test::ScratchDrive machine;
        ASSERT_TRUE(host::write_service_record(name, {ServiceStatus{kServiceRunning, 0, 0, 1}, true}));
        auto manager = open_service_manager(kScManagerConnect);
        ASSERT_TRUE(manager);
        const auto deleting = open_service(*manager, name, kServiceQueryStatus);
        ASSERT_FALSE(deleting);
        EXPECT_EQ(deleting.error().first_os_code(), kErrorServiceMarkedForDelete);

        // A record that does not read as one is an error, never a status.
        std::ofstream(std::filesystem::path(machine.machine()) / "services" / "broken") << "state=4\npid=12\n";
        const auto broken = open_service(*manager, "broken", kServiceQueryStatus);
        ASSERT_FALSE(broken);
        EXPECT_NE(broken.error().first_os_code(), kErrorServiceDoesNotExist);

        // A service handle is not a manager.
        ASSERT_TRUE(host::write_service_record(name, {ServiceStatus{kServiceRunning, 0, 0, 1}, false}));
        auto service = open_service(*manager, name, kServiceQueryStatus);
        ASSERT_TRUE(service);
        EXPECT_EQ(open_service(*service, name, kServiceQueryStatus).error().first_os_code(), kErrorInvalidHandle);
    }
    // No machine, no manager.
    const auto no_machine = open_service_manager(kScManagerConnect);
    if (!std::getenv("LAUNCH_HOST_MACHINE")) {
        ASSERT_FALSE(no_machine);
        EXPECT_EQ(no_machine.error().first_os_code(), kErrorFileNotFound);
    }
}
#endif

}  // namespace
}  // namespace pnl::os
