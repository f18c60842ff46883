/*
 * Tests the sandbox identity layer: where its state files live under the home, how the setup
 * marker and users file parse, how stored passwords decode, how loopback proxy ports come from the
 * environment, and how a launch turns permissions into the offline or online account's
 * credentials. LaunchIdentityTest prepares a machine on a scratch drive with fake accounts and a
 * recording setup orchestration. It then asks for credentials and checks the returned account, the
 * error's stage and message chain, and what the orchestration was asked to do. It also checks that
 * no password reaches disk, stderr or error text, and that a damaged setup ends the launch
 * unchanged unless repair is allowed.
 */
#include "setup/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "os/account_records.hpp"
#include "os/dpapi.hpp"
#include "tests/support/platform.hpp"
#include "tests/unit/setup/setup_fixture.hpp"

namespace pnl::setup {
namespace {

using permissions::NetworkSandboxPolicy;
using pnl::test::SetupDamage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace pnl::setup::test;

// A trailing separator on the home must not double up, so both rows share one expected prefix.
TEST(IdentityPlaces, EveryPathDerivesFromTheHome) {
    struct Row {
        const char* name;
        std::string home;
        std::string prefix;
    };
    const Row rows[] = {
        {"plain home", "C:\\state", "C:\\state\\"},
        {"home with a trailing separator", "C:\\state\\", "C:\\state\\"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sandbox_dir(row.home), row.prefix + ".sandbox");
        EXPECT_EQ(sandbox_secrets_dir(row.home), row.prefix + ".sandbox-secrets");
        EXPECT_EQ(sandbox_bin_dir(row.home), row.prefix + ".sandbox-bin");
        EXPECT_EQ(setup_marker_path(row.home), row.prefix + ".sandbox\\setup_marker.json");
        EXPECT_EQ(sandbox_users_path(row.home), row.prefix + ".sandbox-secrets\\sandbox_users.json");
    }
}

TEST(SetupRecords, TheMarkerKeepsWhatItKnowsAndDefaultsTheRest) {
    // The unknown later_key is ignored. Ports come back in the order written, 9090 before 8080.
    const auto full = parse_setup_marker(
        R"({"version":5,"offline_username":"TolvaBOffline","online_username":"TolvaBOnline",)"
        R"("created_at":"2026-01-01","proxy_ports":[9090,8080],"allow_local_binding":true,"later_key":{"x":1}})");
    ASSERT_TRUE(full.has_value()) << full.error().display_chain();
    EXPECT_TRUE(full->version_matches());
    EXPECT_EQ(full->offline_username, "TolvaBOffline");
    EXPECT_EQ(full->online_username, "TolvaBOnline");
    EXPECT_EQ(full->created_at, "2026-01-01");
    // Stored as written: the comparison with a request is of ordered lists.
    EXPECT_EQ(full->offline_proxy_settings(), (OfflineProxySettings{{9090, 8080}, true}));

    // Version 4 parses but does not match. Absent optional fields give no creation time and empty
    // proxy settings.
    const auto minimal = parse_setup_marker(R"({"version":4,"offline_username":"a","online_username":"b"})");
    ASSERT_TRUE(minimal.has_value()) << minimal.error().display_chain();
    EXPECT_FALSE(minimal->version_matches());
    EXPECT_EQ(minimal->created_at, std::nullopt);
    EXPECT_EQ(minimal->offline_proxy_settings(), OfflineProxySettings{});
}

TEST(SetupRecords, RecordsThatDoNotDecodeAreRefused) {
    struct Row {
        const char* name;
        std::string text;
        bool marker;
    };
    // Marker rows fail on a missing required field, a number wider than its field (version past 32
    // bits, port past 16), a wrong type, a repeated key, cut-off text or a non-object. Users rows
    // fail on a missing record or a missing or non-string password.
    const Row rows[] = {
        {"marker without version", R"({"offline_username":"a","online_username":"b"})", true},
        {"marker without online name", R"({"version":5,"offline_username":"a"})", true},
        {"marker version beyond 32 bits", R"({"version":4294967301,"offline_username":"a","online_username":"b"})", true},
        {"marker port beyond 16 bits", R"({"version":5,"offline_username":"a","online_username":"b","proxy_ports":[70000]})", true},
        {"marker binding as text", R"({"version":5,"offline_username":"a","online_username":"b","allow_local_binding":"yes"})", true},
        {"marker with a repeated key", R"({"version":5,"version":5,"offline_username":"a","online_username":"b"})", true},
        {"marker cut short", R"({"version":5,)", true},
        {"marker as an array", R"([5])", true},
        {"users without online record", R"({"version":5,"offline":{"username":"a","password":"cA=="}})", false},
        {"users record without password", R"({"version":5,"offline":{"username":"a"},"online":{"username":"b","password":""}})", false},
        {"users password as a number", R"({"version":5,"offline":{"username":"a","password":1},"online":{"username":"b","password":""}})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.marker) {
            EXPECT_FALSE(parse_setup_marker(row.text).has_value());
        } else {
            EXPECT_FALSE(parse_sandbox_users(row.text).has_value());
        }
    }
    // Unknown keys are tolerated in the users file too, both inside a record and at the top level.
    const auto users = parse_sandbox_users(
        R"({"version":5,"offline":{"username":"a","password":"cA==","extra":1},"online":{"username":"b","password":""},"note":"x"})");
    ASSERT_TRUE(users.has_value()) << users.error().display_chain();
    EXPECT_EQ(users->offline.username, "a");
    EXPECT_EQ(users->offline.password, "cA==");
    EXPECT_EQ(users->online.username, "b");
}

class SetupFilesTest : public ::testing::Test {
protected:
    void SetUp() override { drive_.mkdir("state\\.sandbox"); }
    std::string home() const { return drive_.win("state"); }
    // Only daily log files count, so other files in the folder, such as the marker, are never read
    // as log text.
    std::string log_text() const {
        std::string all;
        for (const auto& [name, content] : tree_snapshot(drive_.host("state\\.sandbox"), true)) {
            if (is_daily_log(name)) all += content;
        }
        return all;
    }

