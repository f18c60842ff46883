// Waiting on several channels at once.
//
// Every channel receiver can be given a Notifier; the channel signals it
// whenever something arrives for that receiver or its senders go away. One
// thread that owns several receivers gives them all the same Notifier and
// waits on that alone, then looks at each receiver without waiting.
//
// No wake-up is lost: the waiter reads the notifier's epoch before it looks at
// its sources, and a signal given after that read moves the epoch on, so the
// wait that follows returns at once instead of sleeping through it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <tuple>
#include <utility>

namespace pnl {

class Notifier {
public:
    // How many signals have been given so far.
    [[nodiscard]] std::uint64_t epoch() const {
        std::lock_guard lock(mutex_);
        return epoch_;
    }

    void notify() {
        {
            std::lock_guard lock(mutex_);
            ++epoch_;
        }
        signalled_.notify_all();
    }

    // Waits until the epoch differs from `seen` (true) or the deadline passes
    // without a signal (false).
    [[nodiscard]] bool wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return signalled_.wait_until(lock, deadline, [&] { return epoch_ != seen; });
    }

    void wait(std::uint64_t seen) {
        std::unique_lock lock(mutex_);
        signalled_.wait(lock, [&] { return epoch_ != seen; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable signalled_;
    std::uint64_t epoch_ = 0;
};

// The waiting side of an event loop: a Notifier for its receivers, and the
// rule that among several ready sources none is always served first (a busy
// stream cannot starve another), so each round tries them in a fresh random
// order.
class Selector {
public:
    Selector() : Selector(std::random_device{}()) {}
    explicit Selector(std::minstd_rand::result_type seed) : notifier_(std::make_shared<Notifier>()), random_(seed) {}

    // Give this to every receiver whose channel is one of the sources.
    [[nodiscard]] const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

    // Each source is a callable that looks at its channel without waiting,
    // handles what it found and returns true, or returns false when there was
    // nothing for it (a disabled source simply returns false). Tries every
    // source once in random order, stopping at the first that handles
    // something; when none does, waits for the notifier and tries again.
    // Returns true once a source has handled something, false when the
    // deadline passed with none. Every source must be a channel that signals
    // this selector's notifier, or the wait would not see it become ready.
    template <class... Sources>
    [[nodiscard]] bool select_until(std::chrono::steady_clock::time_point deadline, Sources&&... sources) {
        static_assert(sizeof...(Sources) > 0);
        std::array<std::size_t, sizeof...(Sources)> order;
        std::iota(order.begin(), order.end(), std::size_t{0});
        auto all = std::forward_as_tuple(sources...);
        for (;;) {
            const std::uint64_t seen = notifier_->epoch();
            std::shuffle(order.begin(), order.end(), random_);
            for (const std::size_t i : order) {
                if (try_source(i, all, std::index_sequence_for<Sources...>{})) return true;
            }
            if (!notifier_->wait_until(seen, deadline)) return false;
        }
    }

private:
    template <class Tuple, std::size_t... I>
    static bool try_source(std::size_t i, Tuple& sources, std::index_sequence<I...>) {
        bool handled = false;
        (void)((i == I ? (handled = std::get<I>(sources)(), true) : false) || ...);
        return handled;
    }

    std::shared_ptr<Notifier> notifier_;
    std::minstd_rand random_;
};

}  // namespace pnl
