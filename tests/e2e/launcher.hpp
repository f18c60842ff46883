// Starts the launcher under test: the native binary, or the Windows exe under
// Wine when LAUNCH_E2E_WINE is set. LAUNCH_E2E_BIN names the folder of either.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace pnl::test {

inline bool under_wine() {
    const char* w = std::getenv("LAUNCH_E2E_WINE");
    return w != nullptr && std::string(w) == "1";
}

inline std::vector<std::string> program_argv(const std::string& name, const std::vector<std::string>& args) {
    const char* bin = std::getenv("LAUNCH_E2E_BIN");
    const std::string dir = bin != nullptr ? bin : ".";
    std::vector<std::string> argv;
    if (under_wine()) {
        argv = {"wine", dir + "/" + name + ".exe"};
    } else {
        argv = {dir + "/" + name};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

inline RunResult launch(const std::vector<std::string>& args, RunOptions options = {}) {
    return run_process(program_argv("production-native-launch", args), options);
}

}  // namespace pnl::test
