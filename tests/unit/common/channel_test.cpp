#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pnl {
namespace {

using namespace std::chrono_literals;

// A bound for waits that must end on their own; reaching it means a lost
// wake-up, never a slow machine (nothing here takes a fraction of it).
Deadline hang_guard() { return std::chrono::steady_clock::now() + 60s; }

// ---------------------------------------------------------------- Fifo

TEST(Fifo, NonWaitingSendReportsFullAtCapacityAndClosedOnceTheReceiverIsGone) {
    auto [tx, rx] = Fifo<std::string>::bounded(2);
    EXPECT_EQ(tx.try_send("a"), SendStatus::sent);
    EXPECT_FALSE(tx.is_full());
    EXPECT_EQ(tx.try_send("b"), SendStatus::sent);
    EXPECT_TRUE(tx.is_full());
    EXPECT_EQ(tx.try_send("c"), SendStatus::full);
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_FALSE(tx.is_full());
    EXPECT_EQ(tx.try_send("c"), SendStatus::sent);
    EXPECT_EQ(rx.try_recv().value(), "b");
    EXPECT_EQ(rx.try_recv().value(), "c");
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);

    EXPECT_EQ(tx.try_send("d"), SendStatus::sent);
    rx = {};
    EXPECT_TRUE(tx.is_closed());
    // Closed is not full: a send reports `closed`, not `full`.
    EXPECT_FALSE(tx.is_full());
    EXPECT_EQ(tx.try_send("e"), SendStatus::closed);
    EXPECT_EQ(tx.send("e"), SendStatus::closed);
}

TEST(Fifo, TheReceiverSeesClosedOnlyWhenEverySenderIsGoneAndAllIsTaken) {
    auto [tx, rx] = Fifo<int>::unbounded();
    Fifo<int>::Sender copy = tx;
    ASSERT_EQ(tx.try_send(1), SendStatus::sent);
    ASSERT_EQ(copy.try_send(2), SendStatus::sent);
    tx = {};
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty) << "a copy of the sender is still there";
    ASSERT_EQ(copy.try_send(3), SendStatus::sent);
    copy = {};
    EXPECT_EQ(rx.recv().value(), 3) << "what was sent before the close still arrives";
    EXPECT_EQ(rx.recv().error(), RecvError::closed);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(Fifo, EndsThatBelongToNoChannelAreClosed) {
    Fifo<int>::Sender tx;
    Fifo<int>::Receiver rx;
    EXPECT_EQ(tx.try_send(1), SendStatus::closed);
    EXPECT_EQ(tx.send(1), SendStatus::closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(rx.recv().error(), RecvError::closed);
}

TEST(Fifo, ATimedReceiveOfNothingIsEmpty) {
    auto [tx, rx] = Fifo<int>::bounded(1);
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5ms).error(), RecvError::empty);
}

TEST(Fifo, ASenderWaitingForRoomWakesWithClosedWhenTheReceiverGoes) {
    auto [tx, rx] = Fifo<int>::bounded(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::sent);
    std::atomic<bool> done = false;
    SendStatus status = SendStatus::sent;
    std::thread sender([&, tx = std::move(tx)]() mutable {
        status = tx.send(2);
        done = true;
    });
    // Whether the thread is already waiting or not, it can only end closed.
    EXPECT_FALSE(done);
    rx = {};
    sender.join();
    EXPECT_EQ(status, SendStatus::closed);
}

TEST(Fifo, AWaitingReceiverWakesWithClosedWhenTheLastSenderGoes) {
    auto [tx, rx] = Fifo<int>::bounded(4);
    expected<int, RecvError> got = 0;
    std::thread receiver([&, rx = std::move(rx)]() mutable { got = rx.recv(); });
    tx = {};
    receiver.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), RecvError::closed);
}

TEST(Fifo, ManyProducersThroughASmallQueueLoseNothingAndKeepEachOnesOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 400;
    auto [tx, rx] = Fifo<std::pair<int, int>>::bounded(3);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < kEach; ++i) ASSERT_EQ(tx.send({p, i}), SendStatus::sent);
        });
    }
    tx = {};
    std::vector<int> next(kProducers, 0);
    for (;;) {
        auto item = rx.recv();
        if (!item) {
            EXPECT_EQ(item.error(), RecvError::closed);
            break;
        }
        const auto [p, i] = *item;
        ASSERT_EQ(i, next[static_cast<std::size_t>(p)]) << "producer " << p;
        ++next[static_cast<std::size_t>(p)];
    }
    for (auto& t : producers) t.join();
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[static_cast<std::size_t>(p)], kEach) << "producer " << p;
}

