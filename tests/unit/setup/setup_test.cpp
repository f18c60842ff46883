/*
 * Tests how setup runs are orchestrated. It covers building and encoding the elevation payload,
 * finding the bundled setup program, single-flight sharing of identical runs, the refresh,
 * elevated and direct runs of the program, and the launch path that asks for credentials and
 * refreshes first. A fake program is copied where the real one would be found. It is steered
 * through the FAKE_SETUP_* environment variables, and each start is counted as a line of the runs
 * file. The capture file it writes holds the route the payload took, what it saw of chunk 7, and
 * the encoded payload, one per line.
 */
#include "setup/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/channel.hpp"
#include "os/command_line.hpp"
#include "os/process.hpp"
#include "protocol/launch_payload_env.hpp"
#include "protocol/setup_payload.hpp"
#include "tests/support/host_file.hpp"
#include "tests/unit/setup/setup_fixture.hpp"

namespace pnl::setup {
namespace {

using permissions::NetworkSandboxPolicy;
using ::testing::HasSubstr;
using namespace pnl::setup::test;
namespace fs = std::filesystem;

// What a launch resolves: the whole disk readable, the workspace writable.
sandbox::ResolvedWindowsSandboxPermissions launch_permissions() {
    using permissions::FileSystemAccessMode;
    using permissions::FileSystemSandboxEntry;
    // The whole disk is readable through the root special path with Read access, and the network
    // is Restricted. The profile is then resolved with C:\work as the only workspace root.
    const auto profile = permissions::PermissionProfile::from_runtime_permissions(
        permissions::FileSystemSandboxPolicy::restricted(
            {FileSystemSandboxEntry::make(permissions::FileSystemSpecialPath::root(), FileSystemAccessMode::Read)}),
        NetworkSandboxPolicy::Restricted);
    const auto workspace = permissions::AbsolutePathBuf::from_absolute_path("C:\\work");
    auto resolved =
        sandbox::ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(profile, {*workspace});
    // A profile that fails to resolve throws, which ends the test at once instead of passing on
    // unusable permissions.
    if (!resolved) throw std::runtime_error(resolved.error().display_chain());
    return std::move(*resolved);
}

// ---- The payload --------------------------------------------------------------

TEST(SetupPayload, BothColumnsAreWrittenInTheOrderOfTheFormat) {
    // Each expected JSON string fixes both the keys and their order, so any reordering in the
    // serializer shows up as a mismatch.
    const auto permissions = permissions_with_network(NetworkSandboxPolicy::Restricted);
    const sandbox::Environment env;
    const SetupRequestContext context{permissions, "C:\\work", env, "C:\\state"};
    // Proxy ports 8080 and 9090 with local binding allowed. The ports show up as proxy_ports and
    // the flag as allow_local_binding.
    const OfflineProxySettings proxy{{8080, 9090}, true};

    struct Row {
        const char* name;
        protocol::ElevationPayload payload;
        std::string json;
    };
    // The roots are given as explicitly empty lists, so they serialize as [] instead of being
    // derived from the permissions.
    SetupRootOverrides overrides;
    overrides.read_roots = std::vector<std::string>{};
    overrides.write_roots = std::vector<std::string>{};
    overrides.deny_read_paths = {"C:\\state", "C:\\user\\secrets"};
    // The legacy facts carry a profile path. The registered facts carry an empty one, which the
    // expected JSON leaves out entirely.
    RefreshFacts facts{sandbox::SetupRuntime::legacy, "alice", std::string("C:\\Users\\alice")};
    RefreshFacts registered{sandbox::SetupRuntime::registered, "alice", std::string()};
    // Compared with the legacy refresh, the registered refresh drops user_profile and adds
    // "runtime":"registered". Elevated provisioning uses quarn_home as command_cwd, sends empty
    // roots and deny lists, and uses mode interactive-provision.
    const Row rows[] = {
        {"refresh, preserving deny-read rules",
         refresh_payload(context, overrides, proxy, DenyReadRules::preserve_existing, facts),
         R"({"version":5,"offline_username":"TolvaBOffline","online_username":"TolvaBOnline",)"
         R"("quarn_home":"C:\\state","command_cwd":"C:\\work","read_roots":[],"write_roots":[],)"
         R"("deny_read_paths":["C:\\state","C:\\user\\secrets"],"deny_write_paths":[],"proxy_ports":[8080,9090],)"
         R"("allow_local_binding":true,"otel":null,"real_user":"alice","user_profile":"C:\\Users\\alice",)"
         R"("mode":"full","refresh_only":true,"preserve_existing_deny_read":true})"},
        {"refresh of a registered runtime, replacing deny-read rules, empty profile",
         refresh_payload(context, overrides, proxy, DenyReadRules::replace, registered),
         R"({"version":5,"offline_username":"TolvaBOffline","online_username":"TolvaBOnline",)"
         R"("quarn_home":"C:\\state","command_cwd":"C:\\work","read_roots":[],"write_roots":[],)"
         R"("deny_read_paths":["C:\\state","C:\\user\\secrets"],"deny_write_paths":[],"proxy_ports":[8080,9090],)"
         R"("allow_local_binding":true,"otel":null,"real_user":"alice","mode":"full","runtime":"registered",)"
         R"("refresh_only":true,"preserve_existing_deny_read":false})"},
        {"elevated provisioning", elevated_provisioning_payload(context, proxy, "alice"),
         R"({"version":5,"offline_username":"TolvaBOffline","online_username":"TolvaBOnline",)"
         R"("quarn_home":"C:\\state","command_cwd":"C:\\state","read_roots":[],"write_roots":[],)"
         R"("deny_read_paths":[],"deny_write_paths":[],"proxy_ports":[8080,9090],)"
         R"("allow_local_binding":true,"otel":null,"real_user":"alice",)"
         R"("mode":"interactive-provision","refresh_only":false,"preserve_existing_deny_read":false})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto json = protocol::serialize_elevation_payload(row.payload);
        ASSERT_TRUE(json.has_value()) << json.error().display_chain();
        EXPECT_EQ(*json, row.json);
        // The encoded form is what travels to the program. Decoding it and serializing again must
        // give back the same JSON.
        const auto encoded = encode_setup_payload(row.payload);
        ASSERT_TRUE(encoded.has_value());
        // What the setup program reads back is what was written.
        const auto decoded = protocol::decode_elevation_payload(*encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().display_chain();
        EXPECT_EQ(protocol::serialize_elevation_payload(*decoded).value_or(""), row.json);
    }
}

// A 0xFF byte is not valid UTF-8. Encoding stops with the coded serialize failure instead of
// sending a damaged payload.
TEST(SetupPayload, TextThatIsNotUtf8CannotBeSerialised) {
    protocol::ElevationPayload payload;
    payload.deny_read_paths = {"C:\\bad\xff"};
    const auto encoded = encode_setup_payload(payload);
    ASSERT_FALSE(encoded.has_value());
    const auto found = extract_failure(encoded.error());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->code, SetupErrorCode::OrchestratorPayloadSerializeFailed);
    EXPECT_THAT(found->message, ::testing::StartsWith("failed to serialize elevation payload: "));
}

// The program is looked for only in the launcher's own folder. If it is not there, the result is
// nullopt, never a bare file name for a path search.
TEST(SetupLocation, OnlyTheBundledCopyIsEverUsedNeverTheBareName) {
    pnl::test::ScratchDrive drive;
    drive.write("app\\runtime\\native\\production-native-launch.exe", "launcher");
    const std::string launcher = drive.win("app\\runtime\\native\\production-native-launch.exe");
    EXPECT_EQ(find_setup_exe_for_current_exe(launcher), std::nullopt);
    drive.write("app\\runtime\\native\\quarn-windows-sandbox-setup.exe", "setup");
    EXPECT_EQ(find_setup_exe_for_current_exe(launcher),
              drive.win("app\\runtime\\native\\quarn-windows-sandbox-setup.exe"));
    // If the launcher's own path cannot be found, nothing is located either.
    EXPECT_EQ(find_setup_exe_for_current_exe(Result<std::string>(fail("no path"))), std::nullopt);
}

// ---- Single flight ----------------------------------------------------------------

TEST(SetupSingleFlight, IdenticalKeysShareOneRunAndEveryWaiterGetsItsCode) {
    // The 400 ms sleep keeps the first run going while the second thread arrives with the same
    // key. The test depends on that timing to prove the second caller waits instead of running.
    std::atomic<int> runs{0};
    const auto slow_failure = [&]() -> Result<void> {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The failure is wrapped in context inside the run, yet every waiter still extracts the
        // same code and message.
        return pnl::unexpected(failure(SetupErrorCode::HelperDpapiProtectFailed, "no key").context("inner context"));
    };
    Result<void> first, second;
    std::thread a([&] { first = run_setup_singleflight("same", slow_failure); });
    std::thread b([&] { second = run_setup_singleflight("same", slow_failure); });
    a.join();
    b.join();
    EXPECT_EQ(runs.load(), 1);
    for (const Result<void>* r : {&first, &second}) {
        ASSERT_FALSE(r->has_value());
        const auto found = extract_failure(r->error());
        ASSERT_TRUE(found.has_value()) << r->error().display_chain();
        EXPECT_EQ(found->code, SetupErrorCode::HelperDpapiProtectFailed);
        EXPECT_EQ(found->message, "no key");
    }

    // A plain error reaches the waiter as its whole chain.
    runs = 0;
    const auto slow_plain = [&]() -> Result<void> {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // An error that has no setup code reaches every waiter with its whole chain and no code
        // attached.
        return pnl::unexpected(Error("root").context("outer"));
    };
    std::thread c([&] { first = run_setup_singleflight("plain", slow_plain); });
    std::thread d([&] { second = run_setup_singleflight("plain", slow_plain); });
    c.join();
    d.join();
    EXPECT_EQ(runs.load(), 1);
    for (const Result<void>* r : {&first, &second}) {
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().display_chain(), "outer: root");
        EXPECT_FALSE(extract_failure(r->error()).has_value());
    }

    // Once a run is over its key is free again: a later call runs anew.
    EXPECT_FALSE(run_setup_singleflight("same", slow_failure).has_value());
    EXPECT_EQ(runs.load(), 2);
}

// A leader whose work throws: the exception reaches the leader's caller, a
// caller already waiting gets an error, and the key is free again, so a later
// caller with the same payload runs rather than waiting for ever.
TEST(SetupSingleFlight, AnExceptionInTheLeaderAnswersTheWaitersAndFreesTheKey) {
    // The leader's work does not throw until the follower has set this flag and had 500 ms to join
    // the flight. That ordering is what makes the follower a waiter and not a new leader.
    std::atomic<bool> follower_waiting{false};
    const auto throwing = [&]() -> Result<void> {
        while (!follower_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Time for the follower to find the flight and wait on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        throw std::runtime_error("helper exploded");
    };
    bool leader_threw = false;
    std::thread leader([&] {
        try {
            (void)run_setup_singleflight("thrown", throwing);
        } catch (const std::runtime_error&) {
            leader_threw = true;
        }
    });
    // The 50 ms delay lets the leader claim the key first. The follower is detached and answers
    // through a OneShot, so a waiter that never wakes shows up as a timeout instead of a join that
    // never returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto [follower_tx, follower_rx] = OneShot<Result<void>>::make();
    std::thread([&follower_waiting, tx = std::move(follower_tx)]() mutable {
        follower_waiting = true;
        tx.send(run_setup_singleflight("thrown", [] { return Result<void>(); }));
    }).detach();
    leader.join();
    EXPECT_TRUE(leader_threw);
    auto followed = follower_rx.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(followed) << "the waiting caller got no answer";
    ASSERT_FALSE(followed->has_value());
    // The waiter gets an error made from the exception's text, "setup run failed: " followed by
    // what() of the exception.
    EXPECT_EQ(followed->error().display_chain(), "setup run failed: helper exploded");

    // A new caller with the same key runs its own work and succeeds, which shows the exception
    // released the key.
    auto [later_tx, later_rx] = OneShot<Result<void>>::make();
    std::thread([tx = std::move(later_tx)]() mutable {
        tx.send(run_setup_singleflight("thrown", [] { return Result<void>(); }));
    }).detach();
    auto later = later_rx.recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(later) << "the key stayed taken after the exception";
    EXPECT_TRUE(later->has_value());
}

// Two different keys must overlap. The peak of concurrent runs reaching 2 proves they ran at the
// same time and not one after the other.
TEST(SetupSingleFlight, DifferentKeysRunAtTheSameTime) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    const auto work = [&]() -> Result<void> {
        const int now = ++running;
        int seen = most.load();
        // On failure compare_exchange_weak reloads seen with the current peak, so the loop ends
        // once the peak is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        --running;
        return {};
    };
    Result<void> first, second;
    std::thread a([&] { first = run_setup_singleflight("one", work); });
    std::thread b([&] { second = run_setup_singleflight("two", work); });
    a.join();
    b.join();
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(second.has_value());
    EXPECT_EQ(most.load(), 2);
}

// ---- Runs of a setup program ------------------------------------------------------

fs::path fake_program_source() {
#ifdef _WIN32
    // On Windows the fake program is built next to the test executable. Elsewhere its path comes
    // from the build definition.
    const auto exe = os::current_exe_path();
    if (!exe) throw std::runtime_error(exe.error().display_chain());
    return fs::path(*exe).parent_path() / "fake-setup-program.exe";
#else
    return LAUNCH_FAKE_SETUP_PROGRAM;
#endif
}

// A launcher's state folder with a fake setup program where the real one
// would be found, told through the environment how to end.
class SetupRunTest : public ::testing::Test {
protected:
    // The fake program is copied under bin with the real program's name and made executable for
    // the owner, which only matters where the mode bits are checked.
    void SetUp() override {
        drive_.mkdir("state\\.sandbox");
        drive_.mkdir("bin");
        fs::copy_file(fake_program_source(), drive_.host("bin/quarn-windows-sandbox-setup.exe"),
                      fs::copy_options::overwrite_existing);
        fs::permissions(drive_.host("bin/quarn-windows-sandbox-setup.exe"), fs::perms::owner_exec,
                        fs::perm_options::add);
    }

