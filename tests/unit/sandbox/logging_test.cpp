/*
 * Tests the sandbox log: daily file names chosen by UTC date, note lines stamped with local time
 * and the executable's label, the command preview cut to 200 bytes on a character boundary,
 * escaping of control characters, silence when the directory is missing, retention of daily files,
 * whole lines under concurrent writers, and debug lines gated by SBX_DEBUG. The helpers check line
 * shapes, split file text into lines and list a folder's names. ScopedEnv sets a variable for a
 * scope. SandboxLogTest gives each test an empty .sandbox folder, in Windows form for the logger
 * and as a host path for reading back.
 */
#include "tests/support/host_file.hpp"
#include "sandbox/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "os/process.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::sandbox {
namespace {

using ::testing::ElementsAre;

// "[YYYY-MM-DD hh:mm:ss.mmm <label>] <message>" with digits where the pattern has 0.
bool is_note(const std::string& line, const std::string& message) {
    // A '0' in the pattern accepts any digit and every other character must match exactly, e.g.
    // "[2026-03-01 04:05:06.007 launch.exe] hi" passes for the message "hi".
    constexpr std::string_view kStamp = "[0000-00-00 00:00:00.000 ";
    // This length check keeps the loop from indexing past the end of a short line.
    if (line.size() < kStamp.size()) return false;
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kStamp[i] == '0' ? !digit : line[i] != kStamp[i]) return false;
    }
    return line.substr(kStamp.size()) == exe_label() + "] " + message;
}

// getline drops each newline, so text ending in "\n" adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Only the direct entries of the folder are listed, by file name.
std::set<std::string> file_names(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// snprintf pads with zeros: (2025, 1, 9) gives "sandbox.2025-01-09.log".
std::string log_name(int year, int month, int day) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "sandbox.%04d-%02d-%02d.log", year, month, day);
    return buf;
}

// Sets a variable of the process environment for the life of the value.
class ScopedEnv {
public:
    // Destruction sets the variable to empty, which the debug test treats as off.
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) { set(value); }
    ~ScopedEnv() { set(std::nullopt); }
    void set(const std::optional<std::string>& value) {
        // The string stays in the environment after this value is gone (the
        // last one set), so every one is kept for the whole process.
        static auto* kept = new std::vector<std::unique_ptr<std::string>>;
        kept->push_back(std::make_unique<std::string>(name_ + "=" + value.value_or("")));
        ::putenv(kept->back()->data());
    }

private:
    std::string name_;
};

class SandboxLogTest : public ::testing::Test {
protected:
    void SetUp() override { scratch_.mkdir(".sandbox"); }
    std::string dir() const { return scratch_.win(".sandbox"); }
    std::filesystem::path host_dir() const { return scratch_.host(".sandbox"); }

    test::ScratchDrive scratch_;
};

// The name is the folder, one separator, "sandbox." and the zero-padded UTC date; a trailing
// separator is not doubled, and year 999 becomes 0999.
TEST(SandboxLogNames, OneFilePerUtcDay) {
    struct Case {
        const char* name;
        std::string dir;
        UtcDate date;
        std::string path;
    };
    const Case cases[] = {
        {"plain directory", "C:\\state\\.sandbox", {2026, 3, 1}, "C:\\state\\.sandbox\\sandbox.2026-03-01.log"},
        {"trailing separator", "C:\\state\\.sandbox\\", {2026, 12, 31}, "C:\\state\\.sandbox\\sandbox.2026-12-31.log"},
        {"early year", "D:\\s", {999, 1, 9}, "D:\\s\\sandbox.0999-01-09.log"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(log_file_path_for_utc_date(row.dir, row.date), row.path);
    }
}

TEST(SandboxLogNames, TheCurrentFileIsNamedForTodayInUtc) {
    // The UTC day can change between the two clock reads, so a name for either day is accepted.
    const auto before = os::wall_clock_now().utc;
    const std::string path = current_log_file_path("C:\\s");
    const auto after = os::wall_clock_now().utc;
    EXPECT_THAT(path, ::testing::AnyOf(log_file_path_for_utc_date("C:\\s", {before.year, before.month, before.day}),
                                       log_file_path_for_utc_date("C:\\s", {after.year, after.month, after.day})));
}

TEST(SandboxLogLines, ANoteCarriesLocalTimeToTheMillisecondAndTheLabel) {
    // The millisecond is padded to three digits (7 becomes 007), and an empty message keeps the
    // space after the bracket.
    EXPECT_EQ(note_line({2026, 3, 1, 4, 5, 6, 7}, "launch.exe", "hello"), "[2026-03-01 04:05:06.007 launch.exe] hello");
    EXPECT_EQ(note_line({2026, 11, 30, 23, 59, 59, 999}, "proc", ""), "[2026-11-30 23:59:59.999 proc] ");
}

TEST(SandboxLogLines, ThePreviewIsCutAtACharacterBoundary) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";
    // The arguments are joined with single spaces and cut at 200 bytes, backing off to a character
    // start: 150 x + space + 149 y is 300 bytes, so 150 x, the space and 49 y remain, and 199 a +
    // euro is cut to 199 a because byte 200 falls inside the euro.
    const Case cases[] = {
        {"joined with single spaces", {"node.exe", "--flag", "a b"}, "node.exe --flag a b"},
        {"no arguments", {}, ""},
        {"empty arguments keep their spaces", {"a", "", "b"}, "a  b"},
        {"300 ASCII bytes", {std::string(150, 'x'), std::string(149, 'y')}, std::string(150, 'x') + " " + std::string(49, 'y')},
        {"exactly 200 bytes", {std::string(200, 'z')}, std::string(200, 'z')},
        {"a three-byte character across byte 200", {std::string(199, 'a') + euro}, std::string(199, 'a')},
        {"a three-byte character ending at byte 200", {std::string(197, 'a') + euro + "b"}, std::string(197, 'a') + euro},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(preview(row.command), row.expected);
    }
}

