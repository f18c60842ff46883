// The filesystem half of a sandbox policy: entries pairing a path (concrete,
// glob pattern or symbolic "special" place) with an access mode, under a
// kind that can also lift every restriction; the whole-policy predicates;
// the JSON forms of entries; and the network half of the policy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/path_uri.hpp"

namespace pnl::permissions {

// Ordered: at equal depth the stricter mode wins a resolution.
enum class FileSystemAccessMode { Read = 0, Write = 1, Deny = 2 };

[[nodiscard]] constexpr bool can_read(FileSystemAccessMode m) { return m != FileSystemAccessMode::Deny; }
[[nodiscard]] constexpr bool can_write(FileSystemAccessMode m) { return m == FileSystemAccessMode::Write; }
[[nodiscard]] std::string_view to_string(FileSystemAccessMode mode);

enum class FileSystemSandboxKind { Restricted, Unrestricted, ExternalSandbox };

// Carried and written back; no operation here interprets it.
enum class FileSystemSandboxEntryMissingPathBehavior { Skip };

struct FileSystemSpecialPath {
    enum class Kind { Root, Minimal, ProjectRoots, Tmpdir, SlashTmp, Unknown };
    Kind kind = Kind::Root;
    std::optional<std::string> subpath;  // ProjectRoots and Unknown
    std::string path;                    // Unknown only: kept to be written back
    friend bool operator==(const FileSystemSpecialPath&, const FileSystemSpecialPath&) = default;

    static FileSystemSpecialPath root() { return {Kind::Root, std::nullopt, {}}; }
    static FileSystemSpecialPath project_roots(std::optional<std::string> sub = std::nullopt) {
        return {Kind::ProjectRoots, std::move(sub), {}};
    }
};

struct GlobPattern {
    std::string pattern;
    friend bool operator==(const GlobPattern&, const GlobPattern&) = default;
};

// `Path` (a PathUri), `GlobPattern` or `Special`.
using FileSystemPath = std::variant<PathUri, GlobPattern, FileSystemSpecialPath>;

[[nodiscard]] inline const FileSystemSpecialPath* as_special(const FileSystemPath& p) {
    return std::get_if<FileSystemSpecialPath>(&p);
}

[[nodiscard]] inline FileSystemPath file_system_path(const AbsolutePathBuf& path) {
    return PathUri::from_abs_path(path);
}

struct FileSystemSandboxEntry {
    FileSystemPath path;
    FileSystemAccessMode access = FileSystemAccessMode::Read;
    std::optional<FileSystemSandboxEntryMissingPathBehavior> missing_path_behavior;

    [[nodiscard]] static FileSystemSandboxEntry make(FileSystemPath path, FileSystemAccessMode access) {
        return {std::move(path), access, std::nullopt};
    }
    friend bool operator==(const FileSystemSandboxEntry&, const FileSystemSandboxEntry&) = default;
};

struct FileSystemSandboxPolicy {
    FileSystemSandboxKind kind = FileSystemSandboxKind::Restricted;
    // Carried unchanged by every operation; never interpreted.
    std::optional<std::uint64_t> glob_scan_max_depth;
    std::vector<FileSystemSandboxEntry> entries;

    [[nodiscard]] static FileSystemSandboxPolicy restricted(std::vector<FileSystemSandboxEntry> entries);
    [[nodiscard]] static FileSystemSandboxPolicy unrestricted();
    [[nodiscard]] static FileSystemSandboxPolicy external_sandbox();

    [[nodiscard]] bool has_root_access(const std::function<bool(FileSystemAccessMode)>& predicate) const;
    [[nodiscard]] bool has_full_disk_read_access() const;
    // Without a convention a restricted policy never has full-disk write.
    [[nodiscard]] bool has_full_disk_write_access(std::optional<PathConvention> convention) const;
    [[nodiscard]] bool has_full_disk_write_access() const { return has_full_disk_write_access(native_convention()); }
    [[nodiscard]] bool has_denied_read_restrictions(PathConvention convention = native_convention()) const;
    [[nodiscard]] bool include_platform_defaults() const;
    [[nodiscard]] bool has_write_narrowing_entries(PathConvention convention) const;
    [[nodiscard]] bool has_same_target_write_override(const FileSystemSandboxEntry& entry,
                                                      PathConvention convention) const;
    friend bool operator==(const FileSystemSandboxPolicy&, const FileSystemSandboxPolicy&) = default;
};

[[nodiscard]] bool special_path_matches_path_uri(const FileSystemSpecialPath& special, const PathUri& uri);
[[nodiscard]] bool file_system_paths_share_target(const FileSystemPath& a, const FileSystemPath& b,
                                                  PathConvention convention);

enum class NetworkSandboxPolicy { Restricted, Enabled };
[[nodiscard]] constexpr bool is_enabled(NetworkSandboxPolicy p) { return p == NetworkSandboxPolicy::Enabled; }

// ---- JSON ---------------------------------------------------------------------

// Native path text of an entry to its URI: first as an AbsolutePathBuf, else
// by the legacy rules with the convention inferred from the text.
[[nodiscard]] Result<PathUri> path_uri_from_raw(std::string_view text);
// The URI's native text; it must read back to the same URI.
[[nodiscard]] Result<std::string> raw_path_from_uri(const PathUri& uri);

// Writers of the entry form: permissions/policy_json.hpp.

// Readers of the entry form. Unknown keys are ignored, a repeated field is refused.
[[nodiscard]] Result<FileSystemSandboxEntry> entry_from_json(json::View value);
[[nodiscard]] Result<FileSystemPath> file_system_path_from_json(json::View value);
[[nodiscard]] Result<FileSystemSpecialPath> special_path_from_json(json::View value);
[[nodiscard]] Result<FileSystemAccessMode> access_from_name(std::string_view name);
[[nodiscard]] Result<NetworkSandboxPolicy> network_policy_from_name(std::string_view name);

}  // namespace pnl::permissions
