// Channels between threads.
//
// Four kinds, each for one shape of traffic in a session:
//   Fifo       first in, first out; bounded or not; any number of senders,
//              one receiver. A send either waits for room or, where the
//              sender must never block, reports "full" at once.
//   OneShot    one value, once (a completion flag, an exit code).
//   Broadcast  one sender, any number of receivers, each seeing every value
//              in order; the sender never waits. A receiver that falls more
//              than the capacity behind loses the oldest values and is told
//              how many it skipped, then goes on with the oldest kept.
//   Watch      the latest value only; receivers learn that it changed.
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
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : state_(other.state_) {
            if (state_) {
                std::lock_guard lock(state_->mutex);
                ++state_->senders;
            }
        }
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { release(); }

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
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}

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

        void release() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->readable.notify_all();
                state_->notifiers.notify_all();
            }
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { release(); }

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
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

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

        void release() {
            if (!state_) return;
            std::deque<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_open = false;
                dropped.swap(state_->items);
                state_->notifiers.remove(0);
                state_->room.notify_all();
            }
            state_->writable.notify_all();
            state_.reset();
        }

        std::shared_ptr<State> state_;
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
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { release(); }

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
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}

        // A sender dropped unused tells the receiver that nothing will come.
        void release() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->sender_open = false;
                state_->notifiers.notify_all();
            }
            state_->ready.notify_all();
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { release(); }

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
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

        expected<T, RecvError> take(channel_detail::Wait wait) {
            if (!state_) return unexpected(RecvError::closed);
            State& s = *state_;
            std::unique_lock lock(s.mutex);
            channel_detail::wait_for_state(lock, s.ready, wait, [&] { return s.value || !s.sender_open; });
            if (!s.value) return unexpected(s.sender_open ? RecvError::empty : RecvError::closed);
            return *std::exchange(s.value, std::nullopt);
        }

        void release() {
            if (!state_) return;
            std::optional<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_open = false;
                state_->notifiers.remove(0);
                dropped.swap(state_->value);
            }
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    [[nodiscard]] static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

// ---------------------------------------------------------------------------

// Why a broadcast receive gave no value.
struct BroadcastError {
    enum class Kind {
        empty,   // nothing new yet (or before the deadline)
        closed,  // the sender is gone and this receiver has seen everything
        lagged,  // values were overwritten before this receiver took them
    };
    Kind kind = Kind::empty;
    // With `lagged`: how many values this receiver missed. Its next receive
    // gives the oldest value still kept.
    std::uint64_t skipped = 0;
};

template <class T>
class Broadcast {
    struct Slot {
        std::optional<T> value;
        // Receivers that have still to take this value; the last one moves
        // it out instead of copying, and the slot lets go of it.
        std::size_t remaining = 0;
    };

    struct State {
        explicit State(std::size_t capacity) : ring(capacity) {}
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Slot> ring;
        std::uint64_t next_seq = 0;  // sequence number of the next value sent
        bool sender_open = true;
        std::size_t receivers = 0;
        std::uint64_t next_receiver_id = 0;
        channel_detail::Notifiers notifiers;

        [[nodiscard]] std::uint64_t oldest_kept() const {
            return next_seq > ring.size() ? next_seq - ring.size() : 0;
        }
        Slot& slot(std::uint64_t seq) { return ring[static_cast<std::size_t>(seq % ring.size())]; }
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { release(); }

        // Hands the value to every current receiver without waiting,
        // overwriting the oldest value when the channel is full. Returns how
        // many receivers there are; with none, the value is dropped.
        std::size_t send(T value) {
            if (!state_) return 0;
            State& s = *state_;
            std::lock_guard lock(s.mutex);
            if (s.receivers == 0) return 0;
            Slot& slot = s.slot(s.next_seq);
            slot.value.emplace(std::move(value));
            slot.remaining = s.receivers;
            ++s.next_seq;
            s.arrived.notify_all();
            s.notifiers.notify_all();
            return s.receivers;
        }

        // A new receiver that sees the values sent from now on.
        [[nodiscard]] Receiver subscribe() {
            if (!state_) return Receiver();
            std::lock_guard lock(state_->mutex);
            return Receiver(state_);
        }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}

