/*
 * Checks the steps that prepare a child launch: ordering and rewriting the child's environment,
 * declaring the enclosing git worktree safe, creating the state folder and building a background
 * command. Most tests are tables whose rows copy a starting Environment, run one helper on it and
 * compare the whole result, so the entries a helper adds or rewrites are checked along with the
 * ones it must leave alone. LauncherVariable changes the test process's own environment for
 * helpers that read from it, and ScratchDrive gives a temporary tree reachable by Windows-style
 * and host paths.
 */
#include "sandbox/spawn_prep.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "os/env.hpp"
#include "sandbox/root_gathering.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::sandbox {
namespace {

// Sets or removes a variable of the launcher's own environment, and puts the
// old value back afterwards.
class LauncherVariable {
public:
    // saved_ is read through name_, which already holds the moved-in name because name_ is
    // declared first; the current value, or nullopt when unset, is kept before set() changes it.
    LauncherVariable(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), saved_(os::env_var(name_)) {
        set(value);
    }
    // Puts back the value seen at construction; when the variable was unset then, it is removed
    // again rather than left empty.
    ~LauncherVariable() { set(saved_); }
    // Copying is barred so that a single object restores the saved value, once.
    LauncherVariable(const LauncherVariable&) = delete;
    LauncherVariable& operator=(const LauncherVariable&) = delete;

private:
    // nullopt removes the variable; on Windows an empty string removes it too, so an empty but
    // present value cannot be set there.
    void set(const std::optional<std::string>& value) const {
#ifdef _WIN32
        // An empty value removes the variable.
        ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
        // The last argument 1 lets setenv overwrite a value already present.
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
#endif
    }
    // Must stay declared before saved_, whose initializer reads it.
    std::string name_;
    std::optional<std::string> saved_;
};

// Entries are sorted by upper-cased name, and of names that differ only in case just one survives:
// here "TMP" with "b", while "tmp" with "c" is dropped.
TEST(OrderedEnvEntries, SortedByUpperCaseNameFirstOfEachCaseFoldedNameKept) {
    const Environment env = {{"tmp", "c"}, {"TMP", "b"}, {"Path", "p"}, {"TEMP", "a"}, {"_x", "u"}, {"a", "1"}};
    // Upper-cased, the keys order as A, PATH, TEMP, TMP, _X; TEMP precedes TMP because 'E' comes
    // before 'M'.
    const std::vector<std::pair<std::string, std::string>> expected = {
        // "_" sorts after the letters once they are upper-cased.
        {"a", "1"}, {"Path", "p"}, {"TEMP", "a"}, {"TMP", "b"}, {"_x", "u"},
    };
    EXPECT_EQ(ordered_env_entries(env), expected);
    EXPECT_TRUE(ordered_env_entries({}).empty());
}

// A value becomes NUL when, after trimming surrounding whitespace such as tabs, CR LF and no-break
// spaces, it names /dev/null in any case with forward, back or doubled backslashes; near misses
// like /dev/null2, /dev/null/x or a longer value keep their text.
TEST(ChildEnvironment, UnixNullDeviceSpellingsBecomeNul) {
    struct Row {
        const char* name;
        std::string value;
        std::string expected;
    };
    const Row rows[] = {
        {"exact", "/dev/null", "NUL"},
        {"capitals with spaces around", "  /DEV/NULL  ", "NUL"},
        {"tabs and line ends around", "\t/dev/null\r\n", "NUL"},
        {"no-break spaces around", "\xC2\xA0/dev/null\xC2\xA0", "NUL"},
        {"backslash spelling", "\\dev\\null", "NUL"},
        {"backslashes escaped twice over", "\\\\\\\\dev\\\\\\\\null", "NUL"},
        {"only starts with the device", "/dev/null2", "/dev/null2"},
        {"a path below it", "/dev/null/x", "/dev/null/x"},
        {"another device", "/dev/zero", "/dev/zero"},
        {"inside a longer value", "x /dev/null", "x /dev/null"},
        {"already the Windows device", "NUL", "NUL"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // OTHER rides along in every row to show that an entry not naming the null device comes
        // through unchanged.
        Environment env = {{"OUT", row.value}, {"OTHER", "kept"}};
        normalize_null_device_env(env);
        EXPECT_EQ(env, (Environment{{"OUT", row.expected}, {"OTHER", "kept"}}));
    }
}

// GIT_PAGER and PAGER default to more.com and LESS to an empty string, each only when that exact
// key is absent: a key present with an empty value is kept, and lookup is case-sensitive, so
// "pager" does not stop PAGER from being added.
TEST(ChildEnvironment, PagersAreSetOnlyWhereTheExactKeyIsAbsent) {
    struct Row {
        const char* name;
        Environment env;
        Environment expected;
    };
    const Row rows[] = {
        {"none set", {}, {{"GIT_PAGER", "more.com"}, {"PAGER", "more.com"}, {"LESS", ""}}},
        {"PAGER kept", {{"PAGER", "less"}}, {{"GIT_PAGER", "more.com"}, {"PAGER", "less"}, {"LESS", ""}}},
        {"empty values kept", {{"GIT_PAGER", ""}, {"LESS", "-R"}}, {{"GIT_PAGER", ""}, {"PAGER", "more.com"}, {"LESS", "-R"}}},
        {"another case is another key",
         {{"pager", "less"}},
         {{"pager", "less"}, {"GIT_PAGER", "more.com"}, {"PAGER", "more.com"}, {"LESS", ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Environment env = row.env;
        ensure_non_interactive_pager(env);
        EXPECT_EQ(env, row.expected);
    }
}

// PATH and PATHEXT are copied from the launcher only when the child lacks that exact key; a
// child's "Path" does not count, and no PATHEXT is added when the launcher has none.
TEST(ChildEnvironment, PathAndPathextComeFromTheLauncherWhenMissing) {
    // The launcher's PATH is pinned once for every row, while PATHEXT varies per row inside the
    // loop.
    const LauncherVariable path("PATH", "C:\\launcher\\bin");
    struct Row {
        const char* name;
        std::optional<std::string> launcher_pathext;
        Environment env;
        Environment expected;
    };
    const Row rows[] = {
        {"both missing", ".COM;.EXE", {}, {{"PATH", "C:\\launcher\\bin"}, {"PATHEXT", ".COM;.EXE"}}},
        {"the child's own PATH kept", ".EXE", {{"PATH", "C:\\child"}}, {{"PATH", "C:\\child"}, {"PATHEXT", ".EXE"}}},
        {"another case is another key", ".EXE", {{"Path", "C:\\child"}},
         {{"Path", "C:\\child"}, {"PATH", "C:\\launcher\\bin"}, {"PATHEXT", ".EXE"}}},
        {"the launcher has no PATHEXT", std::nullopt, {}, {{"PATH", "C:\\launcher\\bin"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Destroyed at the end of each iteration, so every row's PATHEXT is put back before the
        // next row sets its own.
        const LauncherVariable pathext("PATHEXT", row.launcher_pathext);
        Environment env = row.env;
        inherit_path_env(env);
        EXPECT_EQ(env, row.expected);
    }
}

TEST(ChildEnvironment, AGitWorktreeIsDeclaredSafeAfterTheEntriesAlreadyThere) {
    test::ScratchDrive drive;
    drive.mkdir("repo\\.git");
    drive.mkdir("repo\\src\\deep");
    // A .git file rather than a folder also marks a root; its gitdir target need not exist for the
    // folder holding the file to be declared.
    drive.write("linked\\.git", "gitdir: C:\\elsewhere\n");
    drive.mkdir("linked\\sub");
    drive.mkdir("plain\\sub");
    // Expected roots go through the same canonicalization and are turned to forward slashes; the
    // dereference relies on the folders created just above existing.
    const auto canonical = [&](std::string_view rel) {
        std::string root = *try_canonicalize_path(drive.win(rel));
        std::replace(root.begin(), root.end(), '\\', '/');
        return root;
    };
    const std::string repo = canonical("repo");
    const std::string linked = canonical("linked");

    struct Row {
        const char* name;
        std::string cwd;
        Environment env;
        Environment expected;
    };
    const Row rows[] = {
        {"count absent",
         drive.win("repo\\src\\deep"),
         {},
         {{"GIT_CONFIG_KEY_0", "safe.directory"},
          {"GIT_CONFIG_VALUE_0", repo},
          {"GIT_CONFIG_KEY_1", "safe.directory"},
          {"GIT_CONFIG_VALUE_1", repo + "/*"},
          {"GIT_CONFIG_COUNT", "2"}}},
        {"count 3",
         drive.win("repo"),
         {{"GIT_CONFIG_COUNT", "3"}, {"GIT_CONFIG_KEY_0", "core.x"}},
         {{"GIT_CONFIG_KEY_0", "core.x"},
          {"GIT_CONFIG_KEY_3", "safe.directory"},
          {"GIT_CONFIG_VALUE_3", repo},
          {"GIT_CONFIG_KEY_4", "safe.directory"},
          {"GIT_CONFIG_VALUE_4", repo + "/*"},
          {"GIT_CONFIG_COUNT", "5"}}},
        {"count that does not parse",
         drive.win("repo\\src"),
         {{"GIT_CONFIG_COUNT", "two"}},
         {{"GIT_CONFIG_KEY_0", "safe.directory"},
          {"GIT_CONFIG_VALUE_0", repo},
          {"GIT_CONFIG_KEY_1", "safe.directory"},
          {"GIT_CONFIG_VALUE_1", repo + "/*"},
          {"GIT_CONFIG_COUNT", "2"}}},
        {"count too large to number after",
         drive.win("repo"),
         {{"GIT_CONFIG_COUNT", "18446744073709551615"}},
         {{"GIT_CONFIG_KEY_0", "safe.directory"},
          {"GIT_CONFIG_VALUE_0", repo},
          {"GIT_CONFIG_KEY_1", "safe.directory"},
          {"GIT_CONFIG_VALUE_1", repo + "/*"},
          {"GIT_CONFIG_COUNT", "2"}}},
        {"a .git file marks a linked worktree",
         drive.win("linked\\sub"),
         {},
         {{"GIT_CONFIG_KEY_0", "safe.directory"},
          {"GIT_CONFIG_VALUE_0", linked},
          {"GIT_CONFIG_KEY_1", "safe.directory"},
          {"GIT_CONFIG_VALUE_1", linked + "/*"},
          {"GIT_CONFIG_COUNT", "2"}}},
        {"outside any worktree", drive.win("plain\\sub"), {{"GIT_CONFIG_COUNT", "3"}}, {{"GIT_CONFIG_COUNT", "3"}}},
        {"a working folder that does not exist", drive.win("repo\\gone"), {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Environment env = row.env;
        inject_git_safe_directory(env, row.cwd);
        EXPECT_EQ(env, row.expected);
    }
}

// A nested path is created with its missing ancestors, and a second call on the existing folder
// still succeeds. Under a regular file creation fails, and the error keeps an OS code from the
// file system.
TEST(StateFolder, CreatedWithItsAncestorsOrTheFileSystemErrorAsItCame) {
    test::ScratchDrive drive;
    ASSERT_TRUE(ensure_quarn_home_exists(drive.win("a\\b\\c")).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(drive.host("a/b/c")));
    EXPECT_TRUE(ensure_quarn_home_exists(drive.win("a\\b\\c")).has_value()) << "an existing folder";

    drive.write("file", "x");
    const auto under_a_file = ensure_quarn_home_exists(drive.win("file\\state"));
    ASSERT_FALSE(under_a_file.has_value());
    EXPECT_TRUE(under_a_file.error().first_os_code().has_value()) << under_a_file.error().display_chain();
}

// background_command fills the program and creation_flags and leaves args empty; run with
// arguments added, it reports the child's exit code 7, and a program that cannot be found fails
// with OS code 2.
TEST(BackgroundCommand, RunsWithoutAConsoleWindowAndGivesTheExitCode) {
    test::ScratchDrive drive;
#ifdef _WIN32
    // The system's command interpreter, which every Windows (and Wine) has.
    const std::string program = *os::env_var("ComSpec");
    std::vector<std::string> args = {"/c", "exit 7"};
#else
    // Outside Windows a shell script takes the interpreter's place, and owner_all permissions make
    // it executable for the run.
    drive.write("exit7", "#!/bin/sh\nexit 7\n");
    std::filesystem::permissions(drive.host("exit7"), std::filesystem::perms::owner_all);
    const std::string program = drive.win("exit7");
    std::vector<std::string> args;
#endif
    os::Command command = background_command(program);
    EXPECT_EQ(command.program, program);
    EXPECT_TRUE(command.args.empty());
    EXPECT_EQ(command.creation_flags, 0x08000000u);
    command.args = args;
    const auto code = os::run_command(command);
    ASSERT_TRUE(code.has_value()) << code.error().display_chain();
    EXPECT_EQ(*code, 7u);

    // No file is written under this name, so starting it fails instead of yielding an exit code.
    const auto missing = os::run_command(background_command(drive.win("no-such-program.exe")));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().first_os_code(), 2u) << missing.error().display_chain();
}

}  // namespace
}  // namespace pnl::sandbox
