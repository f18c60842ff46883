#include "common/ascii.hpp"
#include "os/child_token.hpp"
#include "os/host/errno.hpp"
#include "os/security.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "os/host/machine.hpp"
#include "os/host/real_path.hpp"
#include "os/account_records.hpp"
#include "os/host/records.hpp"
#include "os/call_failed.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {
namespace {

// TOKEN_USER on a 64-bit system: the SID pointer, the attributes, padding.
constexpr std::size_t kTokenUserHeader = 16;

struct HostToken {
    SidBytes user;
};

namespace ac = access;

// ---- Where an object's descriptor comes from --------------------------------

// A file or folder as the security calls see it: its real place (links
// resolved as the call resolves them) as Windows text and as a host path.
struct FileObject {
    std::string win;
    std::string host;
    struct stat st {};
    bool directory = false;
};

enum class Follow { yes, no };

std::string uid_sid(uid_t uid) { return "S-1-5-21-0-0-0-" + std::to_string(uid); }

pnl::unexpected<Error> path_error(std::string_view what, std::string_view path, int code) {
    return pnl::unexpected(Error::from_os(std::string(what) + " " + std::string(path), host::windows_code_from_errno(code)));
}

std::string host_parent(const std::string& host_path) {
    const auto slash = host_path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return host_path.substr(0, slash);
}

bool is_drive_root(std::string_view win) { return win.size() == 3 && win[1] == ':' && win[2] == '\\'; }

std::string win_parent(const std::string& win) {
    const auto slash = win.find_last_of('\\');
    if (slash == std::string::npos) return win;
    if (slash == 2) return win.substr(0, 3);
    return win.substr(0, slash);
}

Result<FileObject> locate(std::string_view path, Follow follow) {
    TRY_ASSIGN(std::string host_path, host::to_host_path(path));
    while (host_path.size() > 1 && host_path.back() == '/') host_path.pop_back();
    std::string real;
    if (follow == Follow::yes) {
        auto resolved = host::real_path(host_path);
        if (!resolved) return pnl::unexpected(host::path_failure(LastError(), host_path).error("open", path));
        real = std::move(*resolved);
    } else {
        // The object itself, a link included; the folders above it resolved.
        const auto parent = host::real_path(host_parent(host_path));
        if (!parent) return pnl::unexpected(host::path_failure(LastError(), host_path).error("open", path));
        const std::string name = host_path.substr(host_path.find_last_of('/') + 1);
        real = *parent == "/" ? "/" + name : *parent + "/" + name;
        if (name.empty() || name == "." || name == "..") {
            auto resolved = host::real_path(host_path);
            if (!resolved) return path_error("open", path, errno);
            real = std::move(*resolved);
        }
    }
    FileObject object;
    if (::lstat(real.c_str(), &object.st) != 0) {
        return pnl::unexpected(host::path_failure(LastError(), real).error("open", path));
    }
    auto win = host::to_windows_path(real);
    if (!win) return pnl::unexpected(Error::from_os("open (on no mapped drive) " + std::string(path), kErrorPathNotFound));
    object.win = std::move(*win);
    object.host = std::move(real);
    object.directory = S_ISDIR(object.st.st_mode);
    return object;
}

// The object's birth time, where the file system keeps one: a record made
// for an earlier file with the same inode number is not this file's.
std::string birth_of(const std::string& host_path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, host_path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return "-";
    if ((stx.stx_mask & STATX_BTIME) == 0) return "-";
    return std::to_string(stx.stx_btime.tv_sec) + "." + std::to_string(stx.stx_btime.tv_nsec);
}

Result<std::string> record_path_of(const struct stat& st) {
    TRY_ASSIGN(const std::string dir, host::records_dir("security"));
    return dir + "/" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Record text: the SDDL, a line feed, the birth time, a line feed.
Result<std::optional<ac::SecurityDescriptor>> read_object_record(const std::string& host_path, const struct stat& st) {
    TRY_ASSIGN(const std::string record, record_path_of(st));
    TRY_ASSIGN(const auto text, host::read_record(record));
    if (!text) return std::optional<ac::SecurityDescriptor>();
    const auto nl = text->find('\n');
    if (nl == std::string::npos) return fail("damaged security record " + record);
    const std::string born = text->substr(nl + 1, text->find('\n', nl + 1) - nl - 1);
    if (born != birth_of(host_path)) return std::optional<ac::SecurityDescriptor>();
    auto sd = ac::parse_sddl(std::string_view(*text).substr(0, nl));
    if (!sd) return pnl::unexpected(std::move(sd).error().context("damaged security record " + record));
    return std::optional<ac::SecurityDescriptor>(std::move(*sd));
}

Result<void> write_object_record(const FileObject& object, const ac::SecurityDescriptor& sd) {
    TRY_ASSIGN(const std::string record, record_path_of(object.st));
    return host::write_record(record, ac::format_sddl(sd) + "\n" + birth_of(object.host) + "\n");
}

bool iequal(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

// The descriptors a fresh Windows machine has, for the places that have
// one of their own; nullopt where the object inherits from its folder.
std::optional<ac::SecurityDescriptor> fresh_machine_descriptor(const FileObject& object) {
    const std::string& win = object.win;
    std::optional<std::string> sddl;
    if (is_drive_root(win)) {
        sddl = (win[0] == 'C' || win[0] == 'c') ? ac::default_system_drive_root_sddl() : ac::default_data_drive_root_sddl();
    } else if (iequal(win, "C:\\Users")) {
        sddl = ac::default_users_sddl();
    } else if (iequal(win, "C:\\Program Files") || iequal(win, "C:\\Program Files (x86)")) {
        sddl = ac::default_program_files_sddl();
    } else if (iequal(win, "C:\\ProgramData")) {
        sddl = ac::default_program_data_sddl();
    } else if (object.directory && iequal(win_parent(win), "C:\\Users")) {
        const std::string name = win.substr(9);
        const bool shared = iequal(name, "Public") || iequal(name, "Default") || iequal(name, "Default User") ||
                            iequal(name, "All Users");
        if (!shared) {
            // The profile of the account of that name where the machine
            // has one, else of the host user who owns the folder.
            std::string owner = uid_sid(object.st.st_uid);
            if (auto records = machine_account_records()) {
                if (const auto* account = find_account_by_name(*records, name)) owner = account->sid;
            }
            sddl = ac::default_profile_sddl(owner);
        }
    }
    if (!sddl) return std::nullopt;
    auto sd = ac::parse_sddl(*sddl);
    if (!sd) return std::nullopt;
    return std::move(*sd);
}

// The token that made an object nobody set a descriptor on: its host owner,
// with the default DACL a logon gives (the user and SYSTEM, full control).
ac::Token creator_of(const FileObject& object) {
    ac::Token token;
    token.user = uid_sid(object.st.st_uid);
    token.default_dacl = ac::Acl{{ac::AceType::allow, 0, ac::kGenericAll, token.user},
                                 {ac::AceType::allow, 0, ac::kGenericAll, std::string(ac::sid::kSystem)}};
    return token;
}

// An object's own descriptor: its record, else the fresh machine's, else
// nullopt (it takes what its folder passes on).
Result<std::optional<ac::SecurityDescriptor>> own_descriptor(const FileObject& object) {
    TRY_ASSIGN(auto recorded, read_object_record(object.host, object.st));
    if (recorded) return recorded;
    return fresh_machine_descriptor(object);
}

Result<FileObject> parent_object(const FileObject& object) {
    FileObject parent;
    parent.host = host_parent(object.host);
    if (::lstat(parent.host.c_str(), &parent.st) != 0) return path_error("open", parent.host, errno);
    auto win = host::to_windows_path(parent.host);
    if (!win) return pnl::unexpected(Error::from_os("open (on no mapped drive) " + object.win, kErrorPathNotFound));
    parent.win = std::move(*win);
    parent.directory = S_ISDIR(parent.st.st_mode);
    return parent;
}

Result<ac::SecurityDescriptor> effective_descriptor(const FileObject& object) {
    // Up to the nearest object with a descriptor of its own (a drive root
    // always has one), then down again, each taking what its folder passes on.
    std::vector<FileObject> chain;
    FileObject at = object;
    ac::SecurityDescriptor sd;
    for (;;) {
        TRY_ASSIGN(auto own, own_descriptor(at));
        if (own) {
            sd = std::move(*own);
            break;
        }
        if (is_drive_root(at.win)) return fail("no descriptor for drive root " + at.win);
        TRY_ASSIGN(FileObject parent, parent_object(at));
        chain.push_back(std::move(at));
        at = std::move(parent);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        sd = ac::inherit_for_new_object(sd, it->directory, creator_of(*it));
    }
    return sd;
}

// The descriptor of each entry of a folder whose own descriptor is
// `folder_sd`, for `visit(entry, its descriptor, whether it has a record)`.
template <class Visit>
Result<void> for_each_child(const FileObject& folder, Visit&& visit) {
    DIR* dir = ::opendir(folder.host.c_str());
    if (dir == nullptr) return path_error("list", folder.win, errno);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        FileObject child;
        child.host = folder.host == "/" ? "/" + name : folder.host + "/" + name;
        if (::lstat(child.host.c_str(), &child.st) != 0) continue;  // gone meanwhile
        child.win = is_drive_root(folder.win) ? folder.win + name : folder.win + "\\" + name;
        child.directory = S_ISDIR(child.st.st_mode);
        TRY(visit(child));
    }
    return {};
}

// SetNamedSecurityInfo's propagation: every object below `folder` whose
// inherited entries come from it is given them again. Links are objects of
// their own and are not followed.
Result<void> propagate(const FileObject& folder, const ac::SecurityDescriptor& folder_sd) {
    return for_each_child(folder, [&](const FileObject& child) -> Result<void> {
        TRY_ASSIGN(auto recorded, read_object_record(child.host, child.st));
        ac::SecurityDescriptor child_sd;
        if (recorded) {
            child_sd = ac::reinherit(*recorded, folder_sd, child.directory);
            TRY(write_object_record(child, child_sd));
        } else if (auto fresh = fresh_machine_descriptor(child)) {
            child_sd = std::move(*fresh);
        } else {
            child_sd = ac::inherit_for_new_object(folder_sd, child.directory, creator_of(child));
        }
        if (child.directory) TRY(propagate(child, child_sd));
        return {};
    });
}

// Before a folder's list changes without propagation, the objects directly
// below it keep what they inherited so far: each gets a record of it (the
// objects further down inherit from those records).
Result<void> settle_children(const FileObject& folder) {
    return for_each_child(folder, [&](const FileObject& child) -> Result<void> {
        TRY_ASSIGN(auto own, own_descriptor(child));
        if (own) return {};
        TRY_ASSIGN(const auto sd, effective_descriptor(child));
        return write_object_record(child, sd);
    });
}

// SetNamedSecurityInfo with a DACL: the explicit entries given, then
// (unless protected) what the folder above passes on; then carried down.
Result<void> set_named_dacl(const FileObject& object, const ac::Acl& dacl) {
    TRY_ASSIGN(ac::SecurityDescriptor sd, effective_descriptor(object));
    ac::Acl explicit_entries;
    for (const auto& ace : dacl) {
        if ((ace.flags & ac::kInherited) == 0) explicit_entries.push_back(ace);
    }
    sd.dacl = std::move(explicit_entries);
    if (!is_drive_root(object.win) && !sd.dacl_protected) {
        TRY_ASSIGN(const FileObject parent, parent_object(object));
        TRY_ASSIGN(const auto parent_sd, effective_descriptor(parent));
        sd = ac::reinherit(sd, parent_sd, object.directory);
    }
    TRY(write_object_record(object, sd));
    if (object.directory) TRY(propagate(object, sd));
    return {};
}

// ---- Kernel objects ------------------------------------------------------------

bool is_kernel_object(std::string_view path) { return path == kNullDevicePath; }

Result<std::string> kernel_record_path(std::string_view name) {
    TRY_ASSIGN(const std::string dir, host::records_dir("security"));
    return dir + "/object-" + host::percent_encode(name);
}

Result<ac::SecurityDescriptor> read_kernel_descriptor(std::string_view name) {
    TRY_ASSIGN(const std::string record, kernel_record_path(name));
    TRY_ASSIGN(const auto text, host::read_record(record));
    // A kernel object nobody has set a list on: a NULL DACL.
    if (!text) return ac::SecurityDescriptor{};
    auto sd = ac::parse_sddl(std::string_view(*text).substr(0, text->find('\n')));
    if (!sd) return pnl::unexpected(std::move(sd).error().context("damaged security record " + record));
    return std::move(*sd);
}

Result<void> write_kernel_descriptor(std::string_view name, const ac::SecurityDescriptor& sd) {
    TRY_ASSIGN(const std::string record, kernel_record_path(name));
    return host::write_record(record, ac::format_sddl(sd) + "\n");
}

ObjectDacl to_object_dacl(const ac::SecurityDescriptor& sd) {
    ObjectDacl out;
    if (!sd.dacl) {
        out.null_dacl = true;
        return out;
    }
    for (const auto& ace : *sd.dacl) {
        out.entries.push_back({ace.type == ac::AceType::allow ? AccessEntry::Kind::allow : AccessEntry::Kind::deny,
                               ace.mask, ace.sid, ace.flags});
    }
    return out;
}

Result<std::string> sid_text_of(std::span<const std::uint8_t> sid, std::string_view what) {
    auto text = format_sid_bytes(sid);
    if (!text) return pnl::unexpected(Error::from_os(std::string(what), kErrorInvalidSid));
    return std::move(*text);
}
}  // namespace

Result<SidBytes> sid_from_string(std::string_view text) {
    auto sid = parse_sid_string(text);
    if (!sid) return pnl::unexpected(call_failed("ConvertStringSidToSidW", kErrorInvalidSid, text));
    return std::move(*sid);
}

Result<std::string> sid_to_string(std::span<const std::uint8_t> sid) {
    auto text = format_sid_bytes(sid);
    if (!text) return pnl::unexpected(call_failed("ConvertSidToStringSidW", kErrorInvalidSid));
    return std::move(*text);
}

bool is_valid_sid(std::span<const std::uint8_t> sid) { return sid_bytes_well_formed(sid); }

void LocalSidTraits::close(Raw raw) noexcept { delete static_cast<SidBytes*>(raw); }

Result<LocalSid> LocalSid::from_string(std::string_view text) {
    auto sid = parse_sid_string(text);
    if (!sid) return fail("invalid SID string: " + std::string(text));
    return LocalSid(new SidBytes(std::move(*sid)));
}

SidBytes LocalSid::bytes() const { return *static_cast<const SidBytes*>(sid_.get()); }

void TokenTraits::close(Raw raw) noexcept { delete static_cast<HostToken*>(raw); }

Result<Token> open_current_process_token() {
    auto sid = parse_sid_string(host::process_user_sid());
    if (!sid) return pnl::unexpected(call_failed("OpenProcessToken", kErrorInvalidSid));
    return Token(new HostToken{std::move(*sid)});
}

// The host's token carries nothing that the rights would limit.
Result<Token> open_current_process_token_for_query() { return open_current_process_token(); }

std::string host::process_user_sid() { return uid_sid(::getuid()); }

std::uint32_t token_user_size(const Token& token) {
    const auto* t = static_cast<const HostToken*>(token.get());
    return static_cast<std::uint32_t>(kTokenUserHeader + t->user.size());
}

Result<std::uint32_t> read_token_user(const Token& token, std::span<std::uint8_t> buffer) {
    const auto* t = static_cast<const HostToken*>(token.get());
    const std::size_t needed = kTokenUserHeader + t->user.size();
    if (buffer.size() < needed) {
        return pnl::unexpected(call_failed("GetTokenInformation(TokenUser)", kErrorInsufficientBuffer));
    }
    std::memset(buffer.data(), 0, kTokenUserHeader);
    const auto sid_address = reinterpret_cast<std::uintptr_t>(buffer.data() + kTokenUserHeader);
    std::memcpy(buffer.data(), &sid_address, sizeof sid_address);
    std::memcpy(buffer.data() + kTokenUserHeader, t->user.data(), t->user.size());
    return static_cast<std::uint32_t>(needed);
}

Result<SidBytes> linked_token_user_sid() {
    // ERROR_NO_SUCH_LOGON_SESSION: what Windows answers for a token that is
    // not half of a split pair.
    return pnl::unexpected(call_failed("GetTokenInformation(TokenLinkedToken)", 1312));
}

namespace {

Result<SidBytes> owner_of(const FileObject& object, std::string_view what) {
    TRY_ASSIGN(const auto sd, effective_descriptor(object));
    // Every object has an owner on Windows; a record without one is damaged.
    if (!sd.owner) return pnl::unexpected(Error::from_os(std::string(what) + ": no owner", kErrorInvalidSid));
    auto sid = parse_sid_string(*sd.owner);
    if (!sid) return pnl::unexpected(Error::from_os(std::string(what), kErrorInvalidSid));
    return std::move(*sid);
}

}  // namespace

Result<SidBytes> handle_owner_sid(const FileHandle& handle) {
    const int fd = static_cast<int>(handle.raw());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        return pnl::unexpected(Error::from_os("GetSecurityInfo(owner)", host::windows_code_from_errno(code)));
    }
    // The descriptor belongs to the object, which the machine finds by its
    // path: the path the descriptor was opened by, checked to still name
    // the object behind it.
    char buf[PATH_MAX];
    const std::string fd_link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(fd_link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) {
        const int code = errno;
        return pnl::unexpected(Error::from_os("GetSecurityInfo(owner)", host::windows_code_from_errno(code)));
    }
    FileObject object;
    object.host.assign(buf, static_cast<std::size_t>(n));
    if (::lstat(object.host.c_str(), &object.st) != 0 || object.st.st_dev != st.st_dev ||
        object.st.st_ino != st.st_ino) {
        return pnl::unexpected(Error::from_os("GetSecurityInfo(owner): the object moved", kErrorFileNotFound));
    }
    auto win = host::to_windows_path(object.host);
    if (!win) return pnl::unexpected(Error::from_os("GetSecurityInfo(owner) (on no mapped drive)", kErrorPathNotFound));
    object.win = std::move(*win);
    object.directory = S_ISDIR(object.st.st_mode);
    return owner_of(object, "GetSecurityInfo(owner)");
}