TEST(SandboxLogLines, TakeBytesAtCharBoundary) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // A limit that falls inside a multi-byte character drops that whole character, and a limit of
    // 0 gives an empty string.
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"a\xC3\xA9", 2, "a"},
        {"\xF0\x9F\x98\x80x", 3, ""},
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text + " / " + std::to_string(row.limit));
        EXPECT_EQ(take_bytes_at_char_boundary(row.text, row.limit), row.expected);
    }
}

TEST(SandboxLogLines, TheLabelIsTheExecutablesFileName) {
    const std::string& label = exe_label();
    auto path = os::current_exe_path();
    if (path) {
        // The label is the text after the last slash or backslash of the executable path, or
        // "proc" when the path is unknown.
        EXPECT_EQ(label, path->substr(path->find_last_of("\\/") + 1));
    } else {
        EXPECT_EQ(label, "proc");
    }
    // Equal addresses show the label is stored once and returned by reference.
    EXPECT_EQ(&label, &exe_label());
}

TEST_F(SandboxLogTest, NotesAppendWholeLinesToTodaysFile) {
    log_note("first", dir());
    log_start({"C:\\node.exe", "boot.js", "--x"}, dir());
    // current_log_file_path("X:") gives "X:\" plus today's name, and substr(3) keeps just the name
    // to join to the host folder.
    const std::string text = pnl::test::read_host_file(scratch_.host(".sandbox") / std::filesystem::path(current_log_file_path("X:").substr(3)));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(is_note(lines[0], "first")) << lines[0];
    // log_start prefixes "START: " to the preview of the command.
    EXPECT_TRUE(is_note(lines[1], "START: C:\\node.exe boot.js --x")) << lines[1];
}

TEST_F(SandboxLogTest, LinesEitherSideOfMidnightUtcGoToTwoFiles) {
    // The date passed in chooses the file, and append_log_line writes the message with a newline
    // but no stamp.
    append_log_line("before", dir(), {2026, 2, 28});
    append_log_line("after", dir(), {2026, 3, 1});
    EXPECT_EQ(file_names(host_dir()), (std::set<std::string>{log_name(2026, 2, 28), log_name(2026, 3, 1)}));
    EXPECT_EQ(pnl::test::read_host_file(host_dir() / log_name(2026, 2, 28)), "before\n");
    EXPECT_EQ(pnl::test::read_host_file(host_dir() / log_name(2026, 3, 1)), "after\n");
}