TEST(Fifo, ValuesLeftBehindByTheReceiverAreReleased) {
    auto value = std::make_shared<int>(7);
    auto [tx, rx] = Fifo<std::shared_ptr<int>>::bounded(4);
    ASSERT_EQ(tx.try_send(value), SendStatus::sent);
    EXPECT_EQ(value.use_count(), 2);
    rx = {};
    EXPECT_EQ(value.use_count(), 1) << "a sender kept alive must not keep the queued values alive";
}

// ---------------------------------------------------------------- OneShot

TEST(OneShot, DeliversOneValueOnce) {
    auto [tx, rx] = OneShot<int>::make();
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
    EXPECT_TRUE(tx.send(5));
    EXPECT_FALSE(tx.send(6)) << "a sender is spent by its send";
    EXPECT_EQ(rx.recv().value(), 5);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(OneShot, ASenderDroppedUnusedWakesTheReceiverWithClosed) {
    auto [tx, rx] = OneShot<int>::make();
    expected<int, RecvError> got = 0;
    std::thread receiver([&, rx = std::move(rx)]() mutable { got = rx.recv(); });
    tx = {};
    receiver.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), RecvError::closed);
}

TEST(OneShot, SendingToAReceiverThatIsGoneFails) {
    auto [tx, rx] = OneShot<int>::make();
    rx = {};
    EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, AValueSentFromAnotherThreadArrivesWithinTheLimit) {
    auto [tx, rx] = OneShot<std::string>::make();
    std::thread sender([tx = std::move(tx)]() mutable { tx.send("done"); });
    auto got = rx.recv_for(60s);
    sender.join();
    EXPECT_EQ(got.value(), "done");
    auto [idle_tx, idle_rx] = OneShot<int>::make();
    EXPECT_EQ(idle_rx.recv_for(5ms).error(), RecvError::empty);
}

// ---------------------------------------------------------------- Broadcast

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
    auto [tx, a] = Broadcast<int>::make(8);
    auto b = tx.subscribe();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i), 2u);
    for (auto* rx : {&a, &b}) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(rx->try_recv().value(), i);
        EXPECT_EQ(rx->try_recv().error().kind, BroadcastError::Kind::empty);
    }
}

TEST(Broadcast, ASlowReceiverLearnsHowManyItSkippedAndGoesOnWithTheOldestKept) {
    struct Case {
        const char* name;
        int taken_early;    // values the receiver took before falling behind
        int sent;           // values sent in all
        std::uint64_t skipped;
        int first_after;    // the value the receiver gets after the lag
    };
    const Case cases[] = {
        {"behind from the start", 0, 10, 6, 6},
        {"behind after taking some", 2, 10, 4, 6},
        {"exactly the capacity behind loses nothing", 0, 4, 0, 0},
        {"one past the capacity", 0, 5, 1, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto [tx, rx] = Broadcast<int>::make(4);
        int i = 0;
        for (; i < row.taken_early; ++i) tx.send(i);
        for (int k = 0; k < row.taken_early; ++k) ASSERT_EQ(rx.try_recv().value(), k);
        for (; i < row.sent; ++i) tx.send(i);
        auto first = rx.try_recv();
        if (row.skipped > 0) {
            ASSERT_FALSE(first.has_value());
            EXPECT_EQ(first.error().kind, BroadcastError::Kind::lagged);
            EXPECT_EQ(first.error().skipped, row.skipped);
            first = rx.try_recv();
        }
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, row.first_after);
        for (int v = row.first_after + 1; v < row.sent; ++v) EXPECT_EQ(rx.try_recv().value(), v);
        tx = {};
        EXPECT_EQ(rx.try_recv().error().kind, BroadcastError::Kind::closed);
    }
}