Result<SidBytes> path_owner_sid(std::string_view path) {
    TRY_ASSIGN(const FileObject object, locate(path, Follow::no));
    return owner_of(object, "GetSecurityInfo(owner) " + std::string(path));
}

Result<void> set_path_owner(std::string_view path, std::span<const std::uint8_t> owner_sid) {
    TRY_ASSIGN(const std::string owner, sid_text_of(owner_sid, "SetNamedSecurityInfoW " + std::string(path)));
    TRY_ASSIGN(const FileObject object, locate(path, Follow::yes));
    TRY_ASSIGN(ac::SecurityDescriptor sd, effective_descriptor(object));
    // Only the one object: what the objects below inherit does not depend
    // on their folder's owner (CREATOR OWNER stands for each one's creator).
    sd.owner = owner;
    return write_object_record(object, sd);
}

Result<void> restrict_folder_to_user(std::string_view path, std::span<const std::uint8_t> user_sid,
                                     std::span<const SidBytes> readers) {
    TRY_ASSIGN(const std::string user, sid_text_of(user_sid, "SetNamedSecurityInfoW " + std::string(path)));
    std::vector<std::string> reader_texts;
    for (const SidBytes& reader : readers) {
        TRY_ASSIGN(std::string text, sid_text_of(reader, "SetNamedSecurityInfoW " + std::string(path)));
        reader_texts.push_back(std::move(text));
    }
    TRY_ASSIGN(const std::string host_path, host::to_host_path(path));
    // Readers run as other host users only where the host has them; the
    // mode lets them in as far as the list does.
    if (::chmod(host_path.c_str(), readers.empty() ? 0700 : 0755) != 0) {
        return path_error("SetNamedSecurityInfoW", path, errno);
    }
    // PROTECTED_DACL_SECURITY_INFORMATION: nothing from above, and the
    // entries handed down to everything below.
    TRY_ASSIGN(const FileObject object, locate(path, Follow::no));
    TRY_ASSIGN(ac::SecurityDescriptor sd, effective_descriptor(object));
    constexpr std::uint8_t kDown = ac::kObjectInherit | ac::kContainerInherit;
    sd.dacl = ac::Acl{{ac::AceType::allow, kDown, kFileAllAccess, std::string(ac::sid::kSystem)},
                      {ac::AceType::allow, kDown, kFileAllAccess, std::string(ac::sid::kAdministrators)},
                      {ac::AceType::allow, kDown, kFileAllAccess, user}};
    for (std::string& reader : reader_texts) {
        sd.dacl->push_back({ac::AceType::allow, kDown, kFileReadExecute, std::move(reader)});
    }
    sd.dacl_protected = true;
    TRY(write_object_record(object, sd));
    if (object.directory) TRY(propagate(object, sd));
    return {};
}