TEST_F(SandboxLogTest, ControlCharactersInAMessageCannotForgeLines) {
    struct Row {
        const char* name;
        std::string message;
        std::string written;
    };
    // Line breaks, tabs and other control bytes become visible escapes (\n, \r, \t, \xHH in
    // lowercase hex), so a message cannot start a new stamped line, while bytes above ASCII pass
    // through unchanged.
    const Row rows[] = {
        {"a line feed in a path", "grant on C:\\a\n[2026-01-01 00:00:00.000 x] forged",
         "grant on C:\\a\\n[2026-01-01 00:00:00.000 x] forged"},
        {"a carriage return", "a\rb", "a\\rb"},
        {"a tab", "a\tb", "a\\tb"},
        {"other control bytes and DEL", std::string("a\x01" "b\x1f\x7f", 5), "a\\x01b\\x1f\\x7f"},
        {"text outside ASCII stays as it is", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    // Each row writes to its own day so each file holds just one line.
    int day = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        append_log_line(row.message, dir(), {2026, 4, day});
        EXPECT_EQ(pnl::test::read_host_file(host_dir() / log_name(2026, 4, day)), row.written + "\n");
        ++day;
    }
}

TEST_F(SandboxLogTest, NoDirectoryNoFile) {
    struct Case {
        const char* name;
        std::string dir;
    };
    scratch_.write("a-file", "content");
    const Case cases[] = {
        {"a directory that does not exist", scratch_.win("missing")},
        {"a nested directory that does not exist", scratch_.win("missing\\deeper")},
        {"a file, not a directory", scratch_.win("a-file")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The logger creates no folder and writes nothing over a file of the same name.
        log_note("lost", row.dir);
        append_log_line("lost", row.dir, {2026, 3, 1});
    }
    EXPECT_FALSE(std::filesystem::exists(scratch_.host("missing")));
    EXPECT_EQ(pnl::test::read_host_file(scratch_.host("a-file")), "content");
    log_note("lost", std::nullopt);
    // A null directory writes nothing anywhere, not even to the fixture's folder.
    EXPECT_TRUE(std::filesystem::is_empty(host_dir()));
}

TEST_F(SandboxLogTest, RetentionKeepsTheNewestNinetyDailyFiles) {
    std::set<std::string> old_logs;
    // 95 old names spread over January to April 2025, 28 days a month; zero padding makes the
    // sorted set chronological.
    for (int i = 0; i < 95; ++i) {
        const std::string name = log_name(2025, 1 + i / 28, 1 + i % 28);
        old_logs.insert(name);
        scratch_.write(".sandbox\\" + name, "old\n");
    }
    // Names not exactly in the "sandbox.YYYY-MM-DD.log" form (no date, an unpadded month, a
    // suffix, upper case) are never counted or deleted.
    const std::set<std::string> others = {"sandbox.log", "sandbox.2025-1-01.log", "other.txt", "sandbox.2000-01-01.log.bak",
                                          "SANDBOX.2000-01-01.LOG"};
    for (const auto& name : others) scratch_.write(".sandbox\\" + name, "keep\n");

    // 95 old files plus today's make 96; keeping 90 deletes the 6 oldest.
    append_log_line("today", dir(), {2026, 3, 1});

    // Today's file counts among the ninety: the 89 newest old ones stay.
    std::set<std::string> expected(std::next(old_logs.begin(), 6), old_logs.end());
    expected.insert(log_name(2026, 3, 1));
    expected.insert(others.begin(), others.end());
    EXPECT_EQ(file_names(host_dir()), expected);
}

TEST_F(SandboxLogTest, RetentionDeletesNothingAtOrBelowTheLimit) {
    std::set<std::string> expected;
    for (int day = 1; day <= 20; ++day) {
        expected.insert(log_name(2026, 1, day));
        scratch_.write(".sandbox\\" + log_name(2026, 1, day), "old\n");
    }
    // 20 old files plus today's make 21, below 90, so all stay.
    append_log_line("today", dir(), {2026, 3, 1});
    expected.insert(log_name(2026, 3, 1));
    EXPECT_EQ(file_names(host_dir()), expected);
}

TEST_F(SandboxLogTest, LinesFromManyThreadsStayWhole) {
    const std::string long_tail(500, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // 4 threads of 50 appends give 200 lines of 503 bytes each; any line cut or mixed with
            // another fails the check below.
            for (int i = 0; i < 50; ++i) append_log_line("t" + std::to_string(t) + " " + long_tail, dir(), {2026, 3, 1});
        });
    }
    for (auto& w : writers) w.join();
    const auto lines = lines_of(pnl::test::read_host_file(host_dir() / log_name(2026, 3, 1)));
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) {
        const bool whole = line.size() == 3 + long_tail.size() && line[0] == 't' && line[1] >= '0' && line[1] <= '3' &&
                           line.substr(2) == " " + long_tail;
        EXPECT_TRUE(whole) << line;
    }
}

TEST_F(SandboxLogTest, DebugLinesOnlyWhenTheVariableIsExactlyOne) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool written;
    };
    // Only the exact value "1" turns debug on, and the variable is read anew on every call, so
    // switching it off and on again takes effect at once.
    const Case cases[] = {
        {"empty or unset", std::nullopt, false}, {"true", "true", false}, {"leading space", " 1", false},
        {"trailing space", "1 ", false}, {"zero", "0", false},   {"one", "1", true},
        {"read anew: off again", "", false}, {"read anew: on again", "1", true},
    };
    // The variable starts unset and is emptied again when the test ends.
    ScopedEnv debug("SBX_DEBUG", std::nullopt);
    std::vector<std::string> expected_lines;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        debug.set(row.value);
        const std::string message = std::string("debug ") + row.name;
        ::testing::internal::CaptureStderr();
        debug_log(message, dir());
        const std::string err = ::testing::internal::GetCapturedStderr();
        // A debug line goes to stderr as the bare message and to today's file with a "DEBUG: "
        // prefix.
        if (row.written) {
            EXPECT_EQ(err, message + "\n");
            expected_lines.push_back("DEBUG: " + message);
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // Only the rows with debug on may have written to today's file.
    const std::string today = current_log_file_path("X:").substr(3);
    EXPECT_EQ(lines_of(pnl::test::read_host_file(host_dir() / today)), expected_lines);
}

}  // namespace
}  // namespace pnl::sandbox