    std::string home() const { return drive_.win("state"); }
    fs::path host_report() const { return drive_.host("state/.sandbox/setup_error.json"); }
    SetupExeLocator locator() const {
        return [program = drive_.win("bin\\quarn-windows-sandbox-setup.exe")] { return program; };
    }
    // The number of starts is the number of lines in the runs file that FAKE_SETUP_RUNS names.
    int runs() const {
        std::istringstream lines(read_host_file(drive_.host("runs")));
        int n = 0;
        for (std::string line; std::getline(lines, line);) ++n;
        return n;
    }
    // Joins every daily log file in the sandbox folder, so the checks do not depend on which day's
    // name the log has.
    std::string log() const {
        std::string text;
        for (const auto& entry : fs::directory_iterator(drive_.host("state/.sandbox"))) {
            if (is_daily_log(entry.path())) text += read_host_file(entry.path());
        }
        return text;
    }

    pnl::test::ScratchDrive drive_;
    // These members are declared after drive_, so drive_ is already built when its path is taken
    // here. Each destructor unsets its variable at teardown.
    ScopedEnv runs_{"FAKE_SETUP_RUNS", drive_.host("runs").string()};
    // The exit code and report variables start unset, and each row sets them before its run.
    ScopedEnv exit_{"FAKE_SETUP_EXIT", std::nullopt};
    ScopedEnv report_path_{"FAKE_SETUP_REPORT_PATH", std::nullopt};
    ScopedEnv report_text_{"FAKE_SETUP_REPORT_TEXT", std::nullopt};
};

// A run that exits 0 succeeds even if it left a report, and the report is gone afterwards. A
// nonzero exit takes the report's code and message. With no readable report, the exit status
// becomes the message, and a report that cannot be read adds why.
TEST_F(SetupRunTest, EachWayARunEndsBecomesItsResult) {
    struct Row {
        const char* name;
        std::string exit_code;
        std::optional<std::string> report;  // written by the program
        // The last row places a directory where the report goes, so clearing fails before the
        // launch. The report is then not read, and only the exit status counts.
        bool stale_report_locked = false;   // a report that cannot be deleted before the run
        std::optional<SetupErrorCode> code;  // nullopt: success
        std::string message_prefix;
    };
    const Row rows[] = {
        {"exit 0", "0", std::nullopt, false, std::nullopt, ""},
        {"exit 0 with a report left behind", "0", R"({"code":"helper_unknown_error","message":"x"})", false,
         std::nullopt, ""},
        {"exit 2 with a report", "2", R"({"code":"helper_firewall_rule_verify_failed","message":"the loopback firewall entry is missing"})",
         false, SetupErrorCode::HelperFirewallRuleVerifyFailed, "the loopback firewall entry is missing"},
        {"exit 2 without a report", "2", std::nullopt, false, SetupErrorCode::OrchestratorHelperExitNonzero,
         "setup helper exited with status Some(2)"},
        {"exit 3 with a report of an unknown code", "3", R"({"code":"helper_new_failure","message":"m"})", false,
         SetupErrorCode::OrchestratorHelperReportReadFailed,
         "setup helper exited with status Some(3); failed to read setup_error.json: parse "},
        {"exit 2 with a report without a message", "2", R"({"code":"helper_log_failed"})", false,
         SetupErrorCode::OrchestratorHelperReportReadFailed,
         "setup helper exited with status Some(2); failed to read setup_error.json: parse "},
        {"exit 2 after a report could not be cleared", "2", std::nullopt, true,
         SetupErrorCode::OrchestratorHelperExitNonzero, "setup helper exited with status Some(2)"},
    };
    int expected_runs = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(host_report());
        if (row.stale_report_locked) {
            // A folder where the report goes cannot be deleted as a file:
            // whatever the run leaves, it is not read.
            fs::create_directories(host_report() / "stale");
        }
        // Setting a variable again overwrites the previous row's value. Passing nullopt leaves it
        // empty.
        exit_.set(row.exit_code);
        report_path_.set(row.report ? std::optional(host_report().string()) : std::nullopt);
        report_text_.set(row.report);

        // The payload is 12 characters long, and the log check below expects payload_len=12.
        const auto result = run_setup_refresh_payload("cGF5bG9hZA==", home(), locator());
        ++expected_runs;
        EXPECT_EQ(runs(), expected_runs);
        if (!row.code) {
            EXPECT_TRUE(result.has_value()) << result.error().display_chain();
            EXPECT_FALSE(fs::exists(host_report())) << "a successful run deletes the report";
            continue;
        }
        ASSERT_FALSE(result.has_value());
        const auto found = extract_failure(result.error());
        ASSERT_TRUE(found.has_value()) << result.error().display_chain();
        EXPECT_EQ(found->code, *row.code);
        EXPECT_THAT(found->message, ::testing::StartsWith(row.message_prefix));
        // The refresh adds no context of its own: the whole chain is just "code: message".
        EXPECT_EQ(result.error().display_chain(), std::string(protocol::as_str(*row.code)) + ": " + found->message);
    }
    fs::remove_all(host_report());
    const std::string notes = log();
    // The log is checked once, after every row has run, so these lines come from different rows:
    // the spawn, the exit with status 2, and the failed clearing.
    EXPECT_THAT(notes, HasSubstr("setup refresh: spawning " + drive_.win("bin\\quarn-windows-sandbox-setup.exe") +
                                 " (cwd="));
    EXPECT_THAT(notes, HasSubstr(", payload_len=12)"));
    EXPECT_THAT(notes, HasSubstr("setup refresh: exited with status 2"));
    EXPECT_THAT(notes, HasSubstr("setup refresh: failed to clear setup_error.json before launch: "));
}

// A path that does not exist is a launch failure whose message names the program, the working
// folder and the log. The runs file stays empty.
TEST_F(SetupRunTest, AProgramThatCannotStartIsALaunchFailure) {
    const std::string missing = drive_.win("bin\\no-such-setup.exe");
    const auto result = run_setup_refresh_payload("cGF5bG9hZA==", home(), [&] { return missing; });
    ASSERT_FALSE(result.has_value());
    const auto found = extract_failure(result.error());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->code, SetupErrorCode::OrchestratorHelperLaunchFailed);
    EXPECT_THAT(found->message, ::testing::StartsWith("setup refresh failed to launch helper: helper=" + missing +
                                                      ", cwd="));
    EXPECT_THAT(found->message, HasSubstr(", log=" + home() + "\\.sandbox\\sandbox."));
    EXPECT_THAT(log(), HasSubstr("setup refresh: setup refresh failed to launch helper: helper=" + missing));
    EXPECT_EQ(runs(), 0);
}

