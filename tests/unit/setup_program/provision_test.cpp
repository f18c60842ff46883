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
#include <future>
#include <thread>
#include <map>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "os/account_records.hpp"
#include "os/accounts.hpp"
#include "os/child_token.hpp"
#include "os/firewall.hpp"
#include "os/machine_lock.hpp"
#include "os/security.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/profile.hpp"
#include "sandbox/cap.hpp"
#include "sandbox/effective_access.hpp"
#include "sandbox/firewall.hpp"
#include "sandbox/resolved_permissions.hpp"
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
    // The shape is twenty characters long. Each 'd' stands for one ASCII digit and every other
    // character must appear exactly as written, so a time with fractional seconds, or with
    // "+00:00" in place of the final "Z", fails.
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    // The length check comes first so the indexed loop below never reads past either view. A
    // nineteen-character text is rejected here without being scanned.
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Where the shape has 'd', the text must hold a digit. Elsewhere the text's character must
        // equal the shape's. So a letter in a digit place fails, and so does a digit where the
        // shape has '-', ':', 'T' or 'Z'.
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    return true;
}

// A scratch state folder on a machine with account records: natively the
// scratch drive's machine; in the Windows test build a folder that
// LAUNCH_HOST_MACHINE names for the test's life.
class ProvisionTest : public ::testing::Test {
protected:
    // Every test starts with empty state and work folders and the machine records of the two
    // users. Tests that rerun setup once per row repeat parts of this themselves.
    void SetUp() override {
        drive_.mkdir("state");
        drive_.mkdir("work");
#ifdef _WIN32
        // In the Windows build the machine's records live in this folder. The environment variable
        // below points the os layer at it until TearDown clears it.
        drive_.mkdir("machine");
        ::_putenv_s("LAUNCH_HOST_MACHINE", drive_.win("machine").c_str());
#endif
        // Seeding the records gives the requester an account whose SID resolves. The sandbox
        // accounts stay absent until a run creates them, which is what every
        // sandbox_accounts().empty() check relies on.
        write_users_of_the_machine();
    }

    // The user who asks for the setup ("alice", this process's own user)
    // and another user of the machine ("bob").
    void write_users_of_the_machine() const {
        // Both users get the same verifier. No test logs on with it; it only makes the two records
        // complete.
        const auto verifier = os::password_verifier("a password of the user's");
        // An ASSERT in a void helper returns only from the helper. The calling test carries on
        // with the failure recorded.
        ASSERT_TRUE(verifier.has_value());
        ASSERT_TRUE(os::write_machine_account_records({{"alice", own_sid(), 0, {*verifier}},
                                                       {"bob", "S-1-5-21-7-7-7-1005", 0, {*verifier}}})
                        .has_value());
    }

    // own_sid reads the SID from this process's token, so "the requester" in every row means the
    // user running the tests.
    static std::string own_sid() {
        auto token = os::open_current_process_token();
        EXPECT_TRUE(token.has_value());
        // When the token cannot be opened, the failure is recorded and an empty string comes back.
        // Comparisons against the requester's SID then fail instead of crashing.
        if (!token) return "";
        const auto sid = sandbox::get_user_sid_bytes(*token);
        EXPECT_TRUE(sid.has_value());
        return sid ? os::sid_to_string(*sid).value_or("") : "";
    }

    // The sandbox accounts among the machine's records.
    std::vector<os::AccountRecord> sandbox_accounts() const {
        // The records come back by value, so moving matching entries out of that temporary list
        // leaves nothing else without its data.
        std::vector<os::AccountRecord> out;
        for (auto& record : records()) {
            // The prefix matches both sandbox account names the payload sets, and neither seeded
            // user. An empty result therefore means no run created or reset a sandbox account.
            if (record.name.starts_with("TolvaB")) out.push_back(std::move(record));
        }
        return out;
    }
#ifdef _WIN32
    // Clears the variable so a later test does not inherit this test's machine folder.
    void TearDown() override { ::_putenv_s("LAUNCH_HOST_MACHINE", ""); }
#endif

    // The state folder as a Windows path, the form the payload carries. drive_.host gives the same
    // place as a path this process can open.
    std::string home() const { return drive_.win("state"); }
    // This folder holds the machine's account records, firewall files, machine key and security
    // records, which tests damage, scan or snapshot.
    fs::path machine_folder() const {
#ifdef _WIN32
        return drive_.host("machine");
#else
        return drive_.machine();
#endif
    }

    // The home and the working folder both point at the state folder. The payload has no roots and
    // no proxy ports, and it asks for a setup rather than a refresh. Rows then change single
    // fields.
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
        // An encoding failure is recorded here, and an empty argument is passed on.
        const auto encoded = protocol::encode_elevation_payload(p);
        EXPECT_TRUE(encoded.has_value());
        // The encoded payload is the program's only argument. The callback gives no value for any
        // name it is asked.
        return run_setup_program({encoded.value_or("")}, [](std::string_view) { return std::optional<std::string>(); });
    }

    // The passwords the launcher would decrypt, by account name.
    std::map<std::string, std::string> decrypted_passwords() const {
        std::map<std::string, std::string> out;
        // Each identity is read the way the launcher reads it. An identity with no stored account
        // adds nothing to the map, so callers check for size 2 to know that both were found under
        // different usernames.
        for (const auto identity : {setup::SandboxNetworkIdentity::Offline, setup::SandboxNetworkIdentity::Online}) {
            const auto selected = setup::select_identity(identity, home());
            EXPECT_TRUE(selected.has_value()) << selected.error().display_chain();
            // The outer check is the lookup's success and the inner one whether an account exists.
            // Both must hold before the username and password are read.
            if (selected && *selected) out[(*selected)->username] = (*selected)->password;
        }
        return out;
    }

    std::vector<os::AccountRecord> records() const {
        // On error the failure is recorded and an empty list comes back. Count and index checks
        // that follow then fail instead of aborting the test.
        auto records = os::machine_account_records();
        EXPECT_TRUE(records.has_value()) << records.error().display_chain();
        return records.value_or(std::vector<os::AccountRecord>{});
    }

    // Every file of the scratch folder and the machine that holds `secret`.
    std::vector<std::string> files_holding(const std::string& secret) const {
        std::vector<std::string> found;
        // Both the scratch folder and the machine folder are walked. A password left in the
        // machine's records or in any state file is therefore found.
        for (const fs::path& root : {drive_.host(""), machine_folder()}) {
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                // Only regular files are read, and each is searched whole for the plain text of
                // the secret.
                if (!entry.is_regular_file()) continue;
                if (test::read_host_file(entry.path()).find(secret) != std::string::npos) {
                    found.push_back(entry.path().string());
                }
            }
        }
        return found;
    }

    std::optional<protocol::SetupErrorReport> report() const {
        // The report lives in the home's sandbox folder. Success paths expect it to be absent.
        const fs::path path = drive_.host("state/.sandbox/setup_error.json");
        if (!fs::exists(path)) return std::nullopt;
        auto parsed = protocol::parse_setup_error_report(test::read_host_file(path));
        // A report that fails to parse is recorded as a failure and treated like a missing one.
        EXPECT_TRUE(parsed.has_value());
        if (!parsed) return std::nullopt;
        return *parsed;
    }

    test::ScratchDrive drive_;
};

