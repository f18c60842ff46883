// The provisioning client: names and the family hint, how failures are
// sorted into "unavailable" and errors, the connect loop against a scripted
// platform (for what a real system cannot be made to show on demand: a busy
// pipe), and whole exchanges with the test provisioning service
// (support/fake_provisioning_service.cpp). Natively the service is a record
// of the host layer; the Windows build runs the real pipe calls under Wine
// with the service's status from the tests' records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/child_process.hpp"
#include "os/command_line.hpp"
#include "os/env.hpp"
#include "os/io_error.hpp"
#include "os/process.hpp"
#include "os/process_id.hpp"
#include "protocol/provisioning_protocol.hpp"
#include "setup/provisioning_client.hpp"
#include "setup/repair.hpp"
#include "tests/support/pipe_fixture.hpp"
#include "os/account_records.hpp"
#include "permissions/profile.hpp"
#include "sandbox/resolved_permissions.hpp"
#include "tests/support/host_file.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/scratch_drive.hpp"
#include "tests/support/service_records.hpp"

namespace pnl::setup {
namespace {

using namespace std::chrono_literals;
using Outcome = WindowsSandboxProvisioningOutcome;
using protocol::SandboxProvisioningResponse;

// Every family in this file ends with this publisher part after the last underscore. The name rows
// show that 13 characters pass, while 12 or 14 characters fail.
constexpr std::string_view kPublisherId = "8wekyb3d8bbwe";

// ---- Names and the family hint ---------------------------------------------------

TEST(ProvisioningNames, FamilyHints) {
    // One case for validate_service_family_hint: a label for SCOPED_TRACE, the candidate family,
    // and whether it must be accepted.
    struct Row {
        const char* name;
        std::string family;
        bool valid;
    };
    // The bounds these rows pin down: the name before the last underscore is 1 to 50 characters of
    // letters, digits, dots and dashes. So 50 'a's plus "_" plus the publisher (64 characters in
    // all) passes, and 51 'a's fails. "a_b_…" fails because its name part "a_b" holds an
    // underscore. Space, non-ASCII bytes and a backslash are likewise outside the allowed set.
    const std::vector<Row> rows = {
        {"letters, digits, dot and dash", "Tolva.Desktop-2_" + std::string(kPublisherId), true},
        {"one character name", "T_" + std::string(kPublisherId), true},
        {"fifty character name", std::string(50, 'a') + "_" + std::string(kPublisherId), true},
        {"split at the last underscore", "a_b_" + std::string(kPublisherId), false},
        {"fifty-one character name", std::string(51, 'a') + "_" + std::string(kPublisherId), false},
        {"empty name", "_" + std::string(kPublisherId), false},
        {"no underscore", "Tolva" + std::string(kPublisherId), false},
        {"twelve character publisher", "Tolva_8wekyb3d8bbw", false},
        {"fourteen character publisher", "Tolva_8wekyb3d8bbwee", false},
        {"publisher with a dash", "Tolva_8wekyb3d8bbw-", false},
        {"space in the name", "Tol va_" + std::string(kPublisherId), false},
        {"non-ASCII letter", "Tolv\xc3\xa4_" + std::string(kPublisherId), false},
        {"path separator", "..\\x_" + std::string(kPublisherId), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = validate_service_family_hint(row.family);
        // has_value() alone decides pass or fail, so a row cannot pass by returning some other
        // value.
        EXPECT_EQ(result.has_value(), row.valid);
        // Whatever rule a family breaks, the refusal carries the same single message, so the
        // message cannot tell a caller which rule failed.
        if (!result) {
            EXPECT_EQ(result.error().message(), "invalid service package family");
        }
    }
}

TEST(ProvisioningNames, ServiceAndPipeNames) {
    // Without a family, the client uses the fixed base names for the service and the pipe.
    const auto plain = service_identity(std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (ServiceIdentity{"TolvaBSandboxService", R"(\\.\pipe\Kestrine.TolvaBSandbox)"}));

    // With a family, the service name gets only the part before the last underscore
    // ("Tolva.Desktop"), while the pipe name gets the whole family, publisher included.
    const auto packaged = service_identity("Tolva.Desktop_" + std::string(kPublisherId));
    ASSERT_TRUE(packaged);
    EXPECT_EQ(*packaged, (ServiceIdentity{"TolvaBSandboxService.Tolva.Desktop",
                                          R"(\\.\pipe\Kestrine.TolvaBSandbox.Tolva.Desktop_8wekyb3d8bbwe)"}));

    // A family with no underscore to split at is refused by service_identity itself. Its message
    // ("invalid package family") differs from the hint validator's message.
    const auto no_split = service_identity(std::string("TolvaDesktop"));
    ASSERT_FALSE(no_split);
    EXPECT_EQ(no_split.error().message(), "invalid package family");
}

TEST(ProvisioningNames, PackageFamilySources) {
    const std::string hint = "Hinted_" + std::string(kPublisherId);
    // Builds an environment lookup that answers only the service-family variable, with `value`,
    // and nothing for any other name.
    const auto env_with = [](std::optional<std::string> value) {
        return [value](std::string_view name) -> std::optional<std::string> {
            if (name == kServiceFamilyVariable) return value;
            return std::nullopt;
        };
    };
    // Builds a package-family source that stands for the process's own identity and always returns
    // `family`.
    const auto own = [](std::optional<std::string> family) {
        return [family]() -> Result<std::optional<std::string>> { return family; };
    };
    // A source whose own-identity lookup fails with OS code 5. The test below checks that this
    // failure is returned, not replaced by the hint.
    const PackageFamilySource failing = []() -> Result<std::optional<std::string>> {
        return pnl::unexpected(Error::from_os("GetCurrentPackageFamilyName", 5));
    };

    // The process's own identity wins over the hint, even an invalid one.
    EXPECT_EQ(service_package_family(own("Own_" + std::string(kPublisherId)), env_with("not a family")).value(),
              "Own_" + std::string(kPublisherId));
    // With no identity of its own, the process takes the family hint from the environment.
    EXPECT_EQ(service_package_family(own(std::nullopt), env_with(hint)).value(), hint);
    // Neither an identity nor a hint is no error: the result is an empty optional, and the client
    // then uses the plain base names.
    EXPECT_EQ(service_package_family(own(std::nullopt), env_with(std::nullopt)).value(), std::nullopt);

    // The failure of the own-identity source wins even though a valid hint is present; its OS code
    // survives in the chain.
    const auto failed = service_package_family(failing, env_with(hint));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().first_os_code(), 5u);

    // A hint that is not UTF-8 is refused with its own message, different from the message for a
    // malformed family.
    const auto not_utf8 = service_package_family(own(std::nullopt), env_with("Tolva\xff_" + std::string(kPublisherId)));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message(), "service package family is not UTF-8");