// The 1000 ms sleep makes the two threads overlap. The encoded payload is the single-flight key,
// so the same payload starts the program once and two different payloads start it twice.
TEST_F(SetupRunTest, TwoThreadsWithOnePayloadRunTheProgramOnceAndDifferentPayloadsTwice) {
    ScopedEnv slow("FAKE_SETUP_SLEEP_MS", "1000");
    struct Row {
        const char* name;
        std::string first;
        std::string second;
        int runs;
    };
    const Row rows[] = {
        {"same payload", "c2FtZQ==", "c2FtZQ==", 1},
        {"different payloads", "b25l", "dHdv", 2},
    };
    int before = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Result<void> a_result, b_result;
        const auto refresh = [&](const std::string& encoded) {
            return run_setup_singleflight(encoded, [&] { return run_setup_refresh_payload(encoded, home(), locator()); });
        };
        std::thread a([&] { a_result = refresh(row.first); });
        std::thread b([&] { b_result = refresh(row.second); });
        a.join();
        b.join();
        EXPECT_TRUE(a_result.has_value());
        EXPECT_TRUE(b_result.has_value());
        EXPECT_EQ(runs() - before, row.runs);
        before = runs();
    }
}

// ---- The elevated setup ------------------------------------------------------------

TEST(QuoteArg, GivesBackEachTextAsOneArgument) {
    struct Row {
        const char* name;
        std::string text;
        std::string quoted;
    };
    // Only text with a space, tab, line feed or carriage return, or empty text, gets quoted.
    // Inside quotes, backslashes are doubled only when they come before a quote or the closing
    // quote, and each embedded quote is escaped.
    const Row rows[] = {
        {"base64 needs nothing", "eyJ2ZXJzaW9uIjo1fQ==", "eyJ2ZXJzaW9uIjo1fQ=="},
        {"empty text", "", R"("")"},
        {"embedded quote", R"(say "hi")", R"("say \"hi\"")"},
        {"space and a trailing backslash", R"(C:\my dir\)", R"("C:\my dir\\")"},
        {"backslashes before a quote", R"(a\\"b)", R"("a\\\\\"b")"},
        {"backslashes elsewhere stay", R"(C:\a b\c)", R"("C:\a b\c")"},
        {"tab", "a\tb", "\"a\tb\""},
        {"line feed and carriage return", "a\nb\rc", "\"a\nb\rc\""},
        {"no separator, no quoting", R"(C:\path\x.exe)", R"(C:\path\x.exe)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(quote_arg(row.text), row.quoted);
        // The quoting is checked by splitting it back with the portable command-line rules, which
        // must give exactly the original text as the second argument.
        const auto split = os::split_command_line_portable("setup.exe " + quote_arg(row.text));
        EXPECT_THAT(split, ::testing::ElementsAre("setup.exe", row.text));
    }
}

// The elevated runs of the repair path, with the fake setup program. Natively
// the machine's elevation record stands for the user at the prompt.
class ElevatedSetupTest : public SetupRunTest {
protected:
    // On non-Windows the fake elevation reads this machine file. In these tests "declines-prompt"
    // turns the prompt down, "elevated" means the process is already elevated, and empty text
    // means the prompt is shown and accepted.
    void elevation_record(std::string_view words) const {
#ifndef _WIN32
        std::ofstream(fs::path(drive_.machine()) / "elevation", std::ios::binary) << words;
#else
        (void)words;
#endif
    }
    // A marker and a secrets file with both accounts are what make an exit 0 count as a finished
    // setup. Without them the run is reported as incomplete.
    void complete_setup() const {
        drive_.write("state\\.sandbox\\setup_marker.json",
                     R"({"version":5,"offline_username":"TolvaBOffline","online_username":"TolvaBOnline"})");
        drive_.write("state\\.sandbox-secrets\\sandbox_users.json",
                     R"({"version":5,"offline":{"username":"TolvaBOffline","password":"AA=="},)"
                     R"("online":{"username":"TolvaBOnline","password":"AA=="}})");
    }
    // The run uses the legacy runtime and the fixture's locator.
    Result<void> run(std::string_view encoded, bool needs_elevation, RetainedHandles handles = {}) const {
        return run_setup_exe_payload(encoded, needs_elevation, home(), handles, sandbox::SetupRuntime::legacy,
                                     locator());
    }
};

// A declined prompt cancels before anything starts, so no run is counted. An exit 0 without the
// marker is incomplete whether the program was started through the prompt or directly.
TEST_F(ElevatedSetupTest, EachWayAnElevatedRunEndsBecomesItsResult) {
#ifdef _WIN32
    GTEST_SKIP() << "the elevation prompt is the machine record's natively; a Windows test cannot answer it";
#endif
    struct Row {
        const char* name;
        std::string record;
        bool needs_elevation;
        bool complete;
        std::string exit_code;
        std::optional<std::string> report;
        std::optional<SetupErrorCode> code;  // nullopt: success
        std::string message;                 // whole, or its start when a report explains it
        int runs;
    };
    const Row rows[] = {
        {"the user declines the prompt", "declines-prompt\n", true, true, "0", std::nullopt,
         SetupErrorCode::OrchestratorHelperLaunchCanceled, "ShellExecuteExW failed to launch setup helper: 1223", 0},
        {"elevated, exit 0, setup complete", "", true, true, "0", std::nullopt, std::nullopt, "", 1},
        {"elevated, exit 0 without a marker", "", true, false, "0", std::nullopt,
         SetupErrorCode::OrchestratorHelperIncomplete, "setup helper exited successfully before setup completed", 1},
        {"elevated, exit 2 with a report", "", true, true, "2",
         R"({"code":"helper_user_create_or_update_failed","message":"NetUserAdd failed"})",
         SetupErrorCode::HelperUserCreateOrUpdateFailed, "NetUserAdd failed", 1},
        {"elevated, exit 2 without a report", "", true, true, "2", std::nullopt,
         SetupErrorCode::OrchestratorHelperExitNonzero, "setup helper exited with status Some(2)", 1},
        {"already elevated, exit 0 without a marker", "elevated\n", false, false, "0", std::nullopt,
         SetupErrorCode::OrchestratorHelperIncomplete, "setup helper exited successfully before setup completed", 1},
    };
    int before = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty state folder, so one row's marker or report cannot reach
        // the next.
        fs::remove_all(drive_.host("state"));
        drive_.mkdir("state\\.sandbox");
        if (row.complete) complete_setup();
        elevation_record(row.record);
        exit_.set(row.exit_code);
        report_path_.set(row.report ? std::optional(host_report().string()) : std::nullopt);
        report_text_.set(row.report);

        const auto result = run("cGF5bG9hZA==", row.needs_elevation);
        EXPECT_EQ(runs() - before, row.runs);
        before = runs();
        if (!row.code) {
            EXPECT_TRUE(result.has_value()) << result.error().display_chain();
            EXPECT_FALSE(fs::exists(host_report()));
            continue;
        }
        ASSERT_FALSE(result.has_value());
        const auto found = extract_failure(result.error());
        ASSERT_TRUE(found.has_value()) << result.error().display_chain();
        EXPECT_EQ(found->code, *row.code);
        EXPECT_EQ(found->message, row.message);
    }
}

