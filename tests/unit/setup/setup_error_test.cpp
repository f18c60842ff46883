/*
 * Tests the closed list of setup error codes and their string forms, failures that carry a code
 * and message through added context, and the setup_error.json report under the state home's
 * .sandbox folder. Reading that report tells a missing file apart from a damaged one, and clearing
 * it accepts that the file may not exist.
 */
#include "setup/setup_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/support/scratch_drive.hpp"

namespace pnl::setup {
namespace {

using ::testing::StartsWith;

// Each code must come back from its own string, and no two codes may share a string.
TEST(SetupErrorCodes, TheListIsClosedAndEachCodeReadsBackAsItself) {
    std::set<std::string_view> seen;
    for (const SetupErrorCode code : protocol::all_setup_error_codes()) {
        SCOPED_TRACE(protocol::debug_name(code));
        EXPECT_EQ(protocol::setup_error_code_from_str(protocol::as_str(code)), code);
        EXPECT_TRUE(seen.insert(protocol::as_str(code)).second) << "two codes share a string";
    }
    // This pins the size of the list, so adding or removing a code must change this count.
    EXPECT_EQ(seen.size(), 28u);
    EXPECT_EQ(protocol::as_str(SetupErrorCode::OrchestratorSandboxDirCreateFailed),
              "orchestrator_sandbox_dir_create_failed");
    EXPECT_EQ(protocol::as_str(SetupErrorCode::HelperUnknownError), "helper_unknown_error");
    EXPECT_EQ(protocol::debug_name(SetupErrorCode::HelperDpapiProtectFailed), "HelperDpapiProtectFailed");
    // Exact strings only: another case or the debugging form is no code.
    EXPECT_EQ(protocol::setup_error_code_from_str("Helper_unknown_error"), std::nullopt);
    EXPECT_EQ(protocol::setup_error_code_from_str("HelperUnknownError"), std::nullopt);
}

// failure() displays as "code_string: message". extract_failure still finds the code and message
// after any number of context layers are wrapped around it.
TEST(SetupFailures, AFailureDisplaysWithItsCodeAndIsFoundUnderAnyContext) {
    Error error = failure(SetupErrorCode::HelperDpapiProtectFailed, "M");
    EXPECT_EQ(error.display_chain(), "helper_dpapi_protect_failed: M");
    error.context("refresh").context(Code{"B_LAUNCH_SETUP_STAGE"});
    const auto found = extract_failure(error);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (SetupFailure{SetupErrorCode::HelperDpapiProtectFailed, "M"}));
    // Context is shown outermost first, so a Code context prints its name ahead of the message
    // chain.
    EXPECT_EQ(error.display_chain(), "B_LAUNCH_SETUP_STAGE: refresh: helper_dpapi_protect_failed: M");
    // Extraction goes by the error's stored failure and not by its text, so a plain Error with the
    // same words is not a failure.
    EXPECT_FALSE(extract_failure(Error("helper_dpapi_protect_failed: M")).has_value())
        << "a message that looks like a failure is not one";
}

// A missing file gives success with no report. Unknown extra fields such as "later" are ignored. A
// code outside the list, a missing message or text that is not JSON all fail with "parse <path>:
// ".
TEST(SetupErrorReports, ReadingAReportTellsAbsenceFromDamage) {
    pnl::test::ScratchDrive drive;
    const std::string home = drive.win("state");
    EXPECT_EQ(setup_error_path(home), home + "\\.sandbox\\setup_error.json");
    struct Row {
        const char* name;
        std::optional<std::string> text;  // nullopt: no file
        std::optional<protocol::SetupErrorReport> report;
        std::string error_prefix;  // when reading fails
    };
    const std::string parse = "parse " + setup_error_path(home) + ": ";
    const Row rows[] = {
        {"no report", std::nullopt, std::nullopt, ""},
        {"a report", R"({"code":"helper_dpapi_protect_failed","message":"M","later":1})",
         protocol::SetupErrorReport{SetupErrorCode::HelperDpapiProtectFailed, "M"}, ""},
        {"a code outside the list", R"({"code":"helper_dpapi_failed","message":"M"})", std::nullopt, parse},
        {"no message", R"({"code":"helper_dpapi_protect_failed"})", std::nullopt, parse},
        {"not JSON", "helper_dpapi_protect_failed: M", std::nullopt, parse},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The state folder is removed before each row so a report left by one row cannot be read
        // by the next.
        std::filesystem::remove_all(drive.host("state"));
        if (row.text) drive.write("state\\.sandbox\\setup_error.json", *row.text);
        const auto read = read_setup_error_report(home);
        if (!row.error_prefix.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_THAT(read.error().display_chain(), StartsWith(row.error_prefix));
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().display_chain();
        EXPECT_EQ(*read, row.report);
    }
}

// Clearing succeeds when neither the file nor its folder exists, and it deletes a report that is
// present.
TEST(SetupErrorReports, ClearingRemovesAReportAndAcceptsItsAbsence) {
    pnl::test::ScratchDrive drive;
    const std::string home = drive.win("state");
    EXPECT_TRUE(clear_setup_error_report(home).has_value()) << "nothing there, not even the folder";
    drive.write("state\\.sandbox\\setup_error.json", "{}");
    EXPECT_TRUE(clear_setup_error_report(home).has_value());
    EXPECT_FALSE(std::filesystem::exists(drive.host("state/.sandbox/setup_error.json")));
    // Something that cannot be removed as a file stays, and says so.
    drive.mkdir("state\\.sandbox\\setup_error.json\\inside");
    const auto cleared = clear_setup_error_report(home);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().message(), "remove " + setup_error_path(home));
}

}  // namespace
}  // namespace pnl::setup
