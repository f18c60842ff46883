// The session's relay over a child that the test plays: what it writes comes
// out on the right stream in order, its exit code ends the session, and each
// limit of the relay ends it with its code and the child terminated.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "launcher/session.hpp"

namespace pnl::launcher {
namespace {

using namespace std::chrono_literals;
using spawn::Bytes;

// The runner's side of a driver, held by the test.
struct FakeChild {
    Fifo<Bytes>::Sender out;
    Fifo<Bytes>::Sender err;
    OneShot<std::int32_t>::Sender exit;
    Fifo<Bytes>::Receiver input;
    std::shared_ptr<std::atomic<int>> terminations = std::make_shared<std::atomic<int>>(0);

    spawn::SpawnedProcess spawn() {
        auto [out_tx, out_rx] = Fifo<Bytes>::bounded(spawn::kCallerOutputChunks);
        auto [err_tx, err_rx] = Fifo<Bytes>::bounded(spawn::kCallerOutputChunks);
        auto [exit_tx, exit_rx] = OneShot<std::int32_t>::make();
        auto [in_tx, in_rx] = Fifo<Bytes>::bounded(spawn::kInputQueueChunks);
        out = std::move(out_tx);
        err = std::move(err_tx);
        exit = std::move(exit_tx);
        input = std::move(in_rx);
        spawn::RunnerDriver driver;
        driver.input = std::move(in_tx);
        driver.stdout_rx = std::move(out_rx);
        driver.stderr_rx = std::move(err_rx);
        driver.exit_rx = std::move(exit_rx);
        driver.terminate = [count = terminations]() -> Result<void> {
            ++*count;
            return {};
        };
        return spawn::spawn_from_driver(std::move(driver), true);
    }

    // The child ends: both streams, then the exit code.
    void finish(std::int32_t code) {
        out = {};
        err = {};
        exit.send(code);
    }
};

enum class PumpMode { writes, slow, never_reads, fails };

// The launcher's side: input chunks the test gives (then the end of input,
// unless kept open), and the streams the pump writes to.
struct FakeIo {
    std::vector<std::string> input;
    bool input_stays_open = true;
    PumpMode pump_mode = PumpMode::writes;

    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::string> out = std::make_shared<std::string>();
    std::shared_ptr<std::string> err = std::make_shared<std::string>();
    std::shared_ptr<std::vector<std::pair<bool, std::string>>> order =
        std::make_shared<std::vector<std::pair<bool, std::string>>>();
    std::function<void()> interrupt;
    std::atomic<bool> interrupt_ready{false};
    // While set, a write of standard output blocks (nobody reads it).
    std::shared_ptr<std::atomic<bool>> stdout_stuck = std::make_shared<std::atomic<bool>>(false);
    // Keeps a reader that never reads, or an input that never ends, alive
    // until the test ends.
    std::shared_ptr<std::vector<std::shared_ptr<void>>> held = std::make_shared<std::vector<std::shared_ptr<void>>>();

    void hold(std::shared_ptr<void> end) {
        const std::lock_guard lock(*mutex);
        held->push_back(std::move(end));
    }

