// A host-layer machine on which an application package is installed and
// has registered its runtime with the provisioning service: the package
// (its staged root with the runner program in it), the runner aliases of
// both sandbox accounts, the accounts themselves, the requesting user, and
// the installation record in the machine registry. The running test program
// belongs to the package, as the launcher would when installed with it.
//
// Natively only: the records are the host layer's.
#pragma once

#ifndef _WIN32

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json_value.hpp"
#include "os/account_records.hpp"
#include "os/accounts.hpp"
#include "os/filesystem.hpp"
#include "os/host/records.hpp"
#include "setup/runtime_ownership.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {

inline constexpr std::string_view kPackageFullName = "Kestrine.TolvaB_1.2.3.0_x64__abcdefghjkmnp";
inline constexpr std::string_view kPackageFamily = "Kestrine.TolvaB_abcdefghjkmnp";
inline constexpr std::string_view kOfflineSid = "S-1-5-21-7-7-7-1001";
inline constexpr std::string_view kOnlineSid = "S-1-5-21-7-7-7-1002";
inline constexpr std::string_view kSandboxPassword = "registered-runner-password";

class RegisteredPackage {
public:
    // `runner_source`: the program installed as the package's runner.
    explicit RegisteredPackage(const std::filesystem::path& runner_source) {
        // Drive B holds the test program, so that it has a Windows path and
        // can belong to the package; drive C is the scratch drive.
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        std::ofstream(std::filesystem::path(drive_.machine()) / "drives", std::ios::app)
            << "B=" << self.parent_path().string() << "\n";
        self_windows_ = "B:\\" + self.filename().string();

        drive_.mkdir("home");
        drive_.mkdir("pkg\\app\\resources");
        std::filesystem::copy_file(runner_source, drive_.host("pkg\\app\\resources\\quarn-command-runner.exe"));
        std::filesystem::permissions(drive_.host("pkg\\app\\resources\\quarn-command-runner.exe"),
                                     std::filesystem::perms::owner_all);
        for (const char* account : {"offline", "online"}) {
            const std::string link = std::string("aliases\\") + account + "\\tolva-b-core-command-runner.exe";
            drive_.file_link(link, "pkg\\app\\resources\\quarn-command-runner.exe");
        }

        write_record(os::host::package_record_path(kPackageFullName),
                     "family " + std::string(kPackageFamily) + "\nstaged " + drive_.win("pkg") + "\n");
        belongs_to_package(self_windows_);
        belongs_to_package(drive_.win("pkg\\app\\resources\\quarn-command-runner.exe"));

        // The owner is the user the test runs as, named by its token, which
        // no account record holds: the lookups answer for it themselves.
        owner_sid_ = "S-1-5-21-0-0-0-" + std::to_string(::getuid());
        set_accounts(0, 0);
        record_ = default_record();
        write_installation(setup::kRegisteredCoreRecordKey, record_);
    }

    [[nodiscard]] const ScratchDrive& drive() const { return drive_; }
    [[nodiscard]] std::string home() const { return drive_.win("home"); }
    [[nodiscard]] std::string alias(std::string_view account) const {
        return drive_.win("aliases\\" + std::string(account) + "\\tolva-b-core-command-runner.exe");
    }
    [[nodiscard]] std::string runner_program() const { return drive_.win("pkg\\app\\resources\\quarn-command-runner.exe"); }
    // The record as first written; tests change a copy and write it back.
    [[nodiscard]] const json::Value& record() const { return record_; }

    json::Value default_record() const {
        json::Value accounts = json::Value::array();
        accounts.push_back({{"account", "offline"}, {"user_sid", kOfflineSid}, {"alias_path", alias("offline")}});
        accounts.push_back({{"account", "online"}, {"user_sid", kOnlineSid}, {"alias_path", alias("online")}});
        return json::Value{{"user_sid", owner_sid_},
                           {"quarn_home", os::canonical_path(home()).value()},
                           {"session_id", 1},
                           {"runtime",
                            {{"package_family", kPackageFamily},
                             {"accounts", accounts},
                             {"ready_package", kPackageFullName}}}};
    }

    // The record under `key`; a null value removes it.
    void write_installation(std::string_view key, const json::Value& record) const {
        const auto path = os::host::registry_record_path(key, setup::kInstallationRecordValue).value();
        if (record.is_null()) {
            std::filesystem::remove(path);
            return;
        }
        write_record(path, json::dump_compact(record));
    }

    void belongs_to_package(const std::string& windows_program, std::string_view full_name = kPackageFullName) const {
        const std::string canonical = os::canonical_path(windows_program).value();
        write_record(os::host::package_program_record_path(canonical), full_name);
    }
    void leaves_package(const std::string& windows_program) const {
        const std::string canonical = os::canonical_path(windows_program).value();
        std::filesystem::remove(os::host::package_program_record_path(canonical).value());
    }
    [[nodiscard]] const std::string& self_program() const { return self_windows_; }
    [[nodiscard]] const std::string& owner_sid() const { return owner_sid_; }

    // Both sandbox accounts (with the password's verifier).
    void set_accounts(std::uint32_t offline_flags, std::uint32_t online_flags,
                      std::string_view offline_sid = kOfflineSid) const {
        const std::string verifier = os::password_verifier(kSandboxPassword).value();
        std::vector<os::AccountRecord> records{
            {"TolvaBOffline", std::string(offline_sid), offline_flags, {verifier}},
            {"TolvaBOnline", std::string(kOnlineSid), online_flags, {verifier}},
        };
        std::ofstream(std::filesystem::path(drive_.machine()) / os::kAccountRecordsFile, std::ios::binary | std::ios::trunc)
            << os::format_account_records(records);
    }

private:
    static void write_record(const Result<std::string>& path, std::string_view content) {
        if (!path) throw std::runtime_error(path.error().display_chain());
        if (const auto written = os::host::write_record(*path, content); !written) {
            throw std::runtime_error(written.error().display_chain());
        }
    }

    ScratchDrive drive_;
    std::string self_windows_;
    std::string owner_sid_;
    json::Value record_;
};

}  // namespace pnl::test

#endif