TEST_F(ProvisionTest, EachModeLeavesBothAccountsAndTheRecordsTheLauncherReads) {
    // Each row is one mode, paired with the proxy and local-binding settings the marker must echo
    // back.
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
    // This set collects passwords across all rows. Each run must add two passwords never seen
    // before, six distinct ones over the three rows.
    std::set<std::string> every_password;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto p = payload(row.mode);
        p.proxy_ports = row.proxy_ports;
        p.allow_local_binding = row.allow_local_binding;
        // If the run fails, the report's message, if one was left, explains the non-zero exit.
        ASSERT_EQ(run(p), 0) << (report() ? report()->message : "no report");
        // A successful run must leave no report behind.
        EXPECT_FALSE(report().has_value());

        // The marker is read back the way the launcher reads it. Its fields must carry the
        // payload's account names and network settings.
        const auto marker = setup::load_marker(home());
        ASSERT_TRUE(marker.has_value());
        EXPECT_EQ(marker->version, 5u);
        EXPECT_EQ(marker->offline_username, "TolvaBOffline");
        EXPECT_EQ(marker->online_username, "TolvaBOnline");
        ASSERT_TRUE(marker->created_at.has_value());
        EXPECT_TRUE(utc_time_shape(*marker->created_at)) << *marker->created_at;
        EXPECT_EQ(marker->proxy_ports, row.proxy_ports);
        EXPECT_EQ(marker->allow_local_binding, row.allow_local_binding);
        // The launcher's completeness check must accept the home the run just set up.
        EXPECT_TRUE(setup::sandbox_setup_is_complete(home(), nullptr));

        const auto passwords = decrypted_passwords();
        // Two entries means both identities resolved to accounts with different usernames.
        ASSERT_EQ(passwords.size(), 2u);
        const auto now = records();
        for (const auto& [name, password] : passwords) {
            SCOPED_TRACE(name);
            // Each password has the fixed length generate_password produces, which
            // ProvisionPasswords checks separately.
            EXPECT_EQ(password.size(), kPasswordLength);
            // insert returns false for a password seen in this row or an earlier one, which would
            // mean a rerun reused a secret.
            EXPECT_TRUE(every_password.insert(password).second) << "a password came back";
            // The logon the runner's start makes accepts the decrypted password.
            const auto logon = os::records_check_logon(now, name, password);
            // The logon is checked against the records read after this run, so a verifier left
            // from an earlier run would not pass.
            EXPECT_TRUE(logon.has_value()) << logon.error().display_chain();
            const auto flags = os::local_user_flags(name);
            ASSERT_TRUE(flags.has_value());
            // Both accounts must end enabled and without an expired password.
            EXPECT_EQ(*flags & (setup::kUfAccountDisable | setup::kUfPasswordExpired), 0u);
            // The plain password may appear in no file. The launcher obtains it only by decrypting
            // the users file.
            EXPECT_THAT(files_holding(password), ::testing::IsEmpty());
        }
    }
    // Every run reset the same two accounts.
    EXPECT_EQ(sandbox_accounts().size(), 2u);
#ifndef _WIN32
    // Outside Windows, the secrets folder's mode is checked directly.
    struct stat st {};
    ASSERT_EQ(::stat(drive_.host("state/.sandbox-secrets").c_str(), &st), 0);
    // Masking with 0777 drops the type and special bits, so only owner-only rwx (0700) passes.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST_F(ProvisionTest, ARerunResetsThePasswordsAndRepairsTheAccountsInPlace) {
    // Accounts left unusable by someone else, beside an account of the user.
    const auto old_verifier = os::password_verifier("an old password");
    ASSERT_TRUE(old_verifier.has_value());
    // The requester's record comes first so it can be compared by index. The two sandbox accounts
    // already exist with fixed SIDs, one disabled and one with an expired password, and all three
    // records carry a verifier for a password the run does not know.
    const std::vector<os::AccountRecord> before = {
        {"alice", own_sid(), 0, {*old_verifier}},
        {"TolvaBOffline", "S-1-5-21-7-7-7-1002", setup::kUfAccountDisable, {*old_verifier}},
        {"TolvaBOnline", "S-1-5-21-7-7-7-1003", setup::kUfPasswordExpired, {*old_verifier}},
    };
    ASSERT_TRUE(os::write_machine_account_records(before).has_value());

    // Two runs in a row, each followed by a read of the passwords the launcher would decrypt.
    ASSERT_EQ(run(payload(protocol::SetupMode::interactive_provision)), 0);
    const auto first = decrypted_passwords();
    ASSERT_EQ(run(payload(protocol::SetupMode::interactive_provision)), 0);
    const auto second = decrypted_passwords();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);

    const auto after = records();
    // Three records means the run reused the existing sandbox accounts instead of adding more. The
    // checks below rely on the records keeping their order.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].name, "alice");
    // An unchanged reserved field shows that the requester's own record was written back as it
    // was.
    EXPECT_EQ(after[0].reserved, before[0].reserved) << "an account of the user was changed";
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(after[i].name);
        // The same SID as before shows the account was repaired, not deleted and made again.
        EXPECT_EQ(after[i].sid, before[i].sid);
        // The run cleared both the disabled flag and the expired-password flag.
        EXPECT_EQ(after[i].flags & (setup::kUfAccountDisable | setup::kUfPasswordExpired), 0u);
        // Every rerun sets a new password for each account.
        EXPECT_NE(first.at(after[i].name), second.at(after[i].name));
        // Only the latest password logs on. The first run's password and the planted one are both
        // rejected.
        EXPECT_TRUE(os::records_check_logon(after, after[i].name, second.at(after[i].name)).has_value());
        EXPECT_FALSE(os::records_check_logon(after, after[i].name, first.at(after[i].name)).has_value());
        EXPECT_FALSE(os::records_check_logon(after, after[i].name, "an old password").has_value());
    }
}