    SessionIo io() {
        SessionIo io;
        io.start_input_reader = [this](Fifo<std::string>::Sender channel) {
            std::thread([m = mutex, h = held, stays = input_stays_open, channel = std::move(channel),
                         chunks = input]() mutable {
                for (const auto& chunk : chunks) {
                    if (channel.send(chunk) != SendStatus::sent) return;
                }
                if (!stays) return;
                const std::lock_guard lock(*m);
                h->push_back(std::make_shared<Fifo<std::string>::Sender>(std::move(channel)));
            }).detach();
        };
        io.start_pump = [this](OutputQueue::Receiver queue, OneShot<bool>::Sender done, std::function<void()> taken,
                               std::shared_ptr<OutputGate> gate) {
            if (pump_mode == PumpMode::never_reads) {
                hold(std::make_shared<OutputQueue::Receiver>(std::move(queue)));
                hold(std::make_shared<OneShot<bool>::Sender>(std::move(done)));
                return;
            }
            std::thread([queue = std::move(queue), done = std::move(done), taken = std::move(taken), mode = pump_mode,
                         gate = std::move(gate), m = mutex, o = out, e = err, ord = order, stuck = stdout_stuck]() mutable {
                const auto writer = [&](bool is_err) {
                    return [&, is_err](std::string_view bytes) -> Result<void> {
                        if (mode == PumpMode::fails) return pnl::unexpected(Error::from_os("write", 232));
                        if (mode == PumpMode::slow) std::this_thread::sleep_for(5ms);
                        while (!is_err && stuck->load()) std::this_thread::sleep_for(1ms);
                        const std::lock_guard lock(*m);
                        (is_err ? *e : *o) += bytes;
                        ord->emplace_back(is_err, std::string(bytes));
                        return {};
                    };
                };
                done.send(pump(std::move(queue), writer(false), writer(true), taken, gate.get()).has_value());
            }).detach();
        };
        io.watch_interrupts = [this](std::function<void()> callback) {
            interrupt = std::move(callback);
            interrupt_ready = true;
        };
        return io;
    }
};

std::string_view code_of(const Result<std::int32_t>& r) {
    for (std::string_view code : {kHostOutputLimit, kHostOutputBackpressure, kInputBackpressure, kHostOutputFailed,
                                  kShutdownUnconfirmed}) {
        if (!r && r.error().has_code(code)) return code;
    }
    return r ? "ok" : "other";
}

// Far more chunks than any queue on the way holds, as fast as the child can
// make them: the relay slows the child down rather than failing or losing any.
TEST(SessionRelay, OutputOfBothStreamsArrivesInOrderAndTheExitCodeEndsTheSession) {
    constexpr int kChunks = 3000;
    for (const std::int32_t code : {0, 3, -1}) {
        SCOPED_TRACE(code);
        FakeChild child;
        FakeIo fake;
        auto spawned = child.spawn();
        std::thread play([&] {
            for (int i = 0; i < kChunks; ++i) {
                (void)child.out.send("o" + std::to_string(i) + ";");
                (void)child.err.send("e" + std::to_string(i) + ";");
            }
            child.finish(code);
        });
        const auto result = relay(std::move(spawned), fake.io());
        play.join();
        ASSERT_TRUE(result) << result.error().display_chain();
        EXPECT_EQ(*result, code);
        std::string want_out, want_err;
        for (int i = 0; i < kChunks; ++i) {
            want_out += "o" + std::to_string(i) + ";";
            want_err += "e" + std::to_string(i) + ";";
        }
        EXPECT_EQ(*fake.out, want_out);
        EXPECT_EQ(*fake.err, want_err);
        // The handle is always terminated at the end, also after a normal exit.
        EXPECT_EQ(*child.terminations, 1);
    }
}

TEST(SessionRelay, InputReachesTheChildAndItsEndAsksTheChildToTerminate) {
    FakeChild child;
    FakeIo fake;
    fake.input = {"first line\n", "second\n"};
    fake.input_stays_open = false;
    auto spawned = child.spawn();
    std::thread play([&] {
        std::string got;
        while (got.size() < std::string("first line\nsecond\n").size()) {
            auto chunk = child.input.recv();
            if (!chunk) break;
            got += *chunk;
        }
        (void)child.out.send(got);
        // The end of the launcher's input has asked for termination by now.
        while (child.terminations->load() == 0) std::this_thread::sleep_for(1ms);
        child.finish(0);
    });
    const auto result = relay(std::move(spawned), fake.io());
    play.join();
    ASSERT_TRUE(result) << result.error().display_chain();
    EXPECT_EQ(*fake.out, "first line\nsecond\n");
    // Asked once when the input ended; terminate() at the end sends nothing more.
    EXPECT_EQ(*child.terminations, 1);
}

// Input far faster than the child takes it, and far more than its queue
// holds: the loop holds input back while the queue is full instead of
// failing, and every byte arrives in order.
TEST(SessionRelay, InputFasterThanTheChildReadsWaitsForRoomAndArrivesWhole) {
    constexpr std::size_t kChunks = 4 * spawn::kInputQueueChunks;
    FakeChild child;
    FakeIo fake;
    std::string want;
    for (std::size_t i = 0; i < kChunks; ++i) {
        fake.input.push_back("i" + std::to_string(i) + ";");
        want += fake.input.back();
    }
    auto spawned = child.spawn();
    std::thread play([&] {
        std::string got;
        while (got.size() < want.size()) {
            auto chunk = child.input.recv();
            if (!chunk) break;
            got += *chunk;
            std::this_thread::sleep_for(200us);
        }
        (void)child.out.send(got == want ? "whole" : "damaged");
        child.finish(0);
    });
    // The stall limit is short: only a queue that does not move may end it.
    const auto result = relay(std::move(spawned), fake.io(), 10s, 300ms);
    play.join();
    ASSERT_TRUE(result) << result.error().display_chain();
    EXPECT_EQ(*fake.out, "whole");
}

// The child has exited with much of its output still queued on the way to a
// reader that takes it slowly: the shutdown limit runs only while nothing
// moves, so all of it is delivered and the exit code stands.
TEST(SessionRelay, OutputDrainingSlowlyAfterTheExitIsDeliveredWhole) {
    constexpr int kChunks = 400;
    FakeChild child;
    FakeIo fake;
    fake.pump_mode = PumpMode::slow;
    auto spawned = child.spawn();
    std::thread play([&] {
        for (int i = 0; i < kChunks; ++i) (void)child.out.send(std::to_string(i) + ";");
        child.finish(0);
    });
    // Draining what is queued after the exit takes several times this limit.
    const auto result = relay(std::move(spawned), fake.io(), 300ms, 300ms);
    play.join();
    ASSERT_TRUE(result) << result.error().display_chain();
    EXPECT_EQ(*result, 0);
    std::string want;
    for (int i = 0; i < kChunks; ++i) want += std::to_string(i) + ";";
    EXPECT_EQ(*fake.out, want);
}

// A session that fails with the child's output still queued: once the relay
// has returned (and the launcher's line may be written) the pump writes
// nothing more to standard error: not while it is slow, and not when a
// write of standard output that held it comes free afterwards.
TEST(SessionRelay, NothingReachesStandardErrorOnceAFailedSessionHasReturned) {
    struct Case {
        const char* name;
        bool stdout_stuck;
        std::string_view code;
    };
    const Case cases[] = {
        {"a slow reader", false, kHostOutputLimit},
        {"standard output stuck", true, kHostOutputBackpressure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChild child;
        FakeIo fake;
        fake.pump_mode = PumpMode::slow;
        fake.stdout_stuck->store(c.stdout_stuck);
        auto spawned = child.spawn();
        std::thread play([&] {
            if (c.stdout_stuck) (void)child.out.send("never read");
            for (int i = 0; i < 100; ++i) (void)child.err.send("e" + std::to_string(i) + ";");
            (void)child.err.send(Bytes(kMaxOutputChunk + 1, 'x'));
        });
        const auto result = relay(std::move(spawned), fake.io(), 10s, 300ms);
        const std::string at_return = [&] {
            const std::lock_guard lock(*fake.mutex);
            return *fake.err;
        }();
        EXPECT_EQ(code_of(result), c.code);
        fake.stdout_stuck->store(false);
        std::this_thread::sleep_for(300ms);
        {
            const std::lock_guard lock(*fake.mutex);
            EXPECT_EQ(*fake.err, at_return);
        }
        // The session's ends are gone: the player's last sends fail and it ends.
        play.join();
    }
}

TEST(SessionRelay, EachLimitEndsTheSessionWithItsCodeAndTheChildTerminated) {
    struct Case {
        const char* name;
        std::function<void(FakeChild&, FakeIo&)> setup;
        std::function<void(FakeChild&)> play;
        std::string_view code;
    };
    const std::vector<Case> cases = {
        {"one chunk over 64 KiB", [](FakeChild&, FakeIo&) {},
         [](FakeChild& c) { (void)c.out.send(Bytes(kMaxOutputChunk + 1, 'x')); }, kHostOutputLimit},
        // The queue fills and stays full: nothing has been taken for the
        // whole stall limit.
        {"the desktop application stops reading", [](FakeChild&, FakeIo& io) { io.pump_mode = PumpMode::never_reads; },
         [](FakeChild& c) {
             for (std::size_t i = 0; i < kOutputQueueChunks + 1; ++i) (void)c.out.send("chunk");
         },
         kHostOutputBackpressure},
        {"writing standard output fails", [](FakeChild&, FakeIo& io) { io.pump_mode = PumpMode::fails; },
         [](FakeChild& c) { (void)c.out.send("lost"); }, kHostOutputFailed},
        {"the child's input queue is full",
         [](FakeChild&, FakeIo& io) { io.input.assign(spawn::kInputQueueChunks + 1, "x"); },
         [](FakeChild&) {}, kInputBackpressure},
        {"the child never ends after its exit", [](FakeChild&, FakeIo&) {},
         [](FakeChild& c) { c.exit.send(0); }, kShutdownUnconfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChild child;
        FakeIo fake;
        c.setup(child, fake);
        auto spawned = child.spawn();
        std::thread play([&] { c.play(child); });
        const auto result = relay(std::move(spawned), fake.io(), 300ms, 300ms);
        play.join();
        EXPECT_EQ(code_of(result), c.code) << (result ? "" : result.error().display_chain());
        EXPECT_EQ(*child.terminations, 1);
    }
}

TEST(SessionRelay, AnInterruptAsksTheChildToTerminateOnce) {
    FakeChild child;
    FakeIo fake;
    auto spawned = child.spawn();
    std::thread play([&] {
        while (!fake.interrupt_ready) std::this_thread::sleep_for(1ms);
        fake.interrupt();
        fake.interrupt();
        while (child.terminations->load() == 0) std::this_thread::sleep_for(1ms);
        (void)child.out.send("bye\n");
        child.finish(130);
    });
    const auto result = relay(std::move(spawned), fake.io());
    play.join();
    ASSERT_TRUE(result) << result.error().display_chain();
    EXPECT_EQ(*result, 130);
    EXPECT_EQ(*fake.out, "bye\n");
    EXPECT_EQ(*child.terminations, 1);
}

}  // namespace
}  // namespace pnl::launcher