        void release() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->sender_open = false;
                state_->notifiers.notify_all();
            }
            state_->arrived.notify_all();
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& other) noexcept
            : state_(std::move(other.state_)), id_(other.id_), next_(other.next_) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
                id_ = other.id_;
                next_ = other.next_;
            }
            return *this;
        }
        ~Receiver() { release(); }

        [[nodiscard]] expected<T, BroadcastError> try_recv() { return take(channel_detail::kNoWait); }
        // Waits for the next value; fails only with `lagged` or `closed`.
        [[nodiscard]] expected<T, BroadcastError> recv() { return take(channel_detail::kWaitForever); }
        [[nodiscard]] expected<T, BroadcastError> recv_until(Deadline deadline) {
            return take(channel_detail::wait_until(deadline));
        }

        void set_notifier(std::shared_ptr<Notifier> notifier) {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->notifiers.set(id_, std::move(notifier));
        }

    private:
        friend class Broadcast;
        // Called with the state's lock held.
        explicit Receiver(std::shared_ptr<State> s)
            : state_(std::move(s)), id_(state_->next_receiver_id++), next_(state_->next_seq) {
            ++state_->receivers;
        }

        expected<T, BroadcastError> take(channel_detail::Wait wait) {
            using Kind = BroadcastError::Kind;
            if (!state_) return unexpected(BroadcastError{Kind::closed, 0});
            State& s = *state_;
            std::unique_lock lock(s.mutex);
            channel_detail::wait_for_state(lock, s.arrived, wait, [&] { return next_ < s.next_seq || !s.sender_open; });
            if (next_ == s.next_seq) return unexpected(BroadcastError{s.sender_open ? Kind::empty : Kind::closed, 0});
            const std::uint64_t oldest = s.oldest_kept();
            if (next_ < oldest) {
                const std::uint64_t skipped = oldest - next_;
                next_ = oldest;
                return unexpected(BroadcastError{Kind::lagged, skipped});
            }
            Slot& slot = s.slot(next_++);
            if (--slot.remaining == 0) return *std::exchange(slot.value, std::nullopt);
            return *slot.value;
        }

        // The values this receiver has not taken no longer wait for it.
        void release() {
            if (!state_) return;
            std::vector<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                for (std::uint64_t seq = std::max(next_, state_->oldest_kept()); seq < state_->next_seq; ++seq) {
                    Slot& slot = state_->slot(seq);
                    if (--slot.remaining == 0) dropped.push_back(*std::exchange(slot.value, std::nullopt));
                }
                --state_->receivers;
                state_->notifiers.remove(id_);
            }
            state_.reset();
        }

        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
        std::uint64_t next_ = 0;  // sequence number of the next value to take
    };

    // Keeps the last `capacity` values (capacity > 0) for receivers that
    // have not taken them yet.
    [[nodiscard]] static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity);
        std::lock_guard lock(state->mutex);
        Receiver receiver(state);
        return {Sender(state), std::move(receiver)};
    }
};

// ---------------------------------------------------------------------------

template <class T>
class Watch {
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        std::mutex mutex;
        std::condition_variable changed;
        T value;
        std::uint64_t version = 0;
        bool sender_open = true;
        std::uint64_t next_receiver_id = 0;
        channel_detail::Notifiers notifiers;
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { release(); }

        // Replaces the value; receivers learn that it changed.
        void send(T value) {
            if (!state_) return;
            State& s = *state_;
            std::lock_guard lock(s.mutex);
            s.value = std::move(value);
            ++s.version;
            s.changed.notify_all();
            s.notifiers.notify_all();
        }

        [[nodiscard]] T borrow() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // A new receiver to which the current value counts as seen.
        [[nodiscard]] Receiver subscribe() const {
            if (!state_) return Receiver();
            std::lock_guard lock(state_->mutex);
            return Receiver(state_);
        }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}

        void release() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->sender_open = false;
                state_->notifiers.notify_all();
            }
            state_->changed.notify_all();
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), id_(other.id_), seen_(other.seen_) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
                id_ = other.id_;
                seen_ = other.seen_;
            }
            return *this;
        }
        ~Receiver() { release(); }

        // Another receiver that has seen what this one has (without its notifier).
        [[nodiscard]] Receiver clone() const {
            if (!state_) return Receiver();
            std::lock_guard lock(state_->mutex);
            Receiver copy(state_);
            copy.seen_ = seen_;
            return copy;
        }

        // The current value, whether or not it is new to this receiver.
        [[nodiscard]] T borrow() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // The value if it changed since this receiver last took it, without
        // waiting: `empty` when it has not, `closed` when it has not and the
        // sender is gone (so it never will).
        [[nodiscard]] expected<T, RecvError> try_changed() { return take(channel_detail::kNoWait); }
        [[nodiscard]] expected<T, RecvError> changed() { return take(channel_detail::kWaitForever); }
        [[nodiscard]] expected<T, RecvError> changed_until(Deadline deadline) {
            return take(channel_detail::wait_until(deadline));
        }

        void set_notifier(std::shared_ptr<Notifier> notifier) {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->notifiers.set(id_, std::move(notifier));
        }

    private:
        friend class Watch;
        // Called with the state's lock held.
        explicit Receiver(std::shared_ptr<State> s)
            : state_(std::move(s)), id_(state_->next_receiver_id++), seen_(state_->version) {}

        expected<T, RecvError> take(channel_detail::Wait wait) {
            if (!state_) return unexpected(RecvError::closed);
            State& s = *state_;
            std::unique_lock lock(s.mutex);
            channel_detail::wait_for_state(lock, s.changed, wait, [&] { return seen_ != s.version || !s.sender_open; });
            if (seen_ == s.version) return unexpected(s.sender_open ? RecvError::empty : RecvError::closed);
            seen_ = s.version;
            return s.value;
        }

        void release() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->notifiers.remove(id_);
            }
            state_.reset();
        }

        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
        std::uint64_t seen_ = 0;
    };

    [[nodiscard]] static std::pair<Sender, Receiver> make(T initial) {
        auto state = std::make_shared<State>(std::move(initial));
        std::lock_guard lock(state->mutex);
        Receiver receiver(state);
        return {Sender(state), std::move(receiver)};
    }
};

}  // namespace pnl
