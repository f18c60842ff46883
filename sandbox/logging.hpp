// The sandbox log: the one log of the system, a plain text file per UTC day,
// "sandbox.YYYY-MM-DD.log", in the sandbox state directory. Every writer names
// the directory with each line; without one, or when it is not an existing
// directory, the line is dropped (the log never creates its directory). At
// most kLogRetainedFiles daily files are kept. Each line is appended in one
// write, so lines of several threads or processes interleave only whole.
// Nothing here reports an error: a line that cannot be written is lost.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "os/clock.hpp"

namespace pnl::sandbox {

inline constexpr std::size_t kLogRetainedFiles = 90;
inline constexpr std::size_t kCommandPreviewMaxBytes = 200;
// Debug lines are written only while this variable is exactly "1".
inline constexpr std::string_view kDebugVariable = "SBX_DEBUG";
// The label of a process whose executable name cannot be had.
inline constexpr std::string_view kUnknownExeLabel = "proc";

struct UtcDate {
    int year = 1970;
    int month = 1;
    int day = 1;
};

using LogDir = std::optional<std::string_view>;

// "[2026-03-01 04:05:06.007 label] message", in local time.
void log_note(std::string_view message, LogDir log_dir);
// The note "START: " and the command preview.
void log_start(const std::vector<std::string>& command, LogDir log_dir);
// With SBX_DEBUG=1 only: the line "DEBUG: message" in the log and the message
// alone on standard error.
void debug_log(std::string_view message, LogDir log_dir);

[[nodiscard]] std::string current_log_file_path(std::string_view log_dir);
[[nodiscard]] std::string log_file_path_for_utc_date(std::string_view log_dir, UtcDate date);

// The arguments joined with single spaces, cut to at most
// kCommandPreviewMaxBytes bytes at a character boundary.
[[nodiscard]] std::string preview(const std::vector<std::string>& command);
// The file name of the running executable, computed once per process.
[[nodiscard]] const std::string& exe_label();
// The text when it has at most `max_bytes` bytes, else its longest prefix of
// at most that many bytes that does not end inside a character.
[[nodiscard]] std::string_view take_bytes_at_char_boundary(std::string_view text, std::size_t max_bytes);

// The pieces of a note at a given moment, for callers and tests that fix the time.
[[nodiscard]] std::string note_line(const os::CivilTime& local, std::string_view label, std::string_view message);
// Appends one line to the file of `today` and prunes old files.
void append_log_line(std::string_view line, LogDir log_dir, UtcDate today);

}  // namespace pnl::sandbox
