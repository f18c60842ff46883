#include "setup_program/state_folders.hpp"

#include <algorithm>

#include "common/path_text.hpp"
#include "os/directory.hpp"
#include "os/file_copy.hpp"
#include "os/file_store.hpp"
#include "os/os_error.hpp"
#include "os/security.hpp"
#include "permissions/absolute_path.hpp"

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

// The folder created when missing, then held as itself. Its parent is held
// already, so the creation makes one folder in a plain place, never one at
// the end of a link.
Outcome<os::FileHandle> create_and_hold(const std::string& path) {
    if (auto made = os::create_directories(path); !made) {
        return refused("create " + path + ": " + made.error().display_chain());
    }
    return hold_plain(path, true);
}

}  // namespace

Outcome<HeldStateFolders> hold_state_folders(std::string_view quarn_home, std::span<const std::string> folders) {
    HeldStateFolders held;
    const std::string home(quarn_home);
    // A junction anywhere above quarn_home would carry every path below it,
    // and the run's writes, to the folder it names.
    auto parsed = permissions::AbsolutePathBuf::from_absolute_path_checked(home);
    if (!parsed) return refused("read " + home + ": " + parsed.error().display_chain());
    std::vector<std::string> above;
    for (auto parent = parsed->parent(); parent && parent->parent(); parent = parent->parent()) {
        above.push_back(parent->as_str());
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
        auto hold = create_and_hold(*it);
        if (!hold) return pnl::unexpected(std::move(hold).error());
        held.ancestors.push_back(std::move(*hold));
    }
    auto home_hold = create_and_hold(home);
    if (!home_hold) return pnl::unexpected(std::move(home_hold).error());
    held.holds.push_back(std::move(*home_hold));
    held.held_paths.push_back(home);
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
        held.held_paths.push_back(folder);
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
            held.entries.push_back(entry);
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

Outcome<void> refuse_foreign_owners(const HeldStateFolders& held, std::span<const os::SidBytes> trusted_owners) {
    const auto check = [&](const std::string& path, Result<os::SidBytes> owner) -> Outcome<void> {
        if (!owner) return refused("read the owner of " + path + ": " + owner.error().display_chain());
        if (std::find(trusted_owners.begin(), trusted_owners.end(), *owner) != trusted_owners.end()) return {};
        const auto text = os::format_sid_bytes(*owner);
        return refused("refusing " + path + ": it belongs to " + text.value_or("an invalid SID") +
                       ", not to the user the setup is for");
    };
    for (std::size_t i = 0; i < held.holds.size(); ++i) {
        if (auto done = check(held.held_paths[i], os::handle_owner_sid(held.holds[i])); !done) return done;
    }
    for (const auto& entry : held.entries) {
        if (auto done = check(entry, os::path_owner_sid(entry)); !done) return done;
    }
    return {};
}

bool sandbox_dir_free_of_links(std::string_view quarn_home) {
    auto parsed = permissions::AbsolutePathBuf::from_absolute_path_checked(quarn_home);
    if (!parsed) return false;
    std::vector<std::string> places;
    for (auto parent = parsed->parent(); parent && parent->parent(); parent = parent->parent()) {
        places.push_back(parent->as_str());
    }
    places.push_back(std::string(quarn_home));
    places.push_back(sandbox_dir_of(quarn_home));
    for (const std::string& path : places) {
        auto stat = os::file_stat(path, os::FollowLinks::no);
        if (!stat) return false;
        if (stat->has_value() && (*stat)->kind != os::FileKind::directory) return false;
    }
    return true;
}

}  // namespace pnl::setup_program
