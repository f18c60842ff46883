#include "launcher/diagnostics.hpp"

#include <thread>

#include "common/channel.hpp"
#include "os/stdio.hpp"

namespace pnl::launcher {

std::string_view code(const Error& error) {
    const auto messages = error.messages();
    for (std::string_view stage : kStageCodes) {
        for (std::string_view message : messages) {
            if (message.find(stage) != std::string_view::npos) return stage;
        }
    }
    return kFailed;
}

std::string report(const Error& error) {
    std::string line(code(error));
    // Runner logon and start-up failures are looked up here first once the
    // runner transport exists; until then only OS errors carry a detail.
    if (const auto os_code = error.first_os_code()) {
        line += ' ';
        line += kIoDetail;
        line += " win32=" + std::to_string(*os_code);
    }
    return line;
}

void emit(std::string_view text) {
    auto [sender, receiver] = OneShot<bool>::make();
    std::thread([sender = std::move(sender), line = std::string(text) + '\n']() mutable {
        auto lock = os::lock_stream(os::StdStream::err);
        const bool ok = os::write_all_locked(os::StdStream::err, line).has_value();
        lock.unlock();
        sender.send(ok);
    }).detach();
    // The flag's value does not matter: the caller ends the process either way.
    (void)receiver.recv_for(kEmitWait);
}

}  // namespace pnl::launcher
