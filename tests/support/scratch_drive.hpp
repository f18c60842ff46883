// The one scratch machine of the tests: a folder that a test reaches two
// ways, as a host path, to build files with the standard library, and as
// Windows path text, which is what the program is given.
//
// Natively the folder lives on drive C of a host-layer machine made for the
// test (the machine variable names it while the drive lives, and the
// previous value comes back afterwards), either as a folder of the drive
// ("C:\scratch", the default) or as the drive's root itself ("C:\"), for
// code that walks up to a root. In the Windows build it is a folder under
// the real temporary directory either way. A native test that runs a
// Windows program under Wine asks for Wine's view instead: drive Z: is the
// host's root folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "os/filesystem.hpp"

namespace pnl::test {

class ScratchDrive {
public:
    enum class View { program, wine };
    enum class Root { folder, drive };

    explicit ScratchDrive(View view = View::program, Root root = Root::folder) {
        std::random_device random;
        const std::string name = "pnl-scratch-" + std::to_string(random()) + std::to_string(random());
        base_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(base_);
#ifdef _WIN32
        (void)view;
        (void)root;
        host_root_ = base_;
        const auto text = std::filesystem::absolute(base_).u8string();
        win_root_.assign(text.begin(), text.end());
#else
        if (view == View::wine) {
            files_as_windows_text_ = true;
            host_root_ = base_ / "scratch";
            std::filesystem::create_directories(host_root_);
            win_root_ = "Z:" + host_root_.string();
            for (char& c : win_root_) {
                if (c == '/') c = '\\';
            }
            return;
        }
        const auto machine = base_ / "machine";
        const auto drive = base_ / "drive";
        std::filesystem::create_directories(machine);
        host_root_ = root == Root::drive ? drive : drive / "scratch";
        win_root_ = root == Root::drive ? "C:" : "C:\\scratch";
        std::filesystem::create_directories(host_root_);
        std::ofstream(machine / "drives") << "C=" << drive.string() << "\n";
        if (const char* old = std::getenv(kMachineVariable)) saved_machine_ = old;
        ::setenv(kMachineVariable, machine.c_str(), 1);
        machine_set_ = true;
        machine_ = machine.string();
#endif
    }

    ScratchDrive(const ScratchDrive&) = delete;
    ScratchDrive& operator=(const ScratchDrive&) = delete;

    ~ScratchDrive() {
#ifndef _WIN32
        if (machine_set_ && saved_machine_.empty()) ::unsetenv(kMachineVariable);
        if (machine_set_ && !saved_machine_.empty()) ::setenv(kMachineVariable, saved_machine_.c_str(), 1);
#endif
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    // The scratch folder as Windows path text, without a trailing separator
    // ("C:" for a drive root: add the separator, or use win()).
    [[nodiscard]] const std::string& win_root() const { return win_root_; }
    // The host-layer machine folder (native program view only, else empty).
    [[nodiscard]] const std::string& machine() const { return machine_; }
    // `relative` (backslashes) under the scratch folder, as Windows text.
    [[nodiscard]] std::string win(std::string_view relative) const {
        if (relative.empty()) return win_root_.size() == 2 ? win_root_ + "\\" : win_root_;
        return win_root_ + "\\" + std::string(relative);
    }
    // The same place as a host path; both separators are accepted.
    [[nodiscard]] std::filesystem::path host(std::string_view relative) const {
        std::string rel(relative);
        for (char& c : rel) {
            if (c == '\\') c = '/';
        }
        return rel.empty() ? host_root_ : host_root_ / std::filesystem::path(rel);
    }

    // `relative` as the program names one of its own input files (a request,
    // a profile): Windows text for a Windows program, a host path natively.
    [[nodiscard]] std::string local(std::string_view relative) const {
        return files_as_windows_text_ ? win(relative) : host(relative).string();
    }

    void write(std::string_view relative, std::string_view content) const {
        const auto path = host(relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }

    void mkdir(std::string_view relative) const { std::filesystem::create_directories(host(relative)); }

    // A link at `relative` to `target_relative` (a directory link, or a link
    // to a file or to nothing at all); false where the system cannot make a
    // real one (Wine reports success and creates nothing).
    bool dir_link(std::string_view relative, std::string_view target_relative) const {
        return make_link(relative, target_relative, true);
    }
    bool file_link(std::string_view relative, std::string_view target_relative) const {
        return make_link(relative, target_relative, false);
    }

    // The user profile folder that the host-layer machine reports; the
    // Windows build keeps the system's own.
    void set_profile(std::string_view windows_path) const {
        if (!machine_.empty()) std::ofstream(std::filesystem::path(machine_) / "profile") << windows_path << "\n";
    }

private:
    bool make_link(std::string_view relative, std::string_view target_relative, bool directory) const {
        std::error_code ec;
        std::filesystem::create_directories(host(relative).parent_path(), ec);
        if (directory) std::filesystem::create_directory_symlink(host(target_relative), host(relative), ec);
        else std::filesystem::create_symlink(host(target_relative), host(relative), ec);
        if (ec) return false;
        auto meta = os::symlink_metadata(win(relative));
        return meta && meta->has_value() && (*meta)->kind == os::FileKind::symlink;
    }

    static constexpr const char* kMachineVariable = "LAUNCH_HOST_MACHINE";
    std::filesystem::path base_;
    std::filesystem::path host_root_;
    std::string win_root_;
    std::string saved_machine_;
    std::string machine_;
    bool machine_set_ = false;
#ifdef _WIN32
    bool files_as_windows_text_ = true;
#else
    bool files_as_windows_text_ = false;
#endif
};

}  // namespace pnl::test
