#include "common/notifier.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "common/channel.hpp"

namespace pnl {
namespace {

using namespace std::chrono_literals;

// A bound for waits that must end on their own; reaching it means a lost
// wake-up, never a slow machine.
Deadline hang_guard() { return std::chrono::steady_clock::now() + 60s; }

// One kind of event on one kind of channel: `attach` gives the receiver the
// selector's notifier and returns a source that reports what it found,
// `trigger` makes the event happen from another thread.
struct WakeCase {
    const char* name;
    std::function<std::function<bool(std::string&)>(const std::shared_ptr<Notifier>&)> attach;
    std::function<void()> trigger;
    std::string expected;
};

TEST(Selector, WakesForEveryKindOfEventFromAnotherThread) {
    auto [fifo_tx, fifo_rx] = Fifo<int>::bounded(2);
    auto [closing_tx, closing_rx] = Fifo<int>::bounded(2);
    auto [shot_tx, shot_rx] = OneShot<int>::make();
    auto [dropped_shot_tx, dropped_shot_rx] = OneShot<int>::make();

    // Each source reports the first thing it sees, as the event loop would handle it.
    const auto describe_plain = [](auto& rx) {
        return [&rx](std::string& seen) {
            auto got = rx.try_recv();
            if (!got && got.error() == RecvError::empty) return false;
            seen = got ? "value " + std::to_string(*got) : "closed";
            return true;
        };
    };
    const WakeCase cases[] = {
        {"a value in a fifo",
         [&](const auto& n) { fifo_rx.set_notifier(n); return describe_plain(fifo_rx); },
         [&] { (void)fifo_tx.try_send(1); }, "value 1"},
        {"the last fifo sender dropped",
         [&](const auto& n) { closing_rx.set_notifier(n); return describe_plain(closing_rx); },
         [&] { closing_tx = {}; }, "closed"},
        {"a one-shot value",
         [&](const auto& n) { shot_rx.set_notifier(n); return describe_plain(shot_rx); },
         [&] { shot_tx.send(2); }, "value 2"},
        {"a one-shot sender dropped unused",
         [&](const auto& n) { dropped_shot_rx.set_notifier(n); return describe_plain(dropped_shot_rx); },
         [&] { dropped_shot_tx = {}; }, "closed"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Selector selector(1);
        auto source = row.attach(selector.notifier());
        std::string seen;
        ASSERT_FALSE(source(seen)) << "nothing has happened yet";
        // Whether the event comes before the selector looks, between its look
        // and its wait, or during the wait, it must be found.
        std::thread trigger(row.trigger);
        const bool handled = selector.select_until(hang_guard(), [&] { return source(seen); });
        trigger.join();
        ASSERT_TRUE(handled);
        EXPECT_EQ(seen, row.expected);
    }
}

TEST(Selector, LosesNoWakeUpWhileTwoChannelsAreFedFromOtherThreads) {
    constexpr int kEach = 4000;
    Selector selector(7);
    auto [first_tx, first_rx] = Fifo<int>::bounded(16);
    auto [second_tx, second_rx] = Fifo<int>::bounded(16);
    first_rx.set_notifier(selector.notifier());
    second_rx.set_notifier(selector.notifier());

    const auto feed = [](Fifo<int>::Sender tx) {
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(tx.send(i), SendStatus::sent);
    };
    std::thread first_feeder(feed, std::move(first_tx));
    std::thread second_feeder(feed, std::move(second_tx));

    struct Stream {
        Fifo<int>::Receiver& rx;
        int next = 0;
        bool open = true;
    };
    Stream first{first_rx};
    Stream second{second_rx};
    const auto take = [](Stream& stream) {
        if (!stream.open) return false;
        auto got = stream.rx.try_recv();
        if (!got && got.error() == RecvError::empty) return false;
        if (got) {
            EXPECT_EQ(*got, stream.next);
            ++stream.next;
        } else {
            stream.open = false;
        }
        return true;
    };
    while (first.open || second.open) {
        const bool handled =
            selector.select_until(hang_guard(), [&] { return take(first); }, [&] { return take(second); });
        ASSERT_TRUE(handled) << "a wake-up was lost with one channel at " << first.next << " and the other at "
                             << second.next;
    }
    first_feeder.join();
    second_feeder.join();
    EXPECT_EQ(first.next, kEach);
    EXPECT_EQ(second.next, kEach);
}

TEST(Selector, ServesSourcesThatAreAllReadyInChangingOrder) {
    Selector selector(42);
    int first = 0;
    int second = 0;
    for (int round = 0; round < 400; ++round) {
        ASSERT_TRUE(selector.select_until(
            std::chrono::steady_clock::now(), [&] { return ++first, true; }, [&] { return ++second, true; }));
    }
    // Always trying the same source first would starve the other.
    EXPECT_GT(first, 100);
    EXPECT_GT(second, 100);
    EXPECT_EQ(first + second, 400);
}

TEST(Selector, TriesEverySourceAndEndsAtTheDeadlineWhenNoneIsReady) {
    Selector selector(3);
    auto [tx, rx] = Fifo<int>::bounded(1);
    rx.set_notifier(selector.notifier());
    int tries_a = 0;
    int tries_b = 0;
    const bool handled = selector.select_until(
        std::chrono::steady_clock::now() + 20ms, [&] { return ++tries_a, rx.try_recv().has_value(); },
        [&] { return ++tries_b, false; });
    EXPECT_FALSE(handled);
    EXPECT_GE(tries_a, 1);
    EXPECT_GE(tries_b, 1);
}

}  // namespace
}  // namespace pnl
