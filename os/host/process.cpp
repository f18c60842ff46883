#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "os/host/machine.hpp"
#include "os/os_error.hpp"
#include "os/process.hpp"

namespace pnl::os {

void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
}

Result<std::string> current_exe_path() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return pnl::unexpected(os_error("read the executable path"));
    const std::string host_path(buf, static_cast<std::size_t>(n));
    if (auto win = host::to_windows_path(host_path)) return *win;
    // The executable sits on no mapped drive: the machine has no path for it.
    return pnl::unexpected(Error::from_os("read the executable path: not on a mapped drive", kErrorFileNotFound));
}

void exit_now(int code) { std::_Exit(code); }

}  // namespace pnl::os
