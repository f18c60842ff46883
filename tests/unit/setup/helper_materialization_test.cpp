/*
 * Tests how the command runner is found beside a launcher or in a resources folder, how a verbatim
 * canonical path is reduced to its plain form, and how the runner is copied into the state root's
 * sandbox-bin folder under a version-suffixed name. HelperTest lays out a launcher and its runner
 * on a scratch drive and reads the sandbox log back, so each case checks both the returned path
 * and the exact notes the call appended. A copy is reused only when its bytes match the source and
 * is remade otherwise. When no copy can be made, resolution falls back to a legacy path and leaves
 * a note. Pinned libraries must match their SHA-256 digest before the runner is copied at all.
 */
#include "setup/helper_materialization.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "setup/identity.hpp"
#include "tests/support/platform.hpp"
#include "tests/unit/setup/setup_fixture.hpp"

namespace pnl::setup {
namespace {

using ::testing::HasSubstr;
using namespace pnl::setup::test;
namespace fs = std::filesystem;

// Runner bytes the fixture installs; every copy test compares the destination with these, and
// their length sets up the same-size cases.
constexpr std::string_view kRunnerContent = "runner program, version one\n";

// A launcher installed in app\native with its runner beside it, and a state
// root whose sandbox folder takes the log.
class HelperTest : public ::testing::Test {
protected:
    // The log folder must exist before log() and notes_since() read it. The runner sits beside the
    // launcher, so lookups here need no resources folder.
    void SetUp() override {
        drive_.mkdir("state\\.sandbox");
        drive_.write("app\\native\\production-native-launch.exe", "launcher");
        drive_.write("app\\native\\quarn-command-runner.exe", kRunnerContent);
    }

    std::string home() const { return drive_.win("state"); }
    std::string log_dir() const { return drive_.win("state\\.sandbox"); }
    std::string exe() const { return drive_.win("app\\native\\production-native-launch.exe"); }
    std::string source() const { return drive_.win("app\\native\\quarn-command-runner.exe"); }
    std::string destination() const {
        // The release build names its copy after kReleaseVersion, which helper_version_suffix
        // turns into 0.162.0, as the development-build test below asserts.
        return drive_.win("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe");
    }
    fs::path host_destination() const { return drive_.host("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe"); }

    // A release build that does not ask for the registered runtime; callers pass the pinned
    // libraries that must be copied ahead of the runner.
    RunnerLookup lookup(std::span<const PinnedDependency> dependencies = {}) const {
        return RunnerLookup{exe(), RegisteredCore::not_requested, HelperBuild{kReleaseVersion, dependencies}};
    }

    // Joins every file under the log folder. Callers take its size before a call and slice from
    // there, so only what that call appended is examined; this works only because the log grows
    // and is never rewritten.
    std::string log() const {
        std::string all;
        for (const auto& [name, content] : tree_snapshot(drive_.host("state\\.sandbox"), true)) all += content;
        return all;
    }

    // The lines of the log added since `before`, each without its time stamp.
    std::vector<std::string> notes_since(std::size_t before) const {
        std::vector<std::string> notes;
        std::istringstream in(log().substr(before));
        std::string line;
        while (std::getline(in, line)) {
            // Only the first "] " ends the time stamp; a line without it is kept whole rather than
            // dropped.
            const auto close = line.find("] ");
            notes.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return notes;
    }

    static void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
        // Converts through file_clock so tests can set times as offsets from system_clock::now().
        fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
    }

