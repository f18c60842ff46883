#include "os/host/machine.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <ranges>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "os/host/records.hpp"
#include "os/local_file.hpp"
#include "os/os_error.hpp"

namespace pnl::os::host {
namespace {

using DriveMap = std::vector<std::pair<char, std::string>>;

// nullopt when the map cannot be read (yet): a test may name its machine
// folder before it writes the map.
std::optional<DriveMap> read_drive_map(const std::string& machine) {
    const auto text = read_local_file(machine + "/drives", kMaxRecordBytes);
    if (!text) return std::nullopt;
    DriveMap drives;
    for (const std::string_view line : std::views::split(std::string_view(*text), '\n') |
                                           std::views::transform([](auto r) { return std::string_view(r); })) {
        if (line.size() < 3 || line[1] != '=' || line[2] != '/') continue;
        const char letter = line[0];
        if (!ascii_is_alpha(letter)) continue;
        std::string folder(line.substr(2));
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        drives.emplace_back(static_cast<char>(letter & ~0x20), std::move(folder));
    }
    return drives;
}

// The map of the current machine folder, read once per folder: every path
// the program touches goes through it, and the map does not change while a
// machine is in use. Naming another folder (tests make one machine each)
// reads that folder's map.
std::shared_ptr<const DriveMap> drive_map() {
    static const auto* const kNoDrives = new std::shared_ptr<const DriveMap>(std::make_shared<const DriveMap>());
    const auto machine = machine_dir();
    if (!machine) return *kNoDrives;
    struct Cache {
        std::mutex mutex;
        std::string machine;
        std::shared_ptr<const DriveMap> drives;
    };
    static Cache* const cache = new Cache;  // never destroyed: lookups may run while the process exits
    const std::lock_guard lock(cache->mutex);
    if (cache->drives && cache->machine == *machine) return cache->drives;
    auto read = read_drive_map(*machine);
    if (!read) return *kNoDrives;
    cache->machine = *machine;
    cache->drives = std::make_shared<const DriveMap>(std::move(*read));
    return cache->drives;
}

}  // namespace

std::optional<std::string> machine_dir() {
    const char* v = std::getenv(std::string(kMachineVariable).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::optional<std::string> drive_folder(char letter) {
    const char upper = static_cast<char>(letter & ~0x20);
    const auto drives = drive_map();
    for (const auto& [l, folder] : *drives) {
        if (l == upper) return folder;
    }
    return std::nullopt;
}

Result<std::string> to_host_path(std::string_view windows_path) {
    // Windows reports a path it cannot follow to its folder, an unknown drive
    // included, as "path not found".
    const bool drive_absolute = windows_path.size() >= 3 && windows_path[1] == ':' && windows_path[2] == '\\';
    if (!drive_absolute) {
        return pnl::unexpected(Error::from_os("map path to the host: not a drive path", kErrorPathNotFound));
    }
    auto folder = drive_folder(windows_path[0]);
    if (!folder) return pnl::unexpected(Error::from_os("map path to the host: drive not mapped", kErrorPathNotFound));
    // Windows resolves "." and ".." in the text before it looks at the disk,
    // and never above the drive's root. The host kernel would walk ".." out of
    // the drive folder into the host's own files, so the components are
    // settled here; one that would climb above the root is refused rather
    // than clamped, since no caller of ours means it.
    std::vector<std::string_view> parts;
    std::string_view rest = windows_path.substr(3);
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of("\\/");
        const std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) {
                return pnl::unexpected(
                    Error::from_os("map path to the host: \"..\" climbs above the drive root", kErrorPathNotFound));
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = *folder;
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    // "C:\" and "C:\a\" keep their final separator: it says "a folder".
    if (windows_path.back() == '\\' || windows_path.back() == '/') out += '/';
    return out;
}

std::optional<std::string> to_windows_path(std::string_view host_path) {
    const auto drives = drive_map();
    for (const auto& [letter, folder] : *drives) {
        if (host_path == folder || (host_path.starts_with(folder) && host_path.size() > folder.size() &&
                                    (host_path[folder.size()] == '/' || folder == "/"))) {
            std::string out{letter, ':', '\\'};
            std::string_view rest = host_path.substr(folder == "/" ? 1 : folder.size());
            if (rest.starts_with('/')) rest.remove_prefix(1);
            for (char c : rest) out += (c == '/') ? '\\' : c;
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace pnl::os::host
