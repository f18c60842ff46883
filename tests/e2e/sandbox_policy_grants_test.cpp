// `sandbox-policy request`: what a session would grant, and which filter left
// a root out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/launcher.hpp"
#include "common/json_value.hpp"
#include "tests/support/request_fixture.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {
namespace {

// Each test gets a fresh scratch drive holding the request's roots, a profile home with an SSH
// config, and a work folder; data\core is never made, which is why the first test finds it
// reported as missing.
class SandboxPolicyGrants : public ::testing::Test {
protected:
    // The drive's view is picked by under_wine(), so the paths from win() and local() follow how
    // the program under test names them on this platform.
    SandboxPolicyGrants() : drive_(under_wine() ? ScratchDrive::View::wine : ScratchDrive::View::program) {
        for (const char* dir : {"app", "data", "state", "prepared", "home\\.ssh", "home\\keys\\atlas", "work"}) {
            drive_.mkdir(dir);
        }
        // The IdentityFile line names ~/keys, which ties home\keys and the folders under it to the
        // SSH configuration once USERPROFILE points at home.
        drive_.write("home\\.ssh\\config", "Host x\n  IdentityFile ~/keys/id_x\n");
    }

    // The example request with its roots in the scratch tree.
    json::Value request_with_workspace(std::string_view workspace) const {
        auto q = example_request();
        q["applicationRoot"] = drive_.win("app");
        q["userDataRoot"] = drive_.win("data");
        q["nativeStateRoot"] = drive_.win("state");
        q["preparationRoot"] = drive_.win("prepared");
        q["workspaceRoot"] = drive_.win(workspace);
        return q;
    }

    // Writes the request as one line, runs the inspector on that file and returns its grants
    // member; the caller's env entries come first and LAUNCH_HOST_MACHINE is appended only when
    // the drive has a machine folder. The checks are EXPECT, so a failing run still reaches the
    // test's own checks.
    json::Value grants(const json::Value& request, std::vector<std::pair<std::string, std::string>> env = {}) const {
        drive_.write("request.json", request_line(request));
        RunOptions options;
        if (!drive_.machine().empty()) env.emplace_back("LAUNCH_HOST_MACHINE", drive_.machine());
        options.env = std::move(env);
        const auto r = run_process(program_argv("sandbox-policy", {"request", drive_.local("request.json")}), options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto out = json::parse(r.out);
        EXPECT_TRUE(out.has_value()) << r.out;
        EXPECT_TRUE(out->contains("grants")) << r.out;
        return (*out)["grants"];
    }

    // Gathers, in order, the filter of each removal entry whose path equals path; an empty result
    // means the path was not removed, so ElementsAre checks both that it was removed and by
    // exactly which filters.
    static std::vector<std::string> filters_for(const json::Value& removed, const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : removed) {
            if (r["path"] == path) out.push_back(r["filter"].get<std::string>());
        }
        return out;
    }

    ScratchDrive drive_;
};

TEST_F(SandboxPolicyGrants, WorkspaceIsTheWriteRootWithItsSidSlot) {
    const auto g = grants(request_with_workspace("work"));
    EXPECT_EQ(g["uses_write_capabilities"], true);
    ASSERT_EQ(g["write_roots"].size(), 1u) << g.dump();
    EXPECT_EQ(g["write_roots"][0], drive_.win("work"));
    ASSERT_EQ(g["capability_sid_slots"].size(), 1u);
    EXPECT_EQ(g["capability_sid_slots"][0]["map"], "workspace_by_cwd");
    // Readable and writable: granted once, as a write root.
    EXPECT_THAT(filters_for(g["removed"]["read"], drive_.win("work")), ::testing::ElementsAre("also_write_root"));
    // The core profile folder does not exist yet.
    EXPECT_THAT(filters_for(g["removed"]["write"], drive_.win("data") + "\\core"), ::testing::ElementsAre("missing"));
    EXPECT_THAT(g["deny_read_plan"], ::testing::Contains(drive_.win("state")));
}

TEST_F(SandboxPolicyGrants, SshDependencyInTheProfileIsNeverWritable) {
    if (under_wine()) GTEST_SKIP() << "Wine sets USERPROFILE itself";
    // The workspace lies under ~/keys once USERPROFILE is home, so the only write candidate is
    // removed and no SID slot is made for it.
    const auto g = grants(request_with_workspace("home\\keys\\atlas"), {{"USERPROFILE", drive_.win("home")}});
    EXPECT_EQ(g["user_profile"], drive_.win("home"));
    EXPECT_TRUE(g["write_roots"].empty()) << g.dump();
    EXPECT_TRUE(g["capability_sid_slots"].empty());
    EXPECT_THAT(filters_for(g["removed"]["write"], drive_.win("home\\keys\\atlas")),
                ::testing::ElementsAre("ssh_config_dependency"));
}

}  // namespace
}  // namespace pnl::test
