// Session mode on a machine prepared for the sandbox, natively and under
// Wine: past verification the launch prepares the spawn context, which asks
// the identity store for the sandbox account of the existing setup. Each
// damaged setup ends the launch under the identity stage; a whole setup
// passes the identity check, has the setup program beside the launcher
// refresh the grants on the request's roots, and runs the child through the
// command runner. The start line is in the sandbox log either way, and the
// account's password is in nothing the program wrote or said.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/json.hpp"
#include "os/access_control.hpp"
#include "os/account_records.hpp"
#include "tests/support/host_file.hpp"
#include "tests/e2e/session_machine.hpp"
#include "tests/support/sandbox_machine.hpp"

namespace pnl::test {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!fs::exists(root, ec)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[entry.path().string()] = read_host_file(entry.path());
    }
    return files;
}

// A session machine with a damaged or whole setup, and what a test looks
// at after a launch: the streams, every file the launch could have written,
// the sandbox log and the setup's own records.
class PreparedLaunch {
public:
    explicit PreparedLaunch(SetupDamage damage) : machine_("export {};\n", Runner::ours, damage) {}

    // Standard input stays open: its end would ask the child to terminate
    // while it starts, and the exit code would depend on the race.
    RunResult run(bool debug) const {
        RunOptions options;
        options.close_stdin = false;
        std::vector<std::pair<std::string, std::string>> env;
        if (debug) env.emplace_back("SBX_DEBUG", "1");
        return machine_.run("", options, env);
    }

    // Every place a password was found: the streams given, the machine
    // folder and every folder of the scratch drive that the launch, the
    // runner, the setup program or the child may write (the application's
    // own folder is the payload, which nothing writes).
    std::vector<std::string> places_holding_a_password(const RunResult& r) const {
        std::map<std::string, std::string> files;
        for (const char* folder : {"state", "user", "work", "prep"}) files.merge(files_under(drive().host(folder)));
        files.merge(files_under(machine_.machine_folder()));
        files["standard output"] = r.out;
        files["standard error"] = r.err;
        std::vector<std::string> found;
        for (const auto& password : machine_.passwords()) {
            for (const auto& [place, text] : files) {
                if (text.find(password) != std::string::npos) found.push_back(place);
            }
        }
        return found;
    }

    std::string sandbox_log() const {
        std::string text;
        for (const auto& [path, content] : files_under(drive().host("state/.sandbox"))) {
            if (fs::path(path).filename().string().starts_with("sandbox.")) text += content;
        }
        return text;
    }

    // The explicit entries of a folder of the scratch drive, one
    // "allow|deny <mask> <SID>" line each, from the descriptor that
    // `sandbox-policy sddl` reports for it (natively only).
    std::string dacl_record(std::string_view relative) const {
        RunOptions options;
        options.env = {{"LAUNCH_HOST_MACHINE", machine_.machine_folder().string()}};
        const RunResult r = run_process(program_argv("sandbox-policy", {"sddl", drive().win(relative)}), options);
        const auto doc = json::parse(r.out);
        if (!doc || !doc->is_array() || doc->size() != 1 || !(*doc)[0].contains("sddl")) return r.out + r.err;
        const auto sd = os::access::parse_sddl((*doc)[0]["sddl"].get<std::string>());
        if (!sd || !sd->dacl) return r.out;
        std::string out;
        for (const auto& ace : *sd->dacl) {
            if ((ace.flags & os::access::kInherited) != 0) continue;
            out += (ace.type == os::access::AceType::allow ? "allow " : "deny ") + os::access::hex_mask(ace.mask) + " " +
                   ace.sid + "\n";
        }
        return out;
    }

    bool setup_error_report_exists() const { return fs::exists(drive().host("state/.sandbox/setup_error.json")); }

    std::map<std::string, std::string> setup_records() const {
        auto files = files_under(drive().host("state/.sandbox-secrets"));
        files.merge(std::map<std::string, std::string>{
            {"marker", read_host_file(drive().host("state/.sandbox/setup_marker.json"))}});
        return files;
    }

