/*
 * Tests setup around the app's package identity: reading the opt-in variable, the strict checks on
 * replies from the package-name, package-family and path queries, and, outside Windows, the
 * installation records, runner aliases and runner verification built on a RegisteredPackage
 * fixture. The query tests hand in scripted lambdas for the OS calls, so each bad length, failing
 * code or misplaced terminator can be fed in and its exact message compared. The fixture tests
 * rewrite the installation record, the accounts or package membership between calls and check
 * which refusal or result the setup functions give.
 */
#include "setup/app_package.hpp"
#include "common/json_value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#ifndef _WIN32
#include <spawn.h>
#include <unistd.h>
#endif

#include "sandbox/cap.hpp"
#include "setup/setup.hpp"
#include "tests/support/registered_package.hpp"

namespace pnl::setup {
namespace {

using ::testing::HasSubstr;

// Only the exact text "1" asks for the registered runtime; surrounding spaces, leading zeros,
// "true", the empty string and an unset variable all do not.
TEST(RegisteredCoreRequested, OnlyExactlyOneAsksForIt) {
    EXPECT_TRUE(requested_value("1"));
    for (const char* value : {"true", " 1", "1 ", "01", ""}) EXPECT_FALSE(requested_value(std::string(value))) << value;
    EXPECT_FALSE(requested_value(std::nullopt));
}

// A package-name query that answers from a script: the first reply to the
// length question, the second (with the units) to the read.
struct ScriptedQuery {
    // Returned when the query is called with an empty buffer, the call that asks for the needed
    // length.
    os::QueryReply sized;
    // Returned for any call with room, after as many units as fit have been copied in.
    os::QueryReply read;
    std::u16string units;

