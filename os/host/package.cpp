/*
 * Answers package-identity queries from host records. A process's program path is mapped to a
 * Windows path, a record keyed by that path holds the package full name, and the package's own
 * record supplies facts as "key value" lines. Replies follow the system's two-call form: a buffer
 * that is too small gets back the length it needs, counting the NUL.
 */
#include "os/package.hpp"

#include <unistd.h>

#include <climits>
#include <optional>
#include <ranges>
#include <string_view>
#include <string>

#include "common/utf.hpp"
#include "os/host/machine.hpp"
#include "os/host/records.hpp"
#include "os/os_error.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {

namespace {

// The Windows path of the program a process runs (links resolved, as the
// kernel keeps it), or nothing when it lies on no mapped drive.
std::optional<std::string> image_path(const Process* process) {
    const std::string link =
        process == nullptr ? std::string("/proc/self/exe") : "/proc/" + std::to_string(process->id()) + "/exe";
    char buf[PATH_MAX];
    // readlink writes no terminator, so n bounds the string built from buf.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return host::to_windows_path(std::string(buf, static_cast<std::size_t>(n)));
}

std::optional<std::string> record_line(const std::string& record, std::string_view key) {
    for (const std::string_view line : std::views::split(std::string_view(record), '\n') |
                                           std::views::transform([](auto r) { return std::string_view(r); })) {
        // The key must be followed by a space. With key "family", the line "family X" gives "X",
        // while "familyname X" or a bare "family" is skipped.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ' ') {
            return std::string(line.substr(key.size() + 1));
        }
    }
    return std::nullopt;
}

std::optional<std::string> package_fact(std::string_view full_name, std::string_view key) {
    const auto path = host::package_record_path(full_name);
    if (!path) return std::nullopt;
    const auto record = host::read_record(*path);
    // Both a failed read and an empty inner value count as no fact.
    if (!record || !*record) return std::nullopt;
    return record_line(**record, key);
}

// Copies `text` and its NUL as the system's two-call queries do.
QueryReply reply_with(std::string_view text, std::span<char16_t> buffer, bool length_counts_nul) {
    const auto units = utf::to_utf16(text);
    // Text that cannot be converted to UTF-16 is reported as an invalid parameter.
    if (!units) return QueryReply{kErrorInvalidParameter, 0};
    // Example: "abc" is 3 units, so needed is 4. A 3-unit buffer gets insufficient-buffer with 4,
    // and a larger one gets 4, or 3 when length_counts_nul is false.
    const auto needed = static_cast<std::uint32_t>(units->size() + 1);
    if (buffer.size() < needed) return QueryReply{kErrorInsufficientBuffer, needed};
    std::copy(units->begin(), units->end(), buffer.begin());
    buffer[units->size()] = u'\0';
    return QueryReply{0, length_counts_nul ? needed : needed - 1};
}

}  // namespace

QueryReply query_package_name(const Process* process, PackageNameKind kind, std::span<char16_t> buffer) {
    const auto program = image_path(process);
    if (!program) return QueryReply{kAppModelErrorNoPackage, 0};
    const auto record_path = host::package_program_record_path(*program);
    if (!record_path) return QueryReply{kAppModelErrorNoPackage, 0};
    const auto record = host::read_record(*record_path);
    if (!record || !*record) return QueryReply{kAppModelErrorNoPackage, 0};
    std::string full_name = **record;
    while (!full_name.empty() && (full_name.back() == '\n' || full_name.back() == '\r')) full_name.pop_back();
    if (kind == PackageNameKind::full_name) return reply_with(full_name, buffer, true);
    // The family needs the package's own record, while the full name does not.
    const auto family = package_fact(full_name, "family");
    if (!family) return QueryReply{kAppModelErrorNoPackage, 0};
    return reply_with(*family, buffer, true);
}

QueryReply query_staged_package_path(std::string_view full_name, std::span<char16_t> buffer) {
    const auto staged = package_fact(full_name, "staged");
    // A missing record and a missing "staged" line both report not found.
    if (!staged) return QueryReply{kErrorNotFound, 0};
    return reply_with(*staged, buffer, true);
}

QueryReply query_process_image_name(const Process& process, std::span<char16_t> buffer) {
    const auto program = image_path(&process);
    // A program on no mapped drive is refused, and a successful length leaves out the NUL.
    if (!program) return QueryReply{kErrorAccessDenied, 0};
    return reply_with(*program, buffer, false);
}

}  // namespace pnl::os
