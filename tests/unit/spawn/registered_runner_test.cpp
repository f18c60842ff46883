// The runner of an installed package's registered runtime: the transport
// starts the alias recorded for the sandbox account and accepts the runner
// only once it has proved to be the package's own program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32

#include <cstdlib>

#include "setup/app_package.hpp"
#include "common/json_value.hpp"
#include "spawn/runner_transport.hpp"
#include "tests/support/registered_package.hpp"

namespace pnl::spawn {
namespace {

class RegisteredRunner : public ::testing::Test {
protected:
    RegisteredRunner() : package_(LAUNCH_MISBEHAVING_RUNNER) {
        ::setenv("LAUNCH_TEST_RUNNER_MODE", "echo", 1);
        platform_ = system_runner_platform();
        platform_.registered_core = true;
        platform_.find_runner = [this](std::string_view, sandbox::LogDir) -> Result<std::string> {
            found_runner_ = true;
            return package_.drive().win("not-the-runner.exe");
        };
        start_.quarn_home = package_.home();
        start_.cwd = package_.home();
        start_.creds = sandbox::SandboxCreds{"TolvaBOffline", std::string(test::kSandboxPassword)};
        start_.log_dir = package_.drive().win("home\\.sandbox");
        package_.drive().mkdir("home\\.sandbox");
        start_.request.command = {"node"};
        start_.request.cwd = package_.home();
    }
    ~RegisteredRunner() override { ::unsetenv("LAUNCH_TEST_RUNNER_MODE"); }

    test::RegisteredPackage package_;
    RunnerPlatform platform_;
    RunnerStart start_;
    bool found_runner_ = false;
};

TEST_F(RegisteredRunner, TheAliasIsStartedVerifiedAndThenServesTheHandshake) {
    auto transport = spawn_runner_transport(start_, platform_);
    ASSERT_TRUE(transport.has_value()) << transport.error().display_chain();
    EXPECT_TRUE(found_runner_) << "the ordinary runner is still located first";
    (void)transport->process().terminate(1);
    (void)transport->process().wait_for(std::chrono::seconds(5));
}

TEST_F(RegisteredRunner, ARunnerOfAnotherPackageIsRefusedBeforeThePipesAreServed) {
    // The program behind the alias now belongs to another installed package.
    package_.belongs_to_package(package_.runner_program(), "Other.App_9.0.0.0_x64__zyxwvutsrqpon");
    const auto other_record = os::host::package_record_path("Other.App_9.0.0.0_x64__zyxwvutsrqpon").value();
    std::ofstream(other_record) << "family Other.App_zyxwvutsrqpon\nstaged " << package_.drive().win("other") << "\n";
    package_.drive().mkdir("other");
    const auto refused = spawn_runner_transport(start_, platform_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display_chain(), "registered alias selected a different package identity");
}

TEST_F(RegisteredRunner, AnUnfinishedRegistrationStopsTheStartBeforeAnyProcess) {
    json::Value record = package_.default_record();
    record["runtime"]["retiring"] = "now";
    package_.write_installation(setup::kRegisteredCoreRecordKey, record);
    const auto refused = spawn_runner_transport(start_, platform_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display_chain(), "registered Core setup is being removed");
}

// The launch's own runner platform, with nothing set by a test: the runtime
// follows the process's switch, read once. Each case runs in a child of its
// own whose first look at the variable is the one under test.
TEST(RegisteredCoreSwitchDeathTest, TheLaunchsRunnerPlatformFollowsTheSwitch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* label;
        const char* value;  // nullptr: not set
        bool registered;
    };
    const Row rows[] = {
        {"switched on", "1", true},
        {"switched off", "0", false},
        {"not set", nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EXIT(
            {
                const std::string name(setup::kRegisteredCoreVariable);
                if (row.value != nullptr) {
                    ::setenv(name.c_str(), row.value, 1);
                } else {
                    ::unsetenv(name.c_str());
                }
                const bool first = system_runner_platform().registered_core == row.registered;
                // Changed later in the process: the first answer stands.
                ::setenv(name.c_str(), row.registered ? "0" : "1", 1);
                const bool kept = system_runner_platform().registered_core == row.registered;
                std::_Exit(first && kept ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace pnl::spawn

#endif