void SecurityDescriptorTraits::close(Raw raw) noexcept { delete static_cast<host::SecurityDescriptorRecord*>(raw); }

Result<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl) {
    if (!access::parse_sddl(sddl)) {
        return pnl::unexpected(call_failed("ConvertStringSecurityDescriptorToSecurityDescriptorW", kErrorInvalidParameter));
    }
    return SecurityDescriptor(new host::SecurityDescriptorRecord{std::string(sddl)});
}

Result<void> set_object_access_for_sid(std::string_view path, std::span<const std::uint8_t> sid, std::uint32_t mask) {
    TRY_ASSIGN(const std::string trustee, sid_text_of(sid, "SetEntriesInAclW"));
    const ac::ExplicitAccess entry{mask, ac::AccessMode::set, 0, trustee};
    if (is_kernel_object(path)) {
        TRY_ASSIGN(ac::SecurityDescriptor sd, read_kernel_descriptor(path));
        TRY_ASSIGN(sd.dacl, ac::set_entries_in_acl(std::span(&entry, 1), sd.dacl));
        return write_kernel_descriptor(path, sd);
    }
    // CreateFileW without FILE_FLAG_OPEN_REPARSE_POINT: the link's target.
    TRY_ASSIGN(const FileObject object, locate(path, Follow::yes));
    TRY_ASSIGN(ac::SecurityDescriptor sd, effective_descriptor(object));
    TRY_ASSIGN(sd.dacl, ac::set_entries_in_acl(std::span(&entry, 1), sd.dacl));
    // SetSecurityInfo on the handle changes this object alone.
    if (object.directory) TRY(settle_children(object));
    return write_object_record(object, sd);
}

