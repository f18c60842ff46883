// `sandbox-policy request`: what check mode derives from a launch request, or
// why it refuses it, as people debugging a launch need to see.
#include <gtest/gtest.h>

#include "tests/e2e/launcher.hpp"
#include "tests/support/request_fixture.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {
namespace {

RunResult inspect_file(const ScratchDrive& drive, std::string_view relative) {
    RunOptions options;
    if (!drive.machine().empty()) options.env = {{"LAUNCH_HOST_MACHINE", drive.machine()}};
    return run_process(program_argv("sandbox-policy", {"request", drive.win(relative)}), options);
}

RunResult inspect(const ScratchDrive& drive, const json::Value& request) {
    drive.write("request.json", request_line(request));
    return inspect_file(drive, "request.json");
}

TEST(SandboxPolicyRequest, ShowsProfileCommandAndEnvironment) {
    ScratchDrive drive{under_wine() ? ScratchDrive::View::wine : ScratchDrive::View::program};
    auto q = example_request();
    q["networkPolicy"] = "enabled";
    const auto r = inspect(drive, q);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out = json::parse(r.out);
    ASSERT_TRUE(out.has_value()) << r.out;
    EXPECT_EQ((*out)["profile"]["type"], "managed");
    EXPECT_EQ((*out)["profile"]["network"], "enabled");
    EXPECT_EQ((*out)["profile"]["file_system"]["entries"].size(), 17u);
    EXPECT_EQ((*out)["command"][0], "C:\\Program Files\\Tolva\\runtime/node/node.exe");
    EXPECT_EQ((*out)["environment"].size(), 39u);
    EXPECT_EQ((*out)["environment"]["QUARN_WINDOWS_SANDBOX_PROXY_PORTS"], "");
}

TEST(SandboxPolicyRequest, RefusalShowsTheStageAndTheReason) {
    ScratchDrive drive{under_wine() ? ScratchDrive::View::wine : ScratchDrive::View::program};
    auto q = example_request();
    q["workspaceRoot"] = "C:\\PROGRAM FILES\\TOLVA";
    const auto r = inspect(drive, q);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"refused\":\"B_LAUNCH_INPUT_STAGE\",\"reason\":\"B_LAUNCH_ROOT_OVERLAP\"}\n");

    const auto missing = inspect_file(drive, "absent.json");
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace pnl::test
