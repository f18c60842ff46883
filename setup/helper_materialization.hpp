// Where the command runner is started from. The runner runs as the sandbox
// account, which can read the helper bin directory (<quarn_home>\.sandbox-bin)
// but not necessarily the application's own folder; so the runner that ships
// beside the launcher is copied there under a versioned name,
// "quarn-command-runner-<suffix>.exe", and an existing copy is reused while
// it is fresh (same size, modified no earlier than the source) and holds the
// source's bytes (the same SHA-256, read through a handle on the copy
// itself): the copy is what the sandbox account starts, so one of other
// bytes is replaced, never run. A copy that cannot be made or replaced
// sends the launch to the runner beside the launcher (the legacy path), the
// source itself, with a note in the sandbox log.
//
// Libraries the runner needs beside it are copied first, each only when its
// digest is the one this build pins; a library of another digest already in
// the helper bin directory is never replaced, and stops the copy. Which
// libraries those are is a fact of the build: our runner is linked
// statically and needs none.
//
// Several launchers may copy at once without a lock: each writes its own
// temporary file and renames it into place; one whose rename fails accepts a
// destination that is fresh by then.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "sandbox/logging.hpp"

namespace pnl::setup {

inline constexpr std::string_view kRunnerFileName = "quarn-command-runner.exe";
inline constexpr std::string_view kSetupProgramFileName = "quarn-windows-sandbox-setup.exe";
inline constexpr std::string_view kResourcesDirName = "quarn-resources";
inline constexpr std::string_view kBinDirName = "bin";
inline constexpr std::string_view kReleaseVersion = "0.162.0";
// A program of this version is a development build: its helper copies are
// named after their source's size and modification time instead.
inline constexpr std::string_view kDevelopmentVersion = "0.0.0";

// A library the runner needs beside it, accepted only with this SHA-256
// (64 lower-case hexadecimal digits).
struct PinnedDependency {
    std::string_view file_name;
    std::string_view sha256;
};

// What this build knows about its helpers.
struct HelperBuild {
    std::string_view program_version;
    std::span<const PinnedDependency> runner_dependencies;
};
// The facts compiled into this program.
[[nodiscard]] HelperBuild this_helper_build();

enum class RegisteredCore { not_requested, requested };

// What runner resolution takes from the running process, gathered once by
// the caller so that the decisions below read nothing else.
struct RunnerLookup {
    // The running program's path, or why it could not be had.
    Result<std::string> current_exe;
    RegisteredCore registered_core = RegisteredCore::not_requested;
    HelperBuild build;
};

// The facts of the running program: its own path as the system reports it,
// and this build's helpers.
[[nodiscard]] RunnerLookup current_runner_lookup(RegisteredCore registered_core);

// The runner program to start: the registered runtime's own, or the
// materialised copy, or the legacy path. Fails only on the registered branch.
[[nodiscard]] Result<std::string> resolve_command_runner(std::string_view quarn_home, sandbox::LogDir log_dir,
                                                         const RunnerLookup& lookup);
// The materialised runner's path, copying what is missing or stale.
[[nodiscard]] Result<std::string> copy_runner_if_needed(std::string_view quarn_home, sandbox::LogDir log_dir,
                                                        const RunnerLookup& lookup);
// The runner beside the launcher (or under quarn-resources), else the bare file name.
[[nodiscard]] std::string legacy_lookup(const RunnerLookup& lookup);
[[nodiscard]] Result<std::string> sibling_source_path(const RunnerLookup& lookup);
// Looks for `file_name` beside `exe`, then (for an exe in a "bin" folder) in
// the parent's quarn-resources, then in quarn-resources beside the exe; the
// same again through the exe's canonical path.
[[nodiscard]] std::optional<std::string> bundled_executable_path_for_exe(std::string_view exe,
                                                                         std::string_view file_name);
// A canonical path as the system reports it, in plain drive-letter or UNC
// form where that form names the same file, else unchanged (verbatim).
[[nodiscard]] std::string plain_canonical_form(std::string_view canonical);

[[nodiscard]] std::string helper_bin_dir(std::string_view quarn_home);
[[nodiscard]] Result<std::string> helper_version_suffix(std::string_view program_version, std::string_view source);
// "<size in decimal>-<modification time in whole seconds since 1970, lower-case hex>".
[[nodiscard]] Result<std::string> dev_build_suffix(std::string_view source);
[[nodiscard]] std::string materialized_file_name(std::string_view suffix);

[[nodiscard]] Result<void> materialize_runner_dependencies(std::string_view source_runner,
                                                           std::string_view destination_runner,
                                                           std::span<const PinnedDependency> dependencies);
[[nodiscard]] Result<void> copy_pinned_dependency(std::string_view source, std::string_view destination,
                                                  std::string_view expected_sha256);

// True when the file was (re)copied, false when an existing copy was reused.
// Either way the destination held the source's bytes when it was checked;
// a copy that does not after the copy fails with "materialized helper
// digest <destination>".
[[nodiscard]] Result<bool> copy_from_source_if_needed(std::string_view source, std::string_view destination);
[[nodiscard]] Result<bool> destination_is_fresh(std::string_view source, std::string_view destination);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace pnl::setup