TEST_F(ElevatedSetupTest, AProgramThatCannotStartIsALaunchFailureEitherWay) {
    const std::string missing = drive_.win("bin\no-such-setup.exe");
    const SetupExeLocator nowhere = [&] { return missing; };
    // The prompt path and the direct path each wrap the launch error with their own prefix.
    // Natively the prompt case is skipped.
    for (const bool elevation : {true, false}) {
#ifdef _WIN32
        if (elevation) continue;
#endif
        SCOPED_TRACE(elevation ? "through runas" : "directly");
        const auto result = run_setup_exe_payload("cGF5bG9hZA==", elevation, home(), {}, sandbox::SetupRuntime::legacy,
                                                  nowhere);
        ASSERT_FALSE(result.has_value());
        const auto found = extract_failure(result.error());
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->code, SetupErrorCode::OrchestratorHelperLaunchFailed);
        EXPECT_THAT(found->message, ::testing::StartsWith(elevation ? "ShellExecuteExW failed to launch setup helper: "
                                                                    : "failed to launch setup helper (non-elevated): "));
    }
    EXPECT_EQ(runs(), 0);
}

// When the locator finds nothing, the refresh, the elevated run and the direct run all fail alike
// with the missing-program text, and none of them starts anything.
TEST_F(ElevatedSetupTest, WithoutTheBundledCopyNothingIsStartedAndTheRunIsALaunchFailure) {
    const SetupExeLocator none = [] { return std::optional<std::string>(); };
    struct Row {
        const char* name;
        std::function<Result<void>()> run;
    };
    const Row rows[] = {
        {"the refresh", [&] { return run_setup_refresh_payload("cGF5bG9hZA==", home(), none); }},
        {"the elevated run",
         [&] {
             return run_setup_exe_payload("cGF5bG9hZA==", true, home(), {}, sandbox::SetupRuntime::legacy, none);
         }},
        {"the direct run",
         [&] {
             return run_setup_exe_payload("cGF5bG9hZA==", false, home(), {}, sandbox::SetupRuntime::legacy, none);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = row.run();
        ASSERT_FALSE(result.has_value());
        const auto found = extract_failure(result.error());
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->code, SetupErrorCode::OrchestratorHelperLaunchFailed);
        EXPECT_THAT(found->message, HasSubstr(kSetupProgramMissing));
    }
    EXPECT_EQ(runs(), 0);
}

// The repair path builds the provisioning payload itself and creates the state's .sandbox folder
// before starting the program, even when the prompt is then declined.
TEST_F(ElevatedSetupTest, TheRepairPathHandsTheProvisioningPayloadToTheProgram) {
#ifdef _WIN32
    GTEST_SKIP() << "the elevation state is the machine record's natively";
#endif
    ScopedEnv capture("FAKE_SETUP_CAPTURE", drive_.host("capture").string());
    const auto permissions = launch_permissions();
    const sandbox::Environment env;
    // The state folder is removed first, so the directory check below shows that the repair path
    // created it.
    fs::remove_all(drive_.host("state"));
    const std::string home_text = home();
    const SetupRequestContext context{permissions, "C:\\work", env, home_text};
    struct Row {
        const char* name;
        std::string record;
        std::optional<SetupErrorCode> code;
    };
    // Through the prompt, then directly once elevated; the program leaves
    // no setup, so both end incomplete, after the program saw its payload.
    const Row rows[] = {
        {"not elevated: through runas", "", SetupErrorCode::OrchestratorHelperIncomplete},
        {"elevated: started directly", "elevated\n", SetupErrorCode::OrchestratorHelperIncomplete},
        {"the prompt declined", "declines-prompt\n", SetupErrorCode::OrchestratorHelperLaunchCanceled},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(drive_.host("capture"));
        elevation_record(row.record);
        // Ports {8080} with local binding off. The captured payload must come back with that port
        // list.
        const auto result = run_elevated_setup_with_proxy_settings(context, OfflineProxySettings{{8080}, false},
                                                                   sandbox::SetupRuntime::legacy, nullptr, locator());
        ASSERT_FALSE(result.has_value());
        const auto found = extract_failure(result.error());
        ASSERT_TRUE(found.has_value()) << result.error().display_chain();
        EXPECT_EQ(found->code, *row.code);
        // The sandbox folder exists before the program runs.
        EXPECT_TRUE(fs::is_directory(drive_.host("state/.sandbox")));
        if (found->code == SetupErrorCode::OrchestratorHelperLaunchCanceled) {
            EXPECT_FALSE(fs::exists(drive_.host("capture")));
            continue;
        }
        // The capture file has three lines, each read in turn: the route, the chunk 7 note and the
        // encoded payload.
        std::istringstream captured(read_host_file(drive_.host("capture")));
        std::string route, chunk7, encoded;
        std::getline(captured, route);
        std::getline(captured, chunk7);
        std::getline(captured, encoded);
        EXPECT_EQ(route, "argument");
        const auto payload = protocol::decode_elevation_payload(encoded);
        ASSERT_TRUE(payload.has_value()) << payload.error().display_chain();
        EXPECT_EQ(payload->mode, protocol::SetupMode::interactive_provision);
        EXPECT_FALSE(payload->refresh_only);
        EXPECT_EQ(payload->quarn_home, home());
        EXPECT_EQ(payload->proxy_ports, std::vector<std::uint16_t>{8080});
        EXPECT_TRUE(payload->read_roots.empty());
    }
}

// The program's own entry points, not the single flight alone: two threads
// asking at once for the same setup (the refresh every launch makes, or the
// repair path's elevated setup) start the program once; different requests
// start it once each.
TEST_F(ElevatedSetupTest, TheRefreshAndTheElevatedSetupShareOneRunPerIdenticalRequest) {
#ifdef _WIN32
    // On Windows the elevation state comes from the machine itself, so this test cannot set it.
    GTEST_SKIP() << "the elevation state is the machine record's natively";
#endif
    ScopedEnv slow("FAKE_SETUP_SLEEP_MS", "1000");
    // Started directly, and leaving a complete setup: every run succeeds.
    elevation_record("elevated\n");
    complete_setup();
    const auto permissions = launch_permissions();
    const sandbox::Environment env;
    const std::string home_text = home();
    const SetupRequestContext context{permissions, "C:\\work", env, home_text};
    using Entry = std::function<Result<void>(const OfflineProxySettings&)>;
    const Entry refresh = [&](const OfflineProxySettings& proxy) {
        return run_setup_refresh_preserving_existing_denies(context, {}, proxy, locator());
    };
    const Entry elevated = [&](const OfflineProxySettings& proxy) {
        return run_elevated_setup_with_proxy_settings(context, proxy, sandbox::SetupRuntime::legacy, nullptr,
                                                      locator());
    };
    const OfflineProxySettings one{{8080}, false};
    const OfflineProxySettings other{{9090}, false};
    struct Row {
        const char* name;
        // The rows hold references to the entry functions and the settings, which all live in this
        // scope until the loop ends.
        const Entry& entry;
        const OfflineProxySettings& first;
        const OfflineProxySettings& second;
        int runs;
    };
    const Row rows[] = {
        {"refresh, the same request", refresh, one, one, 1},
        {"refresh, different requests", refresh, one, other, 2},
        {"elevated setup, the same request", elevated, one, one, 1},
        {"elevated setup, different requests", elevated, one, other, 2},
    };
    // Counted from here, so starts from earlier in the test are not charged to the first row.
    int before = runs();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result<void> a_result, b_result;
        std::thread a([&] { a_result = row.entry(row.first); });
        std::thread b([&] { b_result = row.entry(row.second); });
        a.join();
        b.join();
        EXPECT_TRUE(a_result.has_value()) << a_result.error().display_chain();
        EXPECT_TRUE(b_result.has_value()) << b_result.error().display_chain();
        EXPECT_EQ(runs() - before, row.runs);
        before = runs();
    }
}

