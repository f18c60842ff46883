#include "os/host/machine.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

namespace pnl::os::host {
namespace {

std::vector<std::pair<char, std::string>> read_drive_map() {
    std::vector<std::pair<char, std::string>> drives;
    const auto dir = machine_dir();
    if (!dir) return drives;
    std::ifstream in(*dir + "/drives");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3 || line[1] != '=' || line[2] != '/') continue;
        const char letter = line[0];
        if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) continue;
        std::string folder = line.substr(2);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        drives.emplace_back(static_cast<char>(letter & ~0x20), std::move(folder));
    }
    return drives;
}

}  // namespace

std::optional<std::string> machine_dir() {
    const char* v = std::getenv(std::string(kMachineVariable).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::optional<std::string> drive_folder(char letter) {
    const char upper = static_cast<char>(letter & ~0x20);
    for (auto& [l, folder] : read_drive_map()) {
        if (l == upper) return folder;
    }
    return std::nullopt;
}

Result<std::string> to_host_path(std::string_view windows_path) {
    const bool drive_absolute = windows_path.size() >= 3 && windows_path[1] == ':' && windows_path[2] == '\\';
    if (!drive_absolute) return pnl::unexpected(Error::from_os("map path to the host: not a drive path", ENOENT));
    auto folder = drive_folder(windows_path[0]);
    if (!folder) return pnl::unexpected(Error::from_os("map path to the host: drive not mapped", ENOENT));
    std::string out = *folder;
    for (char c : windows_path.substr(2)) out += (c == '\\') ? '/' : c;
    return out;
}

std::optional<std::string> to_windows_path(std::string_view host_path) {
    for (auto& [letter, folder] : read_drive_map()) {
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
