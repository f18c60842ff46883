// The host layer's picture of a Windows machine. One folder, named by the
// environment variable below, holds the machine: the file "drives" maps drive
// letters to folders, one "X=/absolute/folder" line each; later records
// (accounts, services, registry values) live beside it. Without the variable
// or the map no drive exists, so nothing the program does can reach the host's
// files by accident.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::os::host {

inline constexpr std::string_view kMachineVariable = "LAUNCH_HOST_MACHINE";

[[nodiscard]] std::optional<std::string> machine_dir();

// The host folder of a drive letter (either case), if the map names one.
[[nodiscard]] std::optional<std::string> drive_folder(char letter);

// "C:\a\b" to "<drive C folder>/a/b". Only drive-absolute paths map; any
// other form, and a drive that is not mapped, fails like a missing path.
[[nodiscard]] Result<std::string> to_host_path(std::string_view windows_path);

// The reverse, for paths the host reports (the running executable): the
// drive whose folder holds `host_path`, or nullopt when none does.
[[nodiscard]] std::optional<std::string> to_windows_path(std::string_view host_path);

// The SID string of the process token's user: "S-1-5-21-0-0-0-<uid>", the
// form Wine gives its one user.
[[nodiscard]] std::string process_user_sid();

}  // namespace pnl::os::host
