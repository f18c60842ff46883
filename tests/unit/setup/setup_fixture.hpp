// What the setup tests share: a scratch state root, a table of local
// accounts standing in for the system's, a setup orchestration that records
// what it was asked, and a search of everything the program left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_file.hpp"
#include "setup/identity.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::setup::test {

using pnl::test::read_host_file;

// Sets a variable of the process environment for the life of the value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) { set(value); }
    ~ScopedEnv() { set(std::nullopt); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::optional<std::string>& value) {
        // putenv keeps the string itself, which must outlive its place in the
        // environment; so every entry is kept for the whole process.
        static auto* kept = new std::vector<std::unique_ptr<std::string>>;
        kept->push_back(std::make_unique<std::string>(name_ + "=" + value.value_or("")));
        ::putenv(kept->back()->data());
    }

private:
    std::string name_;
};

// The local accounts of the test's machine: flags by name, queries that
// fail by name, and the order in which they were asked for.
struct FakeAccounts {
    std::map<std::string, std::uint32_t, std::less<>> flags;
    std::map<std::string, std::uint32_t, std::less<>> failing_with_code;
    std::vector<std::string> queried;

    pnl::test::CreateAccount creator() {
        return [this](std::string_view name, std::string_view, std::uint32_t account_flags) {
            flags[std::string(name)] = account_flags;
        };
    }
    AccountDirectory directory() {
        return AccountDirectory{[this](std::string_view name) -> Result<std::optional<std::uint32_t>> {
            queried.emplace_back(name);
            if (auto it = failing_with_code.find(name); it != failing_with_code.end()) {
                return pnl::unexpected(
                    Error::from_os("NetUserGetInfo", it->second).context("read local sandbox user " + std::string(name)));
            }
            if (auto it = flags.find(name); it != flags.end()) return std::optional<std::uint32_t>(it->second);
            return std::optional<std::uint32_t>();
        }};
    }
};

// A setup orchestration that records its calls and answers as told.
struct RecordingSetup {
    struct RefreshCall {
        SetupRootOverrides overrides;
        OfflineProxySettings desired;
        DenyReadRules deny_read;
    };
    std::vector<RefreshCall> refreshes;
    int automatic_setups = 0;
    std::optional<std::string> refresh_failure;
    std::function<Result<void>()> on_automatic_setup = [] { return Result<void>(); };

    SetupOrchestration orchestration() {
        SetupOrchestration steps;
        steps.refresh = [this](const SetupRequestContext&, SetupRootOverrides overrides,
                               const OfflineProxySettings& desired, DenyReadRules deny_read) -> Result<void> {
            refreshes.push_back({std::move(overrides), desired, deny_read});
            if (refresh_failure) return fail(*refresh_failure);
            return {};
        };
        steps.automatic_setup = [this](const SetupRequestContext&, const OfflineProxySettings&) -> Result<void> {
            ++automatic_setups;
            return on_automatic_setup();
        };
        return steps;
    }
};

inline sandbox::ResolvedWindowsSandboxPermissions permissions_with_network(permissions::NetworkSandboxPolicy network) {
    const auto profile = permissions::PermissionProfile::from_runtime_permissions(
        permissions::FileSystemSandboxPolicy::restricted({}), network);
    const auto workspace = permissions::AbsolutePathBuf::from_absolute_path("C:\\work");
    auto resolved =
        sandbox::ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(profile, {*workspace});
    if (!resolved) throw std::runtime_error(resolved.error().display_chain());
    return std::move(*resolved);
}

inline bool is_daily_log(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.starts_with("sandbox.") && name.ends_with(".log");
}

// Every file under `root` with its content; daily logs left out when asked.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root, bool with_logs) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (!with_logs && is_daily_log(entry.path())) continue;
        files[std::filesystem::relative(entry.path(), root).generic_string()] = read_host_file(entry.path());
    }
    return files;
}

// Where the secret showed up, or nothing: in the texts given or in any file
// under the root.
inline std::vector<std::string> places_holding(const std::string& secret, const std::filesystem::path& root,
                                               const std::map<std::string, std::string>& texts) {
    std::vector<std::string> found;
    for (const auto& [name, text] : texts) {
        if (text.find(secret) != std::string::npos) found.push_back(name);
    }
    for (const auto& [name, content] : tree_snapshot(root, true)) {
        if (content.find(secret) != std::string::npos) found.push_back(name);
    }
    return found;
}

inline bool chain_has(const Error& error, std::string_view message) {
    for (std::string_view m : error.messages()) {
        if (m == message) return true;
    }
    return false;
}

inline bool chain_contains(const Error& error, std::string_view text) {
    return error.display_chain().find(text) != std::string::npos;
}

}  // namespace pnl::setup::test
