#include "setup_program/state_folders.hpp"

#include "common/path_text.hpp"
#include "os/directory.hpp"
#include "os/file_copy.hpp"
#include "os/file_store.hpp"
#include "os/os_error.hpp"

namespace pnl::setup_program {
namespace {

using protocol::SetupErrorCode;

pnl::unexpected<Failure> refused(std::string message) {
    return pnl::unexpected(Failure{SetupErrorCode::HelperSandboxDirCreateFailed, std::move(message)});
}

// The object at `path` opened as itself, and whether it is a plain folder
// (or, with `directory` false, a plain file with one name).
Outcome<os::FileHandle> hold_plain(const std::string& path, bool directory) {
    auto handle = os::open_pinned(path, directory);
    if (!handle) return refused("open " + path + ": " + handle.error().display_chain());
    auto identity = os::file_identity(*handle);
    if (!identity) return refused("examine " + path + ": " + identity.error().display_chain());
    if (identity->reparse_point) return refused("refusing " + path + ": it is a link or reparse point");
    auto metadata = os::handle_metadata(*handle);
    if (!metadata) return refused("examine " + path + ": " + metadata.error().display_chain());
    if (directory && !metadata->directory) return refused("refusing " + path + ": it is not a folder");
    if (!metadata->directory && identity->link_count > 1) {
        return refused("refusing " + path + ": it has " + std::to_string(identity->link_count) + " names");
    }
    return std::move(*handle);
}

}  // namespace

Outcome<HeldStateFolders> hold_state_folders(std::string_view quarn_home, std::span<const std::string> folders) {
    HeldStateFolders held;
    const std::string home(quarn_home);
    if (auto made = os::create_directories(home); !made) {
        return refused("create " + home + ": " + made.error().display_chain());
    }
    auto home_hold = hold_plain(home, true);
    if (!home_hold) return pnl::unexpected(std::move(home_hold).error());
    held.holds.push_back(std::move(*home_hold));
    for (const auto& folder : folders) {
        // A link in the folder's place, there before or put there now, is
        // accepted by the creation and found by the hold, which opens it as
        // itself.
        if (auto made = os::create_directories(folder); !made) {
            return refused("create " + folder + ": " + made.error().display_chain());
        }
        auto hold = hold_plain(folder, true);
        if (!hold) return pnl::unexpected(std::move(hold).error());
        held.holds.push_back(std::move(*hold));
        auto names = os::list_directory_names(folder);
        if (!names) return refused("list " + folder + ": " + names.error().display_chain());
        for (const auto& name : *names) {
            const std::string entry = join_path(folder, name);
            auto stat = os::file_stat(entry, os::FollowLinks::no);
            if (!stat) return refused("examine " + entry + ": " + stat.error().display_chain());
            if (!stat->has_value()) continue;  // gone meanwhile
            if ((*stat)->kind == os::FileKind::symlink) {
                return refused("refusing " + entry + ": it is a link or reparse point");
            }
            if ((*stat)->kind == os::FileKind::file) {
                // A file someone holds open for writing (a launch appending
                // to the log) cannot be pinned on Windows; it was found to be
                // no link above, and its second names, if any, cannot be told.
                auto handle = os::open_pinned(entry, false);
                if (!handle && handle.error().first_os_code() == os::kErrorSharingViolation) continue;
                auto file = hold_plain(entry, false);
                if (!file) return pnl::unexpected(std::move(file).error());
            }
        }
    }
    return held;
}

bool sandbox_dir_free_of_links(std::string_view quarn_home) {
    for (const std::string& path : {std::string(quarn_home), sandbox_dir_of(quarn_home)}) {
        auto stat = os::file_stat(path, os::FollowLinks::no);
        if (!stat) return false;
        if (stat->has_value() && (*stat)->kind != os::FileKind::directory) return false;
    }
    return true;
}

}  // namespace pnl::setup_program