    pnl::test::ScratchDrive drive_;
};

TEST_F(SetupFilesTest, DamagedFilesCountAsAbsentAndSayWhyInADebugLine) {
    // With SBX_DEBUG set to 1, debug lines go both to the daily log and to stderr.
    ScopedEnv debug("SBX_DEBUG", "1");
    struct Row {
        const char* name;
        std::function<void()> arrange;
        bool marker;
        std::string debug_line;  // empty: none
    };
    // Missing files are silent, while files that are present but broken leave a DEBUG line. A
    // folder in the users file's place makes reading it fail.
    const Row rows[] = {
        {"missing marker", [] {}, true, ""},
        {"marker that does not parse", [&] { drive_.write("state\\.sandbox\\setup_marker.json", "{\"version\": 5,"); },
         true, "DEBUG: sandbox setup marker parse failed: "},
        {"missing users file", [] {}, false, ""},
        {"users file that cannot be read", [&] { drive_.mkdir("state\\.sandbox-secrets\\sandbox_users.json"); }, false,
         "DEBUG: sandbox users read failed: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share the drive, so only log text added after this point belongs to the row.
        const std::string before = log_text();
        row.arrange();
        ::testing::internal::CaptureStderr();
        const bool loaded = row.marker ? load_marker(home()).has_value() : load_users(home()).has_value();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded);
        const std::string added = log_text().substr(before.size());
        if (row.debug_line.empty()) {
            EXPECT_EQ(added, "");
            EXPECT_EQ(err, "");
        } else {
            EXPECT_THAT(added, ::testing::StartsWith(row.debug_line));
            // stderr is matched without the "DEBUG: " prefix; only the log line is required to
            // start with it.
            EXPECT_THAT(err, HasSubstr(row.debug_line.substr(std::string("DEBUG: ").size())));
        }
    }
}

TEST_F(SetupFilesTest, RemovingTheUsersFileToleratesItsAbsenceAndLeavesADebugLine) {
    ScopedEnv debug("SBX_DEBUG", "1");
    drive_.write("state\\.sandbox-secrets\\sandbox_users.json", "{}");
    ::testing::internal::CaptureStderr();
    // The first removal deletes the file and logs the given reason with its path.
    ASSERT_TRUE(remove_sandbox_users_file(home(), "because").has_value());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(drive_.host("state\\.sandbox-secrets\\sandbox_users.json")));
    EXPECT_THAT(log_text(), HasSubstr("DEBUG: because; deleting " + sandbox_users_path(home())));

    ::testing::internal::CaptureStderr();
    // A second removal, with nothing left to delete, still succeeds.
    EXPECT_TRUE(remove_sandbox_users_file(home(), "again").has_value());
    (void)::testing::internal::GetCapturedStderr();

    // A folder in its place cannot be deleted as a file: that is reported.
    drive_.mkdir("state\\.sandbox-secrets\\sandbox_users.json");
    ::testing::internal::CaptureStderr();
    const auto refused = remove_sandbox_users_file(home(), "folder");
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "delete " + sandbox_users_path(home()));
}

