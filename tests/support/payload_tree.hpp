// A launch request whose payload exists on a scratch drive: the five roots,
// every folder that verification opens, the bootstrap script and each
// declared file with its true size and SHA-256. Tests start from it and
// break one thing.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "os/hashing.hpp"
#include "tests/support/request_fixture.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {

inline std::string sha256_hex(std::string_view bytes) {
    auto provider = os::Sha256Provider::open();
    if (!provider) throw std::runtime_error(provider.error().display_chain());
    auto digest = provider->hash(bytes);
    if (!digest) throw std::runtime_error(digest.error().display_chain());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : *digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

// Relative path (forward slashes) and content of one payload file.
using PayloadContent = std::vector<std::pair<std::string, std::string>>;

// The files a valid request must declare, with small distinct contents, and
// one file outside start-up (never opened by verification).
inline PayloadContent standard_payload() {
    PayloadContent files;
    for (const char* path : {"runtime/node/node.exe", "runtime/native/production-native-launch.exe",
                             "runtime/native/quarn-command-runner.exe", "runtime/native/quarn-windows-sandbox-setup.exe",
                             "runtime/native/quarn-windows-managed-deny-probe.exe", "runtime/native/libunwind.dll",
                             "core/main/index.js", "core/main/sidecar.js", "desktop/native-realpath.mjs",
                             "desktop/production-directory-boundary.mjs", "desktop/production-core-control.mjs",
                             "runtime/git/cmd/git.exe"}) {
        files.emplace_back(path, std::string("content of ") + path + "\n");
    }
    return files;
}

inline constexpr const char* kCoreFolders[] = {"home\\AppData\\Roaming", "home\\AppData\\Local", "tmp",  "data",
                                               "config",                "cache",               "state"};
inline constexpr const char* kDeniedFolders[] = {"desktop", "credentials", "session", "home", "logs", "crashes", "tmp"};

// Writes the payload and returns the request naming it (the example
// request's configuration and channel, these roots and files).
inline json::Value write_payload(const ScratchDrive& drive, const PayloadContent& files,
                                 std::string_view bootstrap = "export {};\n") {
    for (const char* root : {"app", "user", "state", "work", "prep"}) drive.mkdir(root);
    for (const char* folder : kDeniedFolders) drive.mkdir(std::string("user\\") + folder);
    for (const char* folder : kCoreFolders) drive.mkdir(std::string("user\\core\\") + folder);
    drive.write("prep\\core-bootstrap.mjs", bootstrap);

    json::Value declared = json::Value::array();
    for (const auto& [path, content] : files) {
        drive.write("app\\" + path, content);
        declared.push_back({{"path", path}, {"sha256", sha256_hex(content)}, {"bytes", content.size()}});
    }
    json::Value request = example_request();
    request["applicationRoot"] = drive.win("app");
    request["userDataRoot"] = drive.win("user");
    request["nativeStateRoot"] = drive.win("state");
    request["workspaceRoot"] = drive.win("work");
    request["preparationRoot"] = drive.win("prep");
    request["bootstrapSHA256"] = sha256_hex(bootstrap);
    request["files"] = std::move(declared);
    return request;
}

}  // namespace pnl::test
