// Channels between threads. Each end is a small value; the shared state lives
// as long as either end does, so a detached sender never writes into freed
// memory after its receiver has given up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pnl {

// One value, sent at most once; the receiver may wait with a time limit.
template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
    };

public:
    class Sender {
    public:
        void send(T value) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->value) state_->value.emplace(std::move(value));
            }
            state_->ready.notify_all();
        }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        // The value, or nullopt when none arrived within `limit`.
        template <class Rep, class Period>
        std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait_for(lock, limit, [&] { return state_->value.has_value(); });
            return std::exchange(state_->value, std::nullopt);
        }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace pnl