// The launch's refresh names the runtime the process's switch asks for, read
// once per process: each case runs in a child of its own.
TEST_F(SetupRunTest, TheRefreshPayloadCarriesTheRuntimeTheSwitchAsksFor) {
#ifdef _WIN32
    GTEST_SKIP() << "the switch is set in a child of the test's own, natively";
#else
    // In threadsafe style each EXPECT_EXIT child runs the test binary again from the start. That
    // gives every value of the switch a process that has not read it yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv capture("FAKE_SETUP_CAPTURE", drive_.host("capture").string());
    const auto permissions = launch_permissions();
    const sandbox::Environment env;
    const std::string home_text = home();
    const SetupRequestContext context{permissions, "C:\\work", env, home_text};
    struct Row {
        const char* label;
        const char* value;
        protocol::PayloadRuntime runtime;
    };
    const Row rows[] = {
        {"switched on", "1", protocol::PayloadRuntime::registered},
        {"switched off", "0", protocol::PayloadRuntime::legacy},
    };
    // In the child: 0 when the program got the runtime the row expects.
    const auto refresh_names = [&](const Row& row) {
        ::setenv(std::string(kRegisteredCoreVariable).c_str(), row.value, 1);
        // In the child: 2 if the refresh failed, 3 if the captured payload does not decode, 1 if
        // the runtime or refresh_only is wrong.
        if (!run_setup_refresh_preserving_existing_denies(context, {}, {}, locator())) return 2;
        std::istringstream captured(read_host_file(drive_.host("capture")));
        std::string route;
        std::string chunk7;
        std::string encoded;
        std::getline(captured, route);
        std::getline(captured, chunk7);
        std::getline(captured, encoded);
        const auto payload = protocol::decode_elevation_payload(encoded);
        if (!payload) return 3;
        return payload->runtime == row.runtime && payload->refresh_only ? 0 : 1;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // std::_Exit ends the child with that code without running destructors or exit handlers.
        EXPECT_EXIT(std::_Exit(refresh_names(row)), ::testing::ExitedWithCode(0), "");
    }
#endif
}

