/*
 * Writes the sandbox log. Each line is stamped, has its control characters escaped and is appended
 * to the day's file under one process-wide lock; daily files beyond the retained count are then
 * deleted, oldest first. log_note stamps a line with local time but picks the file by the UTC date
 * of the same moment. debug_log writes only when the debug variable is "1", and then also echoes
 * the message to standard error. The executable label is computed once per process.
 */
#include "sandbox/logging.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/path_text.hpp"
#include "common/utf.hpp"
#include "os/append_file.hpp"
#include "os/directory.hpp"
#include "os/env.hpp"
#include "os/process.hpp"
#include "os/stdio.hpp"

namespace pnl::sandbox {
namespace {

constexpr std::string_view kLogPrefix = "sandbox.";
constexpr std::string_view kLogSuffix = ".log";

std::string date_text(int year, int month, int day) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

std::string log_file_name(UtcDate date) {
    return std::string(kLogPrefix) + date_text(date.year, date.month, date.day) + std::string(kLogSuffix);
}

// "sandbox.YYYY-MM-DD.log" with digits where the date has them.
bool is_daily_log_name(std::string_view name) {
    // Each '0' in the pattern stands for any digit, and every other byte must match exactly.
    // "sandbox.2026-03-01.log" passes; "sandbox.2026-3-01.log" fails on its length.
    constexpr std::string_view kPattern = "sandbox.0000-00-00.log";
    if (name.size() != kPattern.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (kPattern[i] == '0' ? !digit : name[i] != kPattern[i]) return false;
    }
    return true;
}

// The dates sort as text, so the oldest files come first by name.
void prune_old_logs(std::string_view log_dir) {
    auto names = os::list_directory_names(log_dir);
    if (!names) return;
    std::vector<std::string> logs;
    for (auto& name : *names) {
        if (is_daily_log_name(name)) logs.push_back(std::move(name));
    }
    // With 92 daily files and 90 kept, excess is 2, so the two earliest names after sorting are
    // removed. Files in the directory that do not match the daily name are never touched.
    if (logs.size() <= kLogRetainedFiles) return;
    std::sort(logs.begin(), logs.end());
    const std::size_t excess = logs.size() - kLogRetainedFiles;
    // A file that cannot be deleted now is tried again with the next line;
    // the line itself is written either way.
    for (std::size_t i = 0; i < excess; ++i) (void)os::remove_file_entry(join_path(log_dir, logs[i]));
}

UtcDate today_utc() {
    const os::CivilTime utc = os::wall_clock_now().utc;
    return {utc.year, utc.month, utc.day};
}

std::string compute_exe_label() {
    auto path = os::current_exe_path();
    if (!path) return std::string(kUnknownExeLabel);
    const std::string_view text = *path;
    const auto sep = text.find_last_of("\\/");
    const std::string_view name = sep == std::string_view::npos ? text : text.substr(sep + 1);
    if (name.empty()) return std::string(kUnknownExeLabel);
    if (utf::valid_utf8(name)) return std::string(name);
    // Shown, not parsed: undecodable bytes become the replacement character.
    std::string shown;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t at = pos;
        // An undecodable byte is skipped on its own, because pos restarts one past it. So "a\xFFb"
        // is shown as "a", U+FFFD, "b".
        if (auto cp = utf::decode_utf8(name, pos)) {
            utf::append_utf8(shown, *cp);
        } else {
            pos = at + 1;
            utf::append_utf8(shown, 0xFFFD);
        }
    }
    return shown;
}

}  // namespace

std::string_view take_bytes_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string preview(const std::vector<std::string>& command) {
    std::string joined;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += command[i];
    }
    return std::string(take_bytes_at_char_boundary(joined, kCommandPreviewMaxBytes));
}

const std::string& exe_label() {
    // A function-local static, initialised only once even when several threads ask for it first.
    static const std::string label = compute_exe_label();
    return label;
}

std::string log_file_path_for_utc_date(std::string_view log_dir, UtcDate date) {
    return join_path(log_dir, log_file_name(date));
}

std::string current_log_file_path(std::string_view log_dir) { return log_file_path_for_utc_date(log_dir, today_utc()); }

std::string note_line(const os::CivilTime& local, std::string_view label, std::string_view message) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.year, local.month, local.day,
                  local.hour, local.minute, local.second, local.millisecond);
    std::string line = stamp;
    line += label;
    line += "] ";
    line += message;
    return line;
}

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and up pass unchanged, so UTF-8 text survives. Only C0 controls and DEL are
        // escaped; for example, ESC becomes "\x1b".
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                out += hex;
            }
        }
    }
    return out;
}

void append_log_line(std::string_view line, LogDir log_dir, UtcDate today) {
    if (!log_dir || !os::is_existing_directory(*log_dir)) return;
    // Appends from one process go one at a time: Wine (unlike Windows) does
    // not make an append-only write atomic, and lines were seen lost there
    // when several threads logged at once.
    static std::mutex* serial = new std::mutex;
    std::lock_guard lock(*serial);
    auto file = os::AppendFile::open(log_file_path_for_utc_date(*log_dir, today));
    if (!file) return;
    // Pruning runs on every appended line, after today's file is open.
    prune_old_logs(*log_dir);
    // Messages carry paths and names from requests; a line feed in one
    // would start a line that the log's reader takes for the program's own.
    std::string text = escape_control_characters(line);
    text += '\n';
    (void)file->append(text);
}

void log_note(std::string_view message, LogDir log_dir) {
    if (!log_dir) return;
    const os::WallClock now = os::wall_clock_now();
    // One clock reading serves both the local stamp and the UTC file date. A line near midnight
    // therefore cannot get its stamp from one moment and its file from another.
    append_log_line(note_line(now.local, exe_label(), message), log_dir, {now.utc.year, now.utc.month, now.utc.day});
}

void log_start(const std::vector<std::string>& command, LogDir log_dir) {
    log_note("START: " + preview(command), log_dir);
}

void debug_log(std::string_view message, LogDir log_dir) {
    const auto flag = os::env_var(kDebugVariable);
    if (!flag || *flag != "1") return;
    // Unlike log_note, this line has no stamp or label. The echo to standard error happens even
    // when log_dir is empty.
    append_log_line("DEBUG: " + std::string(message), log_dir, today_utc());
    std::string echoed(message);
    echoed += '\n';
    (void)os::write_all(os::StdStream::err, echoed);
}

}  // namespace pnl::sandbox