TEST_F(SetupFilesTest, APasswordDecodesOnlyThroughEveryStep) {
    // Non-ASCII UTF-8, so decoding must keep multibyte text whole.
    const std::string clear = "s3cret-\xC3\xA9t\xC3\xA9";
    const auto blob = os::dpapi_protect(clear);
    ASSERT_TRUE(blob.has_value()) << blob.error().display_chain();
    // A protected blob whose clear bytes are not UTF-8, used by the last row.
    const auto not_utf8 = os::dpapi_protect("\xFF\xFE");
    ASSERT_TRUE(not_utf8.has_value());

    // The record pairs a username with base64 text of a protected blob. Decoding unwraps base64,
    // unprotects, then checks UTF-8.
    const auto good = decode_password({"TolvaBOffline", base64::encode(*blob)});
    ASSERT_TRUE(good.has_value()) << good.error().display_chain();
    EXPECT_EQ(*good, clear);

    struct Row {
        const char* name;
        std::string stored;
        std::string outer;
    };
    // Each row fails at a different step: base64, unprotect, a tampered blob, and the UTF-8 check.
    const Row rows[] = {
        {"not base64", "@@@@", "base64 decode password"},
        {"not a protected blob", base64::encode("plain bytes, never protected"), "CryptUnprotectData failed: "},
        {"a blob with its last byte changed", [&] {
             std::string changed = *blob;
             changed.back() ^= 0x01;
             return base64::encode(changed);
         }(), "CryptUnprotectData failed: "},
        {"clear bytes that are no UTF-8", base64::encode(*not_utf8), "sandbox password not utf-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto decoded = decode_password({"TolvaBOffline", row.stored});
        ASSERT_FALSE(decoded.has_value());
        EXPECT_THAT(decoded.error().message(), ::testing::StartsWith(row.outer));
        // No error text may carry the good password.
        EXPECT_THAT(decoded.error().display_chain(), ::testing::Not(HasSubstr(clear)));
    }
    // The code is the system's, in decimal; the host layer reports
    // ERROR_INVALID_DATA for a blob that does not open.
    const auto refused = decode_password({"TolvaBOffline", base64::encode("plain bytes, never protected")});
    ASSERT_FALSE(refused.has_value());
    // The exact code is asserted only when kWindows is false; otherwise only the message prefix is
    // checked above.
    if (!pnl::test::kWindows) {
        EXPECT_EQ(refused.error().message(), "CryptUnprotectData failed: 13");
    }
}

TEST(ProxySettings, PortsComeFromLoopbackProxiesAndTheExplicitList) {
    struct Row {
        const char* name;
        sandbox::Environment env;
        std::vector<std::uint16_t> ports;
    };
    const Row rows[] = {
        {"nothing set", {}, {}},
        {"user info, upper-case host and a path", {{"HTTP_PROXY", "http://user:pw@LOCALHOST:8080/x"}}, {8080}},
        {"IPv6 loopback", {{"all_proxy", "socks5h://[::1]:1080"}}, {1080}},
        {"no port is never a default port", {{"HTTPS_PROXY", "http://127.0.0.1"}}, {}},
        {"no scheme", {{"HTTPS_PROXY", "127.0.0.1:8080"}}, {}},
        {"not loopback", {{"HTTPS_PROXY", "http://10.0.0.1:8080"}}, {}},
        {"port 0", {{"HTTPS_PROXY", "http://127.0.0.1:0"}}, {}},
        {"keys are exact in case", {{"Http_Proxy", "http://127.0.0.1:7000"}}, {}},
        {"every variable, sorted and distinct",
         {{"wss_proxy", "ws://127.0.0.1:9"}, {"HTTP_PROXY", "http://localhost:9"}, {"ws_proxy", "ws://localhost:3"}},
         {3, 9}},
        {"explicit list pieces", {{"QUARN_WINDOWS_SANDBOX_PROXY_PORTS", " 9000 ,x,0,9000,70000"}}, {9000}},
        {"explicit list with proxies",
         {{"QUARN_WINDOWS_SANDBOX_PROXY_PORTS", "81,\t80 "}, {"http_proxy", "http://127.0.0.1:82"}},
         {80, 81, 82}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(proxy_ports_from_env(row.env), row.ports);
    }
}

TEST(ProxySettings, OnlyTheOfflineIdentityHasExceptions) {
    const sandbox::Environment env = {{"HTTP_PROXY", "http://127.0.0.1:8080"},
                                      {"QUARN_NETWORK_ALLOW_LOCAL_BINDING", "1"}};
    // Only the offline identity takes ports and the binding flag; the online one gets empty
    // settings.
    EXPECT_EQ(offline_proxy_settings_from_env(env, SandboxNetworkIdentity::Offline), (OfflineProxySettings{{8080}, true}));
    EXPECT_EQ(offline_proxy_settings_from_env(env, SandboxNetworkIdentity::Online), OfflineProxySettings{});
    const sandbox::Environment not_one = {{"QUARN_NETWORK_ALLOW_LOCAL_BINDING", "true"}};
    // Binding is allowed only for the value 1; "true" is not accepted.
    EXPECT_FALSE(offline_proxy_settings_from_env(not_one, SandboxNetworkIdentity::Offline).allow_local_binding);

    // Fields in order: version, offline name, online name, creation time, ports, binding.
    SetupMarker marker{5, "TolvaBOffline", "TolvaBOnline", std::nullopt, {1234}, false};
    // With true as the second argument and a marker of the current version, the stored settings
    // win over the environment. With false, or with a version-4 marker, they come from the
    // environment.
    EXPECT_EQ(desired_offline_proxy_settings(marker, true, env, SandboxNetworkIdentity::Offline),
              (OfflineProxySettings{{1234}, false}));
    EXPECT_EQ(desired_offline_proxy_settings(marker, false, env, SandboxNetworkIdentity::Offline),
              (OfflineProxySettings{{8080}, true}));
    marker.version = 4;
    EXPECT_EQ(desired_offline_proxy_settings(marker, true, env, SandboxNetworkIdentity::Offline),
              (OfflineProxySettings{{8080}, true}));
}

TEST(ProxySettings, AMarkerMismatchesWhenTheOfflineFirewallWouldDiffer) {
    struct Row {
        const char* name;
        SandboxNetworkIdentity identity;
        OfflineProxySettings stored;
        OfflineProxySettings desired;
        std::optional<std::string> reason;
    };
    // Ports compare as ordered lists, so a reordered list mismatches. When both sides allow
    // binding, ports are not compared. The online identity never mismatches, and a mismatch reason
    // spells out both sides.
    const Row rows[] = {
        {"same ports", SandboxNetworkIdentity::Offline, {{8080}, false}, {{8080}, false}, std::nullopt},
        {"other ports", SandboxNetworkIdentity::Offline, {{8080}, false}, {{9090}, false},
         "offline firewall settings changed (stored_ports=[8080], desired_ports=[9090], "
         "stored_allow_local_binding=false, desired_allow_local_binding=false)"},
        {"ports are compared as ordered lists", SandboxNetworkIdentity::Offline, {{9090, 8080}, false},
         {{8080, 9090}, false},
         "offline firewall settings changed (stored_ports=[9090, 8080], desired_ports=[8080, 9090], "
         "stored_allow_local_binding=false, desired_allow_local_binding=false)"},
        {"binding on both sides ignores ports", SandboxNetworkIdentity::Offline, {{8080}, true}, {{}, true},
         std::nullopt},
        {"binding differs", SandboxNetworkIdentity::Offline, {{}, false}, {{}, true},
         "offline firewall settings changed (stored_ports=[], desired_ports=[], "
         "stored_allow_local_binding=false, desired_allow_local_binding=true)"},
        {"online never mismatches", SandboxNetworkIdentity::Online, {{8080}, true}, {{}, false}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SetupMarker marker{5, "TolvaBOffline", "TolvaBOnline", std::nullopt, row.stored.proxy_ports,
                                 row.stored.allow_local_binding};
        EXPECT_EQ(request_mismatch_reason(marker, row.identity, row.desired), row.reason);
    }
}

// AllowRepair permits both repair and retry. ExistingOnly refuses each with its own code.
TEST(AccountPolicy, OnlyRepairMayRepairOrRetry) {
    EXPECT_TRUE(require_repair_allowed(AccountSetupPolicy::AllowRepair).has_value());
    EXPECT_TRUE(require_retry_allowed(AccountSetupPolicy::AllowRepair).has_value());
    const auto repair = require_repair_allowed(AccountSetupPolicy::ExistingOnly);
    ASSERT_FALSE(repair.has_value());
    EXPECT_EQ(repair.error().message(), "B_EXISTING_SANDBOX_SETUP_REQUIRED");
    const auto retry = require_retry_allowed(AccountSetupPolicy::ExistingOnly);
    ASSERT_FALSE(retry.has_value());
    EXPECT_EQ(retry.error().message(), "B_EXISTING_SANDBOX_LOGIN_FAILED_NO_REPAIR");
}

TEST(AccountPolicy, TheNetworkPolicyPicksTheAccount) {
    const auto enabled = permissions_with_network(NetworkSandboxPolicy::Enabled);
    const auto restricted = permissions_with_network(NetworkSandboxPolicy::Restricted);
    // Enabled gives the online account unless the second argument is true; Restricted with false
    // gives the offline one.
    EXPECT_EQ(network_identity_from_permissions(enabled, false), SandboxNetworkIdentity::Online);
    EXPECT_EQ(network_identity_from_permissions(enabled, true), SandboxNetworkIdentity::Offline);
    EXPECT_EQ(network_identity_from_permissions(restricted, false), SandboxNetworkIdentity::Offline);
    EXPECT_EQ(expected_username(SandboxNetworkIdentity::Online), "TolvaBOnline");
    EXPECT_EQ(expected_username(SandboxNetworkIdentity::Offline), "TolvaBOffline");
}

// A launch's credentials request on a prepared machine.
class LaunchIdentityTest : public ::testing::Test {
protected:
    void SetUp() override { drive_.mkdir("state"); }

    std::string home() const { return drive_.win("state"); }
    std::filesystem::path host_home() const { return drive_.host("state"); }

    // Writes the marker, the users file and the accounts the recipe describes into the home and
    // the fake directory, and returns the passwords it chose.
    pnl::test::PreparedSandboxMachine prepare(const pnl::test::SandboxMachineRecipe& recipe) {
        return pnl::test::prepare_sandbox_machine(home(), recipe, accounts_.creator());
    }

    // Fixed read roots and a denied write path, so tests can check they reach the refresh
    // unchanged; env_ is the child's environment.
    Result<SandboxCreds> request_creds(NetworkSandboxPolicy network, AccountSetupPolicy policy,
                                       const SetupOrchestration& setup) {
        const auto permissions = permissions_with_network(network);
        const std::string home_text = home();
        LogonCredsRequest request{permissions, "C:\\work", env_, home_text};
        request.read_roots = std::vector<std::string>{"C:\\read"};
        request.deny_write_paths = {"C:\\work\\.git"};
        return require_logon_sandbox_creds_with_policy(request, policy, accounts_.directory(), setup);
    }

    pnl::test::ScratchDrive drive_;
    FakeAccounts accounts_;
    sandbox::Environment env_;
};

TEST_F(LaunchIdentityTest, APreparedMachineGivesTheAccountOfTheNetworkPolicy) {
    const auto prepared = prepare({});
    ScopedEnv debug("SBX_DEBUG", "1");
    struct Row {
        const char* name;
        NetworkSandboxPolicy network;
        std::string username;
        std::string password;
    };
    const Row rows[] = {
        {"network restricted", NetworkSandboxPolicy::Restricted, "TolvaBOffline", prepared.offline_password},
        {"network enabled", NetworkSandboxPolicy::Enabled, "TolvaBOnline", prepared.online_password},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingSetup setup;
        // queried accumulates across requests, so it is cleared for each row.
        accounts_.queried.clear();
        ::testing::internal::CaptureStderr();
        const auto creds = request_creds(row.network, AccountSetupPolicy::ExistingOnly, setup.orchestration());
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(creds.has_value()) << creds.error().display_chain();
        EXPECT_EQ(creds->username, row.username);
        EXPECT_EQ(creds->password, row.password);
        // The returned password must appear neither under the home nor on stderr.
        EXPECT_THAT(places_holding(row.password, host_home(), {{"stderr", err}}), ::testing::IsEmpty());
        // Both accounts are examined, offline first, whichever is needed.
        EXPECT_THAT(accounts_.queried, ElementsAre("TolvaBOffline", "TolvaBOnline"));
        // Exactly one refresh, which keeps the existing deny-read rules, passes the request's read
        // roots and denied writes, and sets no write roots. ExistingOnly never triggers an
        // automatic setup.
        ASSERT_EQ(setup.refreshes.size(), 1u);
        EXPECT_EQ(setup.refreshes[0].deny_read, DenyReadRules::preserve_existing);
        EXPECT_EQ(setup.refreshes[0].overrides.read_roots, std::vector<std::string>{"C:\\read"});
        EXPECT_EQ(setup.refreshes[0].overrides.write_roots, std::nullopt);
        EXPECT_EQ(setup.refreshes[0].overrides.deny_write_paths, std::vector<std::string>{"C:\\work\\.git"});
        EXPECT_EQ(setup.automatic_setups, 0);
    }
}

TEST_F(LaunchIdentityTest, EveryDamagedSetupEndsTheLaunchWithItsCodeAndChangesNothing) {
    struct Row {
        SetupDamage damage;
        std::string detail;  // the innermost message the launch must carry (a prefix)
    };
    const Row rows[] = {
        {SetupDamage::missing_marker, "B_EXISTING_SANDBOX_SETUP_REQUIRED"},
        {SetupDamage::unparsable_marker, "B_EXISTING_SANDBOX_SETUP_REQUIRED"},
        {SetupDamage::other_marker_version, "B_EXISTING_SANDBOX_SETUP_REQUIRED"},
        {SetupDamage::marker_names_other_accounts, "B_EXISTING_SANDBOX_IDENTITY_MISMATCH"},
        {SetupDamage::proxy_mismatch, "B_EXISTING_SANDBOX_SETUP_REQUIRED"},
        {SetupDamage::missing_users_file, "B_EXISTING_SANDBOX_SETUP_REQUIRED"},
        {SetupDamage::other_users_version, "B_EXISTING_SANDBOX_SETUP_REQUIRED"},
        {SetupDamage::record_names_other_account, "B_EXISTING_SANDBOX_IDENTITY_MISMATCH"},
        {SetupDamage::undecodable_password, "base64 decode password"},
        {SetupDamage::password_not_a_blob, "CryptUnprotectData failed: "},
        {SetupDamage::password_not_utf8, "sandbox password not utf-8"},
        {SetupDamage::missing_account, "B_EXISTING_SANDBOX_SETUP_REQUIRED"},
        {SetupDamage::disabled_account, "B_EXISTING_SANDBOX_SETUP_REQUIRED"},
        {SetupDamage::expired_password, "B_EXISTING_SANDBOX_SETUP_REQUIRED"},
    };
    // Debug lines on, so that everything the program can say is searched.
    ScopedEnv debug("SBX_DEBUG", "1");
    // Each row starts from an empty home and fresh fake accounts, so one damage cannot carry into
    // the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(pnl::test::damage_name(row.damage));
        std::filesystem::remove_all(host_home());
        drive_.mkdir("state");
        accounts_ = FakeAccounts{};
        const auto prepared = prepare(pnl::test::damaged_setup(row.damage));
        // Taken after preparation; the request must leave the tree identical.
        const auto before = tree_snapshot(host_home(), false);
        RecordingSetup setup;

        ::testing::internal::CaptureStderr();
        const auto creds = request_creds(NetworkSandboxPolicy::Restricted, AccountSetupPolicy::ExistingOnly,
                                         setup.orchestration());
        const std::string err = ::testing::internal::GetCapturedStderr();

        ASSERT_FALSE(creds.has_value());
        const Error& error = creds.error();
        // The outer message is the identity stage and the second is the row's detail. The setup
        // stage must not appear anywhere in the chain.
        EXPECT_EQ(error.message(), "B_LAUNCH_IDENTITY_STAGE") << error.display_chain();
        EXPECT_FALSE(chain_contains(error, "B_LAUNCH_SETUP_STAGE"));
        const auto messages = error.messages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_THAT(std::string(messages[1]), ::testing::StartsWith(row.detail)) << error.display_chain();
        EXPECT_TRUE(setup.refreshes.empty());
        EXPECT_EQ(setup.automatic_setups, 0);
        EXPECT_EQ(tree_snapshot(host_home(), false), before) << "the launch changed the setup on disk";
        // Neither account's password may appear in files, in the error chain or on stderr.
        for (const std::string& password : {prepared.offline_password, prepared.online_password}) {
            EXPECT_THAT(places_holding(password, host_home(), {{"error", error.display_chain()}, {"stderr", err}}),
                        ::testing::IsEmpty());
        }
    }
}

TEST_F(LaunchIdentityTest, ARefreshThatFailsEndsTheLaunchUnderTheSetupStage) {
    const auto prepared = prepare({});
    ScopedEnv debug("SBX_DEBUG", "1");
    struct Row {
        const char* name;
        std::optional<SetupOrchestration> setup;
        std::string root;
    };
    RecordingSetup failing;
    failing.refresh_failure = "setup program exited with code 3";
    // Identity succeeds in every row and only the refresh fails. The error is therefore the setup
    // stage directly over the refresh's own message, with nothing between.
    const Row rows[] = {
        {"refresh not built yet", setup_orchestration_not_built(),
         "sandbox setup refresh is not available: setup orchestration is not built yet"},
        {"refresh fails", failing.orchestration(), "setup program exited with code 3"},
        {"no orchestration at all", SetupOrchestration{}, "sandbox setup refresh is not available"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::testing::internal::CaptureStderr();
        const auto creds = request_creds(NetworkSandboxPolicy::Restricted, AccountSetupPolicy::ExistingOnly, *row.setup);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(creds.has_value());
        EXPECT_THAT(creds.error().messages(), ElementsAre("B_LAUNCH_SETUP_STAGE", row.root));
        EXPECT_THAT(places_holding(prepared.offline_password, host_home(),
                                   {{"error", creds.error().display_chain()}, {"stderr", err}}),
                    ::testing::IsEmpty());
    }
}

TEST_F(LaunchIdentityTest, AccountQueriesThatFailStopTheLaunchUnlessAccessWasDenied) {
    prepare({});
    struct Row {
        const char* name;
        std::string failing_account;
        std::uint32_t code;
        bool launches;
    };
    // One account's query fails with the row's code. With the first row's code the launch goes on;
    // with the others it stops.
    const Row rows[] = {
        {"access denied counts as usable", "TolvaBOnline", 5, true},
        {"another error on the offline account", "TolvaBOffline", 1722, false},
        {"another error on the online account", "TolvaBOnline", 53, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        accounts_.failing_with_code = {{row.failing_account, row.code}};
        RecordingSetup setup;
        const auto creds = request_creds(NetworkSandboxPolicy::Restricted, AccountSetupPolicy::ExistingOnly,
                                         setup.orchestration());
        if (row.launches) {
            EXPECT_TRUE(creds.has_value());
            continue;
        }
        ASSERT_FALSE(creds.has_value());
        const auto messages = creds.error().messages();
        // The chain is the identity stage, the query-failed code, then the read of the failing
        // account, with the OS code preserved.
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages[0], "B_LAUNCH_IDENTITY_STAGE");
        EXPECT_EQ(messages[1], "B_EXISTING_SANDBOX_ACCOUNT_QUERY_FAILED");
        EXPECT_EQ(messages[2], "read local sandbox user " + row.failing_account);
        EXPECT_EQ(creds.error().first_os_code(), row.code);
        EXPECT_TRUE(setup.refreshes.empty());
    }

    // Without account facts nothing vouches for the accounts: refused.
    RecordingSetup setup;
    const auto permissions = permissions_with_network(NetworkSandboxPolicy::Restricted);
    const std::string home_text = home();
    const LogonCredsRequest request{permissions, "C:\\work", env_, home_text};
    // An empty AccountDirectory offers no way to query accounts, which is treated as a failed
    // query.
    const auto creds =
        require_logon_sandbox_creds_with_policy(request, AccountSetupPolicy::ExistingOnly, AccountDirectory{},
                                                setup.orchestration());
    ASSERT_FALSE(creds.has_value());
    EXPECT_TRUE(chain_has(creds.error(), "B_EXISTING_SANDBOX_ACCOUNT_QUERY_FAILED"));
}

TEST_F(LaunchIdentityTest, TheProxyVariablesOfTheChildDecideTheOfflineMatch) {
    // The marker stores port 8080; the child's proxy variables decide the desired ports.
    pnl::test::SandboxMachineRecipe recipe;
    recipe.marker_proxy_ports = {8080};
    prepare(recipe);
    struct Row {
        const char* name;
        sandbox::Environment env;
        NetworkSandboxPolicy network;
        bool launches;
    };
    const Row rows[] = {
        {"the same port", {{"HTTP_PROXY", "http://127.0.0.1:8080"}}, NetworkSandboxPolicy::Restricted, true},
        {"another port", {{"HTTP_PROXY", "http://127.0.0.1:9090"}}, NetworkSandboxPolicy::Restricted, false},
        {"the online account ignores ports", {{"HTTP_PROXY", "http://127.0.0.1:9090"}}, NetworkSandboxPolicy::Enabled,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        env_ = row.env;
        RecordingSetup setup;
        const auto creds = request_creds(row.network, AccountSetupPolicy::ExistingOnly, setup.orchestration());
        EXPECT_EQ(creds.has_value(), row.launches);
        if (!row.launches && !creds) {
            EXPECT_THAT(creds.error().messages(), ElementsAre("B_LAUNCH_IDENTITY_STAGE", "B_EXISTING_SANDBOX_SETUP_REQUIRED"));
        }
        if (row.launches && creds) {
            ASSERT_EQ(setup.refreshes.size(), 1u);
            // The refresh receives the desired settings: empty for online, and the marker's port
            // without binding for offline.
            const OfflineProxySettings expected =
                row.network == NetworkSandboxPolicy::Enabled ? OfflineProxySettings{} : OfflineProxySettings{{8080}, false};
            EXPECT_EQ(setup.refreshes[0].desired, expected);
        }
    }
}

TEST_F(LaunchIdentityTest, TheRepairPathSetsUpAgainAndSelectsTheNewIdentity) {
    prepare(pnl::test::damaged_setup(SetupDamage::disabled_account));
    RecordingSetup setup;
    std::string repaired_password;
    // The fake automatic setup rebuilds a healthy machine and records its new offline password,
    // which the retried lookup must return.
    setup.on_automatic_setup = [&]() -> Result<void> {
        accounts_ = FakeAccounts{};
        repaired_password = prepare({}).offline_password;
        return {};
    };
    const auto creds = request_creds(NetworkSandboxPolicy::Restricted, AccountSetupPolicy::AllowRepair,
                                     setup.orchestration());
    ASSERT_TRUE(creds.has_value()) << creds.error().display_chain();
    EXPECT_EQ(creds->username, "TolvaBOffline");
    EXPECT_EQ(creds->password, repaired_password);
    EXPECT_EQ(setup.automatic_setups, 1);
    ASSERT_EQ(setup.refreshes.size(), 1u);
    // After a repair, the deny-read rules are replaced rather than kept.
    EXPECT_EQ(setup.refreshes[0].deny_read, DenyReadRules::replace);
    std::string log;
    for (const auto& [name, content] : tree_snapshot(drive_.host("state\\.sandbox"), true)) log += content;
    // The log line begins right after a time stamp's closing bracket.
    EXPECT_THAT(log, HasSubstr("] sandbox setup required: sandbox account is missing, disabled, or password expired"));
}

TEST_F(LaunchIdentityTest, TheRepairPathFailsHonestly) {
    struct Row {
        const char* name;
        SetupDamage damage;
        std::function<SetupOrchestration(RecordingSetup&)> setup;
        std::string message;
        bool users_file_kept;
    };
    // Without a built orchestration, or when the setup restores no marker, the users file stays.
    // When the setup leaves the password expired, the file has been removed. Each row's message is
    // the repair path's own, with no stage code added.
    const Row rows[] = {
        {"no orchestration built", SetupDamage::missing_marker,
         [](RecordingSetup&) { return setup_orchestration_not_built(); },
         "automatic sandbox setup is not available: setup orchestration is not built yet", true},
        {"the setup leaves the password expired", SetupDamage::expired_password,
         [](RecordingSetup& s) { return s.orchestration(); },
         "Windows sandbox account password is still expired after setup", false},
        {"the setup leaves no marker", SetupDamage::missing_marker, [](RecordingSetup& s) { return s.orchestration(); },
         "Windows sandbox setup is missing or out of date; rerun the sandbox setup with elevation", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(host_home());
        drive_.mkdir("state");
        accounts_ = FakeAccounts{};
        prepare(pnl::test::damaged_setup(row.damage));
        RecordingSetup recording;
        const auto creds =
            request_creds(NetworkSandboxPolicy::Restricted, AccountSetupPolicy::AllowRepair, row.setup(recording));
        ASSERT_FALSE(creds.has_value());
        // The repair path adds no stage code: the caller decides.
        EXPECT_EQ(creds.error().message(), row.message) << creds.error().display_chain();
        EXPECT_EQ(std::filesystem::exists(drive_.host("state\\.sandbox-secrets\\sandbox_users.json")),
                  row.users_file_kept);
        EXPECT_TRUE(recording.refreshes.empty());
    }
}

TEST_F(LaunchIdentityTest, ARetryAfterAFailedLogonStartsFromNoUsersFile) {
    prepare({});
    RecordingSetup setup;
    const auto permissions = permissions_with_network(NetworkSandboxPolicy::Restricted);
    const std::string home_text = home();
    const LogonCredsRequest request{permissions, "C:\\work", env_, home_text};
    // Runs the automatic setup once and removes the users file, as the assertions below show.
    const auto creds = refresh_logon_sandbox_creds(request, accounts_.directory(), setup.orchestration());
    // The fake's automatic setup puts nothing back, so no identity is found.
    ASSERT_FALSE(creds.has_value());
    EXPECT_EQ(creds.error().message(),
              "Windows sandbox setup is missing or out of date; rerun the sandbox setup with elevation");
    EXPECT_EQ(setup.automatic_setups, 1);
    EXPECT_FALSE(std::filesystem::exists(drive_.host("state\\.sandbox-secrets\\sandbox_users.json")));
}

TEST_F(LaunchIdentityTest, ASetupIsCompleteWithBothFilesAndAReadyRegisteredPart) {
    const std::function<Result<bool>()> ready = [] { return Result<bool>(true); };
    const std::function<Result<bool>()> not_ready = [] { return Result<bool>(false); };
    const std::function<Result<bool>()> broken = [] { return Result<bool>(fail("registry unreadable")); };
    struct Row {
        const char* name;
        SetupDamage damage;
        const std::function<Result<bool>()>* registered;
        bool complete;
    };
    // Without a registered callback, only the two files and their versions decide. With one, it
    // must also return true; false or an error counts as incomplete.
    const Row rows[] = {
        {"legacy runtime", SetupDamage::none, nullptr, true},
        {"registered runtime ready", SetupDamage::none, &ready, true},
        {"registered runtime not ready", SetupDamage::none, &not_ready, false},
        {"registered runtime unreadable", SetupDamage::none, &broken, false},
        {"no users file", SetupDamage::missing_users_file, nullptr, false},
        {"marker of version 4", SetupDamage::other_marker_version, nullptr, false},
        {"users file of version 6", SetupDamage::other_users_version, nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(host_home());
        drive_.mkdir("state");
        prepare(pnl::test::damaged_setup(row.damage));
        EXPECT_EQ(sandbox_setup_is_complete(home(), row.registered), row.complete);
    }
}


// The program's own credentials step: the system's accounts (here the
// machine's account records, natively and in the Windows test build) and no
// setup orchestration yet, under the launch's policy.
TEST_F(LaunchIdentityTest, TheProgramsStepReadsTheMachinesAccountsAndStopsAtTheRefresh) {
#ifdef _WIN32
    // On the Windows build, the machine's account records are read from a folder named by
    // LAUNCH_HOST_MACHINE; natively they come from the scratch drive's machine folder.
    drive_.mkdir("machine");
    ScopedEnv machine("LAUNCH_HOST_MACHINE", drive_.win("machine"));
    const std::filesystem::path accounts_file = drive_.host("machine/accounts");
#else
    const std::filesystem::path accounts_file = std::filesystem::path(drive_.machine()) / "accounts";
#endif
    struct Row {
        const char* name;
        std::uint32_t online_flags;
        bool offline_listed;
        bool accounts_file;
        std::string_view stage;
    };
    // Only a whole setup gets past identity, to a refresh that fails because the orchestration is
    // not built. A disabled or expired online account, a missing offline account, or no records
    // file stops at identity with the setup-required code.
    const Row rows[] = {
        {"whole setup", 0, true, true, kSetupStage},
        {"online account disabled", kUfAccountDisable, true, true, kIdentityStage},
        {"online password expired", kUfPasswordExpired, true, true, kIdentityStage},
        {"offline account missing", 0, false, true, kIdentityStage},
        {"no account records at all", 0, true, false, kIdentityStage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(host_home());
        std::filesystem::remove(accounts_file);
        std::vector<os::AccountRecord> records;
        // Called for each account the preparation creates: it drops the offline one when the row
        // says so, gives the online one the row's flags, and numbers SIDs from 1001 in creation
        // order.
        pnl::test::prepare_sandbox_machine(home(), {},
                                           [&](std::string_view name, std::string_view, std::uint32_t flags) {
                                               if (name == kOfflineUsername && !row.offline_listed) return;
                                               records.push_back({std::string(name), "S-1-5-21-4-4-4-" +
                                                                  std::to_string(1001 + records.size()),
                                                                  name == kOnlineUsername ? row.online_flags : flags, {}});
                                           });
        if (row.accounts_file) {
            // Written only when the row asks, so the last row leaves the machine with no records
            // file.
            std::ofstream(accounts_file, std::ios::binary) << os::format_account_records(records);
        }

        const auto permissions = permissions_with_network(NetworkSandboxPolicy::Restricted);
        const auto step = logon_creds_step(AccountSetupPolicy::ExistingOnly, system_account_directory(),
                                           setup_orchestration_not_built());
        // The step is the callable the program itself uses, built from the policy, the system's
        // accounts and the unbuilt orchestration.
        const auto creds = step(LogonCredsRequest{permissions, "C:\\work", env_, home()});
        ASSERT_FALSE(creds.has_value());
        EXPECT_TRUE(creds.error().has_code(row.stage)) << creds.error().display_chain();
        // The stage is attached once, as a code, by the step that failed.
        const std::string_view other = row.stage == kSetupStage ? kIdentityStage : kSetupStage;
        EXPECT_FALSE(creds.error().has_code(other)) << creds.error().display_chain();
        if (row.stage == kIdentityStage) {
            EXPECT_TRUE(creds.error().has_code(kSetupRequiredCode)) << creds.error().display_chain();
        } else {
            EXPECT_THAT(creds.error().root_message(), HasSubstr("not built"));
        }
    }
}

}  // namespace
}  // namespace pnl::setup