    const Installation& installed() const { return machine_.installed(); }
    std::size_t accounts() const { return machine_.passwords().size(); }

private:
    const ScratchDrive& drive() const { return machine_.installed().drive; }

    SessionMachine machine_;
};

TEST(SessionOnAPreparedMachine, EachSetupEndsAtItsStageWithTheStartLoggedAndNoPasswordAnywhere) {
    for (SetupDamage damage : kAllSetupDamages) {
        SCOPED_TRACE(damage_name(damage));
        PreparedLaunch launch(damage);
        ASSERT_GT(launch.accounts(), 0u);
        const auto records_before = launch.setup_records();

        // A whole setup passes the identity check and the setup refresh, and
        // the child runs (and ends at once, with nothing to say). Any damage
        // stops the identity check.
        const bool whole = damage == SetupDamage::none;
        const std::string expected = whole ? "" : "B_LAUNCH_IDENTITY_STAGE\n";
        const int exit_code = whole ? 0 : 1;
        const auto plain = launch.run(false);
        EXPECT_EQ(plain.err, expected);
        EXPECT_EQ(plain.out, "");
        EXPECT_EQ(plain.exit_code, exit_code);

        // Debug lines go to standard error too; the diagnostic line stays last.
        const auto debug = launch.run(true);
        EXPECT_TRUE(debug.err.ends_with(expected)) << debug.err;
        EXPECT_EQ(debug.exit_code, exit_code);
        EXPECT_EQ(launch.places_holding_a_password(plain), std::vector<std::string>{});
        EXPECT_EQ(launch.places_holding_a_password(debug), std::vector<std::string>{});

        const std::string node = launch.installed().drive.win("app") + "\\runtime/node/node.exe";
        EXPECT_NE(launch.sandbox_log().find("START: " + node + " --preserve-symlinks-main --preserve-symlinks "),
                  std::string::npos)
            << launch.sandbox_log();
        // The existing setup is only read: nothing of it changed.
        EXPECT_EQ(launch.setup_records(), records_before);
        EXPECT_FALSE(launch.setup_error_report_exists());
        if (!whole) {
            // The capability SIDs come after the credentials, which failed,
            // and no setup program ran.
            EXPECT_FALSE(fs::exists(launch.installed().drive.host("state/cap_sid")));
            EXPECT_EQ(launch.sandbox_log().find("setup refresh"), std::string::npos);
            continue;
        }
        // The refresh ran the setup program, which granted the roots.
        EXPECT_TRUE(fs::exists(launch.installed().drive.host("state/cap_sid")));
        EXPECT_NE(launch.sandbox_log().find("setup refresh: spawning " + launch.installed().drive.win("app") +
                                            "\\runtime\\native\\quarn-windows-sandbox-setup.exe"),
                  std::string::npos)
            << launch.sandbox_log();
        EXPECT_NE(launch.sandbox_log().find("setup refresh: done (read grants "), std::string::npos)
            << launch.sandbox_log();
        if (!under_wine()) {
            // The workspace is writable for its capability SID; the denied
            // folders of the user data are closed to reading and writing.
            EXPECT_NE(launch.dacl_record("work").find("allow 0x1301bf S-1-5-21-"), std::string::npos)
                << launch.dacl_record("work");
            // One entry per SID: its read denial (0x29) and its write
            // denial (0x10156) merge, as the system merges them.
            EXPECT_NE(launch.dacl_record("user\\credentials").find("deny 0x1017f S-1-5-21-"), std::string::npos)
                << launch.dacl_record("user\\credentials");
            EXPECT_NE(launch.dacl_record("prep").find("allow 0x1200a9 S-1-5-21-"), std::string::npos)
                << launch.dacl_record("prep");
        }
    }
}

}  // namespace
}  // namespace pnl::test
