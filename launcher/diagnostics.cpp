#include "launcher/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "common/channel.hpp"
#include "os/stdio.hpp"

namespace pnl::launcher {
namespace {

// The last resort of `emit`: one direct write of the line from a fixed
// buffer, which needs neither memory nor a thread. It can block on a full
// stream, but only when the program could not start a writer at all.
void write_directly(std::string_view text) noexcept {
    std::array<char, 256> buffer{};
    const std::size_t n = std::min(text.size(), buffer.size() - 1);
    std::copy_n(text.begin(), n, buffer.begin());
    buffer[n] = '\n';
    try {
        (void)os::write_all_raw(os::StdStream::err, std::string_view(buffer.data(), n + 1));
    } catch (...) {
        // Reporting the failure to write would need the stream that failed.
    }
}

}  // namespace

void emit(std::string_view text) noexcept {
    bool started = false;
    try {
        auto [sender, receiver] = OneShot<bool>::make();
        std::thread([sender = std::move(sender), line = std::string(text) + '\n']() mutable {
            bool ok = false;
            try {
                auto lock = os::lock_stream(os::StdStream::err);
                ok = os::write_all_locked(os::StdStream::err, line).has_value();
            } catch (...) {
                // An exception may not leave a thread; the flag says "failed".
            }
            sender.send(ok);
        }).detach();
        started = true;
        // The flag's value does not matter: the caller ends the process either way.
        (void)receiver.recv_for(kEmitWait);
    } catch (...) {
        // No memory for the line or no thread to write it (both possible
        // under a memory cap): the line matters more than the bounded wait.
        if (!started) write_directly(text);
    }
}

}  // namespace pnl::launcher
