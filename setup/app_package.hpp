// The registered runtime of an installed application package. When the
// launcher is part of such a package, the command runner it starts is the
// package's own runner, reached through the runner alias that the
// provisioning service recorded for each sandbox account. This module
// decides whether that runtime is asked for, reads the package identity of
// a process, checks that the registration belongs to this user, this home
// folder and this installed package, hands out the alias, and proves that a
// started runner is the package's own program.
//
// Nothing here changes anything: every failure is an error value, and the
// ones that end in "retry setup" name states a new setup repairs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "os/package.hpp"
#include "os/process.hpp"
#include "setup/identity.hpp"
#include "setup/runtime_ownership.hpp"

namespace pnl::setup {

inline constexpr std::string_view kRegisteredCoreVariable = "QUARN_WINDOWS_REGISTERED_CORE";
inline constexpr std::string_view kRunnerAliasFileName = "tolva-b-core-command-runner.exe";
inline constexpr std::uint32_t kMaxPackageFullNameUnits = 0x8000;
inline constexpr std::uint32_t kMaxPackageFamilyUnits = 256;
inline constexpr std::size_t kPathQueryUnits = 32768;

// Exactly "1".
[[nodiscard]] bool requested_value(const std::optional<std::string>& value);
// QUARN_WINDOWS_REGISTERED_CORE of the process, read on first use only.
[[nodiscard]] bool registered_core_requested();

// One call of a package-name query into `buffer` (empty: ask the length).
using PackageNameQuery = std::function<os::QueryReply(std::span<char16_t> buffer)>;

// A package full name by the two-call protocol: none for a process without
// package identity.
[[nodiscard]] Result<std::optional<std::string>> query_package_name(const PackageNameQuery& query,
                                                                    std::uint32_t maximum);
// A package family name, by the same protocol with its own checks.
[[nodiscard]] Result<std::optional<std::string>> query_package_family(const PackageNameQuery& query);

[[nodiscard]] Result<std::optional<std::string>> process_package_name(const os::Process& process);
[[nodiscard]] Result<std::optional<std::string>> current_package_full_name();
// nullptr: this process.
[[nodiscard]] Result<std::optional<std::string>> process_package_family(const os::Process* process);

// The installed package's staged root, links resolved and without the
// extended-length prefix where the path is valid without it.
[[nodiscard]] Result<std::string> staged_package_root(std::string_view package_full_name);

// One call of a path query (the staged root, a process image) into a buffer
// of kPathQueryUnits units.
using PathQuery = std::function<os::QueryReply(std::span<char16_t> buffer)>;
// The staged-root reply as text, before canonicalisation: its length counts
// the one NUL that must end it.
[[nodiscard]] Result<std::string> read_staged_package_path(const PathQuery& query);
// The image-path reply as text: its length does not count the NUL, and a
// NUL inside is refused, since every later call would stop at it and see
// another program's path.
[[nodiscard]] Result<std::string> read_runner_image_path(const PathQuery& query);

// Whether a registered setup is complete for this package, this home and
// both accounts; a missing or foreign registration is false, not an error.
[[nodiscard]] Result<bool> registered_setup_is_ready(std::string_view quarn_home, const AccountDirectory& accounts);

// The record belongs to this owner and home, is not being removed and is
// ready for this package.
[[nodiscard]] Result<void> authorize_runner_receipt(const InstallationRecord& record, std::string_view owner_sid,
                                                    std::string_view canonical_home,
                                                    std::string_view package_full_name);

// The runner alias recorded for the sandbox account `account_name`.
[[nodiscard]] Result<std::string> registered_runner_alias(std::string_view quarn_home, std::string_view account_name);

// The started runner is the package's own program, reached through `alias`.
[[nodiscard]] Result<void> verify_registered_core_runner(const os::Process& runner, std::string_view alias);

}  // namespace pnl::setup