TEST(Broadcast, AfterTheSenderGoesReceiversTakeWhatIsLeftThenSeeClosed) {
    auto [tx, rx] = Broadcast<int>::make(4);
    tx.send(1);
    tx = {};
    EXPECT_EQ(rx.recv().value(), 1);
    EXPECT_EQ(rx.recv().error().kind, BroadcastError::Kind::closed);
}

TEST(Broadcast, ANewSubscriberSeesOnlyLaterValuesAndASendWithoutReceiversIsDropped) {
    auto [tx, rx] = Broadcast<int>::make(4);
    rx = {};
    EXPECT_EQ(tx.send(1), 0u);
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv().error().kind, BroadcastError::Kind::empty);
    EXPECT_EQ(tx.send(2), 1u);
    EXPECT_EQ(late.try_recv().value(), 2);
}

TEST(Broadcast, AValueIsReleasedOnceEveryReceiverTookItOrLeft) {
    auto value = std::make_shared<int>(1);
    auto [tx, a] = Broadcast<std::shared_ptr<int>>::make(4);
    auto b = tx.subscribe();
    tx.send(value);
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_EQ(a.try_recv().value(), value);
    EXPECT_EQ(value.use_count(), 2) << "b has not taken it yet";
    {
        auto taken = b.try_recv();
        EXPECT_EQ(value.use_count(), 2) << "the last receiver moves the value out";
    }
    EXPECT_EQ(value.use_count(), 1);

    tx.send(value);
    a = {};
    b = {};
    EXPECT_EQ(value.use_count(), 1) << "receivers that leave release what waited for them";
}

TEST(Broadcast, AReceiverOnAnotherThreadAccountsForEveryValueSentOrSkipped) {
    constexpr int kSent = 20000;
    auto [tx, rx] = Broadcast<int>::make(8);
    std::uint64_t received = 0;
    std::uint64_t skipped = 0;
    bool in_order = true;
    std::thread receiver([&, rx = std::move(rx)]() mutable {
        int last = -1;
        for (;;) {
            auto got = rx.recv();
            if (got) {
                in_order = in_order && *got > last;
                last = *got;
                ++received;
            } else if (got.error().kind == BroadcastError::Kind::lagged) {
                skipped += got.error().skipped;
            } else {
                break;
            }
        }
    });
    for (int i = 0; i < kSent; ++i) tx.send(i);
    tx = {};
    receiver.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received + skipped, static_cast<std::uint64_t>(kSent));
}

// ---------------------------------------------------------------- Watch

TEST(Watch, AReceiverSeesTheLatestValueOncePerChange) {
    auto [tx, rx] = Watch<int>::make(0);
    EXPECT_EQ(rx.try_changed().error(), RecvError::empty) << "the initial value counts as seen";
    EXPECT_EQ(rx.borrow(), 0);
    tx.send(1);
    tx.send(2);
    tx.send(3);
    EXPECT_EQ(rx.try_changed().value(), 3);
    EXPECT_EQ(rx.try_changed().error(), RecvError::empty);
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_changed().error(), RecvError::empty);
    EXPECT_EQ(late.borrow(), 3);
    tx.send(4);
    auto copy = rx.clone();
    EXPECT_EQ(rx.try_changed().value(), 4);
    EXPECT_EQ(copy.try_changed().value(), 4) << "a clone has seen only what its original had";
    tx = {};
    EXPECT_EQ(rx.changed().error(), RecvError::closed);
    EXPECT_EQ(rx.borrow(), 4) << "the last value stays readable";
}

TEST(Watch, AChangeMadeBeforeTheSenderGoesIsStillSeen) {
    auto [tx, rx] = Watch<bool>::make(false);
    tx.send(true);
    tx = {};
    EXPECT_EQ(rx.changed().value(), true);
    EXPECT_EQ(rx.changed().error(), RecvError::closed);
}

TEST(Watch, AWaitingReceiverWakesOnAChangeFromAnotherThread) {
    auto [tx, rx] = Watch<int>::make(0);
    expected<int, RecvError> got = 0;
    std::thread waiter([&, rx = std::move(rx)]() mutable { got = rx.changed_until(hang_guard()); });
    tx.send(9);
    waiter.join();
    EXPECT_EQ(got.value(), 9);
}

}  // namespace
}  // namespace pnl
