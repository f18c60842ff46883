/*
 * Keeps the host layer's records as small files in per-kind folders of the machine folder. Names
 * become single file names by percent-encoding; registry and program names are lower-cased first,
 * so lookups that differ only in case reach one file. Reading treats a missing file as no record.
 * Writing skips content identical to what is stored, and otherwise writes a sibling .tmp file and
 * renames it over the record.
 */
#include "os/host/errno.hpp"
#include "os/host/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/ascii.hpp"
#include "os/host/machine.hpp"
#include "os/local_file.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os::host {

std::string percent_encode(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        // Only ASCII letters, digits and . _ - pass; every other byte is encoded, including each
        // byte of a UTF-8 sequence, since c is unsigned.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (plain) {
            out += ch;
        } else {
            // One byte becomes % and two upper-case hex digits: a space (0x20) gives %20, a
            // backslash (0x5C) gives %5C.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Result<std::string> records_dir(std::string_view kind) {
    const auto machine = machine_dir();
    if (!machine) return pnl::unexpected(Error::from_os("open machine records: no machine", kErrorFileNotFound));
    std::string dir = *machine + "/" + std::string(kind);
    // Mode 0700 keeps the records to the host user; EEXIST is accepted, so later calls reuse the
    // folder.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int code = errno;
        if (code != EEXIST) return pnl::unexpected(LastError(code).error("create " + dir));
    }
    return dir;
}

Result<std::optional<std::string>> read_record(const std::string& host_path) {
    auto text = read_local_file(host_path, kMaxRecordBytes);
    if (!text) {
        // Only a missing file maps to no record; every other read failure is passed on.
        if (text.error().first_os_code() == kErrorFileNotFound) return std::optional<std::string>();
        return pnl::unexpected(std::move(text).error());
    }
    return std::optional<std::string>(std::move(*text));
}

Result<std::string> registry_record_path(std::string_view key, std::string_view value) {
    TRY_ASSIGN(const std::string dir, records_dir("registry"));
    // Key Software\X with value Path gives the file name software%5Cx%5Cpath.
    std::string name = std::string(key) + "\\" + std::string(value);
    for (char& c : name) c = ascii_to_lower(c);
    return dir + "/" + percent_encode(name);
}

Result<std::string> package_record_path(std::string_view full_name) {
    TRY_ASSIGN(const std::string dir, records_dir("packages"));
    // Package full names keep their case, unlike registry and program record names.
    return dir + "/" + percent_encode(full_name);
}

Result<std::string> package_program_record_path(std::string_view program) {
    TRY_ASSIGN(const std::string dir, records_dir("package-programs"));
    std::string name(program);
    for (char& c : name) c = ascii_to_lower(c);
    return dir + "/" + percent_encode(name);
}

Result<void> write_record(const std::string& host_path, std::string_view content) {
    // A record set again to what it holds (the null device's list at every
    // launch, say) is left alone: the system would not write anything
    // either, and a rename over a file makes the file system flush it.
    if (const auto current = read_record(host_path); current && *current && **current == content) return {};
    // Written beside and renamed over, so that a reader never sees half a record.
    const std::string temp = host_path + ".tmp";
    {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return pnl::unexpected(LastError(errno).error("write", temp));
        std::string_view rest = content;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            // EINTR retries the same write; a zero-byte write counts as EIO, so the loop cannot
            // spin.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int code = n < 0 ? errno : EIO;
                ::close(fd);
                return pnl::unexpected(LastError(code).error("write", temp));
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::close(fd) != 0) return pnl::unexpected(LastError(errno).error("write", temp));
    }
    // The rename replaces the old record in one step; if it fails, the old record stays as it was.
    if (std::rename(temp.c_str(), host_path.c_str()) != 0) {
        const int code = errno;
        return pnl::unexpected(LastError(code).error("write " + host_path));
    }
    return {};
}

}  // namespace pnl::os::host
