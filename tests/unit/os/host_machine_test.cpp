// The host layer's machine: drive letters map to folders through the map in
// the machine folder, read once per machine folder.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "os/host/machine.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::os::host {
namespace {

TEST(HostMachine, TheDriveMapIsReadOncePerMachineFolder) {
    test::ScratchDrive first;
    const auto first_c = drive_folder('C');
    ASSERT_TRUE(first_c);
    EXPECT_EQ(to_host_path("C:\\scratch\\f"), *first_c + "/scratch/f");

    // A change to the map of the machine in use is not seen: it was read.
    std::ofstream(std::filesystem::path(first.machine()) / "drives") << "C=/elsewhere\nD=/other\n";
    EXPECT_EQ(drive_folder('C'), first_c);
    EXPECT_EQ(drive_folder('d'), std::nullopt);

    {
        // Another machine folder is another machine, read when first used.
        test::ScratchDrive second;
        ASSERT_NE(second.machine(), first.machine());
        const auto second_c = drive_folder('c');
        ASSERT_TRUE(second_c);
        EXPECT_NE(*second_c, *first_c);
        EXPECT_EQ(to_windows_path(*second_c + "/scratch/x"), "C:\\scratch\\x");
    }
    // Back on the first machine, its map is read again, as it now stands.
    EXPECT_EQ(drive_folder('C'), "/elsewhere");
    EXPECT_EQ(drive_folder('D'), "/other");
}

TEST(HostMachine, AMapWrittenAfterTheFolderWasNamedIsStillFound) {
    const auto base = std::filesystem::temp_directory_path() / ("pnl-late-map-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base);
    const char* old = std::getenv(std::string(kMachineVariable).c_str());
    const std::string saved = old != nullptr ? old : "";
    ::setenv(std::string(kMachineVariable).c_str(), base.c_str(), 1);
    EXPECT_EQ(drive_folder('C'), std::nullopt) << "no map yet";
    std::ofstream(base / "drives") << "C=/late\n";
    EXPECT_EQ(drive_folder('C'), "/late");
    if (saved.empty()) ::unsetenv(std::string(kMachineVariable).c_str());
    else ::setenv(std::string(kMachineVariable).c_str(), saved.c_str(), 1);
    std::filesystem::remove_all(base);
}

TEST(HostMachine, DotDotSettlesInsideTheDriveAndNeverClimbsOutOfIt) {
    test::ScratchDrive drive;
    const auto c = drive_folder('C');
    ASSERT_TRUE(c);
    struct Row {
        const char* name;
        const char* windows;
        std::optional<std::string> host;  // nullopt: refused as a missing path
    };
    const Row rows[] = {
        {"plain", "C:\\a\\b", *c + "/a/b"},
        {"the root keeps its separator", "C:\\", *c + "/"},
        {"dot and empty components", "C:\\a\\.\\\\b", *c + "/a/b"},
        {"dot-dot inside the drive", "C:\\a\\..\\b", *c + "/b"},
        {"forward slashes are separators too", "C:\\a/../b", *c + "/b"},
        {"dot-dot at the root", "C:\\..\\..\\x", std::nullopt},
        {"dot-dot after a folder, then above the root", "C:\\a\\..\\..\\x", std::nullopt},
        {"dot-dot written with forward slashes", "C:\\../x", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto mapped = to_host_path(row.windows);
        if (row.host) {
            ASSERT_TRUE(mapped.has_value()) << mapped.error().display_chain();
            EXPECT_EQ(*mapped, *row.host);
        } else {
            ASSERT_FALSE(mapped.has_value()) << *mapped;
            EXPECT_EQ(mapped.error().first_os_code(), 3u);
        }
    }
}

TEST(HostMachine, WithoutAMachineNoDriveExists) {
    const char* old = std::getenv(std::string(kMachineVariable).c_str());
    const std::string saved = old != nullptr ? old : "";
    ::unsetenv(std::string(kMachineVariable).c_str());
    EXPECT_EQ(drive_folder('C'), std::nullopt);
    auto mapped = to_host_path("C:\\x");
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().first_os_code(), 3u);  // ERROR_PATH_NOT_FOUND, as for a drive Windows lacks
    if (!saved.empty()) ::setenv(std::string(kMachineVariable).c_str(), saved.c_str(), 1);
}

}  // namespace
}  // namespace pnl::os::host
#endif