    pnl::test::ScratchDrive drive_;
};

// Each row gets its own lookupN folder, so files written for an earlier row cannot satisfy a later
// one.
TEST_F(HelperTest, TheRunnerIsFoundBesideTheLauncherOrInItsResources) {
    struct Row {
        const char* name;
        std::vector<std::string> files;  // relative to the row's folder
        std::string exe;
        std::optional<std::string> found;
    };
    // The rows give the search order: beside the launcher wins over its resources folder. A
    // launcher in a folder named exactly bin (case matters) also tries resources beside bin,
    // before those inside bin. A launcher in any other folder looks only inside its own folder. A
    // directory bearing the runner's name is not accepted as the runner.
    const Row rows[] = {
        {"beside the launcher", {"tools\\quarn-command-runner.exe", "tools\\quarn-resources\\quarn-command-runner.exe"},
         "tools\\launch.exe", "tools\\quarn-command-runner.exe"},
        {"a launcher in bin uses the resources beside bin", {"quarn-resources\\quarn-command-runner.exe"},
         "bin\\launch.exe", "quarn-resources\\quarn-command-runner.exe"},
        {"then the resources inside bin", {"bin\\quarn-resources\\quarn-command-runner.exe"}, "bin\\launch.exe",
         "bin\\quarn-resources\\quarn-command-runner.exe"},
        {"a launcher elsewhere does not look beside its folder", {"quarn-resources\\quarn-command-runner.exe"},
         "tools\\launch.exe", std::nullopt},
        {"a launcher elsewhere looks inside its folder", {"tools\\quarn-resources\\quarn-command-runner.exe"},
         "tools\\launch.exe", "tools\\quarn-resources\\quarn-command-runner.exe"},
        {"Bin is not bin", {"quarn-resources\\quarn-command-runner.exe"}, "Bin\\launch.exe", std::nullopt},
        {"a folder of the runner's name is no runner", {"tools\\quarn-command-runner.exe\\x"}, "tools\\launch.exe",
         std::nullopt},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string base = "lookup" + std::to_string(n++);
        for (const auto& file : row.files) drive_.write(base + "\\" + file, "runner");
        drive_.write(base + "\\" + row.exe, "launcher");
        // The result is either the runner's Windows-style path or nullopt, compared against the
        // expected file under the same row folder.
        const auto found = bundled_executable_path_for_exe(drive_.win(base + "\\" + row.exe), kRunnerFileName);
        if (row.found) {
            EXPECT_EQ(found, drive_.win(base + "\\" + *row.found));
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
}

TEST_F(HelperTest, ALauncherStartedThroughALinkFindsTheRunnerBesideItself) {
    if (pnl::test::kWindows) GTEST_SKIP() << "Wine creates no symbolic links; shown natively";
    drive_.write("real\\launch.exe", "launcher");
    drive_.write("real\\quarn-command-runner.exe", "runner");
    drive_.mkdir("linked");
    fs::create_symlink(drive_.host("real\\launch.exe"), drive_.host("linked\\launch.exe"));
    // The link is followed: the runner is found beside its target in real, although none sits
    // beside the link itself.
    EXPECT_EQ(bundled_executable_path_for_exe(drive_.win("linked\\launch.exe"), kRunnerFileName),
              drive_.win("real\\quarn-command-runner.exe"));
}

// The system reports a canonical path in verbatim form; the plain form is
// used only where the system, reading it again, would reach the same file.
TEST(PlainCanonicalForm, ThePrefixComesOffOnlyWhereThePlainFormNamesTheSameFile) {
    struct Row {
        const char* name;
        std::string canonical;
        std::string expected;
    };
    // 300 characters is beyond the 260-character limit of plain Windows paths, so this row must
    // keep its prefix.
    const std::string long_name(300, 'a');
    // Only drive and UNC share forms lose the prefix. Any name the plain parser would rewrite or
    // read differently keeps it: trailing dots or spaces, . and .. components, slashes, empty
    // components, device names, stream colons, a share-less server, a nested verbatim prefix or a
    // volume name.
    const std::vector<Row> rows = {
        {"drive path", R"(\\?\C:\Tools\bin\launcher.exe)", R"(C:\Tools\bin\launcher.exe)"},
        {"drive root", R"(\\?\C:\)", R"(C:\)"},
        {"share", R"(\\?\UNC\server\share\bin\launcher.exe)", R"(\\server\share\bin\launcher.exe)"},
        {"already plain", R"(C:\Tools\launcher.exe)", R"(C:\Tools\launcher.exe)"},
        {"trailing dot", R"(\\?\C:\a\b.)", R"(\\?\C:\a\b.)"},
        {"trailing dot inside", R"(\\?\C:\a.\b)", R"(\\?\C:\a.\b)"},
        {"trailing space", R"(\\?\C:\a\b )", R"(\\?\C:\a\b )"},
        {"parent component", R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)"},
        {"current component", R"(\\?\C:\a\.\b)", R"(\\?\C:\a\.\b)"},
        {"slash inside a name", R"(\\?\C:\a/b)", R"(\\?\C:\a/b)"},
        {"empty component", R"(\\?\C:\a\\b)", R"(\\?\C:\a\\b)"},
        {"device name", R"(\\?\C:\a\NUL)", R"(\\?\C:\a\NUL)"},
        {"device name with extension", R"(\\?\C:\a\con.txt)", R"(\\?\C:\a\con.txt)"},
        {"stream separator", R"(\\?\C:\a\b:c)", R"(\\?\C:\a\b:c)"},
        {"server name with a trailing dot", R"(\\?\UNC\server.\share\x)", R"(\\?\UNC\server.\share\x)"},
        {"verbatim inside verbatim", R"(\\?\UNC\?\UNC\srv\share)", R"(\\?\UNC\?\UNC\srv\share)"},
        {"server without a share", R"(\\?\UNC\server)", R"(\\?\UNC\server)"},
        {"volume name", R"(\\?\Volume{0b1c2d3e-0000-0000-0000-000000000000}\x)",
         R"(\\?\Volume{0b1c2d3e-0000-0000-0000-000000000000}\x)"},
        {"longer than plain paths may be", "\\\\?\\C:\\" + long_name, "\\\\?\\C:\\" + long_name},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(plain_canonical_form(row.canonical), row.expected);
    }
}

TEST_F(HelperTest, TheCopyIsMadeOnceReusedWhileFreshAndRemadeWhenStale) {
    // One time point for all rows, so the hour offsets within a row compare as intended.
    const auto now = std::chrono::system_clock::now();
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string verb;
    };
    // Rows run in order on one drive. The first creates the copy that every later row starts from,
    // so reordering them changes what each row tests.
    const Row rows[] = {
        {"first start: the helper bin folder is created", [] {}, "recopied"},
        {"same size, not older", [] {}, "reused"},
        {"same size, same time", [&] {
             // Equal times, equal size and identical bytes: the copy is fresh.
             set_mtime(drive_.host("app\\native\\quarn-command-runner.exe"), now - std::chrono::hours(2));
             set_mtime(host_destination(), now - std::chrono::hours(2));
         }, "reused"},
        {"another size", [&] { drive_.write("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe", "short"); },
         "recopied"},
        {"same size, older than the source", [&] {
             // Same length as the runner but different bytes, and older than the source.
             drive_.write("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe",
                          std::string(kRunnerContent.size(), 'x'));
             set_mtime(drive_.host("app\\native\\quarn-command-runner.exe"), now - std::chrono::hours(1));
             set_mtime(host_destination(), now - std::chrono::hours(3));
         }, "recopied"},
        // Whoever can write the copy would choose the child's confinement:
        // size and time are easy to match, the bytes are what counts.
        {"same size, newer, other bytes", [&] {
             drive_.write("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe",
                          std::string(kRunnerContent.size(), 'x'));
             set_mtime(drive_.host("app\\native\\quarn-command-runner.exe"), now - std::chrono::hours(3));
             // The destination is made newer than the source, so a check on size and time alone
             // would wrongly reuse it.
             set_mtime(host_destination(), now + std::chrono::hours(1));
         }, "recopied"},
        {"same size, same time, one byte changed", [&] {
             std::string planted(kRunnerContent);
             // Replaces the final newline, so length and times match while one byte differs.
             planted.back() = '!';
             drive_.write("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe", planted);
             set_mtime(drive_.host("app\\native\\quarn-command-runner.exe"), now - std::chrono::hours(2));
             set_mtime(host_destination(), now - std::chrono::hours(2));
         }, "recopied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        // For the first row no copy exists yet; that row expects recopied, so this placeholder
        // stamp is never compared.
        const auto stamp_before = fs::exists(host_destination()) ? fs::last_write_time(host_destination())
                                                                 : fs::file_time_type::min();
        const std::size_t before = log().size();
        const auto runner = resolve_command_runner(home(), log_dir(), lookup());
        ASSERT_TRUE(runner.has_value()) << runner.error().display_chain();
        EXPECT_EQ(*runner, destination());
        EXPECT_EQ(read_host_file(host_destination()), kRunnerContent);
        // Three notes in order: validation, then the row's verb, then the path handed to the
        // launch.
        EXPECT_THAT(notes_since(before),
                    ::testing::ElementsAre(
                        "helper copy: validating command-runner source=" + source() + " destination=" + destination(),
                        "helper copy: " + row.verb + " command-runner source=" + source() + " destination=" + destination(),
                        "helper launch resolution: using copied command-runner path " + destination()));
        // A reused copy must not be rewritten, so its write time is unchanged by the call.
        if (row.verb == "reused") {
            EXPECT_EQ(fs::last_write_time(host_destination()), stamp_before);
        }
    }
    // Only the copy itself is left: no temporary file survives.
    EXPECT_EQ(tree_snapshot(drive_.host("state\\.sandbox-bin"), true).size(), 1u);
}

// The copy is compared with its source piece by piece: a difference well
// past the first piece is found as surely as one in it.
TEST_F(HelperTest, ACopyThatDiffersFarIntoALargeRunnerIsMadeAgain) {
    // 200 000 varied bytes, so the difference planted at offset 150 000 lies well past any first
    // piece the comparison reads.
    std::string large(200'000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + 7) % 251);
    drive_.write("app\\native\\quarn-command-runner.exe", large);
    ASSERT_TRUE(resolve_command_runner(home(), log_dir(), lookup()).has_value());
    ASSERT_EQ(read_host_file(host_destination()), large);

    std::string planted = large;
    // Flips the lowest bit of one far byte. Size and both times are then set equal, so only a full
    // content comparison can catch it.
    planted[150'000] = static_cast<char>(planted[150'000] ^ 1);
    drive_.write("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe", planted);
    const auto when = std::chrono::system_clock::now() - std::chrono::hours(2);
    set_mtime(drive_.host("app\\native\\quarn-command-runner.exe"), when);
    set_mtime(host_destination(), when);
    const std::size_t before = log().size();
    ASSERT_TRUE(resolve_command_runner(home(), log_dir(), lookup()).has_value());
    EXPECT_EQ(read_host_file(host_destination()), large);
    EXPECT_THAT(notes_since(before),
                ::testing::Contains("helper copy: recopied command-runner source=" + source() + " destination=" +
                                    destination()));
}

TEST_F(HelperTest, ACopyThatIsALinkIsReplacedByAPlainCopyAndItsTargetLeftAlone) {
    if (pnl::test::kWindows) GTEST_SKIP() << "Wine creates no symbolic links; shown natively";
    // The link leads to the source's very bytes, newer than the source: by
    // size and time it is fresh, but what it leads to can change at any time.
    drive_.write("elsewhere\\runner.exe", kRunnerContent);
    set_mtime(drive_.host("app\\native\\quarn-command-runner.exe"),
              std::chrono::system_clock::now() - std::chrono::hours(1));
    // The destination becomes a symbolic link to another file holding the runner's exact bytes.
    ASSERT_TRUE(drive_.file_link("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe", "elsewhere\\runner.exe"));
    // Judged by size and time alone, the link passes as fresh; resolution must still replace it.
    ASSERT_EQ(destination_is_fresh(source(), destination()), true);

    const std::size_t before = log().size();
    const auto runner = resolve_command_runner(home(), log_dir(), lookup());
    ASSERT_TRUE(runner.has_value());
    EXPECT_EQ(*runner, destination());
    // symlink_status inspects the link itself rather than its target, so this proves a regular
    // file now sits at the destination.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(host_destination())));
    EXPECT_EQ(read_host_file(host_destination()), kRunnerContent);
    // The target keeps its bytes: the link was replaced, not written through.
    EXPECT_EQ(read_host_file(drive_.host("elsewhere\\runner.exe")), kRunnerContent);
    EXPECT_THAT(notes_since(before), ::testing::Contains("helper copy: recopied command-runner source=" + source() +
                                                         " destination=" + destination()));
}

TEST_F(HelperTest, ADevelopmentBuildNamesItsCopyAfterTheSourcesSizeAndTime) {
    const auto when = std::chrono::system_clock::from_time_t(1'700'000'000);
    set_mtime(drive_.host("app\\native\\quarn-command-runner.exe"), when + std::chrono::milliseconds(900));
    // The development suffix is the source's size, a dash, and its modification time in whole
    // seconds as lowercase hex. 1 700 000 000 is 6553f100, and the added 900 ms do not appear.
    const std::string expected = std::to_string(kRunnerContent.size()) + "-6553f100";
    EXPECT_EQ(dev_build_suffix(source()), expected);
    EXPECT_EQ(helper_version_suffix(kDevelopmentVersion, source()), expected);
    // A release build ignores the source file and uses its version string.
    EXPECT_EQ(helper_version_suffix(kReleaseVersion, source()), "0.162.0");

    const RunnerLookup dev{exe(), RegisteredCore::not_requested, HelperBuild{kDevelopmentVersion, {}}};
    const auto copied = copy_runner_if_needed(home(), log_dir(), dev);
    ASSERT_TRUE(copied.has_value()) << copied.error().display_chain();
    EXPECT_EQ(*copied, drive_.win("state\\.sandbox-bin\\quarn-command-runner-" + expected + ".exe"));

    struct Row {
        const char* name;
        std::string path;
        std::string message;
    };
    // One day before the epoch, a time the suffix cannot express; it is reported as a conversion
    // error.
    set_mtime(drive_.host("app\\native\\quarn-command-runner.exe"), std::chrono::system_clock::from_time_t(-86'400));
    const Row rows[] = {
        {"modified before 1970", source(), "convert helper source mtime " + source()},
        {"no source", drive_.win("app\\missing.exe"), "read helper source metadata " + drive_.win("app\\missing.exe")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto suffix = dev_build_suffix(row.path);
        ASSERT_FALSE(suffix.has_value());
        EXPECT_EQ(suffix.error().message(), row.message);
    }
}

TEST_F(HelperTest, WhenNoCopyCanBeMadeTheLegacyPathIsUsedWithANote) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        Result<std::string> exe;
        std::string cause;   // a piece of the noted error
        std::string legacy;
    };
    // With no runner, or with the launcher's own path unknown, the legacy path is the bare runner
    // file name. A stale destination held by a non-empty folder falls back to the source path
    // itself.
    const Row rows[] = {
        {"no runner anywhere", [&] { fs::remove(drive_.host("app\\native\\quarn-command-runner.exe")); }, exe(),
         "helper not found next to current executable or under quarn-resources: " + exe(), "quarn-command-runner.exe"},
        {"own path unknown", [] {}, Result<std::string>(pnl::unexpected(Error::from_os("GetModuleFileNameW", 122))),
         "resolve current executable for helper lookup: GetModuleFileNameW (os error 122)", "quarn-command-runner.exe"},
        {"a stale destination that cannot be deleted",
         [&] { drive_.mkdir("state\\.sandbox-bin\\quarn-command-runner-0.162.0.exe\\held"); }, exe(),
         "remove stale helper destination " + destination(), source()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rewritten every row because the first row deletes it.
        drive_.write("app\\native\\quarn-command-runner.exe", kRunnerContent);
        row.arrange();
        const std::size_t before = log().size();
        const RunnerLookup lookup{row.exe, RegisteredCore::not_requested, HelperBuild{kReleaseVersion, {}}};
        const auto runner = resolve_command_runner(home(), log_dir(), lookup);
        ASSERT_TRUE(runner.has_value());
        EXPECT_EQ(*runner, row.legacy);
        const auto notes = notes_since(before);
        ASSERT_FALSE(notes.empty());
        // The failure note is the last line logged; it carries the cause and names the legacy path
        // chosen.
        EXPECT_THAT(notes.back(), ::testing::StartsWith("helper copy failed for command-runner: "));
        EXPECT_THAT(notes.back(), HasSubstr(row.cause));
        EXPECT_THAT(notes.back(), ::testing::EndsWith("; falling back to legacy path " + row.legacy));
    }
}

TEST_F(HelperTest, TheRegisteredRuntimeUsesItsOwnRunnerInPlace) {
    const RunnerLookup registered{drive_.win("pkg\\app\\launch.exe"), RegisteredCore::requested,
                                  HelperBuild{kReleaseVersion, {}}};
    // In registered mode the runner beside the launcher is returned directly, although no such
    // file exists on the scratch drive.
    const auto runner = resolve_command_runner(home(), log_dir(), registered);
    ASSERT_TRUE(runner.has_value());
    // Not checked and not copied: the package's runner need not be visible here.
    EXPECT_EQ(*runner, drive_.win("pkg\\app\\quarn-command-runner.exe"));
    // This mode creates no copy folder at all.
    EXPECT_FALSE(fs::exists(drive_.host("state\\.sandbox-bin")));
    EXPECT_THAT(log(), HasSubstr("helper launch resolution: using app-contained command-runner path " + *runner));

    // Without its own path, registered mode has no fallback and fails, unlike the legacy mode
    // above.
    const RunnerLookup unknown{Result<std::string>(pnl::unexpected(Error::from_os("GetModuleFileNameW", 5))),
                               RegisteredCore::requested, HelperBuild{kReleaseVersion, {}}};
    const auto refused = resolve_command_runner(home(), log_dir(), unknown);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "resolve registered Core helper source");
}

// The runner's pinned libraries, with a fixture library and its digest.
class PinnedDependencyTest : public HelperTest {
protected:
    // Installs a library beside the runner and pins it to the SHA-256 of its bytes. pinned_ is the
    // one-element list passed to lookup().
    void SetUp() override {
        HelperTest::SetUp();
        drive_.write("app\\native\\libfixture.dll", kLibrary);
        digest_ = *sha256_hex(kLibrary);
        pinned_[0] = PinnedDependency{"libfixture.dll", digest_};
    }
    std::string lib_source() const { return drive_.win("app\\native\\libfixture.dll"); }
    std::string lib_destination() const { return drive_.win("state\\.sandbox-bin\\libfixture.dll"); }
    fs::path host_lib_destination() const { return drive_.host("state\\.sandbox-bin\\libfixture.dll"); }

    static constexpr std::string_view kLibrary = "fixture library bytes\n";
    std::string digest_;
    PinnedDependency pinned_[1];
};

TEST_F(PinnedDependencyTest, ALibraryOfThePinnedDigestIsCopiedOnceAndKept) {
    // A hex SHA-256 digest is 64 characters.
    EXPECT_EQ(digest_.size(), 64u);
    ASSERT_TRUE(copy_pinned_dependency(lib_source(), lib_destination(), digest_).has_value());
    EXPECT_EQ(read_host_file(host_lib_destination()), kLibrary);
    const auto stamp = fs::last_write_time(host_lib_destination());
    // Copying onto a destination that already matches leaves it alone, as the unchanged write time
    // shows.
    ASSERT_TRUE(copy_pinned_dependency(lib_source(), lib_destination(), digest_).has_value());
    EXPECT_EQ(fs::last_write_time(host_lib_destination()), stamp);

    // Through the runner's copy: the library first, then the runner.
    const auto runner = copy_runner_if_needed(home(), log_dir(), lookup(pinned_));
    ASSERT_TRUE(runner.has_value()) << runner.error().display_chain();
    EXPECT_EQ(read_host_file(host_destination()), kRunnerContent);
}

TEST_F(PinnedDependencyTest, ALibraryThatIsNotExactlyThePinnedOneIsRefused) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string message;
        bool native_only;
    };
    const Row rows[] = {
        {"source missing", [&] { fs::remove(drive_.host("app\\native\\libfixture.dll")); },
         "runner dependency source metadata", false},
        {"source of another digest", [&] { drive_.write("app\\native\\libfixture.dll", "other bytes"); },
         "runner dependency source digest", false},
        {"source is a folder", [&] {
             fs::remove(drive_.host("app\\native\\libfixture.dll"));
             drive_.mkdir("app\\native\\libfixture.dll");
         }, "runner dependency source type", false},
        {"source is a link", [&] {
             drive_.write("elsewhere\\libfixture.dll", kLibrary);
             fs::remove(drive_.host("app\\native\\libfixture.dll"));
             fs::create_symlink(drive_.host("elsewhere\\libfixture.dll"), drive_.host("app\\native\\libfixture.dll"));
         }, "runner dependency source type", true},
        {"destination of another digest", [&] { drive_.write("state\\.sandbox-bin\\libfixture.dll", "planted"); },
         "runner dependency destination digest", false},
        {"destination is a folder", [&] { drive_.mkdir("state\\.sandbox-bin\\libfixture.dll"); },
         "runner dependency destination type", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.native_only && pnl::test::kWindows) continue;  // Wine creates no symbolic links
        // Each row starts from an empty copy folder and a fresh library, since the previous row
        // may have left a folder or a link in its place.
        fs::remove_all(drive_.host("state\\.sandbox-bin"));
        fs::remove_all(drive_.host("app\\native\\libfixture.dll"));
        drive_.write("app\\native\\libfixture.dll", kLibrary);
        row.arrange();
        // The copy folder as arranged; the refusal must leave it exactly like this.
        const auto planted = tree_snapshot(drive_.host("state\\.sandbox-bin"), true);

        const auto copied = copy_pinned_dependency(lib_source(), lib_destination(), digest_);
        ASSERT_FALSE(copied.has_value());
        EXPECT_EQ(copied.error().message(), row.message);
        // What is there stays as it was; nothing is put in its place.
        EXPECT_EQ(tree_snapshot(drive_.host("state\\.sandbox-bin"), true), planted);

        // The runner is then not copied either, and the launch goes on with the legacy path.
        const std::size_t before = log().size();
        // With the library refused, resolution falls back to the runner's source path, and no
        // runner copy is made.
        const auto runner = resolve_command_runner(home(), log_dir(), lookup(pinned_));
        ASSERT_TRUE(runner.has_value());
        EXPECT_EQ(*runner, source());
        EXPECT_FALSE(fs::exists(host_destination()));
        EXPECT_THAT(log().substr(before), HasSubstr("helper copy failed for command-runner: " + row.message));
    }
}

}  // namespace
}  // namespace pnl::setup
