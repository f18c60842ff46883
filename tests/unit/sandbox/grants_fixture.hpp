// A scratch tree for the sandbox's grant code: folders and files made by the
// test, resolved permissions over them, and the machine's account records.
// Natively the tree is drive C of a host-layer machine; in the Windows build
// it is a folder under the real temporary directory and the account records
// live in a machine folder beside it, named by LAUNCH_HOST_MACHINE (the only
// calls that build takes from records).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "os/account_records.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/policy.hpp"
#include "permissions/profile.hpp"
#include "sandbox/resolved_permissions.hpp"
#include "sandbox/root_gathering.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {

// The Windows build run by Wine, which stores some access lists without
// keeping them: each handle to the null device is its own object, and a
// desktop reports no list at all. Tests read such lists back only natively
// (host records) and on Windows itself.
inline bool running_under_wine() {
#ifdef _WIN32
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

using permissions::FileSystemAccessMode;

class GrantsFixture : public ::testing::Test {
protected:
    GrantsFixture() {
#ifdef _WIN32
        // The records of the Windows test build: a folder of the scratch
        // tree, named as Windows path text.
        scratch_.mkdir("machine");
        machine_ = scratch_.win("machine");
        set_env("LAUNCH_HOST_MACHINE", machine_);
#endif
    }
    ~GrantsFixture() override {
#ifdef _WIN32
        set_env("LAUNCH_HOST_MACHINE", "");
#endif
    }

    // Windows path text of a place in the tree, and its host path.
    std::string win(std::string_view rel) const { return scratch_.win(rel); }
    std::filesystem::path host(std::string_view rel) const { return scratch_.host(rel); }
    void mkdir(std::string_view rel) const { scratch_.mkdir(rel); }
    void write(std::string_view rel, std::string_view content) const { scratch_.write(rel, content); }
    std::string read(std::string_view rel) const {
        std::ifstream in(host(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The accounts file of the machine.
    void write_accounts(const std::vector<os::AccountRecord>& records) const {
        const std::string text = os::format_account_records(records);
#ifdef _WIN32
        scratch_.write("machine\\accounts", text);
#else
        std::ofstream(std::filesystem::path(scratch_.machine()) / "accounts", std::ios::binary) << text;
#endif
    }
    // The host-layer machine folder as a host path (native builds only).
    std::filesystem::path machine_host() const { return scratch_.machine(); }

    // A managed profile of path entries (Windows text relative to the tree).
    static permissions::PermissionProfile profile_of(
        const std::vector<std::pair<std::string, FileSystemAccessMode>>& entries,
        permissions::NetworkSandboxPolicy network = permissions::NetworkSandboxPolicy::Restricted) {
        std::vector<permissions::FileSystemSandboxEntry> list;
        for (const auto& [path, mode] : entries) {
            list.push_back(permissions::FileSystemSandboxEntry::make(
                permissions::file_system_path(*permissions::AbsolutePathBuf::from_absolute_path(path)), mode));
        }
        return permissions::PermissionProfile::from_runtime_permissions(
            permissions::FileSystemSandboxPolicy::restricted(std::move(list)), network);
    }
    sandbox::ResolvedWindowsSandboxPermissions resolve(const permissions::PermissionProfile& profile,
                                                       std::string_view workspace) const {
        auto r = sandbox::ResolvedWindowsSandboxPermissions::try_from_permission_profile_for_workspace_roots(
            profile, {*permissions::AbsolutePathBuf::from_absolute_path(workspace)});
        EXPECT_TRUE(r.has_value());
        return *r;
    }

    static void set_env(const std::string& name, const std::string& value) {
        // putenv keeps the string: each one is kept for the process's life.
        static std::vector<std::unique_ptr<std::string>> kept;
        kept.push_back(std::make_unique<std::string>(name + "=" + value));
        ::putenv(kept.back()->data());
    }

    ScratchDrive scratch_;
    std::string machine_;
};

}  // namespace pnl::test