    // A hint is held to the same rules as validate_service_family_hint: the 14-character publisher
    // is refused.
    const auto long_publisher = service_package_family(own(std::nullopt), env_with("Tolva_8wekyb3d8bbwee"));
    ASSERT_FALSE(long_publisher);
    EXPECT_EQ(long_publisher.error().message(), "invalid service package family");
}

// ---- Sorting failures --------------------------------------------------------------

TEST(ProvisioningFailures, UnavailableOrRestartOrError) {
    // One error and how both classifiers must sort it. The two columns differ on purpose: for
    // example, the broken_pipe kind means restart but not unavailable.
    struct Row {
        const char* name;
        Error error;
        bool unavailable;  // after an exchange
        bool restart;      // after a read during a refresh-only request
    };
    // An I/O error of the given kind, with the context a response read adds, so the classifier has
    // to look past the outer context to find the kind.
    const auto io = [](os::IoErrorKind kind) {
        return os::io_error(kind, "io").context("read sandbox provisioning response");
    };
    // An OS error code under the context a request write adds, as the send step would produce it.
    const auto code = [](std::uint32_t c) {
        return Error::from_os("write pipe", c).context("send sandbox provisioning request");
    };
    // Timed out means unavailable only. End of stream means both. The broken_pipe kind means
    // restart only. Codes 109, 232 and 233 mean both. Access denied (5), 1060 met during a server
    // check, invalid data and a bare message mean neither, so they stay errors.
    const std::vector<Row> rows = {
        {"timed out", io(os::IoErrorKind::timed_out), true, false},
        {"end of stream", io(os::IoErrorKind::unexpected_eof), true, true},
        {"broken pipe kind", io(os::IoErrorKind::broken_pipe), false, true},
        {"invalid data", io(os::IoErrorKind::invalid_data), false, false},
        {"109 broken pipe", code(109), true, true},
        {"232 no data", code(232), true, true},
        {"233 not connected", code(233), true, true},
        {"5 access denied", code(5), false, false},
        {"1060 in a server check", code(1060), false, false},
        {"a message alone", Error("the provisioning pipe server does not match the running service"), false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both classifiers are checked on the same error, so one row fixes how a single failure is
        // treated during an exchange and during a refresh-only read.
        EXPECT_EQ(exchange_failure_means_unavailable(row.error), row.unavailable);
        EXPECT_EQ(read_failure_means_restart(row.error), row.restart);
    }
}

// ---- The connect loop on a scripted platform ----------------------------------------

// Answers from queues, the last answer repeating, and counts the calls.
struct ScriptedPlatform {
    // Answers for query_service_status, used front to back. Every queue needs at least one entry,
    // because next() reads front() unconditionally.
    std::deque<Result<os::ServiceStatus>> statuses;
    std::deque<std::uint32_t> open_codes;  // 0: the pipe opens
    std::deque<std::uint32_t> wait_codes;  // 0: an instance is free
    // Counts status queries, so the start-pending test can tell polling from spinning.
    int queries = 0;
    int opens = 0;
    // The timeout passed to each wait_pipe call, in order. Its size is the number of waits.
    std::vector<std::uint32_t> waits_ms;

    template <class T>
    static T next(std::deque<T>& queue) {
        T value = queue.front();
        if (queue.size() > 1) queue.pop_front();
        return value;
    }

    // The callbacks capture `this`, so this ScriptedPlatform must outlive every client built from
    // it. The tests keep `script` on the stack around each client.
    ServicePlatform platform() {
        ServicePlatform p;
        p.query_service_status = [this](std::string_view) {
            ++queries;
            return next(statuses);
        };
        p.open_pipe = [this](std::string_view) -> Result<os::Pipe> {
            ++opens;
            const std::uint32_t code = next(open_codes);
            // Code 0 yields a default-constructed os::Pipe. connect only has to see that a pipe
            // came back.
            if (code == 0) return os::Pipe();
            return pnl::unexpected(Error::from_os("open pipe", code));
        };
        p.wait_pipe = [this](std::string_view, std::uint32_t ms) -> Result<void> {
            waits_ms.push_back(ms);
            const std::uint32_t code = next(wait_codes);
            // Code 0 means a pipe instance became free. Any other code becomes an OS error under
            // the "wait for pipe" context.
            if (code == 0) return {};
            return pnl::unexpected(Error::from_os("wait for pipe", code));
        };
        // Every scripted pipe reports server process 1, whatever the status record holds.
        p.pipe_server_process_id = [](const os::Pipe&) -> Result<std::uint32_t> { return 1; };
        return p;
    }
};

// A status whose current state is given and whose other fields are fixed. The rows label the
// values used: 1 stopped, 2 start pending, 3 stop pending, 4 running.
Result<os::ServiceStatus> state(std::uint32_t current_state) { return os::ServiceStatus{current_state, 0, 0, 77}; }
// A failed OpenServiceW call under the context connect's query errors carry. The error rows expect
// this context as the outermost message.
Result<os::ServiceStatus> query_failure(std::uint32_t code) {
    return pnl::unexpected(Error::from_os("OpenServiceW", code).context("open sandbox provisioning service"));
}

// A client with an empty environment, no registered runtime, a 150 ms start-pending wait and a 5
// ms poll. StartPendingWaitEndsAtTheEarlierLimit derives its time and query bounds from these two
// limits.
ServiceClient scripted_client(ScriptedPlatform& script) {
    ServiceClient client;
    client.platform = script.platform();
    client.env = [](std::string_view) { return std::nullopt; };
    client.registered_runtime_requested = [] { return false; };
    client.limits.start_pending_wait = 150ms;
    client.limits.poll_interval = 5ms;
    return client;
}

// A client that leaves the registered-runtime answer empty gets the
// process's own answer (here: not requested) instead of a failed call.
TEST(ProvisioningFailures, AnEmptyRegisteredRuntimeAnswerIsTheProcesssOwn) {
    // This client keeps the default platform, so the call below must end before touching a real
    // service.
    ServiceClient client;
    client.env = [](std::string_view name) -> std::optional<std::string> {
        if (name == kFederationRuleVariable) return "rule";
        return std::nullopt;
    };
    // A null callback means the client falls back to the process's own answer instead of failing
    // the call.
    client.registered_runtime_requested = nullptr;
    EXPECT_EQ(registered_runtime_requested(client), ServiceClient::default_registered_runtime()());
    // With a registered runtime, unavailability would become a refusal error, so the outcome check
    // below only holds when the process's answer is false.
    if (ServiceClient::default_registered_runtime()()) GTEST_SKIP() << "this process asks for the registered runtime";
    // The federation-rule variable makes the client answer service_unavailable without contacting
    // a service (see RequestsThatNeverReachTheService). An unavailable outcome therefore shows the
    // registered-runtime flag was read as false.
    const auto outcome = provision_windows_sandbox_via_service(client, "C:\\state", {}, {});
    ASSERT_TRUE(outcome) << outcome.error().display_chain();
    EXPECT_EQ(*outcome, Outcome::service_unavailable);
}

// A service that announces a response larger than the pipe holds, sends
// part of it and stalls: the client gives up at its deadline, not when the
// service goes away.
TEST(ProvisioningResponse, AResponseThatStallsInsideItsBodyEndsAtTheDeadline) {
    pnl::test::ScratchDrive machine;
    // Both ends of a real duplex pipe, so the client reads through the platform's own blocking
    // read.
    auto pair = pnl::test::connected_pipe(os::PipeDirection::duplex, "stalled-response");
    std::string partial("\x00\x00\x10\x00", 4);  // 1 MiB announced
    // Twice what the pipe holds, so the writer blocks partway through the body instead of
    // finishing and closing.
    partial += std::string(2 * protocol::kFrameWaitPipeHolds, ' ');
    std::thread service([&] { (void)pair.server.write_all(partial); });
    const auto start = ProvisioningClock::now();
    // Set once the read has returned, so the helper thread does not close the server end under a
    // finished read.
    std::atomic<bool> read_done{false};
    // Waits for the read to end, for at most 500 × 10 ms = 5 s. It then joins the writer and
    // closes the server end only if the read is still going. A client that ended only when the
    // service went away would take about 5 s and fail the 4 s bound.
    std::thread give_up([&] {
        for (int i = 0; i < 500 && !read_done; ++i) std::this_thread::sleep_for(10ms);
        service.join();
        if (!read_done) pair.server.close();
    });
    // The deadline covers the whole read, body included, not only the wait for the first bytes.
    auto response = read_response(pair.client, start + 300ms);
    read_done = true;
    const auto elapsed = ProvisioningClock::now() - start;
    give_up.join();
    ASSERT_FALSE(response);
    // The kind must be timed_out, not unexpected_eof. The exchange classifier treats the two
    // differently on a refresh-only read.
    EXPECT_EQ(os::io_error_kind(response.error()), os::IoErrorKind::timed_out) << response.error().display_chain();
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 4s);
}

// Columns: whether connect returns a pipe, how many opens happened, and how many busy waits
// happened.
TEST(ProvisioningConnect, WhenThereIsAPipeAndWhenNot) {
    struct Row {
        const char* name;
        std::deque<Result<os::ServiceStatus>> statuses;
        std::deque<std::uint32_t> open_codes;
        std::deque<std::uint32_t> wait_codes;
        bool pipe;
        int opens;
        int waits;
    };
    // A busy open (231) leads to one wait, then a second open. If the wait reports the pipe gone
    // (2), the second open is still tried and here succeeds. A wait timeout (121) ends with no
    // pipe and no error. A missing pipe (2) at open is answered at once, without a wait.
    const std::vector<Row> rows = {
        {"running: opened", {state(4)}, {0}, {0}, true, 1, 0},
        {"not installed (1060)", {query_failure(1060)}, {0}, {0}, false, 0, 0},
        {"being deleted (1072)", {query_failure(1072)}, {0}, {0}, false, 0, 0},
        {"stopped", {state(1)}, {0}, {0}, false, 0, 0},
        {"stop pending", {state(3)}, {0}, {0}, false, 0, 0},
        {"start pending, then running", {state(2), state(2), state(4)}, {0}, {0}, true, 1, 0},
        {"no pipe yet (2)", {state(4)}, {2}, {0}, false, 1, 0},
        {"busy, an instance frees", {state(4)}, {231, 0}, {0}, true, 2, 1},
        {"busy, the pipe goes away while waiting", {state(4)}, {231, 0}, {2}, true, 2, 1},
        {"busy until the wait times out (121)", {state(4)}, {231}, {121}, false, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPlatform script{row.statuses, row.open_codes, row.wait_codes};
        const ServiceClient client = scripted_client(script);
        // A 10 s deadline. The check at the end of the loop bounds each wait by what remains of
        // it.
        const auto deadline = ProvisioningClock::now() + 10s;
        // connect returns an error for real failures and an empty optional for "no service to talk
        // to". The rows here all expect the second kind or a pipe.
        const auto pipe = connect(client, deadline);
        ASSERT_TRUE(pipe) << pipe.error().display_chain();
        EXPECT_EQ(pipe->has_value(), row.pipe);
        EXPECT_EQ(script.opens, row.opens);
        ASSERT_EQ(static_cast<int>(script.waits_ms.size()), row.waits);
        // The busy wait is for what is left of the deadline, never more.
        for (const std::uint32_t ms : script.waits_ms) EXPECT_TRUE(ms > 9000 && ms <= 10000) << ms;
    }
}

// Failures connect must report as errors, with the outermost context naming the stage and the OS
// code kept inside the chain.
TEST(ProvisioningConnect, FailuresThatAreErrors) {
    struct Row {
        const char* name;
        std::deque<Result<os::ServiceStatus>> statuses;
        std::deque<std::uint32_t> open_codes;
        std::deque<std::uint32_t> wait_codes;
        std::string_view context;
        std::uint32_t code;
    };
    const std::vector<Row> rows = {
        {"service query denied", {query_failure(5)}, {0}, {0}, "open sandbox provisioning service", 5},
        {"pipe open denied", {state(4)}, {5}, {0}, "open sandbox provisioning pipe", 5},
        {"busy wait fails otherwise", {state(4)}, {231}, {6}, "wait for sandbox provisioning pipe", 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPlatform script{row.statuses, row.open_codes, row.wait_codes};
        const auto pipe = connect(scripted_client(script), ProvisioningClock::now() + 10s);
        ASSERT_FALSE(pipe);
        // message() is the outermost context, so each stage is expected to wrap the platform error
        // in its own words.
        EXPECT_EQ(pipe.error().message(), row.context);
        EXPECT_EQ(pipe.error().first_os_code(), row.code);
    }
}

TEST(ProvisioningConnect, StartPendingWaitEndsAtTheEarlierLimit) {
    struct Row {
        const char* name;
        std::chrono::milliseconds deadline;
    };
    // The client's start wait is 150 ms: a nearer deadline ends it sooner.
    for (const Row& row : {Row{"the start wait", 5000ms}, Row{"a nearer deadline", 60ms}}) {
        SCOPED_TRACE(row.name);
        // The service stays start pending for good, so only the time limit can end the wait.
        ScriptedPlatform script{{state(2)}, {0}, {0}};
        const ServiceClient client = scripted_client(script);
        // The expected end of the wait. For the 5000 ms row that is 150 ms; for the 60 ms row it
        // is 60 ms.
        const auto limit = std::min<std::chrono::milliseconds>(row.deadline, 150ms);
        const auto start = ProvisioningClock::now();
        const auto pipe = connect(client, start + row.deadline);
        const auto took = ProvisioningClock::now() - start;
        ASSERT_TRUE(pipe);
        EXPECT_FALSE(pipe->has_value());
        // A service that never reaches running is never opened.
        EXPECT_EQ(script.opens, 0);
        EXPECT_GE(took, limit);
        EXPECT_LT(took, limit + 1s);
        // Polled, not spun: one query per poll interval (5 ms) at the most.
        EXPECT_LE(script.queries, limit / 5ms + 2);
        // At least the first query and one poll. The ceiling is 150 / 5 + 2 = 32 queries for the
        // first row and 60 / 5 + 2 = 14 for the second.
        EXPECT_GE(script.queries, 2);
    }
}

TEST(ProvisioningConnect, BusyPipePastTheDeadlineIsUnavailableWithoutWaiting) {
    ScriptedPlatform script{{state(4)}, {231}, {0}};
    // The deadline has already passed when connect starts, so a busy pipe must give "no pipe"
    // without calling wait_pipe with a zero or negative time.
    const auto pipe = connect(scripted_client(script), ProvisioningClock::now() - 1ms);
    ASSERT_TRUE(pipe);
    EXPECT_FALSE(pipe->has_value());
    EXPECT_TRUE(script.waits_ms.empty());
}

// ---- Whole exchanges with the test service -------------------------------------------

// One test's service: a family of its own (so the service and pipe names are
// the test's alone), a machine, and the test service program when started.
class ProvisioningService : public ::testing::Test {
public:
    // Fresh names come first, so that even the constructor's setup belongs to this test's family
    // alone.
    ProvisioningService() {
        take_fresh_names();
#ifdef _WIN32
        // The test service program sits in the same directory as this test binary.
        const std::string self = os::current_exe_path().value();
        bin_ = self.substr(0, self.find_last_of('\\'));
        // Each test's services are its own; the service program inherits this.
        ::_putenv_s(std::string(pnl::test::kTestServicesVariable).c_str(), drive_.win("").c_str());
#else
        // The programs are reached through a drive of their own.
        const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        // Appends a drive mapping to the machine record, so that "B:" stands for this binary's
        // directory and the Windows-style program path below resolves natively.
        std::ofstream(std::filesystem::path(drive_.machine()) / "drives", std::ios::app)
            << "B=" << bin.string() << "\n";
        bin_ = "B:";
#endif
    }

    // Kills any running service and drops its record, so a later test never sees this test's
    // service under a reused name.
    ~ProvisioningService() override {
        if (service_) {
            (void)service_->terminate(9);
            (void)service_->wait_for(5s);
        }
        (void)pnl::test::uninstall_test_service(identity_.service_name);
    }

    // A family no test has used, and with it new service and pipe names. A
    // test that ends its service while a pipe instance is still open starts
    // the next one under new names: the killed server's pipe stays behind,
    // as a crashed server's does.
    void take_fresh_names() {
        // The counter is shared by all tests in the process. Together with the process id, it
        // keeps families distinct across tests and across parallel test processes.
        static std::atomic<int> counter{0};
        family_ = "PnlTest." + std::to_string(os::current_process_id()) + "." + std::to_string(counter++) + "_" +
                  std::string(kPublisherId);
        // The family stays well inside the name rules, for example "PnlTest.4242.0" (14
        // characters), so value() does not fail here.
        identity_ = service_identity(family_).value();
    }

    // A client of this test's service; what the process environment would
    // hold comes from `env`.
    [[nodiscard]] ServiceClient client(std::map<std::string, std::string> env = {}, bool registered = false) const {
        // emplace keeps a family the caller already put in `env`. The test's own family is only a
        // default.
        env.emplace(std::string(kServiceFamilyVariable), family_);
        ServiceClient c;
        c.platform = pnl::test::test_service_platform();
        // The lookup owns its copy of the map, so the client stays valid after this call returns.
        c.env = [env](std::string_view name) -> std::optional<std::string> {
            const auto found = env.find(std::string(name));
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        c.registered_runtime_requested = [registered] { return registered; };
        // Nothing here waits out a real limit.
        c.limits.exchange = 10s;
        // ServiceNotRunning's 3 s bound relies on this 300 ms start wait being what ends the wait,
        // not the exchange limit.
        c.limits.start_pending_wait = 300ms;
        return c;
    }

    // Starts the test service with these answers and waits until it serves.
    void start_service(std::string_view answers, std::optional<std::uint32_t> server_pid = std::nullopt,
                       const std::vector<std::string>& extra = {}) {
        os::ChildStart start;
        // The ".exe" suffix is added only in Windows builds. Natively the path resolves through
        // the B: mapping.
        start.program = bin_ + "\\fake-provisioning-service" + (pnl::test::kWindows ? ".exe" : "");
        start.command_line = os::quote_windows_arg(start.program);
        // The service records each request it gets, one encoded line per request, in the
        // "requests" file, and works through the comma-separated answers. A script like
        // "group-changed,ok" leads to two requests in the rows below.
        std::vector<std::string> args = {"--service=" + identity_.service_name, "--pipe=" + identity_.pipe_name,
                                         "--requests=" + drive_.local("requests"),
                                         "--answers=" + std::string(answers)};
        // When given, the service reports this pid as its process. Passing a pid other than the
        // pipe server's makes the client's server check fail.
        if (server_pid) args.push_back("--server-pid=" + std::to_string(*server_pid));
        args.insert(args.end(), extra.begin(), extra.end());
        for (const std::string& arg : args) start.command_line += " " + os::quote_windows_arg(arg);
        start.cwd = drive_.win("");
        // The whole environment is copied, which on Windows carries the per-test services variable
        // set in the constructor.
        for (auto& [name, value] : os::environment()) start.env[name] = value;
        auto child = os::start_child(start);
        ASSERT_TRUE(child) << child.error().display_chain();
        service_ = std::move(*child);
        std::string said;
        char buffer[64];
        // "ready" and the end of its line (CR LF from a Windows program).
        while (said.find("ready") == std::string::npos || said.find('\n') == std::string::npos) {
            const auto n = service_->stdout_pipe.read(buffer);
            ASSERT_TRUE(n && *n > 0) << "the test service ended before serving";
            said.append(buffer, *n);
        }
    }

    // The requests the service received, in order.
    [[nodiscard]] std::vector<protocol::SandboxProvisioningRequest> requests() const {
        std::vector<protocol::SandboxProvisioningRequest> out;
        // Reads the request record fresh on each call. The pipe check in a later test calls this
        // on every check to see whether a request has arrived yet.
        std::ifstream in(drive_.host("requests"));
        for (std::string line; std::getline(in, line);) {
            const auto message = protocol::decode_provisioning_message(line);
            EXPECT_TRUE(message) << line;
            if (!message) continue;
            // Only provisioning requests count. Any other line, or a line that cannot be decoded,
            // is reported as a test failure and skipped.
            const auto* request = std::get_if<protocol::ProvisionSandboxRequest>(&message->message);
            EXPECT_NE(request, nullptr) << line;
            if (request != nullptr) out.push_back(request->payload);
        }
        return out;
    }

    // Waits for the service to end by itself (it has given all its answers).
    void expect_service_done() {
        ASSERT_TRUE(service_);
        // Waits up to 10 s. The outer result fails on a wait error, and an empty inner optional
        // means the program had not exited in time.
        const auto code = service_->wait_for(10s);
        ASSERT_TRUE(code && code->has_value());
        EXPECT_EQ(**code, 0u);
    }

    // Records the service with this status but starts no program, so a client sees the service as
    // not running or still starting.
    void install(const os::ServiceStatus& status) const {
        ASSERT_TRUE(pnl::test::install_test_service(identity_.service_name, status));
    }

    pnl::test::ScratchDrive drive_;
    std::string family_;
    ServiceIdentity identity_;
    std::string bin_;
    // Empty until start_service. The destructor kills only a service that was started.
    std::optional<os::Child> service_;
};

const std::string kHome = R"(C:\Users\ada\.quarn)";
// The settings sent with every request in these tests, so request comparisons can use a fixed
// value.
const protocol::WindowsSandboxProvisioningSettings kSettings{{3128, 1080}, true};
const protocol::WindowsSandboxProxyListeners kListeners{{3128}, {1080}};

TEST_F(ProvisioningService, ProvisionedSendsTheRequestOnce) {
    start_service("ok");
    const auto outcome = provision_windows_sandbox_via_service(client(), kHome, kSettings, kListeners);
    ASSERT_TRUE(outcome) << outcome.error().display_chain();
    EXPECT_EQ(*outcome, Outcome::provisioned);
    expect_service_done();
    // Sent with registered runtime and refresh-only both false, as built by client() with its
    // defaults and provision_windows_sandbox_via_service.
    const protocol::SandboxProvisioningRequest expected{kHome, false, false, kSettings, kListeners};
    // Exactly one request: an "ok" answer must not be followed by a second send.
    EXPECT_EQ(requests(), std::vector{expected});
}

TEST_F(ProvisioningService, AnswersThatEndInAnOutcome) {
    struct Row {
        const char* name;
        std::string answers;
        bool registered;
        std::optional<Outcome> outcome;
        std::string error;  // the whole message when there is no outcome
        std::size_t requests;
    };
    // A registered runtime turns "unavailable" into a refusal error. One group change is retried
    // once, and a second group change stands as the error. A close without an answer and a
    // version-2 answer are both unavailable. A message of another kind is an error.
    const std::vector<Row> rows = {
        {"unavailable", "unavailable", false, Outcome::service_unavailable, "", 1},
        {"unavailable, registered runtime", "unavailable", true, std::nullopt,
         "app runtime provisioning service is unavailable; refusing helper fallback", 1},
        {"error message", "error:firewall rule rejected, code 7", false, std::nullopt, "firewall rule rejected, code 7",
         1},
        {"group change, then ok", "group-changed,ok", false, Outcome::provisioned, "", 2},
        {"group change twice: the retry's answer stands", "group-changed,group-changed", false, std::nullopt,
         "sandbox group changed before authentication", 2},
        {"closed without an answer", "close", false, Outcome::service_unavailable, "", 1},
        {"version 2", "version2", false, Outcome::service_unavailable, "", 1},
        {"another kind of message", "other-kind", false, std::nullopt,
         "unexpected sandbox provisioning response message", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share the test's names, so the record of the previous row is removed first.
        std::filesystem::remove(drive_.host("requests"));
        start_service(row.answers);
        const auto outcome = provision_windows_sandbox_via_service(client({}, row.registered), kHome, kSettings,
                                                                   kListeners);
        if (row.outcome) {
            ASSERT_TRUE(outcome) << outcome.error().display_chain();
            EXPECT_EQ(*outcome, *row.outcome);
        } else {
            ASSERT_FALSE(outcome);
            // The whole message chain is a single entry: service-supplied errors reach the caller
            // without added context.
            EXPECT_EQ(outcome.error().messages(), std::vector<std::string_view>{row.error});
        }
        expect_service_done();
        const auto got = requests();
        ASSERT_EQ(got.size(), row.requests);
        // A repeated request is the same request.
        for (const auto& request : got) {
            EXPECT_EQ(request,
                      (protocol::SandboxProvisioningRequest{kHome, row.registered, false, kSettings, kListeners}));
        }
        (void)pnl::test::uninstall_test_service(identity_.service_name);
        service_.reset();
    }
}

TEST_F(ProvisioningService, APipeOfAnotherProcessIsRefusedBeforeAnythingIsSent) {
    // The service is installed as a process that is not the pipe's server:
    // whoever holds the pipe must not get the request.
    start_service("ok", os::current_process_id());
    const auto outcome = provision_windows_sandbox_via_service(client(), kHome, kSettings, kListeners);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().messages(),
              (std::vector<std::string_view>{"authenticate provisioning pipe server",
                                             "the provisioning pipe server does not match the running service"}));
    // The check comes before the send, so the service recorded nothing.
    EXPECT_TRUE(requests().empty());
}

TEST_F(ProvisioningService, ASilentServiceIsUnavailableAtTheDeadline) {
    start_service("silent");
    ServiceClient c = client();
    // The service never answers. The exchange limit, not the service, ends the call.
    c.limits.exchange = 400ms;
    const auto start = ProvisioningClock::now();
    const auto outcome = provision_windows_sandbox_via_service(c, kHome, kSettings, kListeners);
    const auto took = ProvisioningClock::now() - start;
    ASSERT_TRUE(outcome) << outcome.error().display_chain();
    EXPECT_EQ(*outcome, Outcome::service_unavailable);
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);
    // The request was sent: the silent service was not refused before sending; it is the missing
    // answer that makes it unavailable.
    EXPECT_EQ(requests().size(), 1u);
    // The client closed its end, which lets the service finish.
    expect_service_done();
}

TEST_F(ProvisioningService, ServiceNotRunning) {
    struct Row {
        const char* name;
        std::optional<os::ServiceStatus> status;  // nullopt: not installed
        bool registered;
    };
    const std::vector<Row> rows = {
        {"not installed", std::nullopt, false},
        {"not installed, registered runtime", std::nullopt, true},
        {"stopped", os::ServiceStatus{os::kServiceStopped, 1067, 0, 0}, false},
        {"start pending past the start wait", os::ServiceStatus{os::kServiceStartPending, 0, 0, 0}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.status) {
            // Only the status record is installed, with no program behind it and no pipe.
            install(*row.status);
        } else {
            (void)pnl::test::uninstall_test_service(identity_.service_name);
        }
        const auto start = ProvisioningClock::now();
        const auto outcome = provision_windows_sandbox_via_service(client({}, row.registered), kHome, kSettings,
                                                                   kListeners);
        // The start wait (300 ms here), never the whole exchange's limit.
        EXPECT_LT(ProvisioningClock::now() - start, 3s);
        if (row.registered) {
            ASSERT_FALSE(outcome);
            // Without a running service, a registered runtime gets the refusal instead of
            // service_unavailable.
            EXPECT_EQ(outcome.error().message(), kRegisteredRuntimeRefusal);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().display_chain();
            EXPECT_EQ(*outcome, Outcome::service_unavailable);
        }
    }
}

TEST_F(ProvisioningService, RequestsThatNeverReachTheService) {
    // The service runs and would answer "ok", so an empty request record at the end shows that
    // each row ended before sending.
    start_service("ok");
    struct Row {
        const char* name;
        std::map<std::string, std::string> env;
        std::string home;
        std::optional<Outcome> outcome;
        std::string error;
    };
    // A federated token file or a federation rule gives unavailable before connecting. A home that
    // is not UTF-8, or a malformed hint, is an error.
    const std::vector<Row> rows = {
        {"federated token file", {{std::string(kFederatedTokenFileVariable), "/var/run/token"}}, kHome,
         Outcome::service_unavailable, ""},
        {"federation rule", {{std::string(kFederationRuleVariable), "rule-1"}}, kHome, Outcome::service_unavailable,
         ""},
        {"home not UTF-8", {}, "C:\\Users\\\xff", std::nullopt, "sandbox provisioning home is not valid UTF-8"},
        {"family hint with a 14-character publisher",
         {{std::string(kServiceFamilyVariable), "Tolva_8wekyb3d8bbwee"}}, kHome, std::nullopt,
         "invalid service package family"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, std::string> env = row.env;
        // A hint given by the row replaces the test's own family.
        ServiceClient c = client(env);
        // Replaces the lookup with one that answers only the hint, so the test's own family cannot
        // stand in for it.
        if (const auto hint = env.find(std::string(kServiceFamilyVariable)); hint != env.end()) {
            c.env = [hint_value = hint->second](std::string_view name) -> std::optional<std::string> {
                if (name == kServiceFamilyVariable) return hint_value;
                return std::nullopt;
            };
        }
        const auto outcome = provision_windows_sandbox_via_service(c, row.home, kSettings, kListeners);
        if (row.outcome) {
            ASSERT_TRUE(outcome) << outcome.error().display_chain();
            EXPECT_EQ(*outcome, *row.outcome);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(), row.error);
        }
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(ProvisioningService, RefreshOnlyRequestFollowsARestartingService) {
    // The first process reads the request and restarts the service; the new
    // process (another pid) gets the same request again and answers.
    start_service("restart,ok");
    // The last argument requests a refresh-only exchange, with the registered runtime requested.
    const auto outcome = provision(client({}, true), kHome, kSettings, kListeners, true);
    ASSERT_TRUE(outcome) << outcome.error().display_chain();
    EXPECT_EQ(*outcome, Outcome::provisioned);
    const protocol::SandboxProvisioningRequest expected{kHome, true, true, kSettings, kListeners};
    // The same request twice: once to the first process, once to the restarted process.
    EXPECT_EQ(requests(), (std::vector{expected, expected}));
    expect_service_done();
}

TEST_F(ProvisioningService, RefreshOnlyRequestFollowsAtMostTwoRestarts) {
    // The third restart's process has nothing left to answer and ends at once.
    start_service("restart,restart,restart");
    const auto outcome = provision(client({}, true), kHome, kSettings, kListeners, true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().root_message(), "sandbox provisioning service closed the pipe without a response");
    // The original request plus the two followed restarts. The third process answers nothing, and
    // the client stops there.
    EXPECT_EQ(requests().size(), 3u);
    expect_service_done();
}

TEST_F(ProvisioningService, WithoutRefreshOnlyARestartIsNotFollowed) {
    start_service("restart");
    // With the registered-runtime answer false, the restart is not followed even though the last
    // argument matches the refresh tests, and the outcome is service_unavailable.
    const auto outcome = provision(client({}, false), kHome, kSettings, kListeners, true);
    ASSERT_TRUE(outcome) << outcome.error().display_chain();
    EXPECT_EQ(*outcome, Outcome::service_unavailable);
    EXPECT_EQ(requests().size(), 1u);
    expect_service_done();
}

TEST_F(ProvisioningService, EveryLaterPipeIsCheckedAgainstTheRunningServiceBeforeTheRequestIsSentAgain) {
    // The first pipe is the service's own; a later one is reported as served
    // by another process, as if someone had taken the name in between.
    struct Row {
        const char* name;
        std::string answers;
        bool registered;
        bool refresh_only;
    };
    const Row rows[] = {
        {"the connection after a group change", "group-changed,ok", false, false},
        {"the connection after a restart during a refresh", "restart,ok", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(drive_.host("requests"));
        // New names for each row: the previous row's killed server may leave its pipe behind under
        // the old name.
        take_fresh_names();
        start_service(row.answers);
        ServiceClient c = client({}, row.registered);
        // Once the first request has arrived, every check reports another
        // process as the pipe's server.
        c.platform.pipe_server_process_id = [real = c.platform.pipe_server_process_id,
                                             this](const os::Pipe& pipe) -> Result<std::uint32_t> {
            auto server = real(pipe);
            // A failed real check is passed through unchanged, so only a successful check can be
            // falsified.
            if (requests().empty() || !server) return server;
            return *server + 1;
        };
        const auto outcome = provision(c, kHome, kSettings, kListeners, row.refresh_only);
        ASSERT_FALSE(outcome.has_value());
        const auto messages = outcome.error().messages();
        // The mismatch may sit anywhere in the chain, because the reconnect step adds its own
        // context above it.
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "the provisioning pipe server does not match the running service"),
                  messages.end())
            << outcome.error().display_chain();
        // The request went over the first pipe only.
        EXPECT_EQ(requests().size(), 1u);
        (void)service_->terminate(9);
        (void)service_->wait_for(5s);
        (void)pnl::test::uninstall_test_service(identity_.service_name);
        service_.reset();
    }
}

// The real service manager: no service of the test's name is installed, so
// the client finds it unavailable (Windows and Wine answer 1060; natively
// there is no record).
TEST_F(ProvisioningService, TheSystemsManagerKnowsNoSuchService) {
    ServiceClient c = client();
    // The system's real service manager, not the test records, so the name is unknown to it.
    c.platform = system_service_platform();
    // A missing service is a query error here; it is connect and provisioning that sort it as
    // unavailable.
    const auto status = query_service_status(c);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().first_os_code(), os::kErrorServiceDoesNotExist);
    // front() is the outermost context, the one the query step adds.
    EXPECT_EQ(status.error().messages().front(), "open sandbox provisioning service");
    const auto outcome = provision_windows_sandbox_via_service(c, kHome, kSettings, kListeners);
    ASSERT_TRUE(outcome) << outcome.error().display_chain();
    EXPECT_EQ(*outcome, Outcome::service_unavailable);
}

#ifndef _WIN32

// The repair path as a repairing caller takes it, with the real setup
// program: the service when it is there, the elevated setup program when it
// is not, and for a registered runtime no fallback at all.
class RepairPath : public ProvisioningService {
protected:
    // The home and workspace directories the repair request points at.
    RepairPath() {
        drive_.mkdir("home");
        drive_.mkdir("work");
        // What a launch resolves: the whole disk readable, the workspace writable.
        const auto profile = permissions::PermissionProfile::from_runtime_permissions(
            permissions::FileSystemSandboxPolicy::restricted({permissions::FileSystemSandboxEntry::make(
                permissions::FileSystemSpecialPath::root(), permissions::FileSystemAccessMode::Read)}),
            permissions::NetworkSandboxPolicy::Restricted);
        // The workspace root given to the permission resolution. Its value() fails the fixture if
        // the profile cannot be resolved for this root.
        const auto workspace = permissions::AbsolutePathBuf::from_absolute_path(drive_.win("work"));
        permissions_.emplace(
            sandbox::ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(profile,
                                                                                                      {*workspace})
                .value());
    }

    [[nodiscard]] std::string setup_program() const { return bin_ + "\\quarn-windows-sandbox-setup"; }

    // Repairs as a launch would: it asks for logon credentials, and the repair orchestration uses
    // the service client first and the setup program otherwise.
    Result<sandbox::SandboxCreds> repair(const ServiceClient& service) {
        const std::string home = drive_.win("home");
        const std::string work = drive_.win("work");
        const sandbox::LogonCredsRequest request{*permissions_, work, env_, home};
        const std::string program = setup_program();
        return require_logon_sandbox_creds(request, system_account_directory(),
                                           repair_setup_orchestration([program] { return program; }, service));
    }

    // The marker the setup program writes under the home's .sandbox directory. Its presence shows
    // that the setup ran.
    [[nodiscard]] bool setup_made() const { return std::filesystem::exists(drive_.host("home\\.sandbox\\setup_marker.json")); }

    std::optional<sandbox::ResolvedWindowsSandboxPermissions> permissions_;
    sandbox::Environment env_;
};

TEST_F(RepairPath, TheServiceProvisionsAMissingSetupAndTheAccountIsThenUsed) {
    // Tells the test service to run the real setup program when it provisions, so the account
    // exists afterwards.
    start_service("ok", std::nullopt, {"--provision-with=" + setup_program()});
    const auto creds = repair(client());
    ASSERT_TRUE(creds) << creds.error().display_chain();
    EXPECT_EQ(creds->username, "TolvaBOffline");
    EXPECT_FALSE(creds->password.empty());
    ASSERT_EQ(requests().size(), 1u);
    // The request carries the repair's home, in the Windows form the client sends.
    EXPECT_EQ(requests()[0].quarn_home, drive_.win("home"));
    EXPECT_FALSE(requests()[0].refresh_only);
    expect_service_done();
    // The account the setup made takes that password.
    const auto checked = os::records_check_logon(os::machine_account_records().value(), creds->username, creds->password);
    EXPECT_TRUE(checked) << checked.error().display_chain();
}

TEST_F(RepairPath, WithoutTheServiceTheSetupProgramRunsThroughTheElevationPrompt) {
    // No service was started, so the repair falls back to running the setup program through
    // elevation.
    const auto creds = repair(client());
    ASSERT_TRUE(creds) << creds.error().display_chain();
    EXPECT_EQ(creds->username, "TolvaBOffline");
    EXPECT_TRUE(setup_made());
    EXPECT_TRUE(requests().empty());

    // The user declines the prompt: nothing is set up, and the code says why.
    std::filesystem::remove_all(drive_.host("home\\.sandbox"));
    std::filesystem::remove_all(drive_.host("home\\.sandbox-secrets"));
    // Tells the elevation step to decline, so the setup program never runs.
    std::ofstream(std::filesystem::path(drive_.machine()) / "elevation") << "declines-prompt\n";
    const auto declined = repair(client());
    ASSERT_FALSE(declined);
    // extract_failure finds the setup error code inside the chain of context.
    const auto found = extract_failure(declined.error());
    ASSERT_TRUE(found) << declined.error().display_chain();
    EXPECT_EQ(found->code, SetupErrorCode::OrchestratorHelperLaunchCanceled);
    EXPECT_FALSE(setup_made());
}

TEST_F(RepairPath, ARegisteredRuntimeNeverFallsBackToTheSetupProgram) {
    const auto refused = repair(client({}, true));
    ASSERT_FALSE(refused);
    // The refusal is the whole chain: no setup program is tried, and no context is added.
    EXPECT_EQ(refused.error().display_chain(), "app runtime provisioning service is unavailable; refusing helper fallback");
    EXPECT_FALSE(setup_made());
}

#endif

}  // namespace
}  // namespace pnl::setup