// With the registered runtime the program is never looked for. The service's answer decides the
// result: true succeeds, while false or no client gives the same error.
TEST(ElevatedSetup, TheRegisteredRuntimeIsLeftToTheProvisioningService) {
    const auto permissions = launch_permissions();
    const sandbox::Environment env;
    const SetupRequestContext context{permissions, "C:\\work", env, "C:\\state"};
    // Any call to this locator fails the test, so these rows also prove the program was never
    // looked for.
    const SetupExeLocator never = [] {
        ADD_FAILURE() << "the setup program was looked for";
        return std::string("never.exe");
    };
    struct Row {
        const char* name;
        ServiceProvisioning service;
        std::optional<std::string> error;  // nullopt: success
    };
    const Row rows[] = {
        {"no provisioning client", nullptr, "registered Core reconciliation requires the sandbox service"},
        {"the service provisioned", [](const SetupRequestContext&, const OfflineProxySettings&) { return Result<bool>(true); },
         std::nullopt},
        {"the service is unavailable",
         [](const SetupRequestContext&, const OfflineProxySettings&) { return Result<bool>(false); },
         "registered Core reconciliation requires the sandbox service"},
        {"the service failed",
         [](const SetupRequestContext&, const OfflineProxySettings&) -> Result<bool> { return fail("pipe broke"); },
         "pipe broke"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_elevated_setup_with_proxy_settings(context, {}, sandbox::SetupRuntime::registered,
                                                                   row.service, never);
        if (!row.error) {
            EXPECT_TRUE(result.has_value()) << result.error().display_chain();
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display_chain(), *row.error);
    }
    // The inner elevated setup refuses the registered runtime on its own, with a message that
    // points to service setup.
    const auto inner = run_elevated_setup_inner(context, {}, sandbox::SetupRuntime::registered, never);
    ASSERT_FALSE(inner.has_value());
    EXPECT_EQ(inner.error().display_chain(), "registered Core requires the sandbox service; retry service setup");
}

// On Windows a handle this process owns is passed to the child and the run succeeds. Elsewhere any
// retained handle is refused as a launch failure before the start, and the count names the number
// of handles.
TEST_F(ElevatedSetupTest, RetainedHandlesReachTheChildOrTheHostLayerRefuses) {
    complete_setup();
#ifdef _WIN32
    // A handle of this process that the child must keep: an event.
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const std::intptr_t handles[] = {reinterpret_cast<std::intptr_t>(event)};
    const auto result = run("cGF5bG9hZA==", false, handles);
    ::CloseHandle(event);
    EXPECT_TRUE(result.has_value()) << result.error().display_chain();
    EXPECT_EQ(runs(), 1);
#else
    const std::intptr_t handles[] = {0};
    const auto result = run("cGF5bG9hZA==", false, handles);
    ASSERT_FALSE(result.has_value());
    const auto found = extract_failure(result.error());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->code, SetupErrorCode::OrchestratorHelperLaunchFailed);
    EXPECT_THAT(found->message, HasSubstr("cannot hand 1 retained handle(s) to a child"));
    EXPECT_EQ(runs(), 0);
#endif
}

