// The prepared sandbox machine as a program: it writes the setup that the
// launch reads (natively through the host layer, under Wine with Wine's own
// DPAPI) and names the accounts the caller must create, and no password
// lands in any file it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/base64.hpp"
#include "common/json_value.hpp"
#include "os/dpapi.hpp"
#include "tests/support/host_file.hpp"
#include "tests/e2e/launcher.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {
namespace {

namespace fs = std::filesystem;

// One account as the program prints it: its flags word and the clear password the caller would
// create it with.
struct Account {
    std::uint32_t flags;
    std::string password;
};

// Reads whitespace-separated groups of four (the word "account", a name, flags, a password) until
// one fails to parse; a later group with the same name replaces the earlier one.
std::map<std::string, Account> accounts_of(const std::string& out) {
    std::map<std::string, Account> accounts;
    std::istringstream in(out);
    std::string word, name, password;
    std::uint32_t flags = 0;
    while (in >> word >> name >> flags >> password) {
        EXPECT_EQ(word, "account");
        accounts[name] = {flags, password};
    }
    return accounts;
}

TEST(PreparedSandboxMachine, TheProgramWritesTheSetupAndNamesTheAccountsToCreate) {
    struct Row {
        SetupDamage damage;
        bool marker;
        bool users;
        std::map<std::string, std::uint32_t> accounts;
    };
    // Each row gives a damage, whether the marker and the users file must then exist, and the
    // accounts with the flags the program must name.
    const Row rows[] = {
        {SetupDamage::none, true, true, {{"TolvaBOffline", 0}, {"TolvaBOnline", 0}}},
        {SetupDamage::missing_marker, false, true, {{"TolvaBOffline", 0}, {"TolvaBOnline", 0}}},
        {SetupDamage::missing_users_file, true, false, {{"TolvaBOffline", 0}, {"TolvaBOnline", 0}}},
        {SetupDamage::missing_account, true, true, {{"TolvaBOnline", 0}}},
        {SetupDamage::disabled_account, true, true, {{"TolvaBOffline", 0}, {"TolvaBOnline", kAccountDisabledFlag}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(damage_name(row.damage));
        // Under Wine the drive is viewed as Wine sees it, otherwise as the program sees it, so the
        // win() paths handed to the program resolve to the same host folder.
        ScratchDrive drive(under_wine() ? ScratchDrive::View::wine : ScratchDrive::View::program);
        const auto run = run_process(program_argv("prepare-sandbox-machine", {drive.win("state"), damage_switch(row.damage)}));
        ASSERT_EQ(run.exit_code, 0) << run.err;

        const auto accounts = accounts_of(run.out);
        std::map<std::string, std::uint32_t> flags;
        // Passwords are dropped here so the expected map compares only names and flags.
        for (const auto& [name, account] : accounts) flags[name] = account.flags;
        EXPECT_EQ(flags, row.accounts);

        const fs::path marker = drive.host("state\\.sandbox\\setup_marker.json");
        const fs::path users = drive.host("state\\.sandbox-secrets\\sandbox_users.json");
        EXPECT_EQ(fs::exists(marker), row.marker);
        EXPECT_EQ(fs::exists(users), row.users);
        // Every printed password is searched for in every regular file on the drive, whatever the
        // damage.
        for (const auto& [name, account] : accounts) {
            for (const auto& entry : fs::recursive_directory_iterator(drive.host(""))) {
                if (entry.is_regular_file()) {
                    EXPECT_EQ(read_host_file(entry.path()).find(account.password), std::string::npos) << entry.path();
                }
            }
        }
        // Natively the blob opens here too, through the same machine's key;
        // under Wine only Windows programs of the prefix can open it.
        if (row.users && !under_wine()) {
            // The stored online password is base64 text of a DPAPI blob; decoding and unprotecting
            // it must give back exactly the clear password printed for TolvaBOnline.
            const auto doc = json::parse(read_host_file(users));
            ASSERT_TRUE(doc.has_value());
            const auto blob = base64::decode((*doc)["online"]["password"].get<std::string>());
            ASSERT_TRUE(blob.has_value());
            const auto clear = os::dpapi_unprotect(*blob);
            ASSERT_TRUE(clear.has_value()) << clear.error().display_chain();
            EXPECT_EQ(*clear, accounts.at("TolvaBOnline").password);
        }
    }
}

// A damage switch the program does not know ends with exit code 2.
TEST(PreparedSandboxMachine, AnUnknownDamageIsRefused) {
    ScratchDrive drive(under_wine() ? ScratchDrive::View::wine : ScratchDrive::View::program);
    const auto run = run_process(program_argv("prepare-sandbox-machine", {drive.win("state"), "broken-somehow"}));
    EXPECT_EQ(run.exit_code, 2);
    // No state folder exists afterwards, so the refusal comes before the program writes anything.
    EXPECT_FALSE(fs::exists(drive.host("state")));
}

}  // namespace
}  // namespace pnl::test
