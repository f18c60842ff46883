// Who owns a registered runtime. When an installed application package
// registers its own copy of the core runtime with the provisioning service,
// the service records in the machine registry (a value only it may write)
// the owner, the owner's home folder, the two managed sandbox accounts and
// the package for which the registration is complete. This module reads that
// installation record and answers the questions asked before a registered
// runtime may be used.
//
//   HKLM\SOFTWARE\Kestrine\TolvaB\WindowsSandboxService\RegisteredCore
//   HKLM\SOFTWARE\Kestrine\TolvaB\WindowsSandboxService   (older form)
//     ProvisionedInstallation  REG_SZ  JSON InstallationRecord
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/registry.hpp"

namespace pnl::setup {

inline constexpr std::string_view kRegisteredCoreRecordKey =
    "SOFTWARE\\Kestrine\\TolvaB\\WindowsSandboxService\\RegisteredCore";
inline constexpr std::string_view kLegacyInstallationRecordKey = "SOFTWARE\\Kestrine\\TolvaB\\WindowsSandboxService";
inline constexpr std::string_view kInstallationRecordValue = "ProvisionedInstallation";
inline constexpr std::size_t kInstallationRecordMaxBytes = 8192;

enum class SandboxRuntimeAccount { offline, online };

struct RuntimeAccountRegistration {
    bool cleanup_logon_pending = false;
    SandboxRuntimeAccount account = SandboxRuntimeAccount::offline;
    std::string user_sid;
    std::optional<std::string> alias_path;
};

struct RuntimeRegistration {
    std::string package_family;
    std::vector<RuntimeAccountRegistration> accounts;
    std::vector<std::string> metadata_roots;
    std::optional<std::string> ready_package;
    // Present while the registration is being removed (also written "cleanup").
    std::optional<std::string> retiring;

    // Whole, not being removed, and with nothing pending: two accounts, one
    // of each kind, each with its runner alias.
    [[nodiscard]] bool can_resume_registration() const;
    // Resumable and complete for exactly this package (case matters).
    [[nodiscard]] bool ready_for_package(std::string_view package_full_name) const;
};

struct DesktopInstallation {
    bool created_quarn_home = false;
    std::string cache_home;
};

struct InstallationRecord {
    std::string user_sid;
    // In the system's canonical form (the opened folder's final path).
    std::string quarn_home;
    std::uint32_t session_id = 0;
    std::optional<DesktopInstallation> desktop_installation;
    std::optional<RuntimeRegistration> runtime_registration;

    // The registration, or "registered runtime ownership is missing".
    [[nodiscard]] Result<const RuntimeRegistration*> runtime() const;
};

[[nodiscard]] Result<InstallationRecord> parse_installation_record(std::string_view json_text);

// The record from a registry string as the system returned it: at most 8192
// bytes, whole UTF-16 units, NUL-terminated; nullopt when there is none
// (`value` failed with 2 or 3).
[[nodiscard]] Result<std::optional<InstallationRecord>> installation_record_from(
    const Result<os::RegistryString>& value);

// The record under one key of the machine registry.
[[nodiscard]] Result<std::optional<InstallationRecord>> load_installation_from(std::string_view key);

// The registered-runtime key first (whose record must carry its runtime),
// else the older key.
[[nodiscard]] Result<std::optional<InstallationRecord>> load_installation();

}  // namespace pnl::setup
