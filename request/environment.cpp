// What a valid request derives for its child: the sandbox's permission
// profile, the command line and the environment (members of Request).
#include "request/request.hpp"

#include "common/json_value.hpp"
#include "common/path_text.hpp"

namespace pnl::request {

Result<permissions::PermissionProfile> Request::profile() const {
    using permissions::FileSystemAccessMode;
    using permissions::FileSystemSandboxEntry;
    // Handed over in this order and unmerged: overlaps (the workspace both
    // read and written, the root entry covering everything) are for the
    // policy's own resolution rules to settle.
    std::vector<FileSystemSandboxEntry> entries{
        FileSystemSandboxEntry::make(permissions::FileSystemSpecialPath::root(), FileSystemAccessMode::Read)};
    const auto add = [&](const std::string& text, FileSystemAccessMode access) -> Result<void> {
        TRY_ASSIGN(const auto path, permissions::AbsolutePathBuf::from_absolute_path(text));
        entries.push_back(FileSystemSandboxEntry::make(permissions::file_system_path(path), access));
        return {};
    };
    for (const auto& path : reads()) TRY(add(path, FileSystemAccessMode::Read));
    for (const auto& path : writes()) TRY(add(path, FileSystemAccessMode::Write));
    TRY(add(join_path(workspaceRoot, ".git"), FileSystemAccessMode::Write));
    for (const auto& path : denied()) TRY(add(path, FileSystemAccessMode::Deny));
    const auto network = networkPolicy == NetworkPolicy::enabled ? permissions::NetworkSandboxPolicy::Enabled
                                                                : permissions::NetworkSandboxPolicy::Restricted;
    return permissions::PermissionProfile::from_runtime_permissions(
        permissions::FileSystemSandboxPolicy::restricted(std::move(entries)), network);
}

std::vector<std::string> Request::command() const {
    return {node(), "--preserve-symlinks-main", "--preserve-symlinks", bootstrap()};
}

Result<std::map<std::string, std::string>> Request::environment() const {
    // Written from the checked text without a tree, keys sorted, so that an
    // equal configuration always gives the same variable.
    std::string config = json::dump_compact(providerConfig.view());
    const std::string node_path = node();
    // The folder of node.exe as joined: everything before the last separator.
    const std::string node_dir = node_path.substr(0, node_path.find_last_of("\\/"));
    const std::string home = join_path(core(), "home");
    const std::string tmp = join_path(core(), "tmp");
    return std::map<std::string, std::string>{
        {"SystemRoot", "C:\\Windows"},
        {"WINDIR", "C:\\Windows"},
        {"COMSPEC", "C:\\Windows\\System32\\cmd.exe"},
        {"PATH", node_dir + ";" + join_path(git(), "cmd") + ";" + join_path(git(), "mingw64/bin") + ";C:\\Windows\\System32"},
        {"PATHEXT", ".COM;.EXE;.BAT;.CMD"},
        {"GIT_EXEC_PATH", join_path(git(), "mingw64/libexec/git-core")},
        {"GIT_SSL_CAINFO", join_path(git(), "mingw64/etc/ssl/certs/ca-bundle.crt")},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "safe.directory"},
        {"GIT_CONFIG_VALUE_0", workspaceRoot},
        {"GIT_CONFIG_GLOBAL", "NUL"},
        {"GIT_CONFIG_SYSTEM", "NUL"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"QUARN_NETWORK_ALLOW_LOCAL_BINDING", "1"},
        {"QUARN_WINDOWS_SANDBOX_PROXY_PORTS", ""},
        {"PELIMORE_CONFIG_CONTENT", std::move(config)},
        {"PELIMORE_EXPERIMENTAL_FILEWATCHER", "true"},
        {"PELIMORE_SIDECAR_V2", "0"},
        {"PELIMORE_PURE", "1"},
        {"PELIMORE_DISABLE_AUTOUPDATE", "1"},
        {"PELIMORE_DISABLE_MODELS_FETCH", "1"},
        {"PELIMORE_DISABLE_FFF", "1"},
        {"PELIMORE_DISABLE_DEFAULT_PLUGINS", "1"},
        {"PELIMORE_TEST_HOME", home},
        {"TOLVA_B_PRODUCTION_CONFIG", "1"},
        {"TOLVA_B_NATIVE_CORE_PROFILE", core()},
        {"TOLVA_B_NATIVE_CORE_CHANNEL", channel},
        {"TOLVA_B_LIVE_PROFILE_ROOT", core()},
        {"USERPROFILE", home},
        {"HOME", home},
        {"APPDATA", join_path(core(), "home/AppData/Roaming")},
        {"LOCALAPPDATA", join_path(core(), "home/AppData/Local")},
        {"TEMP", tmp},
        {"TMP", tmp},
        {"XDG_DATA_HOME", join_path(core(), "data")},
        {"XDG_CONFIG_HOME", join_path(core(), "config")},
        {"XDG_CACHE_HOME", join_path(core(), "cache")},
        {"XDG_STATE_HOME", join_path(core(), "state")},
    };
}

}  // namespace pnl::request
