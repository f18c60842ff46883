// A launch request whose payload exists on a scratch drive: the five roots,
// every folder that verification opens, the bootstrap script and each
// declared file with its true size and SHA-256. Tests start from it and
// break one thing.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/json_value.hpp"
#include "os/hashing.hpp"
#include "tests/support/request_fixture.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {

inline std::string sha256_hex(std::string_view bytes) {
    auto provider = os::Sha256Provider::open();
    if (!provider) throw std::runtime_error(provider.error().display_chain());
    auto digest = provider->hash(bytes);
    if (!digest) throw std::runtime_error(digest.error().display_chain());
    return lower_hex(*digest);
}

// Relative path (forward slashes) and content of one payload file.
using PayloadContent = std::vector<std::pair<std::string, std::string>>;
// Relative path and the file of this machine that is copied there: large
// programs (a built launcher, Node.js), hashed from the file rather than
// held in memory.
using PayloadSources = std::vector<std::pair<std::string, std::filesystem::path>>;

inline std::string sha256_file_hex(const std::filesystem::path& path) {
    auto provider = os::Sha256Provider::open();
    if (!provider) throw std::runtime_error(provider.error().display_chain());
    auto stream = provider->stream();
    if (!stream) throw std::runtime_error(stream.error().display_chain());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::string buffer(1 << 20, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n > 0 && !stream->update(std::string_view(buffer.data(), n))) throw std::runtime_error("hash failed");
    }
    auto digest = stream->finish();
    if (!digest) throw std::runtime_error(digest.error().display_chain());
    return lower_hex(*digest);
}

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
                                 std::string_view bootstrap = "export {};\n", const PayloadSources& sources = {}) {
    for (const char* root : {"app", "user", "state", "work", "prep"}) drive.mkdir(root);
    for (const char* folder : kDeniedFolders) drive.mkdir(std::string("user\\") + folder);
    for (const char* folder : kCoreFolders) drive.mkdir(std::string("user\\core\\") + folder);
    drive.write("prep\\core-bootstrap.mjs", bootstrap);

    json::Value declared = json::Value::array();
    for (const auto& [path, content] : files) {
        drive.write("app\\" + path, content);
        declared.push_back({{"path", path}, {"sha256", sha256_hex(content)}, {"bytes", content.size()}});
    }
    for (const auto& [path, source] : sources) {
        const auto target = drive.host("app/" + path);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
        declared.push_back(
            {{"path", path}, {"sha256", sha256_file_hex(target)}, {"bytes", std::filesystem::file_size(target)}});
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
