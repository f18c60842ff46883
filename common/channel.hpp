// Channels between threads.
//
// Two kinds, each for one shape of traffic in a session:
//   Fifo       first in, first out; bounded or not; any number of senders,
//              one receiver. A send either waits for room or, where the
//              sender must never block, reports "full" at once.
//   OneShot    one value, once (a completion flag, an exit code).
//
// Every end is a small value that owns a share of the channel's state, so a
// detached thread holding one end never touches freed memory after the other
// side has gone. Dropping an end is how it closes: when every sender is gone a
// receiver gets `closed` (after what was already sent), and when the receiver
// is gone a send reports `closed` and values still queued are dropped. A
// default-constructed end belongs to no channel and behaves as already closed.
//
// Any receiver can be given a Notifier (see notifier.hpp), which its channel
// signals whenever the receiver may have something new: a value, or the
// closing of the other side. That is how one thread waits on several.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/notifier.hpp"

namespace pnl {

// The outcome of a send.
enum class SendStatus {
    sent,
    full,    // a non-waiting send into a bounded channel at capacity
    closed,  // nobody will ever receive it; the value was dropped
};

// Why a receive gave no value.
enum class RecvError {
    empty,   // nothing yet (or nothing before the deadline); try again later
    closed,  // nothing more will come
};

using Deadline = std::chrono::steady_clock::time_point;

namespace channel_detail {

// The notifiers of a channel's receivers, keyed by receiver. Used under the
// channel's lock; Notifier::notify takes only the notifier's own lock, which
// nothing holds while taking a channel's, so the order is always the same.
class Notifiers {
public:
    void set(std::uint64_t receiver, std::shared_ptr<Notifier> notifier) {
        remove(receiver);
        if (notifier) entries_.emplace_back(receiver, std::move(notifier));
    }
    void remove(std::uint64_t receiver) {
        std::erase_if(entries_, [&](const auto& e) { return e.first == receiver; });
    }
    void notify_all() const {
        for (const auto& e : entries_) e.second->notify();
    }

private:
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Notifier>>> entries_;
};

// How long a receive may wait: not at all, until a deadline, or until the
// state changes however long that takes.
struct Wait {
    bool waits = false;
    std::optional<Deadline> deadline;
};
inline constexpr Wait kNoWait{false, std::nullopt};
inline constexpr Wait kWaitForever{true, std::nullopt};
inline Wait wait_until(Deadline deadline) { return Wait{true, deadline}; }

// Waits on `cv` as `wait` allows, until `ready` holds; the caller then looks
// at the state again either way.
template <class Ready>
void wait_for_state(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Wait wait, Ready ready) {
    if (!wait.waits) return;
    if (wait.deadline) {
        cv.wait_until(lock, *wait.deadline, ready);
    } else {
        cv.wait(lock, ready);
    }
}

// One end's share of a channel's state, the same for every end: moving
// hands the share on, and dropping or overwriting an end closes it, once,
// through `Derived::close(State&)`. An end without a share belongs to no
// channel.
template <class Derived, class State>
class End {
public:
    End() = default;
    End(End&&) noexcept = default;
    End& operator=(End&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~End() { release(); }

protected:
    explicit End(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        Derived::close(*state_);
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

}  // namespace channel_detail

// ---------------------------------------------------------------------------

template <class T>
class Fifo {
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        std::mutex mutex;
        std::condition_variable readable;
        std::condition_variable writable;
        std::deque<T> items;
        const std::size_t capacity;
        std::size_t senders = 1;
        bool receiver_open = true;
        channel_detail::Notifiers notifiers;
        // Values the receiver has taken so far, and who hears of each: a
        // sender that must not wait learns here that room has come.
        std::uint64_t taken = 0;
        channel_detail::Notifiers room;
    };

public:
    class Sender : public channel_detail::End<Sender, State> {
        using Base = channel_detail::End<Sender, State>;
        using Base::state_;

    public:
        Sender() = default;
        // Senders are shared by copying; the channel closes when the last goes.
        Sender(const Sender& other) : Base(other.state_) {
            if (state_) {
                std::lock_guard lock(state_->mutex);
                ++state_->senders;
            }
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }

        // Puts the value in without waiting.
        [[nodiscard]] SendStatus try_send(T value) { return put(std::move(value), false); }
        // Puts the value in, waiting while the channel is full; `closed` when
        // the receiver is gone (also while waiting).
        [[nodiscard]] SendStatus send(T value) { return put(std::move(value), true); }

        [[nodiscard]] bool is_closed() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return !state_->receiver_open;
        }

        // Whether a non-waiting send would report `full` now.
        [[nodiscard]] bool is_full() const {
            if (!state_) return false;
            std::lock_guard lock(state_->mutex);
            return state_->receiver_open && state_->items.size() >= state_->capacity;
        }

        // How many values the receiver has taken so far: whether a full
        // channel is moving at all.
        [[nodiscard]] std::uint64_t taken() const {
            if (!state_) return 0;
            std::lock_guard lock(state_->mutex);
            return state_->taken;
        }

        // Signalled each time the receiver takes a value (and so makes room),
        // and when it goes away.
        void set_room_notifier(std::shared_ptr<Notifier> notifier) {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->room.set(0, std::move(notifier));
        }

    private:
        friend class Fifo;
        friend Base;
        explicit Sender(std::shared_ptr<State> s) : Base(std::move(s)) {}

        SendStatus put(T value, bool wait) {
            if (!state_) return SendStatus::closed;
            State& s = *state_;
            std::unique_lock lock(s.mutex);
            if (wait) {
                s.writable.wait(lock, [&] { return !s.receiver_open || s.items.size() < s.capacity; });
            }
            if (!s.receiver_open) return SendStatus::closed;
            if (s.items.size() >= s.capacity) return SendStatus::full;
            s.items.push_back(std::move(value));
            s.readable.notify_one();
            s.notifiers.notify_all();
            return SendStatus::sent;
        }

        static void close(State& s) {
            std::lock_guard lock(s.mutex);
            if (--s.senders == 0) {
                s.readable.notify_all();
                s.notifiers.notify_all();
            }
        }
    };