// A launch's credentials request on a prepared machine, with the refresh
// running the fake setup program.
class LaunchRefreshTest : public SetupRunTest {
protected:
    // Asks for credentials for an existing account only, through the fake account directory, with
    // explicitly empty roots and the given deny-read paths.
    Result<SandboxCreds> request_creds(const SetupOrchestration& setup, std::vector<std::string> deny_read) {
        const auto permissions = launch_permissions();
        const std::string home_text = home();
        LogonCredsRequest request{permissions, "C:\\work", env_, home_text};
        request.read_roots = std::vector<std::string>{};
        request.write_roots = std::vector<std::string>{};
        request.deny_read_paths = std::move(deny_read);
        return require_logon_sandbox_creds_with_policy(request, AccountSetupPolicy::ExistingOnly,
                                                       accounts_.directory(), setup);
    }

    FakeAccounts accounts_;
    sandbox::Environment env_;
};

// On a prepared machine the refresh fails with a report. The launch error's top message is the
// B_LAUNCH_SETUP_STAGE code, and the report's code can still be extracted under it.
TEST_F(LaunchRefreshTest, AFailedRefreshEndsTheLaunchAtTheSetupStageWithTheReportsCode) {
    (void)pnl::test::prepare_sandbox_machine(home(), {}, accounts_.creator());
    exit_.set("2");
    report_path_.set(host_report().string());
    report_text_.set(R"({"code":"helper_firewall_rule_verify_failed","message":"rule missing"})");

    const auto creds = request_creds(setup_orchestration_with(locator()), {});
    ASSERT_FALSE(creds.has_value());
    EXPECT_EQ(creds.error().message(), "B_LAUNCH_SETUP_STAGE") << creds.error().display_chain();
    EXPECT_TRUE(creds.error().has_code("B_LAUNCH_SETUP_STAGE"));
    const auto found = extract_failure(creds.error());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->code, SetupErrorCode::HelperFirewallRuleVerifyFailed);
    // The whole chain is just the stage code followed by the report, with nothing added in
    // between.
    EXPECT_EQ(creds.error().display_chain(), "B_LAUNCH_SETUP_STAGE: helper_firewall_rule_verify_failed: rule missing");
    EXPECT_EQ(runs(), 1);
}

