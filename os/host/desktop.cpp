#include "os/desktop.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/host/records.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {
namespace {

struct HostDesktop {
    std::string record;
};

Result<std::string> desktop_record_path(std::string_view name) {
    TRY_ASSIGN(const std::string dir, host::records_dir("desktops"));
    return dir + "/" + host::percent_encode(name);
}

// The process whose handle a record stands for: its first line, "pid N".
// Windows destroys a desktop when its last handle closes, and a process's
// handles close when it ends, however it ends (the launcher ends without
// running destructors). A record of a process that is gone is therefore no
// desktop any more.
bool record_is_live(const std::string& text) {
    if (!text.starts_with("pid ")) return true;
    const long pid = std::strtol(text.c_str() + 4, nullptr, 10);
    if (pid <= 0) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// Removes the records of desktops whose process has ended, as the system
// would have destroyed them.
void sweep_ended_desktops(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        const auto text = host::read_record(path);
        if (text && *text && !record_is_live(**text)) ::unlink(path.c_str());
    }
    ::closedir(d);
}

}  // namespace

void DesktopTraits::close(Raw raw) noexcept {
    auto* desktop = static_cast<HostDesktop*>(raw);
    ::unlink(desktop->record.c_str());
    delete desktop;
}

Result<Desktop> create_desktop(std::string_view name, std::uint32_t access, const SecurityDescriptor& descriptor) {
    // Desktop names cannot hold a backslash (it would name a window station).
    if (name.empty() || name.find('\\') != std::string_view::npos) {
        return pnl::unexpected(Error::from_os("CreateDesktopW failed", kErrorInvalidName));
    }
    TRY_ASSIGN(const std::string dir, host::records_dir("desktops"));
    sweep_ended_desktops(dir);
    TRY_ASSIGN(const std::string record, desktop_record_path(name));
    TRY_ASSIGN(const auto existing, host::read_record(record));
    // The system would open the existing desktop; the host layer keeps one
    // handle per record and refuses a second.
    if (existing) return pnl::unexpected(Error::from_os("CreateDesktopW failed", kErrorAlreadyExists));
    const auto* sd = static_cast<const host::SecurityDescriptorRecord*>(descriptor.get());
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%x", access);
    TRY(host::write_record(record, "pid " + std::to_string(::getpid()) + "\naccess " + std::string(mask) +
                                       "\nsddl " + sd->sddl + "\n"));
    return Desktop(new HostDesktop{record});
}

Result<std::string> desktop_dacl_sddl(std::string_view name) {
    TRY_ASSIGN(const std::string record, desktop_record_path(name));
    TRY_ASSIGN(const auto text, host::read_record(record));
    if (!text || !record_is_live(*text)) return pnl::unexpected(Error::from_os("OpenDesktopW " + std::string(name), 2));
    const auto at = text->find("\nsddl ");
    if (at == std::string::npos) return fail("damaged desktop record " + std::string(name));
    std::string sddl = text->substr(at + 6);
    while (!sddl.empty() && sddl.back() == '\n') sddl.pop_back();
    return sddl;
}

}  // namespace pnl::os