    // The lambda captures this, so the ScriptedQuery must outlive every call; each row's script
    // lives through its query.
    PackageNameQuery query() const {
        return [this](std::span<char16_t> buffer) {
            if (buffer.empty()) return sized;
            // Copying stops at the shorter of script and buffer, so an over-long script cannot
            // write past the buffer.
            std::copy_n(units.begin(), std::min(units.size(), buffer.size()), buffer.begin());
            return read;
        };
    }
};

// The first reply must carry code 122 and a length that counts the terminator; the name here is 30
// units, so n is 31. Code 15700 means no package and succeeds with no name, while any other code
// fails with that code in the message. A length of 1, or 0x8001 against the limit passed in, is
// refused with the first reply's code. On the read, a failing code, a length above the buffer such
// as 32, a last unit that is not NUL, or a NUL before the end each give their own message.
TEST(PackageNameQuery, TheTwoCallProtocolIsHeldToItsLengthsAndTerminator) {
    const std::u16string name = u"Pkg_1.0.0.0_x64__abcdefghjkmnp";
    const std::u16string terminated = name + u'\0';
    const auto n = static_cast<std::uint32_t>(terminated.size());
    struct Row {
        const char* label;
        ScriptedQuery script;
        std::optional<std::string> name;  // expected when no error
        const char* error;
    };
    const Row rows[] = {
        {"a name", {{122, n}, {0, n}, terminated}, "Pkg_1.0.0.0_x64__abcdefghjkmnp", nullptr},
        {"no package", {{15700, 0}, {}, {}}, std::nullopt, nullptr},
        {"other failure", {{5, 0}, {}, {}}, std::nullopt, "package name query failed: 5"},
        {"length one", {{122, 1}, {0, 1}, u"\0"}, std::nullopt, "package name query failed: 122"},
        {"over the maximum", {{122, 0x8001}, {}, {}}, std::nullopt, "package name query failed: 122"},
        {"read fails", {{122, n}, {87, 0}, terminated}, std::nullopt, "package name read failed: 87"},
        {"read longer than buffer", {{122, n}, {0, n + 1}, terminated}, std::nullopt, "package name read failed: 0"},
        {"unterminated", {{122, n}, {0, n}, name + u'x'}, std::nullopt, "unterminated package name"},
        {"NUL inside", {{122, n}, {0, n}, u"Pkg\0" + name.substr(4) + u'\0'}, std::nullopt, "invalid package name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto got = query_package_name(row.script.query(), kMaxPackageFullNameUnits);
        if (row.error != nullptr) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().display_chain(), row.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().display_chain();
            EXPECT_EQ(*got, row.name);
        }
    }
}

// The same two calls with messages of their own; the family is 17 units, so n is 18. Reported
// lengths of 0 and 257 are refused as invalid, and a read of length 1 holding only the terminator
// gives an empty family, refused as malformed.
TEST(PackageFamilyQuery, LengthsTerminatorAndErrorsHaveTheirOwnWords) {
    const std::u16string family = u"Pkg_abcdefghjkmnp";
    const std::u16string terminated = family + u'\0';
    const auto n = static_cast<std::uint32_t>(terminated.size());
    struct Row {
        const char* label;
        ScriptedQuery script;
        const char* error;  // nullptr: the family, or none for "no package"
    };
    const Row rows[] = {
        {"a family", {{122, n}, {0, n}, terminated}, nullptr},
        {"no package", {{15700, 0}, {}, {}}, nullptr},
        {"query fails", {{5, 0}, {}, {}}, "query the process package family"},
        {"zero length", {{122, 0}, {}, {}}, "the process package family has an invalid length"},
        {"over 256", {{122, 257}, {}, {}}, "the process package family has an invalid length"},
        {"read fails", {{122, n}, {6, 0}, terminated}, "read the process package family"},
        {"longer than buffer", {{122, n}, {0, n + 1}, terminated}, "the package-family API returned an invalid length"},
        {"unterminated", {{122, n}, {0, n}, family + u'x'}, "the process package family is not null-terminated"},
        {"only a NUL", {{122, n}, {0, 1}, terminated.substr(n - 1)}, "the process package family is malformed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto got = query_package_family(row.script.query());
        if (row.error != nullptr) {
            ASSERT_FALSE(got.has_value());
            // Only the listed words are required, not the whole chain around them.
            EXPECT_THAT(got.error().display_chain(), HasSubstr(row.error));
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().display_chain();
        // The no-package row succeeds with an empty optional rather than a family, and is told
        // apart by its first reply's code.
        if (row.script.sized.code == 15700) {
            EXPECT_FALSE(got->has_value());
        } else {
            EXPECT_EQ(*got, "Pkg_abcdefghjkmnp");
        }
    }
}

// A path query that answers its one call from a script.
struct ScriptedPath {
    // Answered to the single call whatever the buffer's size; these path queries have no length
    // question.
    os::QueryReply reply;
    std::u16string units;

    PathQuery query() const {
        return [this](std::span<char16_t> buffer) {
            std::copy_n(units.begin(), std::min(units.size(), buffer.size()), buffer.begin());
            return reply;
        };
    }
};

// For the staged root the reply length counts the terminating NUL: "C:\pkg\app" is 10 units, so 11
// is reported, and the text must end in NUL with no other inside. A length of 1 or above
// kPathQueryUnits counts as a failed query with code 0. For the image the length excludes the NUL,
// which may follow or be absent; a NUL inside, a length of 0 or above the buffer, or a failing
// code are each refused.
TEST(PathQueries, StagedRootAndImageRepliesAreHeldToTheirLengthsAndTerminators) {
    const std::u16string path = u"C:\\pkg\\app";
    const auto n = static_cast<std::uint32_t>(path.size());
    const std::u16string inner_nul = u"C:\\pkg" + std::u16string(1, u'\0') + u"app";
    enum class Call { staged, image };
    struct Row {
        const char* label;
        Call call;
        ScriptedPath script;
        const char* error;  // nullptr: the path
    };
    const Row rows[] = {
        {"staged root with its NUL", Call::staged, {{0, n + 1}, path + u'\0'}, nullptr},
        {"staged root without a NUL", Call::staged, {{0, n}, path}, "invalid registered Core staged package path"},
        {"staged root with a NUL inside", Call::staged, {{0, n + 1}, inner_nul + u'\0'},
         "invalid registered Core staged package path"},
        {"staged root only a NUL", Call::staged, {{0, 1}, std::u16string(1, u'\0')},
         "registered Core staged package query failed: 0"},
        {"staged root query fails", Call::staged, {{2, 0}, {}}, "registered Core staged package query failed: 2"},
        {"staged root longer than the buffer", Call::staged, {{0, kPathQueryUnits + 1}, path + u'\0'},
         "registered Core staged package query failed: 0"},
        {"image without a NUL", Call::image, {{0, n}, path}, nullptr},
        {"image followed by its NUL", Call::image, {{0, n}, path + u'\0'}, nullptr},
        {"image with a NUL inside", Call::image, {{0, n}, inner_nul}, "invalid registered Core image path"},
        {"image of no length", Call::image, {{0, 0}, path}, "invalid registered Core image length"},
        {"image longer than the buffer", Call::image, {{0, kPathQueryUnits + 1}, path},
         "invalid registered Core image length"},
        {"image query fails", Call::image, {{5, 0}, {}}, "inspect registered Core runner image"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto got = row.call == Call::staged ? read_staged_package_path(row.script.query())
                                                  : read_runner_image_path(row.script.query());
        if (row.error != nullptr) {
            // The streamed *got is evaluated only when the assertion fails, which is exactly when
            // got holds a path to show.
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_THAT(got.error().display_chain(), HasSubstr(row.error));
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().display_chain();
            EXPECT_EQ(*got, "C:\\pkg\\app");
        }
    }
}

#ifndef _WIN32

// The switch is read once per process, so each case runs in a child of its
// own whose first look at the variable is the one under test.
TEST(RegisteredCoreRequestedDeathTest, OneSwitchesTheSetupToTheRegisteredRuntimeForTheWholeProcess) {
    struct Row {
        const char* label;
        const char* value;
        sandbox::SetupRuntime runtime;
    };
    // A child that starts afresh, not a fork of a process that may have read
    // the variable already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only "1" selects the registered runtime; "true" and " 1" fall back to legacy.
    const Row rows[] = {
        {"exactly one", "1", sandbox::SetupRuntime::registered},
        {"the word true", "true", sandbox::SetupRuntime::legacy},
        {"one after a space", " 1", sandbox::SetupRuntime::legacy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // In the child the variable is set, read once, then flipped to the opposite answer; both
        // current_setup_runtime and registered_core_requested must still give the first answer.
        // std::_Exit ends the child at once with the verdict as its status, without running exit
        // handlers.
        EXPECT_EXIT(
            {
                ::setenv(std::string(kRegisteredCoreVariable).c_str(), row.value, 1);
                const bool first = current_setup_runtime() == row.runtime;
                // Changed later in the process: the first answer stands.
                ::setenv(std::string(kRegisteredCoreVariable).c_str(),
                         row.runtime == sandbox::SetupRuntime::registered ? "0" : "1", 1);
                const bool kept = current_setup_runtime() == row.runtime &&
                                  registered_core_requested() == (row.runtime == sandbox::SetupRuntime::registered);
                std::_Exit(first && kept ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Each test builds a fresh RegisteredPackage from /bin/sleep, so changes to records, accounts or
// package membership do not carry over between tests.
class Registered : public ::testing::Test {
protected:
    Registered() : package_("/bin/sleep") {}

    // The runner started through `program` (the alias or a copy), as a
    // process of its own.
    os::Process start(const std::string& windows_program) {
        // The program must lie under win_root: the root and the separator after it are dropped and
        // the rest is mapped to a host path, and a shorter string makes substr throw.
        const std::string host = package_.drive().host(windows_program.substr(package_.drive().win_root().size() + 1));
        // argv points into host, which must outlive the spawn, and ends with nullptr as
        // posix_spawn requires.
        std::vector<char*> argv{const_cast<char*>(host.c_str()), const_cast<char*>("30"), nullptr};
        pid_t pid = 0;
        // The child gets the test process's environment; a nonzero return from posix_spawn is an
        // error number, turned into an exception here.
        if (::posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + host);
        }
        return os::Process::adopt(pid, static_cast<std::uint32_t>(pid));
    }

    // Results are ignored; terminate is followed by a wait of up to five seconds so the child does
    // not outlive the test.
    static void stop(os::Process& process) {
        (void)process.terminate(1);
        (void)process.wait_for(std::chrono::seconds(5));
    }

    test::RegisteredPackage package_;
};

// current_setup_user gives the account records domain, a backslash and the login name, and that
// name looks up to the package owner's SID.
TEST_F(Registered, TheRequestingUserIsTheProcessTokensAccountAndLooksUpToItsSid) {
    const auto login = os::current_user_name();
    ASSERT_TRUE(login.has_value());
    const auto user = current_setup_user();
    ASSERT_TRUE(user.has_value()) << user.error().display_chain();
    EXPECT_EQ(*user, std::string(os::kAccountRecordsDomain) + "\\" + *login);
    const auto sid = os::lookup_account_sid(*user);
    ASSERT_TRUE(sid.has_value()) << sid.error().display_chain();
    EXPECT_EQ(sandbox::string_from_sid_bytes(*sid), package_.owner_sid());

    // The token's SID decides, not the login name: an account that holds
    // the SID under another name is the one named.
    auto records = os::machine_account_records().value();
    // The added record reuses the owner SID under a different name.
    records.push_back({"Record Owner", package_.owner_sid(), 0, {}});
    ASSERT_TRUE(os::write_machine_account_records(records).has_value());
    EXPECT_EQ(current_setup_user(), std::string(os::kAccountRecordsDomain) + "\\Record Owner");
}

// The account name matches in any case, each managed account maps to its own recorded alias, and
// with the fixture's default state the setup counts as ready.
TEST_F(Registered, TheRecordedAliasIsHandedOutForEitherAccountInAnyCase) {
    const auto offline = registered_runner_alias(package_.home(), "TolvaBOffline");
    ASSERT_TRUE(offline.has_value()) << offline.error().display_chain();
    EXPECT_EQ(*offline, package_.alias("offline"));
    const auto online = registered_runner_alias(package_.home(), "tolvabONLINE");
    ASSERT_TRUE(online.has_value()) << online.error().display_chain();
    EXPECT_EQ(*online, package_.alias("online"));
    const auto ready = registered_setup_is_ready(package_.home(), system_account_directory());
    ASSERT_TRUE(ready.has_value()) << ready.error().display_chain();
    EXPECT_TRUE(*ready);
}

// Each row alters one field of a fresh default record and stores it under the registered key, so
// each message traces to that one change; the tail then checks an unmanaged account, an app
// outside its package and an empty record.
TEST_F(Registered, EachForeignOrUnfinishedRegistrationIsRefusedWithItsReason) {
    struct Row {
        const char* label;
        void (*change)(json::Value& record);
        const char* error;
    };
    const Row rows[] = {
        {"another owner", [](json::Value& r) { r["user_sid"] = "S-1-5-21-7-7-7-2000"; },
         "registered Core setup belongs to another owner"},
        {"another home", [](json::Value& r) { r["quarn_home"] = r["quarn_home"].get<std::string>() + "2"; },
         "registered Core setup belongs to another Quarn home"},
        {"retiring although ready", [](json::Value& r) { r["runtime"]["retiring"] = "now"; },
         "registered Core setup is being removed"},
        {"ready for another package",
         [](json::Value& r) { r["runtime"]["ready_package"] = "Kestrine.TolvaB_1.2.4.0_x64__abcdefghjkmnp"; },
         "registered Core setup is not complete for the installed app; retry sandbox setup"},
        {"alias of the wrong name",
         [](json::Value& r) { r["runtime"]["accounts"][0]["alias_path"] = "C:\\scratch\\quarn-command-runner.exe"; },
         "registered Core setup contains an invalid alias"},
        {"relative alias",
         [](json::Value& r) { r["runtime"]["accounts"][0]["alias_path"] = "aliases\\tolva-b-core-command-runner.exe"; },
         "registered Core setup contains an invalid alias"},
        {"account replaced", [](json::Value& r) { r["runtime"]["accounts"][0]["user_sid"] = "S-1-5-21-7-7-7-3000"; },
         "managed runtime account changed; retry setup"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        json::Value record = package_.default_record();
        row.change(record);
        package_.write_installation(kRegisteredCoreRecordKey, record);
        const auto alias = registered_runner_alias(package_.home(), "TolvaBOffline");
        ASSERT_FALSE(alias.has_value());
        EXPECT_EQ(alias.error().display_chain(), row.error);
    }

    // The default record is restored first, so the refusal below comes from the account name
    // alone.
    package_.write_installation(kRegisteredCoreRecordKey, package_.default_record());
    const auto unmanaged = registered_runner_alias(package_.home(), "Administrator");
    ASSERT_FALSE(unmanaged.has_value());
    EXPECT_EQ(unmanaged.error().display_chain(), "app runtime registration requires a managed sandbox account");

    // With the running program outside the package, the alias lookup fails and readiness reports
    // false rather than an error.
    package_.leaves_package(package_.self_program());
    const auto not_installed = registered_runner_alias(package_.home(), "TolvaBOffline");
    ASSERT_FALSE(not_installed.has_value());
    EXPECT_EQ(not_installed.error().display_chain(), "registered Core launch requires an installed app");
    EXPECT_FALSE(registered_setup_is_ready(package_.home(), system_account_directory()).value());

    // A default-constructed value under the key reads as setup never finished.
    package_.write_installation(kRegisteredCoreRecordKey, json::Value());
    const auto unset = registered_runner_alias(package_.home(), "TolvaBOffline");
    ASSERT_FALSE(unset.has_value());
    EXPECT_EQ(unset.error().display_chain(), "registered Core setup has not completed");
}

// A record under the registered key must hold runtime state, and is checked even when the older
// key holds a full record. Under the older key alone the same record loads with no runtime, and
// with both keys cleared loading succeeds with no installation.
TEST_F(Registered, TheRegisteredKeyMustCarryItsRuntimeAndTheOlderKeyNeedNot) {
    json::Value without_runtime = package_.default_record();
    without_runtime.erase("runtime");
    package_.write_installation(kLegacyInstallationRecordKey, package_.default_record());
    package_.write_installation(kRegisteredCoreRecordKey, without_runtime);
    const auto refused = load_installation();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display_chain(), "Core installation record is missing runtime state");

    package_.write_installation(kRegisteredCoreRecordKey, json::Value());
    package_.write_installation(kLegacyInstallationRecordKey, without_runtime);
    const auto older = load_installation();
    ASSERT_TRUE(older.has_value()) << older.error().display_chain();
    ASSERT_TRUE(older->has_value());
    EXPECT_FALSE((*older)->runtime().has_value());

    package_.write_installation(kLegacyInstallationRecordKey, json::Value());
    const auto none = load_installation();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// Readiness needs the accounts enabled and a record for the same home: disabling them, or asking
// with another home's folder, gives false.
TEST_F(Registered, ASetupIsReadyOnlyWithBothAccountsEnabledAndTheRecordForThisHome) {
    package_.set_accounts(0, kUfAccountDisable);
    EXPECT_FALSE(registered_setup_is_ready(package_.home(), system_account_directory()).value());
    package_.set_accounts(0, 0);
    EXPECT_TRUE(registered_setup_is_ready(package_.home(), system_account_directory()).value());
    package_.drive().mkdir("other-home");
    EXPECT_FALSE(registered_setup_is_ready(package_.drive().win("other-home"), system_account_directory()).value());
}

// The runner started through its alias passes. A copy in a package of its own fails on package
// identity, the copy checked against the real alias fails on runner image, and once the copy
// leaves its package it fails for having none. Each process is stopped before its assertion so a
// failure does not leave it running.
TEST_F(Registered, OnlyThePackagesOwnRunnerStartedThroughItsAliasIsAccepted) {
    os::Process runner = start(package_.alias("offline"));
    const auto verified = verify_registered_core_runner(runner, package_.alias("offline"));
    stop(runner);
    ASSERT_TRUE(verified.has_value()) << verified.error().display_chain();

    // A copy of the same program outside the staged root, in a package of
    // its own: its alias leads elsewhere.
    package_.drive().mkdir("copy");
    // The copy keeps the runner's file name, so only its location and package set it apart.
    std::filesystem::copy_file("/bin/sleep", package_.drive().host("copy\\tolva-b-core-command-runner.exe"));
    const std::string copy = package_.drive().win("copy\\tolva-b-core-command-runner.exe");
    package_.belongs_to_package(copy);
    os::Process other = start(copy);
    const auto foreign = verify_registered_core_runner(other, copy);
    stop(other);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().display_chain(), "registered alias selected a different package identity");

    // The package's process, checked against an alias it was not started from.
    os::Process copy_runner = start(copy);
    const auto swapped = verify_registered_core_runner(copy_runner, package_.alias("offline"));
    stop(copy_runner);
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().display_chain(), "registered alias selected a different runner image");

    // A process of no package at all.
    package_.leaves_package(copy);
    os::Process unpackaged = start(copy);
    const auto none = verify_registered_core_runner(unpackaged, package_.alias("offline"));
    stop(unpackaged);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display_chain(), "registered Core runner has no package identity");
}

#endif

}  // namespace
}  // namespace pnl::setup