Result<ObjectDacl> read_object_dacl(std::string_view path) {
    if (is_kernel_object(path)) {
        TRY_ASSIGN(const auto sd, read_kernel_descriptor(path));
        return to_object_dacl(sd);
    }
    TRY_ASSIGN(const FileObject object, locate(path, Follow::yes));
    TRY_ASSIGN(const auto sd, effective_descriptor(object));
    return to_object_dacl(sd);
}

Result<void> add_path_access_entries(std::string_view path, std::span<const PathAccessEntry> changes) {
    std::vector<ac::ExplicitAccess> entries;
    for (const auto& change : changes) {
        TRY_ASSIGN(std::string trustee, sid_text_of(change.sid, "SetEntriesInAclW " + std::string(path)));
        entries.push_back({change.mask,
                           change.kind == AccessEntry::Kind::deny ? ac::AccessMode::deny : ac::AccessMode::grant,
                           ac::kObjectInherit | ac::kContainerInherit, std::move(trustee)});
    }
    // GetNamedSecurityInfoW and SetNamedSecurityInfoW follow a link to its target.
    TRY_ASSIGN(const FileObject object, locate(path, Follow::yes));
    TRY_ASSIGN(const auto sd, effective_descriptor(object));
    TRY_ASSIGN(const ac::Acl merged, ac::set_entries_in_acl(entries, sd.dacl));
    return set_named_dacl(object, merged);
}

