/*
 * Tests two channel types. Fifo is a bounded or unbounded queue whose sender can be copied.
 * OneShot carries a single value. The tests pin the status each send and receive reports as ends
 * are dropped: a send reports closed once the receiver is gone, and a receive reports closed only
 * after every sender is gone and the queue is drained. Threaded tests check that a blocked sender
 * or receiver wakes with closed, and that several producers through a small queue keep each one's
 * order.
 */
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

// ---------------------------------------------------------------- Fifo

TEST(Fifo, NonWaitingSendReportsFullAtCapacityAndClosedOnceTheReceiverIsGone) {
    // With capacity 2 the third non-waiting send reports full until a receive frees a slot.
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
    // Assigning an empty receiver drops that end, closing the channel even though "d" is still
    // queued.
    rx = {};
    EXPECT_TRUE(tx.is_closed());
    // Closed is not full: a send reports `closed`, not `full`.
    EXPECT_FALSE(tx.is_full());
    EXPECT_EQ(tx.try_send("e"), SendStatus::closed);
    // The waiting send reports closed as well.
    EXPECT_EQ(tx.send("e"), SendStatus::closed);
}

TEST(Fifo, TheReceiverSeesClosedOnlyWhenEverySenderIsGoneAndAllIsTaken) {
    auto [tx, rx] = Fifo<int>::unbounded();
    Fifo<int>::Sender copy = tx;
    ASSERT_EQ(tx.try_send(1), SendStatus::sent);
    ASSERT_EQ(copy.try_send(2), SendStatus::sent);
    // Dropping one of two sender copies leaves the channel open for the other.
    tx = {};
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty) << "a copy of the sender is still there";
    ASSERT_EQ(copy.try_send(3), SendStatus::sent);
    copy = {};
    // The queued 3 is returned first; only the following receive sees closed.
    EXPECT_EQ(rx.recv().value(), 3) << "what was sent before the close still arrives";
    EXPECT_EQ(rx.recv().error(), RecvError::closed);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(Fifo, EndsThatBelongToNoChannelAreClosed) {
    // Default-constructed ends belong to no channel and act as closed.
    Fifo<int>::Sender tx;
    Fifo<int>::Receiver rx;
    EXPECT_EQ(tx.try_send(1), SendStatus::closed);
    EXPECT_EQ(tx.send(1), SendStatus::closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(rx.recv().error(), RecvError::closed);
}

TEST(Fifo, ATimedReceiveOfNothingIsEmpty) {
    auto [tx, rx] = Fifo<int>::bounded(1);
    // The sender is still alive, so a timed-out wait reports empty rather than closed.
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5ms).error(), RecvError::empty);
}

TEST(Fifo, ASenderWaitingForRoomWakesWithClosedWhenTheReceiverGoes) {
    auto [tx, rx] = Fifo<int>::bounded(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::sent);
    // done is atomic because this thread reads it while the sender thread may write it.
    std::atomic<bool> done = false;
    SendStatus status = SendStatus::sent;
    // tx is moved into the thread so no sender stays in this thread; the queue is full, so send(2)
    // waits for room until the receiver goes.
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
    // The receiver is moved into the thread; dropping tx, the only sender, must wake its waiting
    // recv with closed.
    std::thread receiver([&, rx = std::move(rx)]() mutable { got = rx.recv(); });
    tx = {};
    receiver.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), RecvError::closed);
}

TEST(Fifo, ManyProducersThroughASmallQueueLoseNothingAndKeepEachOnesOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 400;
    // Capacity 3 for four producers of 400 items each makes senders wait and wake many times.
    auto [tx, rx] = Fifo<std::pair<int, int>>::bounded(3);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each producer gets its own copy of tx. The original is dropped next, so the loop below
        // sees closed only after every producer has finished.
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
        // Producers interleave, but each one's indices must arrive as 0, 1, 2 and so on in order.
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
    // Dropping the receiver must destroy the queued pointer while tx lives, bringing the count
    // from 2 back to 1.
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
    // Once the single value is taken, the channel reports closed, not empty.
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(OneShot, ASenderDroppedUnusedWakesTheReceiverWithClosed) {
    auto [tx, rx] = OneShot<int>::make();
    expected<int, RecvError> got = 0;
    std::thread receiver([&, rx = std::move(rx)]() mutable { got = rx.recv(); });
    // The sender is dropped without sending, which must wake the receiver's waiting recv.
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
    // recv_for returns the value sent from the other thread; the limit only bounds the wait.
    auto got = rx.recv_for(60s);
    sender.join();
    EXPECT_EQ(got.value(), "done");
    auto [idle_tx, idle_rx] = OneShot<int>::make();
    // The idle sender is still alive and nothing was sent, so a short wait ends empty.
    EXPECT_EQ(idle_rx.recv_for(5ms).error(), RecvError::empty);
}


}  // namespace
}  // namespace pnl