    class Receiver : public channel_detail::End<Receiver, State> {
        using Base = channel_detail::End<Receiver, State>;
        using Base::state_;

    public:
        Receiver() = default;

        // The next value without waiting: `empty` while senders remain,
        // `closed` once they are all gone and everything has been received.
        [[nodiscard]] expected<T, RecvError> try_recv() { return take(channel_detail::kNoWait); }
        // Waits for the next value; only `closed` when none will come.
        [[nodiscard]] expected<T, RecvError> recv() { return take(channel_detail::kWaitForever); }
        // As recv, or `empty` when nothing came before the deadline.
        [[nodiscard]] expected<T, RecvError> recv_until(Deadline deadline) { return take(channel_detail::wait_until(deadline)); }

        void set_notifier(std::shared_ptr<Notifier> notifier) {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->notifiers.set(0, std::move(notifier));
        }

        // How many values wait to be received.
        [[nodiscard]] std::size_t queued() const {
            if (!state_) return 0;
            std::lock_guard lock(state_->mutex);
            return state_->items.size();
        }

    private:
        friend class Fifo;
        friend Base;
        explicit Receiver(std::shared_ptr<State> s) : Base(std::move(s)) {}

        expected<T, RecvError> take(channel_detail::Wait wait) {
            if (!state_) return unexpected(RecvError::closed);
            State& s = *state_;
            std::unique_lock lock(s.mutex);
            channel_detail::wait_for_state(lock, s.readable, wait,
                                           [&] { return !s.items.empty() || s.senders == 0; });
            if (s.items.empty()) return unexpected(s.senders == 0 ? RecvError::closed : RecvError::empty);
            T value = std::move(s.items.front());
            s.items.pop_front();
            ++s.taken;
            s.writable.notify_one();
            s.room.notify_all();
            return value;
        }

        // Values still queued are dropped outside the lock.
        static void close(State& s) {
            std::deque<T> dropped;
            {
                std::lock_guard lock(s.mutex);
                s.receiver_open = false;
                dropped.swap(s.items);
                s.notifiers.remove(0);
                s.room.notify_all();
            }
            s.writable.notify_all();
        }
    };

    // At most `capacity` values wait in the channel (capacity > 0).
    [[nodiscard]] static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity);
        return {Sender(state), Receiver(state)};
    }
    [[nodiscard]] static std::pair<Sender, Receiver> unbounded() {
        return bounded(std::numeric_limits<std::size_t>::max());
    }
};

// ---------------------------------------------------------------------------

template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool sender_open = true;
        bool receiver_open = true;
        channel_detail::Notifiers notifiers;
    };

public:
    class Sender : public channel_detail::End<Sender, State> {
        using Base = channel_detail::End<Sender, State>;
        using Base::state_;

    public:
        Sender() = default;

        // Delivers the value; the sender is spent afterwards. False when the
        // receiver is gone or this sender was already used.
        bool send(T value) {
            if (!state_) return false;
            bool delivered = false;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->receiver_open) {
                    state_->value.emplace(std::move(value));
                    delivered = true;
                }
                state_->sender_open = false;
                state_->notifiers.notify_all();
            }
            state_->ready.notify_all();
            state_.reset();
            return delivered;
        }

    private:
        friend class OneShot;
        friend Base;
        explicit Sender(std::shared_ptr<State> s) : Base(std::move(s)) {}

        // A sender dropped unused tells the receiver that nothing will come.
        static void close(State& s) {
            {
                std::lock_guard lock(s.mutex);
                s.sender_open = false;
                s.notifiers.notify_all();
            }
            s.ready.notify_all();
        }
    };

    class Receiver : public channel_detail::End<Receiver, State> {
        using Base = channel_detail::End<Receiver, State>;
        using Base::state_;

    public:
        Receiver() = default;

        // The value without waiting: `empty` until it is sent, `closed` when
        // the sender went away without sending or the value was taken.
        [[nodiscard]] expected<T, RecvError> try_recv() { return take(channel_detail::kNoWait); }
        [[nodiscard]] expected<T, RecvError> recv() { return take(channel_detail::kWaitForever); }
        [[nodiscard]] expected<T, RecvError> recv_until(Deadline deadline) { return take(channel_detail::wait_until(deadline)); }
        template <class Rep, class Period>
        [[nodiscard]] expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> limit) {
            return take(channel_detail::wait_until(std::chrono::steady_clock::now() + limit));
        }

        void set_notifier(std::shared_ptr<Notifier> notifier) {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->notifiers.set(0, std::move(notifier));
        }

    private:
        friend class OneShot;
        friend Base;
        explicit Receiver(std::shared_ptr<State> s) : Base(std::move(s)) {}

        expected<T, RecvError> take(channel_detail::Wait wait) {
            if (!state_) return unexpected(RecvError::closed);
            State& s = *state_;
            std::unique_lock lock(s.mutex);
            channel_detail::wait_for_state(lock, s.ready, wait, [&] { return s.value || !s.sender_open; });
            if (!s.value) return unexpected(s.sender_open ? RecvError::empty : RecvError::closed);
            return *std::exchange(s.value, std::nullopt);
        }

        static void close(State& s) {
            std::optional<T> dropped;
            std::lock_guard lock(s.mutex);
            s.receiver_open = false;
            s.notifiers.remove(0);
            dropped.swap(s.value);
        }
    };

    [[nodiscard]] static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace pnl
