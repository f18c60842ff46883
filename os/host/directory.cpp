#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/directory.hpp"
#include "os/host/handles.hpp"
#include "os/host/machine.hpp"
#include "os/os_error.hpp"

namespace pnl::os {

bool is_existing_directory(std::string_view path) {
    auto host_path = host::to_host_path(path);
    if (!host_path) return false;
    struct stat st {};
    return ::stat(host_path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> list_directory_names(std::string_view path) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    const host::UniqueDir dir(::opendir(host_path.c_str()));
    if (!dir) {
        // The folder is on the way to its entries: Windows looks for
        // "folder\*" and reports a missing folder as a missing path.
        const LastError failure;
        if (failure.native() == ENOENT) {
            return pnl::unexpected(LastError::with_code(kErrorPathNotFound, ENOENT).error("list directory", path));
        }
        return pnl::unexpected(failure.error("list directory", path));
    }
    std::vector<std::string> names;
    // readdir leaves errno alone at the end of the listing and sets it on failure.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) return pnl::unexpected(os_error("list directory", path));
    return names;
}

Result<void> remove_file_entry(std::string_view path) {
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    if (::unlink(host_path.c_str()) != 0) return pnl::unexpected(os_error("delete", path));
    return {};
}

}  // namespace pnl::os