// Two short deny paths fit on the command line. Six hundred push the encoded payload past
// kCommandLinePayloadMaxUnits, so it travels in the environment instead.
TEST_F(LaunchRefreshTest, TheRefreshPayloadTravelsAsAnArgumentOrInTheEnvironmentByItsLength) {
    const auto prepared = pnl::test::prepare_sandbox_machine(home(), {}, accounts_.creator());
    ScopedEnv capture("FAKE_SETUP_CAPTURE", drive_.host("capture").string());
    // A stale chunk in the launcher's own environment never reaches the program.
    ScopedEnv stale("QUARN_SANDBOX_LAUNCH_7", "stale");
    struct Row {
        const char* name;
        std::size_t deny_paths;
        std::string route;
    };
    const Row rows[] = {
        {"short payload", 2, "argument"},
        {"payload beyond 24,000 UTF-16 units", 600, "environment"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> deny;
        for (std::size_t i = 0; i < row.deny_paths; ++i) deny.push_back("C:\\denied\\folder-number-" + std::to_string(i));
        const auto creds = request_creds(setup_orchestration_with(locator()), deny);
        ASSERT_TRUE(creds.has_value()) << creds.error().display_chain();
        // The refresh succeeded and the launch still returns the offline password the prepared
        // machine stored.
        EXPECT_EQ(creds->password, prepared.offline_password);

        std::istringstream captured(read_host_file(drive_.host("capture")));
        std::string route, chunk7, encoded;
        std::getline(captured, route);
        std::getline(captured, chunk7);
        std::getline(captured, encoded);
        EXPECT_EQ(route, row.route);
        EXPECT_EQ(chunk7, "no chunk 7");
        // The size test and the route must agree: the payload goes into the environment exactly
        // when it is longer than the command-line limit.
        EXPECT_EQ(encoded.size() > protocol::kCommandLinePayloadMaxUnits, row.route == "environment");
        const auto payload = protocol::decode_elevation_payload(encoded);
        ASSERT_TRUE(payload.has_value()) << payload.error().display_chain();
        EXPECT_EQ(payload->deny_read_paths, deny);
        EXPECT_EQ(payload->quarn_home, home());
        EXPECT_EQ(payload->command_cwd, "C:\\work");
        EXPECT_EQ(payload->mode, protocol::SetupMode::full);
        EXPECT_TRUE(payload->refresh_only);
        EXPECT_TRUE(payload->preserve_existing_deny_read);
        EXPECT_FALSE(payload->real_user.empty());
    }
    // One start per row: each request's refresh ran the program once.
    EXPECT_EQ(runs(), 2);
}

// The launch orchestration has both steps filled in, but its automatic setup always fails, so a
// launch never falls into the repair path.
TEST(LaunchOrchestration, TheRepairPathIsRefused) {
    const auto permissions = permissions_with_network(NetworkSandboxPolicy::Restricted);
    const sandbox::Environment env;
    const SetupRequestContext context{permissions, "C:\\work", env, "C:\\state"};
    const auto steps = launch_setup_orchestration();
    ASSERT_TRUE(steps.refresh);
    ASSERT_TRUE(steps.automatic_setup);
    EXPECT_FALSE(steps.automatic_setup(context, OfflineProxySettings{}).has_value());
}

}  // namespace
}  // namespace pnl::setup
