// The launcher installed as the desktop application installs it: a payload
// on a scratch drive whose launcher and setup program are copies of the
// built programs at their places in the application folder (under the
// Windows names in both vehicles), run in session mode. Natively the scratch
// folder is drive C of a host-layer machine; under Wine it is seen through
// drive Z:.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/launcher.hpp"
#include "common/json_value.hpp"
#include "tests/support/payload_tree.hpp"

namespace pnl::test {

inline constexpr const char* kLauncherPath = "runtime/native/production-native-launch.exe";
inline constexpr const char* kSetupProgramPath = "runtime/native/quarn-windows-sandbox-setup.exe";

inline std::string built_program(const std::string& name) {
    const char* bin = std::getenv("LAUNCH_E2E_BIN");
    const std::string dir = bin != nullptr ? bin : ".";
    return dir + "/" + name + (under_wine() ? ".exe" : "");
}

inline std::string built_launcher() { return built_program("production-native-launch"); }

class Installation {
public:
    ScratchDrive drive{under_wine() ? ScratchDrive::View::wine : ScratchDrive::View::program};

    // Programs of this build copied into the payload: the launcher and the
    // setup program (and, for a whole session, the runner and Node.js).
    PayloadSources sources = {
        {kLauncherPath, built_launcher()},
        {kSetupProgramPath, built_program("quarn-windows-sandbox-setup")},
    };

    // The standard payload's other files, as content a test may change.
    PayloadContent payload() const {
        PayloadContent files = standard_payload();
        std::erase_if(files, [&](const auto& file) {
            return std::any_of(sources.begin(), sources.end(), [&](const auto& s) { return s.first == file.first; });
        });
        return files;
    }

    json::Value install(const PayloadContent& files, std::string_view bootstrap = "export {};\n") const {
        json::Value request = write_payload(drive, files, bootstrap, sources);
        for (const auto& [path, source] : sources) {
            std::filesystem::permissions(drive.host("app/" + path), std::filesystem::perms::owner_exec,
                                         std::filesystem::perm_options::add);
        }
        return request;
    }

    // `env` is added to the test's own environment for this run.
    RunResult run(const json::Value& request, const std::filesystem::path& program,
                  std::vector<std::pair<std::string, std::string>> env = {}) const {
        std::vector<std::string> argv;
        if (under_wine()) argv.push_back("wine");
        argv.push_back(program.string());
        argv.push_back("--session-stdin");
        return run_process(argv, {.stdin_bytes = request_line(request), .env = std::move(env)});
    }

    RunResult run(const json::Value& request) const { return run(request, installed_launcher()); }

    [[nodiscard]] std::filesystem::path installed_launcher() const {
        return drive.host(std::string("app/") + kLauncherPath);
    }
};

}  // namespace pnl::test
