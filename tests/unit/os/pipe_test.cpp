// The platform's pipes, exercised for real: Unix-domain sockets natively,
// Windows named pipes in the Windows build under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "tests/support/pipe_fixture.hpp"
#include "tests/support/platform.hpp"

namespace pnl::test {
namespace {

using os::PipeAccess;
using os::PipeDirection;

// Reads until a read returns zero bytes, which is how the pipe reports that the writer has closed.
// A failed read throws rather than asserting, so that the error's chain reaches the test's failure
// report from inside any caller.
std::string read_all(os::Pipe& pipe) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = pipe.read(buf);
        if (!n) throw std::runtime_error(n.error().display_chain());
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

// Each case picks which end writes. The other end must receive the same bytes, in order, and then
// see the end once the writer closes.
TEST_F(PipeTest, EachDirectionCarriesBytesUntilTheWriterCloses) {
    struct Case {
        const char* name;
        PipeDirection direction;
        bool server_writes;
    };
    const Case cases[] = {
        {"outbound: the server writes", PipeDirection::outbound, true},
        {"inbound: the client writes", PipeDirection::inbound, false},
        {"duplex, server to client", PipeDirection::duplex, true},
        {"duplex, client to server", PipeDirection::duplex, false},
    };
    // The explicit length keeps the embedded NUL bytes that a C-string constructor would stop at.
    // The 100,000 trailing bytes make the message larger than a pipe buffer, so the write cannot
    // finish before the reader starts draining.
    const std::string message = std::string("line one\n\0binary\xFF", 18) + std::string(100'000, 'x');
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        PipePair pair = connected_pipe(row.direction);
        // These are references into the pair, so closing the writer closes that end of the pair
        // itself.
        os::Pipe& writer = row.server_writes ? pair.server : pair.client;
        os::Pipe& reader = row.server_writes ? pair.client : pair.server;
        // Larger than the pipe's buffer: the write completes as the reader drains.
        std::thread write([&] {
            ASSERT_TRUE(writer.write_all(message));
            // Closing is what makes the reader's next read return zero and ends read_all; without
            // it the main thread would block forever.
            writer.close();
        });
        EXPECT_EQ(read_all(reader), message);
        // The join must come before the iteration ends, because the thread refers to the pair and
        // the message, and the pair is destroyed at the end of the loop body.
        write.join();
    }
}

// In each case the server sends some bytes, sometimes closes, and the client peeks into a 4-byte
// buffer. For "0123456789", copied is capped at 4 by the buffer, while available reports all 10
// bytes waiting.
TEST_F(PipeTest, PeekCountsWhatWaitsWithoutTakingIt) {
    struct Case {
        const char* name;
        std::string sent;
        bool writer_closes;
        std::size_t copied;
        std::size_t available;
        bool ended;
    };
    const Case cases[] = {
        {"nothing sent", "", false, 0, 0, false},
        {"fewer bytes than the buffer", "abc", false, 3, 3, false},
        {"more bytes than the buffer", "0123456789", false, 4, 10, false},
        {"the writer left bytes and closed", "ab", true, 2, 2, false},
        {"the writer closed with nothing left", "", true, 0, 0, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        PipePair pair = connected_pipe(PipeDirection::outbound);
        if (!row.sent.empty()) {
            ASSERT_TRUE(pair.server.write_all(row.sent));
        }
        if (row.writer_closes) pair.server.close();
        // The buffer's size of 4 is the cap that the copied column relies on.
        char buf[4] = {};
        auto peek = pair.client.peek(buf);
        ASSERT_TRUE(peek) << peek.error().display_chain();
        EXPECT_EQ(peek->copied, row.copied);
        EXPECT_EQ(peek->available, row.available);
        EXPECT_EQ(peek->ended, row.ended);
        // Only the first copied bytes of the buffer are compared, against the same prefix of what
        // was sent.
        EXPECT_EQ(std::string(buf, peek->copied), row.sent.substr(0, row.copied));
        // Peeking took nothing: the reader still gets every byte.
        if (!row.writer_closes) pair.server.close();
        // read_all returns only at end of stream, so by this point the writer has been closed in
        // every case.
        EXPECT_EQ(read_all(pair.client), row.sent);
    }
}

// The wait for input ends when something has come, not when its limit has
// passed: the launcher's wait for the runner's answer rests on it.
TEST_F(PipeTest, WaitingForInputEndsWhenSomethingIsThere) {
    if (kWindows) GTEST_SKIP() << "Windows' synchronous pipes cannot be waited on: the wait is a sleep there";
    // The limit is far beyond anything the cases need. A wait that ran until its limit would take
    // 60 s and fail the check against half the limit; a wait that ends on input takes
    // milliseconds.
    constexpr auto kLimit = std::chrono::seconds(60);
    struct Case {
        const char* name;
        // What the writer does; a thread it starts is joined after the wait.
        std::function<std::thread(os::Pipe& writer)> act;
    };
    const Case cases[] = {
        {"bytes already waiting",
         [](os::Pipe& w) {
             EXPECT_TRUE(w.write_all("x"));
             return std::thread();
         }},
        {"the writer closed",
         [](os::Pipe& w) {
             w.close();
             return std::thread();
         }},
        {"bytes that come during the wait",
         [](os::Pipe& w) {
             // The thread captures the writer by reference. It stays valid because the thread is
             // joined before the pair leaves scope.
             return std::thread([&w] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 EXPECT_TRUE(w.write_all("late"));
             });
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        PipePair pair = connected_pipe(PipeDirection::outbound);
        // The action runs before the clock starts. In the first two cases input or end is
        // therefore already present, and in the third it arrives about 50 ms into the wait.
        std::thread writer = row.act(pair.server);
        const auto started = std::chrono::steady_clock::now();
        // The wait's result is not inspected; the elapsed time and the peek that follows are what
        // show why it ended.
        pair.client.wait_for_input(kLimit);
        EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit / 2);
        // A default-constructed std::thread is not joinable, so only the third case is joined.
        if (writer.joinable()) writer.join();
        char buf[8];
        auto peek = pair.client.peek(buf);
        ASSERT_TRUE(peek) << peek.error().display_chain();
        EXPECT_TRUE(peek->available > 0 || peek->ended);
    }
}

// Both ends live in this process, so each side must report the current process id as its peer.
TEST_F(PipeTest, BothEndsLearnTheOtherSidesProcess) {
    const std::string name = unique_pipe_name("pid");
    auto server = os::create_named_pipe(name, PipeDirection::duplex, kTestPipeSddl);
    ASSERT_TRUE(server) << server.error().display_chain();
    auto client = os::open_named_pipe(name, PipeAccess::read_write);
    ASSERT_TRUE(client) << client.error().display_chain();
    // The client opened first, so connect finds it already waiting.
    ASSERT_TRUE(server->connect());
    auto client_pid = server->client_process_id();
    ASSERT_TRUE(client_pid) << client_pid.error().display_chain();
    EXPECT_EQ(*client_pid, os::current_process_id());
    auto server_pid = os::pipe_server_process_id(*client);
    ASSERT_TRUE(server_pid) << server_pid.error().display_chain();
    EXPECT_EQ(*server_pid, os::current_process_id());
}

// connect must block until the client thread opens the pipe about 50 ms later.
TEST_F(PipeTest, ConnectWaitsForAClientThatComesLater) {
    const std::string name = unique_pipe_name("late");
    auto server = os::create_named_pipe(name, PipeDirection::inbound, kTestPipeSddl);
    ASSERT_TRUE(server) << server.error().display_chain();
    std::thread client([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto pipe = os::open_named_pipe(name, PipeAccess::write);
        ASSERT_TRUE(pipe) << pipe.error().display_chain();
        ASSERT_TRUE(pipe->write_all("late"));
    });
    ASSERT_TRUE(server->connect());
    // The join comes before the read, so the client's write has finished before the server reads.
    client.join();
    EXPECT_EQ(read_all(server->pipe()), "late");
}

TEST_F(PipeTest, NamesDifferingOnlyInCaseAreOnePipe) {
    const std::string name = unique_pipe_name("Case-MIX");
    std::string lower = name;
    // Only ASCII capitals are shifted, by the 32 that separates 'A' from 'a'; for example
    // "Case-MIX" becomes "case-mix", and other characters pass through unchanged.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    auto server = os::create_named_pipe(name, PipeDirection::outbound, kTestPipeSddl);
    ASSERT_TRUE(server) << server.error().display_chain();
    auto client = os::open_named_pipe(lower, PipeAccess::read);
    ASSERT_TRUE(client) << client.error().display_chain();
}

// Each attempt reduces its outcome to Result<void>, so one loop can check that every case failed
// and that the first OS code in the error chain is the expected one.
TEST_F(PipeTest, FailuresCarryTheWindowsNumbers) {
    struct Case {
        const char* name;
        std::uint32_t code;
        Result<void> (*attempt)();
    };
    const Case cases[] = {
        {"opening a pipe nobody created", os::kErrorFileNotFound,
         [] {
             auto pipe = os::open_named_pipe(unique_pipe_name("absent"), PipeAccess::read_write);
             // A success is returned as an empty, successful result, so that ASSERT_FALSE in the
             // loop reports it.
             if (pipe) return Result<void>();
             return Result<void>(pnl::unexpected(pipe.error()));
         }},
        {"creating a pipe without a security descriptor", os::kErrorInvalidParameter,
         [] {
             auto server = os::create_named_pipe(unique_pipe_name("no-sddl"), PipeDirection::outbound, "");
             if (server) return Result<void>();
             return Result<void>(pnl::unexpected(server.error()));
         }},
        {"writing after the reader closed", os::kErrorNoData,
         []() -> Result<void> {
             PipePair pair = connected_pipe(PipeDirection::outbound);
             pair.client.close();
             // The first write may still land in the buffer of a closing socket.
             for (int i = 0; i < 3; ++i) TRY(pair.server.write_all("data"));
             return Result<void>();
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto result = row.attempt();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().first_os_code(), row.code) << result.error().display_chain();
    }
}

// A second create under a name that already has a server must fail. The first server must still
// accept its next client and receive that client's bytes.
TEST_F(PipeTest, ASecondCreateOfALiveNameLeavesTheLiveServerItsClient) {
    const std::string name = unique_pipe_name("live");
    auto live = os::create_named_pipe(name, PipeDirection::inbound, kTestPipeSddl);
    ASSERT_TRUE(live) << live.error().display_chain();
    auto second = os::create_named_pipe(name, PipeDirection::inbound, kTestPipeSddl);
    ASSERT_FALSE(second);
    // Windows refuses a first instance whose name exists with
    // ERROR_ACCESS_DENIED; Wine 8 checks the instance count first and says
    // ERROR_PIPE_BUSY. Refused either way.
    const auto code = second.error().first_os_code();
    // Access denied is accepted on both builds; pipe busy is accepted only in the Windows build.
    EXPECT_TRUE(code == os::kErrorAccessDenied || (kWindows && code == os::kErrorPipeBusy))
        << second.error().display_chain();
    // The refusal took nothing from the live server: the client that comes
    // next is the first it accepts, and its bytes arrive.
    auto client = os::open_named_pipe(name, PipeAccess::write);
    ASSERT_TRUE(client) << client.error().display_chain();
    ASSERT_TRUE(live->connect());
    EXPECT_EQ(*live->client_process_id(), os::current_process_id());
    ASSERT_TRUE(client->write_all("first client"));
    // Closing the client ends the stream, so that read_all on the server can return.
    client->close();
    EXPECT_EQ(read_all(live->pipe()), "first client");
}

// Before any pipe is created, each case builds the host layer's pipes folder in a fresh machine
// folder. Both create and open must succeed only for a real folder whose permission bits are
// owner_all alone. Group or other bits, a symlink, or a plain file must make both fail with access
// denied.
TEST_F(PipeTest, AnExistingHostPipeFolderIsUsedOnlyWhenItIsPrivate) {
    if (kWindows) GTEST_SKIP() << "the host layer's folder of pipes";
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        void (*make)(const fs::path& folder);
        bool trusted;
    };
    const Case cases[] = {
        {"a private folder left by an earlier run",
         [](const fs::path& f) { fs::create_directory(f), fs::permissions(f, fs::perms::owner_all); }, true},
        {"a folder the group may enter",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::owner_all | fs::perms::group_exec);
         },
         false},
        {"a folder others may read",
         [](const fs::path& f) {
             fs::create_directory(f);
             fs::permissions(f, fs::perms::owner_all | fs::perms::others_read);
         },
         false},
        {"a link to a private folder",
         [](const fs::path& f) {
             const fs::path target = f.parent_path() / "elsewhere";
             fs::create_directory(target);
             fs::permissions(target, fs::perms::owner_all);
             // The target itself is private, so this row's refusal shows that a link in place of
             // the folder is refused, whatever its target.
             fs::create_directory_symlink(target, f);
         },
         false},
        {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets its own machine folder, so the pipes folder made by one row cannot affect
        // the next.
        ScratchDrive machine;
        row.make(fs::path(machine.machine()) / "pipes");
        const std::string name = unique_pipe_name("folder");
        auto server = os::create_named_pipe(name, PipeDirection::outbound, kTestPipeSddl);
        auto client = os::open_named_pipe(name, PipeAccess::read);
        if (row.trusted) {
            EXPECT_TRUE(server) << server.error().display_chain();
            EXPECT_TRUE(client) << client.error().display_chain();
            continue;
        }
        ASSERT_FALSE(server);
        EXPECT_EQ(server.error().first_os_code(), os::kErrorAccessDenied) << server.error().display_chain();
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().first_os_code(), os::kErrorAccessDenied) << client.error().display_chain();
    }
}

TEST_F(PipeTest, TheOneInstanceServesOneClient) {
    const std::string name = unique_pipe_name("one");
    auto server = os::create_named_pipe(name, PipeDirection::duplex, kTestPipeSddl);
    ASSERT_TRUE(server);
    auto first = os::open_named_pipe(name, PipeAccess::read_write);
    ASSERT_TRUE(first);
    ASSERT_TRUE(server->connect());
    // While the one instance is connected, a second client's open must fail.
    EXPECT_FALSE(os::open_named_pipe(name, PipeAccess::read_write));
}

TEST_F(PipeTest, WaitingForAFreeInstance) {
    using namespace std::chrono_literals;
    // Returns the wait's result paired with how long the wait took.
    const auto timed = [](const std::string& name, std::uint32_t ms) {
        const auto start = std::chrono::steady_clock::now();
        auto result = os::wait_named_pipe(name, ms);
        return std::pair{std::move(result), std::chrono::steady_clock::now() - start};
    };

    const std::string name = unique_pipe_name("wait");
    auto server = os::create_named_pipe(name, PipeDirection::duplex, kTestPipeSddl);
    ASSERT_TRUE(server);
    {
        SCOPED_TRACE("an instance waiting for its client is free");
        // The limit is 5 s, but a free instance must answer well under 1 s.
        const auto [waited, took] = timed(name, 5000);
        EXPECT_TRUE(waited) << waited.error().display_chain();
        EXPECT_LT(took, 1s);
    }
    auto client = os::open_named_pipe(name, PipeAccess::read_write);
    ASSERT_TRUE(client);
    ASSERT_TRUE(server->connect());
    {
        SCOPED_TRACE("the one instance taken: the time passes");
        // After connect the only instance is taken, so the 100 ms wait must run out with a
        // semaphore timeout and take at least 100 ms but not more than 2 s.
        const auto [waited, took] = timed(name, 100);
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error().first_os_code(), os::kErrorSemTimeout);
        EXPECT_GE(took, 100ms);
        EXPECT_LT(took, 2s);
    }
    {
        SCOPED_TRACE("no pipe of the name");
        const auto [waited, took] = timed(unique_pipe_name("never"), 100);
        ASSERT_FALSE(waited);
        // Windows refuses a name without instances at once; the host layer
        // cannot tell that from a server between two clients, and waits.
        EXPECT_EQ(waited.error().first_os_code(), kWindows ? os::kErrorFileNotFound : os::kErrorSemTimeout);
    }
    if (!kWindows) {
        SCOPED_TRACE("host: a socket that appears during the wait");
        const std::string later = unique_pipe_name("later");
        // The optional holds the server created by the thread, so the server outlives the thread
        // and can be checked after the join.
        std::optional<Result<os::PipeServer>> late_server;
        std::thread create([&] {
            std::this_thread::sleep_for(50ms);
            late_server.emplace(os::create_named_pipe(later, PipeDirection::duplex, kTestPipeSddl));
        });
        const auto [waited, took] = timed(later, 5000);
        create.join();
        EXPECT_TRUE(waited) << waited.error().display_chain();
        EXPECT_LT(took, 2s);
        // This checks both that the thread ran the create and that the create succeeded.
        ASSERT_TRUE(late_server && *late_server);
    }
}

TEST_F(PipeTest, ANameOutsideThePipeNamespaceIsRefused) {
    // The three names are a drive path, the pipe prefix with no name after it, and a name with no
    // prefix.
    for (const char* name : {"C:\\pipe\\x", R"(\\.\pipe\)", "pipe-name"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(os::create_named_pipe(name, PipeDirection::duplex, kTestPipeSddl));
    }
}

}  // namespace
}  // namespace pnl::test
