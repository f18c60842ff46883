// `sandbox-policy request`: what check mode derives from a launch request, or
// why it refuses it, as people debugging a launch need to see. The request
// file is a file of the machine (a host path natively), read as the launcher
// reads standard input: its first line.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/launcher.hpp"
#include "common/json_value.hpp"
#include "tests/support/request_fixture.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {
namespace {

// A folder of this machine, named the way the program under test names it.
struct LocalFolder {
    ScratchDrive drive{ScratchDrive::View::wine};
    std::string local(std::string_view relative) const {
        return under_wine() ? drive.win(relative) : drive.host(relative).string();
    }
};

RunResult sandbox_policy(const std::vector<std::string>& args, std::string input = "") {
    return run_process(program_argv("sandbox-policy", args), {.stdin_bytes = std::move(input)});
}

RunResult inspect(const LocalFolder& folder, const std::string& line) {
    folder.drive.write("request.json", line);
    return sandbox_policy({"request", folder.local("request.json")});
}

TEST(SandboxPolicyRequest, ShowsProfileCommandAndEnvironment) {
    LocalFolder folder;
    auto q = example_request();
    q["networkPolicy"] = "enabled";
    const auto r = inspect(folder, request_line(q));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out = json::parse(r.out);
    ASSERT_TRUE(out.has_value()) << r.out;
    EXPECT_EQ((*out)["profile"]["type"], "managed");
    EXPECT_EQ((*out)["profile"]["network"], "enabled");
    EXPECT_EQ((*out)["profile"]["file_system"]["entries"].size(), 17u);
    EXPECT_EQ((*out)["command"][0], "C:\\Program Files\\Tolva\\runtime/node/node.exe");
    EXPECT_EQ((*out)["environment"].size(), 39u);
    EXPECT_EQ((*out)["environment"]["QUARN_WINDOWS_SANDBOX_PROXY_PORTS"], "");

    // Standard input ("-") gives the same answer.
    const auto piped = sandbox_policy({"request", "-"}, request_line(q));
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, r.out);
}

// As a newcomer tries it from the repository: the example by a relative
// name, no host-layer machine at all.
TEST(SandboxPolicyRequest, TheRepositoryExampleByARelativeName) {
    const auto example = std::filesystem::path(LAUNCH_SOURCE_DIR) / "examples" / "request.json";
    const auto r = sandbox_policy({"request", std::filesystem::relative(example).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out = json::parse(r.out);
    ASSERT_TRUE(out.has_value()) << r.out;
    EXPECT_EQ((*out)["profile"]["file_system"]["entries"].size(), 17u);
}

TEST(SandboxPolicyRequest, RefusalShowsTheStageAndTheReason) {
    LocalFolder folder;
    struct Row {
        const char* name;
        std::string line;
        const char* out;
    };
    auto overlap = example_request();
    overlap["workspaceRoot"] = "C:\\PROGRAM FILES\\TOLVA";
    std::string unterminated = request_line(example_request());
    unterminated.pop_back();
    const Row rows[] = {
        {"root overlap", request_line(overlap), R"({"refused":"B_LAUNCH_INPUT_STAGE","reason":"B_LAUNCH_ROOT_OVERLAP"})"},
        // The launcher needs the line feed; so does the inspector.
        {"no line feed", unterminated, R"({"refused":"B_LAUNCH_INPUT_STAGE","reason":"B_LAUNCH_REQUEST_EOF"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = inspect(folder, row.line);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, std::string(row.out) + "\n");
    }

    const auto missing = sandbox_policy({"request", folder.local("absent.json")});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace pnl::test
