// The setup program's provisioning, read back the way the launcher reads it:
// the accounts in the machine's records with verifiers that the users file's
// decrypted passwords match, the marker with the payload's proxy settings,
// passwords that change on every run and appear in no file, and a report
// with its code when a step fails.
#include "setup_program/provision.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "os/account_records.hpp"
#include "os/accounts.hpp"
#include "os/security.hpp"
#include "setup/identity.hpp"
#include "setup_program/program.hpp"
#include "setup_program/refresh.hpp"
#include "tests/support/host_file.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::setup_program {
namespace {

using protocol::SetupErrorCode;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// "2026-12-15T21:03:04Z": a digit wherever the shape has a "d".
bool utc_time_shape(std::string_view text) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    return true;
}

// A scratch state folder on a machine with account records: natively the
// scratch drive's machine; in the Windows test build a folder that
// LAUNCH_HOST_MACHINE names for the test's life.
class ProvisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        drive_.mkdir("state");
        drive_.mkdir("work");
#ifdef _WIN32
        drive_.mkdir("machine");
        ::_putenv_s("LAUNCH_HOST_MACHINE", drive_.win("machine").c_str());
#endif
    }
#ifdef _WIN32
    void TearDown() override { ::_putenv_s("LAUNCH_HOST_MACHINE", ""); }
#endif

    std::string home() const { return drive_.win("state"); }
    fs::path machine_folder() const {
#ifdef _WIN32
        return drive_.host("machine");
#else
        return drive_.machine();
#endif
    }

    protocol::ElevationPayload payload(protocol::SetupMode mode) const {
        protocol::ElevationPayload p;
        p.offline_username = "TolvaBOffline";
        p.online_username = "TolvaBOnline";
        p.quarn_home = home();
        p.command_cwd = home();
        p.real_user = "alice";
        p.mode = mode;
        p.refresh_only = false;
        return p;
    }

    int run(const protocol::ElevationPayload& p) const {
        const auto encoded = protocol::encode_elevation_payload(p);
        EXPECT_TRUE(encoded.has_value());
        return run_setup_program({encoded.value_or("")}, [](std::string_view) { return std::optional<std::string>(); });
    }

    // The passwords the launcher would decrypt, by account name.
    std::map<std::string, std::string> decrypted_passwords() const {
        std::map<std::string, std::string> out;
        for (const auto identity : {setup::SandboxNetworkIdentity::Offline, setup::SandboxNetworkIdentity::Online}) {
            const auto selected = setup::select_identity(identity, home());
            EXPECT_TRUE(selected.has_value()) << selected.error().display_chain();
            if (selected && *selected) out[(*selected)->username] = (*selected)->password;
        }
        return out;
    }

    std::vector<os::AccountRecord> records() const {
        auto records = os::machine_account_records();
        EXPECT_TRUE(records.has_value()) << records.error().display_chain();
        return records.value_or(std::vector<os::AccountRecord>{});
    }

    // Every file of the scratch folder and the machine that holds `secret`.
    std::vector<std::string> files_holding(const std::string& secret) const {
        std::vector<std::string> found;
        for (const fs::path& root : {drive_.host(""), machine_folder()}) {
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                if (!entry.is_regular_file()) continue;
                if (test::read_host_file(entry.path()).find(secret) != std::string::npos) {
                    found.push_back(entry.path().string());
                }
            }
        }
        return found;
    }

    std::optional<protocol::SetupErrorReport> report() const {
        const fs::path path = drive_.host("state/.sandbox/setup_error.json");
        if (!fs::exists(path)) return std::nullopt;
        auto parsed = protocol::parse_setup_error_report(test::read_host_file(path));
        EXPECT_TRUE(parsed.has_value());
        if (!parsed) return std::nullopt;
        return *parsed;
    }

    test::ScratchDrive drive_;
};