Result<void> add_link_access_entries(std::string_view path, std::span<const PathAccessEntry> changes) {
    std::vector<ac::ExplicitAccess> entries;
    for (const auto& change : changes) {
        TRY_ASSIGN(std::string trustee, sid_text_of(change.sid, "SetEntriesInAclW " + std::string(path)));
        entries.push_back({change.mask,
                           change.kind == AccessEntry::Kind::deny ? ac::AccessMode::deny : ac::AccessMode::grant, 0,
                           std::move(trustee)});
    }
    // The link itself (FILE_FLAG_OPEN_REPARSE_POINT), dangling or not, and
    // SetSecurityInfo on its handle: the one object, nothing carried down.
    TRY_ASSIGN(const FileObject object, locate(path, Follow::no));
    TRY_ASSIGN(auto sd, effective_descriptor(object));
    TRY_ASSIGN(sd.dacl, ac::set_entries_in_acl(entries, sd.dacl));
    return write_object_record(object, sd);
}

Result<ObjectDacl> read_link_dacl(std::string_view path) {
    TRY_ASSIGN(const FileObject object, locate(path, Follow::no));
    TRY_ASSIGN(const auto sd, effective_descriptor(object));
    return to_object_dacl(sd);
}

Result<void> remove_path_deny_entries(std::string_view path, std::span<const SidBytes> sids) {
    TRY_ASSIGN(const FileObject object, locate(path, Follow::yes));
    TRY_ASSIGN(const auto sd, effective_descriptor(object));
    if (!sd.dacl) return {};
    std::vector<std::string> sid_texts;
    for (const auto& sid : sids) {
        if (auto t = format_sid_bytes(sid)) sid_texts.push_back(std::move(*t));
    }
    ac::Acl kept = *sd.dacl;
    const auto before = kept.size();
    std::erase_if(kept, [&](const ac::Ace& e) {
        return e.type == ac::AceType::deny && (e.flags & ac::kInherited) == 0 &&
               std::any_of(sid_texts.begin(), sid_texts.end(), [&](const std::string& s) { return iequal(e.sid, s); });
    });
    if (kept.size() == before) return {};
    return set_named_dacl(object, kept);
}

Result<ObjectDacl> read_path_dacl(std::string_view path) {
    TRY_ASSIGN(const FileObject object, locate(path, Follow::yes));
    TRY_ASSIGN(const auto sd, effective_descriptor(object));
    return to_object_dacl(sd);
}

Result<std::string> read_path_security_descriptor_sddl(std::string_view path) {
    TRY_ASSIGN(const FileObject object, locate(path, Follow::yes));
    TRY_ASSIGN(const auto sd, effective_descriptor(object));
    return ac::format_sddl(sd);
}

Result<access::AccessResult> system_access_check(std::string_view sddl, const access::Token& token,
                                                 std::uint32_t desired, access::ObjectType type) {
    return model_access_check(sddl, token, desired, type);
}

}  // namespace pnl::os
