#include "launcher/stage_times.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/ascii.hpp"
#include "os/append_file.hpp"
#include "os/env.hpp"

namespace pnl::launcher::stage_times {
namespace {

struct Sink {
    std::mutex mutex;
    std::optional<os::AppendFile> file;
};

// Only a path on a local drive ("C:\..."): a share (\\host\...) would have
// the launcher reach out over the network, and a device path (\\.\...)
// could name a pipe or a device rather than a file.
bool local_drive_path(std::string_view path) {
    return path.size() > 3 && ascii_is_alpha(path[0]) && path[1] == ':' && path[2] == '\\';
}

// Looked up once: the environment does not change under the launcher.
Sink& sink() {
    static Sink* const opened = [] {
        auto* s = new Sink;  // lives as long as the process; marks may come from any thread
        if (const auto path = os::env_var(kVariable); path && local_drive_path(*path)) {
            if (auto file = os::AppendFile::open(*path)) s->file.emplace(std::move(*file));
        }
        return s;
    }();
    return *opened;
}

}  // namespace

void mark(std::string_view stage) {
    // Read before anything else, so that opening the file on the first mark
    // is not counted in that mark's stage.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    Sink& s = sink();
    const std::lock_guard lock(s.mutex);
    if (!s.file) return;
    std::string line(stage);
    line += ' ';
    line += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    line += '\n';
    (void)s.file->append(line);
}

}  // namespace pnl::launcher::stage_times
