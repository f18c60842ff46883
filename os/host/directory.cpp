#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/directory.hpp"
#include "os/host/machine.hpp"

namespace pnl::os {

bool is_existing_directory(std::string_view path) {
    auto host_path = host::to_host_path(path);
    if (!host_path) return false;
    struct stat st {};
    return ::stat(host_path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> list_directory_names(std::string_view path) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    DIR* dir = ::opendir(host_path.c_str());
    if (dir == nullptr) return pnl::unexpected(Error::from_os("list directory " + std::string(path), errno));
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return pnl::unexpected(Error::from_os("list directory " + std::string(path), err));
    return names;
}

Result<void> remove_file_entry(std::string_view path) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    if (::unlink(host_path.c_str()) != 0) return pnl::unexpected(Error::from_os("delete " + std::string(path), errno));
    return {};
}

}  // namespace pnl::os