// Every file and folder below `root` with its content and permission bits,
// and the access records the machine keeps: what an elevated run must leave
// alone outside its job.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root gives an empty map, so a tree that never existed compares equal to one that
    // exists but is empty.
    if (!fs::exists(root)) return out;
    // With default options the iterator does not descend through directory links. A link inside
    // the root is recorded as an entry of its own, not followed.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // symlink_status describes a link itself rather than its target. If a run replaced a file
        // with a link, the entry's bits change and it loses its content part.
        const auto status = fs::symlink_status(entry.path());
        // The value is the permission bits as a number, plus ":" and the content for regular
        // files. For example, a file with mode 0644 holding "x" is stored as "420:x".
        std::string value = std::to_string(static_cast<unsigned>(status.permissions()));
        if (fs::is_regular_file(status)) value += ":" + test::read_host_file(entry.path());
        // Keys are relative to the root, so two snapshots of the same tree compare entry by entry.
        out[fs::relative(entry.path(), root).string()] = value;
    }
    return out;
}

TEST_F(ProvisionTest, RootsFromTheRequesterAreRefusedAndNoCapabilitySidIsRead) {
    // The requester writes cap_sid and names the roots; an elevated run that
    // granted from them would hand Everyone a system folder.
    drive_.write("state\\cap_sid",
                 R"({"workspace":"S-1-1-0","readonly":"S-1-1-0","workspace_by_cwd":{},"writable_root_by_path":{}})");
    // This folder plays a system folder. Each row names it as one kind of root and also as the
    // working folder.
    drive_.mkdir("system32");
    // Read before any run, so each row can show the cap_sid file was never rewritten.
    const auto cap_sid_before = test::read_host_file(drive_.host("state/cap_sid"));
    struct Row {
        const char* name;
        std::function<void(protocol::ElevationPayload&)> roots;
    };
    const Row rows[] = {
        {"a write root", [&](auto& p) { p.write_roots = {drive_.win("system32")}; }},
        {"a read root", [&](auto& p) { p.read_roots = {drive_.win("system32")}; }},
        {"a deny-read path", [&](auto& p) { p.deny_read_paths = {drive_.win("system32")}; }},
        {"a deny-write path", [&](auto& p) { p.deny_write_paths = {drive_.win("system32")}; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh payload, so exactly one kind of root is named per run.
        auto p = payload(protocol::SetupMode::interactive_provision);
        p.command_cwd = drive_.win("system32");
        row.roots(p);
        // The requester's roots are refused as bad arguments, before any account is touched.
        EXPECT_EQ(run(p), kFailureExitCode);
        const auto left = report();
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(left->code, SetupErrorCode::HelperRequestArgsFailed);
        EXPECT_TRUE(sandbox_accounts().empty()) << "accounts were reset for a refused payload";
        // The file still holds the same bytes, so the refused run did not rewrite the capability
        // SIDs.
        EXPECT_EQ(test::read_host_file(drive_.host("state/cap_sid")), cap_sid_before);
#ifndef _WIN32
        // Only in the non-Windows build can the os layer read the folder's DACL back here.
        const auto dacl = os::read_path_dacl(drive_.win("system32"));
        ASSERT_TRUE(dacl.has_value());
        // Only what the drive's root hands down: no entry of its own.
        for (const auto& e : dacl->entries) EXPECT_NE(e.flags & os::access::kInherited, 0) << e.sid;
#endif
    }
}

TEST_F(ProvisionTest, LinkedStateIsRefusedAndNothingOutsideTheHomeChanges) {
    struct Row {
        const char* name;
        // Plants the link; false when the system cannot make one.
        std::function<bool()> plant;
        // The home the payload names. Rows that link the home itself name the link instead.
        std::string home_folder = "state";
        // Whether the sandbox folder itself stays plain, so a report can be left.
        bool report_expected = true;
    };
    // The two rows with report_expected false link the sandbox folder or the whole home. In those
    // rows the report file would itself be written through the link.
    const Row rows[] = {
        {"the sandbox folder links out", [&] { return drive_.dir_link("state\\.sandbox", "outside"); }, "state", false},
        {"the secrets folder links out", [&] { return drive_.dir_link("state\\.sandbox-secrets", "outside"); }},
        {"the home itself links out", [&] { return drive_.dir_link("linked", "outside"); }, "linked", false},
        {"the marker links to a file outside",
         [&] { return drive_.file_link("state\\.sandbox\\setup_marker.json", "outside\\victim.txt"); }},
        {"the users file links to a file outside",
         [&] { return drive_.file_link("state\\.sandbox-secrets\\sandbox_users.json", "outside\\victim.txt"); }},
        {"the error report links to a file outside",
         [&] { return drive_.file_link("state\\.sandbox\\setup_error.json", "outside\\victim.txt"); }},
        {"a log file links to a file outside",
         [&] { return drive_.file_link("state\\.sandbox\\sandbox.2026-01-01.log", "outside\\victim.txt"); }},
        {"the users file is a second name of a file outside",
         [&] {
             // The hard link needs its parent folder to exist. The error_code overload reports
             // failure through ec, so a system without hard links skips this row rather than
             // throwing.
             drive_.mkdir("state\\.sandbox-secrets");
             std::error_code ec;
             fs::create_hard_link(drive_.host("outside/victim.txt"),
                                  drive_.host("state/.sandbox-secrets/sandbox_users.json"), ec);
             return !ec;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts clean: earlier rows' links, state and outside tree are removed.
        fs::remove_all(drive_.host("state"));
        fs::remove_all(drive_.host("linked"));
        fs::remove_all(drive_.host("outside"));
        // The machine's records go back to the two users, so a row that did reset accounts cannot
        // hide a later one.
        write_users_of_the_machine();
        drive_.mkdir("state");
        // The outside tree is refilled with one file and an empty subfolder. The links point at
        // these.
        drive_.write("outside\\victim.txt", "the administrator's file");
        drive_.mkdir("outside\\inner");
#ifndef _WIN32
        // The outside folder gets fixed permission bits, so the snapshot starts from a known mode
        // that any grant by the run would change.
        fs::permissions(drive_.host("outside"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
#endif
        // GTEST_SKIP ends the whole test, not just this row. Once one row cannot plant its link,
        // the rows after it go unchecked.
        if (!row.plant()) GTEST_SKIP() << "no links on this system";
        // Snapshots are taken after planting, so the link is part of the baseline and only the
        // run's own changes count.
        const auto outside_before = snapshot(drive_.host("outside"));
        const auto dacls_before = snapshot(machine_folder() / "security");

        auto p = payload(protocol::SetupMode::interactive_provision);
        // The working folder follows the home, so a linked home is named in both places.
        p.quarn_home = drive_.win(row.home_folder);
        p.command_cwd = p.quarn_home;
        EXPECT_EQ(run(p), kFailureExitCode);

        // The tree the links reach must be unchanged, and so must the machine's access records.
        EXPECT_EQ(snapshot(drive_.host("outside")), outside_before);
        EXPECT_EQ(snapshot(machine_folder() / "security"), dacls_before);
        // The refusal must come before any account reset.
        EXPECT_TRUE(sandbox_accounts().empty()) << "accounts were reset before the refusal";
        if (row.report_expected) {
            const auto left = report();
            ASSERT_TRUE(left.has_value());
            // Every refused link leads to the code for failing to create the sandbox folders.
            EXPECT_EQ(left->code, SetupErrorCode::HelperSandboxDirCreateFailed);
        }
    }
}

TEST_F(ProvisionTest, AFailedStepLeavesItsReportANonZeroExitAndNoMarker) {
    struct Row {
        const char* name;
        std::function<void()> damage;
        SetupErrorCode code;
        std::string message_part;
    };
    // Each row breaks one step: a file where a folder goes, unreadable account records, or a
    // folder where a file goes. The row also gives the code and the message text it must produce.
    const Row rows[] = {
        {"the secrets folder's place holds a file", [&] { drive_.write("state\\.sandbox-secrets", "x"); },
         SetupErrorCode::HelperSandboxDirCreateFailed, ".sandbox-secrets"},
        {"the machine's account records are damaged",
         [&] { std::ofstream(machine_folder() / "accounts", std::ios::binary) << "not an account line\n"; },
         SetupErrorCode::HelperSidResolveFailed, "resolve real_user alice: "},
        {"a folder stands where the users file goes",
         [&] { drive_.write("state\\.sandbox-secrets\\sandbox_users.json\\inside", "x"); },
         SetupErrorCode::HelperUsersFileWriteFailed, "sandbox_users.json"},
        {"a folder stands where the marker goes", [&] { drive_.write("state\\.sandbox\\setup_marker.json\\inside", "x"); },
         SetupErrorCode::HelperSetupMarkerWriteFailed, "setup_marker.json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The damage is applied after the records are reset. This order matters for the row that
        // overwrites the machine's accounts file.
        fs::remove_all(drive_.host("state"));
        write_users_of_the_machine();
        drive_.mkdir("state");
        row.damage();
        EXPECT_EQ(run(payload(protocol::SetupMode::interactive_provision)), kFailureExitCode);
        const auto left = report();
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(left->code, row.code);
        // The message must name the part that failed: the folder, the file, or the requester whose
        // SID could not be resolved.
        EXPECT_THAT(left->message, HasSubstr(row.message_part));
        // A failed step must leave no marker, so a later launch cannot take the half-done setup as
        // complete.
        EXPECT_FALSE(fs::is_regular_file(drive_.host("state/.sandbox/setup_marker.json")));
    }
}

// What a machine's firewall lets the offline account reach once our setup
// program made it, and what a later refresh says of it.
class ProvisionFirewallTest : public ProvisionTest {
protected:
    std::string offline_sid() const {
        const auto sid = os::lookup_account_sid("TolvaBOffline");
        EXPECT_TRUE(sid.has_value());
        // An unresolved name yields an empty SID string after the failure is recorded.
        // connect_allowed then judges a SID that matches no rule.
        return os::sid_to_string(sid.value_or(os::SidBytes{})).value_or("");
    }
    std::vector<os::FirewallRule> machine_rules() const {
        auto policy = os::FirewallPolicy::open();
        EXPECT_TRUE(policy.has_value());
        if (!policy) return {};
        // Only the rules that machine_offline_firewall_rules picks out of the machine's policy are
        // returned.
        auto rules = sandbox::machine_offline_firewall_rules(*policy);
        EXPECT_TRUE(rules.has_value());
        return rules.value_or(std::vector<os::FirewallRule>{});
    }
    protocol::ElevationPayload refresh_payload() const {
        auto p = payload(protocol::SetupMode::full);
        // The fields match a full setup, but the payload is marked as a refresh. The tests expect
        // a refresh to check the machine's rules against the marker.
        p.refresh_only = true;
        return p;
    }
};

TEST_F(ProvisionFirewallTest, TheOfflineAccountReachesOnlyItsProxyPorts) {
    struct Connect {
        const char* to;
        std::uint16_t port;
        bool allowed;
    };
    struct Row {
        const char* name;
        std::vector<std::uint16_t> proxy_ports;
        bool allow_local_binding;
        std::vector<Connect> connects;
    };
    // The first row tries loopback on each proxy port over both IP versions, another loopback
    // address on a proxy port, other local ports, and outside addresses, including an IPv4-mapped
    // IPv6 form. With no proxy ports, loopback stays closed. Local binding opens loopback on any
    // port while outside stays closed.
    const Row rows[] = {
        {"proxy ports 3128 and 8080",
         {3128, 8080},
         false,
         {{"127.0.0.1", 3128, true},
          {"127.0.0.1", 8080, true},
          {"::1", 8080, true},
          {"127.0.0.1", 22, false},
          {"127.0.0.1", 8081, false},
          {"127.1.2.3", 3128, true},
          {"93.184.216.34", 443, false},
          {"10.0.0.1", 3128, false},
          {"::ffff:93.184.216.34", 443, false},
          {"2001:db8::1", 80, false}}},
        {"no proxy ports", {}, false, {{"127.0.0.1", 8080, false}, {"192.168.1.1", 53, false}}},
        {"local binding", {}, true, {{"127.0.0.1", 22, true}, {"::1", 5000, true}, {"8.8.8.8", 53, false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto p = payload(protocol::SetupMode::full);
        p.proxy_ports = row.proxy_ports;
        p.allow_local_binding = row.allow_local_binding;
        // Each row sets up again with its own settings, replacing the previous row's rules.
        ASSERT_EQ(run(p), 0) << (report() ? report()->message : "no report");
        const auto rules = machine_rules();
        // Four rules are on the machine whatever the row's settings.
        ASSERT_EQ(rules.size(), 4u);
        for (const auto& c : row.connects) {
            SCOPED_TRACE(std::string(c.to) + ":" + std::to_string(c.port));
            // Judged for the offline account's SID as it is read from the machine now.
            const auto allowed = sandbox::connect_allowed(rules, offline_sid(), c.to, c.port);
            ASSERT_TRUE(allowed.has_value()) << allowed.error().display_chain();
            EXPECT_EQ(*allowed, c.allowed);
            // The rules are the offline account's alone.
            const auto other = sandbox::connect_allowed(rules, "S-1-5-21-7-7-7-1999", c.to, c.port);
            // A SID that no rule names is allowed every connection, including those the offline
            // account is denied.
            ASSERT_TRUE(other.has_value());
            EXPECT_TRUE(*other);
        }
        // A refresh finds the rules its marker claims.
        EXPECT_EQ(run(refresh_payload()), 0) << (report() ? report()->message : "no report");
    }
}

TEST_F(ProvisionFirewallTest, NoMarkerClaimsRulesTheMachineDoesNotHold) {
    // Rules that cannot be made: no marker, and the report says why.
    struct Row {
        const char* name;
        std::function<void()> damage;
        SetupErrorCode code;
    };
    // Each row damages the machine folder with an empty firewall-off file or a firewall file
    // holding an unreadable line.
    const Row rows[] = {
        {"the firewall is off", [&] { std::ofstream(machine_folder() / "firewall-off") << ""; },
         SetupErrorCode::HelperFirewallPolicyIneffective},
        {"the firewall's rules cannot be read",
         [&] { std::ofstream(machine_folder() / "firewall", std::ios::binary) << "not a rule\n"; },
         SetupErrorCode::HelperFirewallRuleCreateOrAddFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(drive_.host("state"));
        // Both firewall files are removed before each row, so one row's damage does not carry into
        // the next.
        fs::remove(machine_folder() / "firewall");
        fs::remove(machine_folder() / "firewall-off");
        drive_.mkdir("state");
        row.damage();
        // A full setup needs the firewall rules, so it must fail in both cases.
        EXPECT_EQ(run(payload(protocol::SetupMode::full)), kFailureExitCode);
        const auto left = report();
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(left->code, row.code);
        // The marker claims rules, so none may be written when the rules were not made.
        EXPECT_FALSE(fs::is_regular_file(drive_.host("state/.sandbox/setup_marker.json")));
    }
}

TEST_F(ProvisionFirewallTest, ARefreshRefusesRulesThatDifferFromTheMarkers) {
    auto p = payload(protocol::SetupMode::full);
    p.proxy_ports = {8080};
    // A full setup with one proxy port leaves the four rules of which every row below alters a
    // copy.
    ASSERT_EQ(run(p), 0);
    const auto made = machine_rules();
    ASSERT_EQ(made.size(), 4u);
    struct Row {
        const char* name;
        std::function<void(std::vector<os::FirewallRule>&)> change;
    };
    // Each change alters one rule: disabled, a different remote port list, another user's SID, or
    // the first rule removed.
    const Row rows[] = {
        {"the outbound rule switched off", [](auto& rules) { rules[0].enabled = false; }},
        {"the loopback rule opened to every port", [](auto& rules) { rules[1].remote_ports = "1"; }},
        {"the outbound rule moved to another account", [](auto& rules) { rules[0].user_sid = "S-1-5-21-7-7-7-1999"; }},
        {"the outbound rule gone", [](auto& rules) { rules.erase(rules.begin()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the rules as made, so changes do not pile up across rows.
        auto changed = made;
        row.change(changed);
        // The machine's firewall file is overwritten with the altered rules. .value() throws if
        // formatting fails.
        std::ofstream(machine_folder() / "firewall", std::ios::binary | std::ios::trunc)
            << os::format_firewall_records(changed).value();
        EXPECT_EQ(run(refresh_payload()), kFailureExitCode);
        const auto left = report();
        ASSERT_TRUE(left.has_value());
        // A mismatch is reported as a failed rule check, not as a failure to create rules.
        EXPECT_EQ(left->code, SetupErrorCode::HelperFirewallRuleVerifyFailed);
    }
    // The same rules in the firewall's other ways of writing them hold.
    auto rewritten = made;
    // The loopback rule's addresses written as a network with a mask.
    rewritten[1].remote_addresses = "127.0.0.0/255.0.0.0,::1";
    // The outbound rule's addresses as ranges and a prefix that together cover every address but
    // the loopback ones. A refresh must compare what the addresses cover, not their text.
    rewritten[0].remote_addresses = "::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,128.0.0.0/1,0.0.0.0-126.255.255.255,::";
    std::ofstream(machine_folder() / "firewall", std::ios::binary | std::ios::trunc)
        << os::format_firewall_records(rewritten).value();
    // This refresh runs after the four refused ones and must still succeed.
    EXPECT_EQ(run(refresh_payload()), 0) << (report() ? report()->message : "no report");
}

TEST_F(ProvisionTest, TheSecretsFolderIsTheRequestingUsersAndNobodyElseCanBeNamed) {
    struct Row {
        const char* name;
        std::string real_user;
        std::optional<SetupErrorCode> refused;
    };
    // Only the requester's own name is accepted. Another known user and an empty name are refused
    // as bad arguments, while an unknown name fails when its SID cannot be resolved.
    const Row rows[] = {
        {"the user who asked", "alice", std::nullopt},
        {"another user of the machine", "bob", SetupErrorCode::HelperRequestArgsFailed},
        {"a name nobody has", "mallory", SetupErrorCode::HelperSidResolveFailed},
        {"no name", "", SetupErrorCode::HelperRequestArgsFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(drive_.host("state"));
        write_users_of_the_machine();
        drive_.mkdir("state");
        auto p = payload(protocol::SetupMode::interactive_provision);
        p.real_user = row.real_user;
        const int exit_code = run(p);
        // Refused rows check that nothing was made for the named user, then move on to the next
        // row.
        if (row.refused) {
            EXPECT_EQ(exit_code, kFailureExitCode);
            const auto left = report();
            ASSERT_TRUE(left.has_value());
            EXPECT_EQ(left->code, *row.refused);
            EXPECT_TRUE(sandbox_accounts().empty()) << "accounts were reset for someone else";
            // No users file may exist, since it would hold passwords for accounts set up for
            // someone else.
            EXPECT_FALSE(fs::exists(drive_.host("state/.sandbox-secrets/sandbox_users.json")));
            continue;
        }
        ASSERT_EQ(exit_code, 0) << (report() ? report()->message : "no report");
#ifndef _WIN32
        const auto dacl = os::read_path_dacl(drive_.win("state\\.sandbox-secrets"));
        ASSERT_TRUE(dacl.has_value());
        // Handed down to everything below, and nothing inherited from above.
        constexpr std::uint8_t kDown = os::access::kObjectInherit | os::access::kContainerInherit;
        // Exactly three allow entries in this order: SYSTEM, Administrators and the requester,
        // each with full access. Comparing the whole vector fails on any extra entry or a
        // different order.
        const std::vector<os::AccessEntry> expected = {
            {os::AccessEntry::Kind::allow, os::kFileAllAccess, "S-1-5-18", kDown},
            {os::AccessEntry::Kind::allow, os::kFileAllAccess, "S-1-5-32-544", kDown},
            {os::AccessEntry::Kind::allow, os::kFileAllAccess, own_sid(), kDown},
        };
        EXPECT_EQ(dacl->entries, expected);
#endif
    }
}

TEST_F(ProvisionTest, ARunWaitsForNoOtherAndFailsWithTheLockCodeWhenOneIsUnderWay) {
    // Another run holds the machine's lock, from another thread (a named
    // mutex is re-entrant for the thread that holds it).
    std::promise<void> held;
    std::promise<void> release;
    // The helper thread takes the lock without waiting, then blocks until released.
    std::thread other([&] {
        auto lock = os::MachineLock::acquire(kProvisioningLockName, std::chrono::milliseconds(0));
        EXPECT_TRUE(lock.has_value()) << lock.error().display_chain();
        held.set_value();
        release.get_future().wait();
    });
    // Waiting here guarantees the lock is held before the run below tries to take it.
    held.get_future().wait();
    // run_provisioning is given 50 ms to take the lock, and the other thread holds it longer than
    // that.
    const auto refused = run_provisioning(payload(protocol::SetupMode::interactive_provision), std::chrono::milliseconds(50));
    // Release and join come before any ASSERT. An ASSERT's early return with the thread still
    // joinable would end the process in std::thread's destructor.
    release.set_value();
    other.join();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, SetupErrorCode::HelperSandboxLockFailed);
    // A run refused the lock creates no accounts.
    EXPECT_TRUE(sandbox_accounts().empty());
    // Released, the lock is there for the next run.
    EXPECT_TRUE(run_provisioning(payload(protocol::SetupMode::interactive_provision), std::chrono::milliseconds(0))
                    .has_value());
}

#ifndef _WIN32
TEST_F(ProvisionTest, AReprovisionThatFailsAfterTheResetLeavesASetupLaunchesReportAsRequired) {
    // A first setup succeeds, and its passwords are kept for the logon check below.
    ASSERT_EQ(run(payload(protocol::SetupMode::interactive_provision)), 0);
    const auto before = decrypted_passwords();
    ASSERT_EQ(before.size(), 2u);
    // The machine key turns unusable: protecting the first new password
    // fails after its account was reset.
    fs::permissions(machine_folder() / "dpapi-machine-key", fs::perms::owner_read | fs::perms::owner_write |
                                                                 fs::perms::group_read | fs::perms::others_read);
    // The second run resets an account and then fails to protect its new password.
    EXPECT_EQ(run(payload(protocol::SetupMode::interactive_provision)), kFailureExitCode);
    const auto left = report();
    ASSERT_TRUE(left.has_value());
    // The failure is reported with the protect step's code.
    EXPECT_EQ(left->code, SetupErrorCode::HelperDpapiProtectFailed);
    // The reset happened: the stored password no longer logs on.
    EXPECT_FALSE(os::records_check_logon(records(), "TolvaBOffline", before.at("TolvaBOffline")).has_value());

    // The launch's identity check sees no setup rather than a stale one.
    EXPECT_FALSE(fs::exists(drive_.host("state/.sandbox/setup_marker.json")));
    // A restricted profile with no extra filesystem roots and restricted networking, resolved for
    // the work folder, forms the request a launch would make.
    const auto profile = permissions::PermissionProfile::from_runtime_permissions(
        permissions::FileSystemSandboxPolicy::restricted({}), permissions::NetworkSandboxPolicy::Restricted);
    const auto workspace = permissions::AbsolutePathBuf::from_absolute_path(drive_.win("work"));
    ASSERT_TRUE(workspace.has_value());
    const auto resolved =
        sandbox::ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(profile, {*workspace});
    ASSERT_TRUE(resolved.has_value());
    const sandbox::Environment env;
    const std::string home_text = home();
    const std::string cwd = drive_.win("work");
    const setup::SetupRequestContext context{*resolved, cwd, env, home_text};
    // With ExistingOnly and no orchestration built, the check may use only an existing setup and
    // cannot start one. With the marker gone, it must fail.
    const auto checked = setup::require_sandbox_account_with_setup_policy(
        context, false, setup::AccountSetupPolicy::ExistingOnly, setup::system_account_directory(),
        setup::setup_orchestration_not_built());
    ASSERT_FALSE(checked.has_value());
    // The error chain carries the code that tells the launch a setup is required.
    EXPECT_THAT(checked.error().display_chain(), HasSubstr("B_EXISTING_SANDBOX_SETUP_REQUIRED"));
}
#endif

#ifndef _WIN32
// The runner copy the sandbox accounts start lies in the helper bin folder,
// written there by the user's own launcher: the accounts may read and run
// it, and nobody but the user (and the machine's administrators) may
// change it. Asked of the access check with the descriptors the machine
// reports, as `sandbox-policy effective` asks it.
TEST_F(ProvisionTest, TheRunnerCopyIsTheUsersToWriteAndTheSandboxAccountsToRun) {
    ASSERT_EQ(run(payload(protocol::SetupMode::interactive_provision)), 0) << (report() ? report()->message : "");
    // What the launcher does next: it copies the runner into the folder.
    drive_.write("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe", "the runner");
    // The copy and its folder as Windows paths, the form the descriptor reader takes.
    const std::string copy = drive_.win("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe");
    const std::string bin = drive_.win("state\\.sandbox-bin");

    const auto bin_sddl = os::read_path_security_descriptor_sddl(bin);
    ASSERT_TRUE(bin_sddl.has_value());
    // Protected: nothing the folders above hand down reaches it.
    EXPECT_THAT(*bin_sddl, HasSubstr("D:P"));
    const auto copy_sddl = os::read_path_security_descriptor_sddl(copy);
    ASSERT_TRUE(copy_sddl.has_value());
    // The copy's own descriptor and the folder's, with the folder marked as a container. The
    // middle slot is left empty.
    const sandbox::PathDescriptors descriptors{sandbox::DescribedObject{*copy_sddl, false}, std::nullopt,
                                               sandbox::DescribedObject{*bin_sddl, true}};
    // An interactive logon's token of the account, not restricted: the
    // runner itself runs so, before it restricts the child's.
    const auto logon = [](const std::string& sid) {
        // The os layer's child model token for the SID, then stripped of its restricting SIDs and
        // its write-restricted mode.
        os::access::Token token = os::child_model_token(sid, {});
        token.restricting_sids.clear();
        token.write_restricted = false;
        return token;
    };
    const auto ask_as = [](os::access::Token token) -> sandbox::AccessAsk {
        // Wraps a token into an AccessAsk that runs the system access check against whichever
        // descriptor and rights effective_access asks about. The token is moved into the closure,
        // so each ask owns its own copy.
        return [token = std::move(token)](const std::string& sddl, std::uint32_t desired,
                                          os::access::ObjectType type) {
            return os::system_access_check(sddl, token, desired, type);
        };
    };
    const auto sid_of = [](const char* name) {
        const auto sid = os::lookup_account_sid(name);
        EXPECT_TRUE(sid.has_value()) << name;
        // An unresolved account becomes an empty SID string after the failure is recorded.
        return os::sid_to_string(sid.value_or(os::SidBytes{})).value_or("");
    };
    struct Row {
        const char* name;
        std::string sid;
        sandbox::EffectiveAccess expected;
    };
    // Both sandbox accounts may read and execute but not write or delete. Another user gets
    // nothing, and the requester gets all four rights.
    const Row rows[] = {
        {"the offline account", sid_of("TolvaBOffline"), {.read = true, .write = false, .del = false, .execute = true}},
        {"the online account", sid_of("TolvaBOnline"), {.read = true, .write = false, .del = false, .execute = true}},
        {"another standard user", "S-1-5-21-7-7-7-1005", {.read = false, .write = false, .del = false, .execute = false}},
        {"the user who asked", own_sid(), {.read = true, .write = true, .del = true, .execute = true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The answer is built from the descriptors alone, as the access check sees them for this
        // logon.
        const auto access = sandbox::effective_access(descriptors, ask_as(logon(row.sid)));
        ASSERT_TRUE(access.has_value()) << access.error().display_chain();
        EXPECT_EQ(*access, row.expected);
        // Nor may anyone but the user put another file in the folder.
        const auto add = os::system_access_check(*bin_sddl, logon(row.sid), os::access::kFileWriteData,
                                                 os::access::ObjectType::directory);
        ASSERT_TRUE(add.has_value());
        // Adding a file needs write-data on the folder, which only the requester's SID is granted.
        EXPECT_EQ(add->allowed, row.sid == own_sid());
    }
}

// Everything the run touches under quarn_home must belong to the user it is
// for, or to those no standard user can act as: anything of another user's
// could be changed under the run by that user.
TEST_F(ProvisionTest, StateOfAnotherOwnerIsRefusedBeforeAnythingIsChanged) {
    struct Row {
        const char* name;
        std::string place;  // under the scratch folder
        bool is_file;
        std::string owner;
        bool refused;
    };
    // Eight rows give one piece of state to another standard user and must be refused. The last
    // two give it to the Administrators or SYSTEM and must be accepted.
    const Row rows[] = {
        {"the home is another user's", "state", false, "S-1-5-21-7-7-7-1005", true},
        {"the sandbox folder is another user's", "state\\.sandbox", false, "S-1-5-21-7-7-7-1005", true},
        {"the secrets folder is another user's", "state\\.sandbox-secrets", false, "S-1-5-21-7-7-7-1005", true},
        {"the helper bin folder is another user's", "state\\.sandbox-bin", false, "S-1-5-21-7-7-7-1005", true},
        {"the marker is another user's", "state\\.sandbox\\setup_marker.json", true, "S-1-5-21-7-7-7-1005", true},
        {"the users file is another user's", "state\\.sandbox-secrets\\sandbox_users.json", true,
         "S-1-5-21-7-7-7-1005", true},
        {"a runner copy is another user's", "state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe", true,
         "S-1-5-21-7-7-7-1005", true},
        {"a log file is another user's", "state\\.sandbox\\sandbox.2026-01-01.log", true, "S-1-5-21-7-7-7-1005",
         true},
        // What an earlier elevated run made belongs to the Administrators.
        {"the marker is the Administrators'", "state\\.sandbox\\setup_marker.json", true, "S-1-5-32-544", false},
        {"the secrets folder is SYSTEM's", "state\\.sandbox-secrets", false, "S-1-5-18", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(drive_.host("state"));
        write_users_of_the_machine();
        // All three folders exist in every row, so the only difference between rows is the one
        // owner that is set.
        for (const char* folder : {"state\\.sandbox", "state\\.sandbox-secrets", "state\\.sandbox-bin"}) {
            drive_.mkdir(folder);
        }
        // File rows plant a "{}" file to own. Folder rows own one of the folders made above.
        if (row.is_file) drive_.write(row.place, "{}");
        const auto owner = os::sid_from_string(row.owner);
        ASSERT_TRUE(owner.has_value());
        // The owner is set on the Windows path the run itself will check.
        ASSERT_TRUE(os::set_path_owner(drive_.win(row.place), *owner).has_value());

        const int exit_code = run(payload(protocol::SetupMode::interactive_provision));
        // Administrator- or SYSTEM-owned state is accepted, and the run must succeed.
        if (!row.refused) {
            EXPECT_EQ(exit_code, 0) << (report() ? report()->message : "no report");
            continue;
        }
        EXPECT_EQ(exit_code, kFailureExitCode);
        EXPECT_TRUE(sandbox_accounts().empty()) << "accounts were reset before the refusal";
        // The users file exists afterwards only if the row planted it, so the refusal came before
        // the run wrote a new one.
        const bool users_file_planted = row.place.ends_with("sandbox_users.json");
        EXPECT_EQ(fs::exists(drive_.host("state/.sandbox-secrets/sandbox_users.json")), users_file_planted);
        const auto left = report();
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(left->code, SetupErrorCode::HelperSandboxDirCreateFailed);
        // The message names the exact path and the owner's SID string as given in the row.
        EXPECT_THAT(left->message, HasSubstr("refusing " + drive_.win(row.place) + ": it belongs to " + row.owner));
    }
}

// What `sandbox-policy sddl` shows for each place: the descriptor, or why
// there is none.
std::map<std::string, std::string> descriptors_of(const std::vector<std::string>& places) {
    std::map<std::string, std::string> out;
    for (const auto& place : places) {
        const auto sddl = os::read_path_security_descriptor_sddl(place);
        // A place with no readable descriptor records the error text instead. A place that gains
        // or loses a descriptor therefore also changes the map.
        out[place] = sddl ? *sddl : "no descriptor: " + sddl.error().display_chain();
    }
    return out;
}

// A requester's hostile provisioning runs, each pointed at places outside
// its job: the descriptors of those places, and what lies in them, are the
// same before and after, and the run fails with the code that says why.
TEST_F(ProvisionTest, AHostileRequestChangesNoDescriptorOutsideTheHome) {
    // The machine's own folders on the scratch machine's drive C.
    const fs::path drive_root = drive_.host("").parent_path();
    // The Windows folder tree is made beside the scratch folder on the scratch machine's drive,
    // with one file in System32.
    fs::create_directories(drive_root / "Windows" / "System32");
    std::ofstream(drive_root / "Windows" / "System32" / "kernel32.dll") << "system file";
    const std::string system32 = "C:\\Windows\\System32";
    // The places are the drive root, the Windows folder, System32, the file in it, the scratch
    // folder and the home.
    const std::vector<std::string> places = {"C:\\",           "C:\\Windows",          system32,
                                             system32 + "\\kernel32.dll", drive_.win(""), drive_.win("state")};
    // The same Everyone capability SIDs as the earlier test. This file is rewritten for each row.
    const std::string everyone_caps =
        R"({"workspace":"S-1-1-0","readonly":"S-1-1-0","workspace_by_cwd":{},"writable_root_by_path":{}})";
    struct Row {
        const char* name;
        std::function<bool()> plant;  // false when the system cannot make it
        std::function<void(protocol::ElevationPayload&)> ask;
        SetupErrorCode code;
        // This is false where the home is a link or the home path climbs out. A report there would
        // land outside the requester's home.
        bool report_in_home;
    };
    const auto link_to_system32 = [&](const char* at) {
        // Returns the planting callback for a path under the scratch folder. `at` and the drive
        // root are captured by value, so each row's callback keeps its own path.
        return [this, at, drive_root] {
            std::error_code ec;
            fs::create_directory_symlink(drive_root / "Windows" / "System32", drive_.host(at), ec);
            return !ec;
        };
    };
    // For rows that plant nothing and leave the payload as made.
    const auto nothing = [] { return true; };
    const auto no_change = [](protocol::ElevationPayload&) {};
    const Row rows[] = {
        {"cap_sid names Everyone, a system folder is a write root", nothing,
         [&](auto& p) { p.write_roots = {system32}; }, SetupErrorCode::HelperRequestArgsFailed, true},
        {"cap_sid names Everyone, the drive root is a write root", nothing, [](auto& p) { p.write_roots = {"C:\\"}; },
         SetupErrorCode::HelperRequestArgsFailed, true},
        {"the drive root is a read root", nothing, [](auto& p) { p.read_roots = {"C:\\"}; },
         SetupErrorCode::HelperRequestArgsFailed, true},
        {"a system folder is denied", nothing, [&](auto& p) { p.deny_write_paths = {system32}; },
         SetupErrorCode::HelperRequestArgsFailed, true},
        {"the sandbox folder links to a system folder", link_to_system32("state/.sandbox"), no_change,
         SetupErrorCode::HelperSandboxDirCreateFailed, false},
        {"the secrets folder links to a system folder", link_to_system32("state/.sandbox-secrets"), no_change,
         SetupErrorCode::HelperSandboxDirCreateFailed, true},
        {"the helper bin folder links to a system folder", link_to_system32("state/.sandbox-bin"), no_change,
         SetupErrorCode::HelperSandboxDirCreateFailed, true},
        {"a folder above the home links to a system folder", link_to_system32("up"),
         [&](auto& p) { p.quarn_home = drive_.win("up\\state"); }, SetupErrorCode::HelperSandboxDirCreateFailed,
         false},
        {"the home climbs above the drive", nothing, [](auto& p) { p.quarn_home = "C:\\..\\..\\x"; },
         SetupErrorCode::HelperRequestArgsFailed, false},
        {"the home climbs into a system folder", nothing,
         [&](auto& p) { p.quarn_home = drive_.win("state\\..\\..\\Windows"); }, SetupErrorCode::HelperRequestArgsFailed,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts without the state folder and the "up" link, with the two users' records
        // and the Everyone cap_sid back in place.
        fs::remove_all(drive_.host("state"));
        fs::remove_all(drive_.host("up"));
        write_users_of_the_machine();
        drive_.mkdir("state");
        drive_.write("state\\cap_sid", everyone_caps);
        // As in the link test, a skip here ends the whole test.
        if (!row.plant()) GTEST_SKIP() << "no links on this system";
        // Descriptors and the Windows tree are both recorded after planting, so only the run's
        // changes count.
        const auto descriptors_before = descriptors_of(places);
        const auto tree_before = snapshot(drive_root / "Windows");

        auto p = payload(protocol::SetupMode::interactive_provision);
        row.ask(p);
        // Every row also sets the working folder to System32.
        p.command_cwd = system32;
        EXPECT_EQ(run(p), kFailureExitCode);
        // The code the run failed with, reported or not: asked again of the
        // same steps, which fail the same way and change nothing either.
        const auto encoded = protocol::encode_elevation_payload(p);
        ASSERT_TRUE(encoded.has_value());
        // read_payload decodes the same argument the program received, with the same empty
        // callback.
        const auto decoded =
            read_payload({*encoded}, [](std::string_view) { return std::optional<std::string>(); });
        // This default stands for a run that succeeded twice. Its code matches no row, so the
        // check below then fails.
        Failure failure{SetupErrorCode::HelperUnknownError, "the run succeeded"};
        // A decode failure gives the code directly. Otherwise the decoded payload is run again and
        // its error taken.
        if (!decoded) {
            failure = decoded.error();
        } else if (auto again = run_provisioning(*decoded); !again) {
            failure = again.error();
        }
        EXPECT_EQ(failure.code, row.code) << failure.message;

        EXPECT_EQ(descriptors_of(places), descriptors_before);
        EXPECT_EQ(snapshot(drive_root / "Windows"), tree_before);
        // A home that climbs above the drive must not create "x" at the drive root or in the
        // folder above it.
        EXPECT_FALSE(fs::exists(drive_root / "x"));
        EXPECT_FALSE(fs::exists(drive_root.parent_path() / "x"));
        // The refused run left cap_sid byte for byte as written.
        EXPECT_EQ(test::read_host_file(drive_.host("state/cap_sid")), everyone_caps);
        EXPECT_TRUE(sandbox_accounts().empty()) << "accounts were reset for a refused run";
        if (row.report_in_home) {
            const auto left = report();
            ASSERT_TRUE(left.has_value());
            EXPECT_EQ(left->code, row.code) << left->message;
        } else {
            // Rows whose home is a link or lies outside the scratch folder must leave no report at
            // all.
            EXPECT_FALSE(report().has_value()) << "a report was written for a home that is not the requester's";
        }
    }
}
#endif

TEST(ProvisionPasswords, AreLongFreshAndOfEveryKind) {
    std::set<std::string> seen;
    // Twenty draws, each of which must differ from all the earlier ones.
    for (int i = 0; i < 20; ++i) {
        const auto password = generate_password();
        ASSERT_TRUE(password.has_value());
        EXPECT_EQ(password->size(), kPasswordLength);
        EXPECT_TRUE(seen.insert(*password).second);
        // Each of the four sets must supply at least one character. The letter and digit sets
        // leave out I, O, l, 0 and 1, so those characters alone do not count toward their set.
        EXPECT_NE(password->find_first_of("ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos);
        EXPECT_NE(password->find_first_of("abcdefghijkmnopqrstuvwxyz"), std::string::npos);
        EXPECT_NE(password->find_first_of("23456789"), std::string::npos);
        EXPECT_NE(password->find_first_of("!#%+-.:=?@_~"), std::string::npos);
    }
}

}  // namespace
}  // namespace pnl::setup_program
