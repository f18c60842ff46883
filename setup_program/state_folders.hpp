// The state folders as the provisioning run may touch them. The run may be
// elevated, while quarn_home belongs to the user who asked for it: a link
// or junction planted there would point the administrator's writes (an
// access list, the users file, a report, a log line) at any folder of the
// machine. So the folders are held open as themselves, a link or reparse
// point refused, before anything is written, and every entry already in
// them is examined the same way.
//
// On Windows the holds share neither deletion nor renaming, so a folder
// that passed cannot be swapped for a junction while the run goes on. The
// files themselves are written through opens that do not follow a link
// (os/file_store.hpp), which covers an entry planted after the check.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.hpp"
#include "os/sid_text.hpp"
#include "setup_program/refresh.hpp"

namespace pnl::setup_program {

struct HeldStateFolders {
    // The folders above quarn_home, from the drive (or share) down; its root
    // is not among them.
    std::vector<os::FileHandle> ancestors;
    // quarn_home first, then the folders in the order given.
    std::vector<os::FileHandle> holds;
    std::vector<std::string> held_paths;
    // The files found directly inside the folders, examined but not held.
    std::vector<std::string> entries;
    [[nodiscard]] const os::FileHandle& home() const { return holds.front(); }
};

// Holds each folder above quarn_home as itself, from the root down,
// creating one level at a time where one is missing (so nothing is created
// through a link), then does the same for quarn_home and each of `folders`
// (paths inside it). Refuses, with helper_sandbox_dir_create_failed, any of
// them that is a link or reparse point, and any entry directly inside
// `folders` that is one, or a file with more than one name (a hard link
// would let a write land in another file).
[[nodiscard]] Outcome<HeldStateFolders> hold_state_folders(std::string_view quarn_home,
                                                           std::span<const std::string> folders);

// Refuses, with helper_sandbox_dir_create_failed, quarn_home, a held folder
// or an entry found in one whose owner is none of `trusted_owners`: its
// owner could change it, or its list, under the run.
[[nodiscard]] Outcome<void> refuse_foreign_owners(const HeldStateFolders& held,
                                                  std::span<const os::SidBytes> trusted_owners);

// Whether neither quarn_home, nor a folder above it, nor its sandbox folder
// is a link, reparse point or anything but a folder (a missing one is
// fine), so that a report or a log line may be written there. Nothing is
// created.
[[nodiscard]] bool sandbox_dir_free_of_links(std::string_view quarn_home);

}  // namespace pnl::setup_program
