// A scratch tree on the disk that the permission code reaches through the
// platform layer. Natively the tree is drive C of a host-layer machine made
// for the test (so paths are `C:\...`); in the Windows build it is a folder
// under the real temporary directory. Either way the test speaks Windows path
// text through win(), and creates files through host().
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/filesystem.hpp"

namespace pnl::test {

class MachineFixture : public ::testing::Test {
protected:
    static bool windows_build() { return std::filesystem::path::preferred_separator == '\\'; }

    void SetUp() override {
        static std::atomic<int> counter{0};
        namespace fs = std::filesystem;
        const std::string unique = "pnl-perm-" + std::to_string(static_cast<long>(::testing::UnitTest::GetInstance()->random_seed())) +
                                   "-" + std::to_string(counter++) + "-" + std::to_string(std::rand());
        base_ = fs::temp_directory_path() / unique;
        fs::create_directories(base_);
        if (windows_build()) {
            tree_ = base_;
            root_ = base_.string();
        } else {
            tree_ = base_ / "c";
            fs::create_directories(tree_);
            std::ofstream(base_ / "drives") << "C=" << tree_.string() << "\n";
            set_machine(base_.string());
            root_ = "C:";
        }
    }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
        if (!windows_build()) set_machine("");
    }

    // Windows path text of a place in the tree: win("a\\b").
    std::string win(std::string_view rel = "") const {
        if (rel.empty()) return root_ + "\\";
        return root_ + "\\" + std::string(rel);
    }
    // The same place for the test's own file operations.
    std::filesystem::path host(std::string_view rel = "") const {
        std::string r(rel);
        for (char& c : r) {
            if (c == '\\') c = '/';
        }
        return r.empty() ? tree_ : tree_ / std::filesystem::path(r);
    }
    void mkdir(std::string_view rel) const { std::filesystem::create_directories(host(rel)); }
    void write(std::string_view rel, std::string_view content) const {
        std::filesystem::create_directories(host(rel).parent_path());
        std::ofstream(host(rel), std::ios::binary) << content;
    }
    // A directory link; false where the system cannot make a real one (Wine
    // reports success and creates nothing).
    bool dir_link(std::string_view rel, std::string_view target_rel) const { return make_link(rel, target_rel, true); }
    // A link to a file, or to nothing at all; false as above.
    bool file_link(std::string_view rel, std::string_view target_rel) const { return make_link(rel, target_rel, false); }
    // The user profile folder of the host-layer machine; has no effect in
    // the Windows build, where the system's own is used.
    void set_profile(std::string_view windows_path) const {
        if (!windows_build()) std::ofstream(base_ / "profile") << windows_path << "\n";
    }

private:
    bool make_link(std::string_view rel, std::string_view target_rel, bool directory) const {
        std::error_code ec;
        std::filesystem::create_directories(host(rel).parent_path(), ec);
        if (directory) std::filesystem::create_directory_symlink(host(target_rel), host(rel), ec);
        else std::filesystem::create_symlink(host(target_rel), host(rel), ec);
        if (ec) return false;
        auto meta = os::symlink_metadata(win(rel));
        return meta && meta->has_value() && (*meta)->kind == os::FileKind::symlink;
    }

    static void set_machine(const std::string& dir) {
        static std::string storage;
        storage = "LAUNCH_HOST_MACHINE=" + dir;
        ::putenv(storage.data());
    }

    std::filesystem::path base_;
    std::filesystem::path tree_;
    std::string root_;
};

}  // namespace pnl::test