TEST_F(ProvisionTest, EachModeLeavesBothAccountsAndTheRecordsTheLauncherReads) {
    struct Row {
        const char* name;
        protocol::SetupMode mode;
        std::vector<std::uint16_t> proxy_ports;
        bool allow_local_binding;
    };
    const Row rows[] = {
        {"full", protocol::SetupMode::full, {}, false},
        {"interactive-provision with proxy ports", protocol::SetupMode::interactive_provision, {3128, 8080}, false},
        {"provision-only allowing local binding", protocol::SetupMode::provision_only, {}, true},
    };
    std::set<std::string> every_password;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto p = payload(row.mode);
        p.proxy_ports = row.proxy_ports;
        p.allow_local_binding = row.allow_local_binding;
        ASSERT_EQ(run(p), 0) << (report() ? report()->message : "no report");
        EXPECT_FALSE(report().has_value());

        const auto marker = setup::load_marker(home());
        ASSERT_TRUE(marker.has_value());
        EXPECT_EQ(marker->version, 5u);
        EXPECT_EQ(marker->offline_username, "TolvaBOffline");
        EXPECT_EQ(marker->online_username, "TolvaBOnline");
        ASSERT_TRUE(marker->created_at.has_value());
        EXPECT_TRUE(utc_time_shape(*marker->created_at)) << *marker->created_at;
        EXPECT_EQ(marker->proxy_ports, row.proxy_ports);
        EXPECT_EQ(marker->allow_local_binding, row.allow_local_binding);
        EXPECT_TRUE(setup::sandbox_setup_is_complete(home(), nullptr));

        const auto passwords = decrypted_passwords();
        ASSERT_EQ(passwords.size(), 2u);
        const auto now = records();
        for (const auto& [name, password] : passwords) {
            SCOPED_TRACE(name);
            EXPECT_EQ(password.size(), kPasswordLength);
            EXPECT_TRUE(every_password.insert(password).second) << "a password came back";
            // The logon the runner's start makes accepts the decrypted password.
            const auto logon = os::records_check_logon(now, name, password);
            EXPECT_TRUE(logon.has_value()) << logon.error().display_chain();
            const auto flags = os::local_user_flags(name);
            ASSERT_TRUE(flags.has_value());
            EXPECT_EQ(*flags & (setup::kUfAccountDisable | setup::kUfPasswordExpired), 0u);
            EXPECT_THAT(files_holding(password), ::testing::IsEmpty());
        }
    }
    // Every run reset the same two accounts.
    EXPECT_EQ(records().size(), 2u);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(drive_.host("state/.sandbox-secrets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST_F(ProvisionTest, ARerunResetsThePasswordsAndRepairsTheAccountsInPlace) {
    // Accounts left unusable by someone else, beside an account of the user.
    const auto old_verifier = os::password_verifier("an old password");
    ASSERT_TRUE(old_verifier.has_value());
    const std::vector<os::AccountRecord> before = {
        {"alice", "S-1-5-21-7-7-7-1001", 0, {*old_verifier}},
        {"TolvaBOffline", "S-1-5-21-7-7-7-1002", setup::kUfAccountDisable, {*old_verifier}},
        {"TolvaBOnline", "S-1-5-21-7-7-7-1003", setup::kUfPasswordExpired, {*old_verifier}},
    };
    ASSERT_TRUE(os::write_machine_account_records(before).has_value());

    ASSERT_EQ(run(payload(protocol::SetupMode::interactive_provision)), 0);
    const auto first = decrypted_passwords();
    ASSERT_EQ(run(payload(protocol::SetupMode::interactive_provision)), 0);
    const auto second = decrypted_passwords();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);

    const auto after = records();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].name, "alice");
    EXPECT_EQ(after[0].reserved, before[0].reserved) << "an account of the user was changed";
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(after[i].name);
        EXPECT_EQ(after[i].sid, before[i].sid);
        EXPECT_EQ(after[i].flags & (setup::kUfAccountDisable | setup::kUfPasswordExpired), 0u);
        EXPECT_NE(first.at(after[i].name), second.at(after[i].name));
        EXPECT_TRUE(os::records_check_logon(after, after[i].name, second.at(after[i].name)).has_value());
        EXPECT_FALSE(os::records_check_logon(after, after[i].name, first.at(after[i].name)).has_value());
        EXPECT_FALSE(os::records_check_logon(after, after[i].name, "an old password").has_value());
    }
}

TEST_F(ProvisionTest, RootsInThePayloadGetTheRefreshsGrants) {
    auto p = payload(protocol::SetupMode::full);
    p.command_cwd = drive_.win("work");
    p.write_roots = {drive_.win("work")};
    ASSERT_EQ(run(p), 0);
    // The capability SIDs the grants are made for now exist, as a refresh leaves them.
    EXPECT_TRUE(fs::exists(drive_.host("state/cap_sid")));
#ifndef _WIN32
    const auto dacl = os::read_path_dacl(drive_.win("work"));
    ASSERT_TRUE(dacl.has_value());
    // The two sandbox accounts and the workspace's capability SID: a write
    // must pass the account's own check and the restricting SIDs' check.
    ASSERT_EQ(dacl->entries.size(), 3u);
    for (const auto& entry : dacl->entries) EXPECT_EQ(entry.mask, kWriteGrantMask);
#endif
}

TEST_F(ProvisionTest, AFailedStepLeavesItsReportANonZeroExitAndNoMarker) {
    struct Row {
        const char* name;
        std::function<void()> damage;
        SetupErrorCode code;
        std::string message_part;
    };
    const Row rows[] = {
        {"the secrets folder's place holds a file", [&] { drive_.write("state\\.sandbox-secrets", "x"); },
         SetupErrorCode::HelperSandboxDirCreateFailed, ".sandbox-secrets"},
        {"the machine's account records are damaged",
         [&] { std::ofstream(machine_folder() / "accounts", std::ios::binary) << "not an account line\n"; },
         SetupErrorCode::HelperUserCreateOrUpdateFailed, "create or update TolvaBOffline: "},
        {"a folder stands where the users file goes",
         [&] { drive_.write("state\\.sandbox-secrets\\sandbox_users.json\\inside", "x"); },
         SetupErrorCode::HelperUsersFileWriteFailed, "sandbox_users.json"},
        {"a folder stands where the marker goes", [&] { drive_.write("state\\.sandbox\\setup_marker.json\\inside", "x"); },
         SetupErrorCode::HelperSetupMarkerWriteFailed, "setup_marker.json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(drive_.host("state"));
        fs::remove_all(machine_folder() / "accounts");
        drive_.mkdir("state");
        row.damage();
        EXPECT_EQ(run(payload(protocol::SetupMode::interactive_provision)), kFailureExitCode);
        const auto left = report();
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(left->code, row.code);
        EXPECT_THAT(left->message, HasSubstr(row.message_part));
        EXPECT_FALSE(fs::is_regular_file(drive_.host("state/.sandbox/setup_marker.json")));
    }
}

TEST(ProvisionPasswords, AreLongFreshAndOfEveryKind) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto password = generate_password();
        ASSERT_TRUE(password.has_value());
        EXPECT_EQ(password->size(), kPasswordLength);
        EXPECT_TRUE(seen.insert(*password).second);
        EXPECT_NE(password->find_first_of("ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos);
        EXPECT_NE(password->find_first_of("abcdefghijkmnopqrstuvwxyz"), std::string::npos);
        EXPECT_NE(password->find_first_of("23456789"), std::string::npos);
        EXPECT_NE(password->find_first_of("!#%+-.:=?@_~"), std::string::npos);
    }
}

}  // namespace
}  // namespace pnl::setup_program
