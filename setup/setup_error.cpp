/*
 * Builds errors that carry a SetupFailure as a typed payload, and reads or deletes the report the
 * setup program leaves in the sandbox folder. failure() makes the failure's display the root
 * message and attaches the failure itself, so extract_failure can recover the code under any
 * context layers. The reader and the deleter both take their path from setup_error_path, so they
 * always touch the same file.
 */
#include "setup/setup_error.hpp"

#include "os/directory.hpp"
#include "os/file_copy.hpp"
#include "os/filesystem.hpp"
#include "setup/identity.hpp"

namespace pnl::setup {

std::string SetupFailure::display() const { return std::string(protocol::as_str(code)) + ": " + message; }

Error failure(SetupErrorCode code, std::string message) { return failure(SetupFailure{code, std::move(message)}); }

Error failure(SetupFailure f) {
    // The root text keeps the code even when the chain is flattened to a message; the payload
    // keeps it as a typed value for extract_failure.
    Error error(f.display());
    return std::move(error).with_payload(std::move(f));
}

std::optional<SetupFailure> extract_failure(const Error& error) {
    if (const auto* found = error.find<SetupFailure>()) return *found;
    return std::nullopt;
}

std::string setup_error_path(std::string_view quarn_home) {
    return sandbox_dir(quarn_home) + "\\" + std::string(protocol::kSetupErrorReportFileName);
}

Result<std::optional<SetupErrorReport>> read_setup_error_report(std::string_view quarn_home) {
    const std::string path = setup_error_path(quarn_home);
    TRY_ASSIGN_CONTEXT(const auto stat, os::file_stat(path, os::FollowLinks::yes), "read " + path);
    // An empty stat result means no file there: that is "no report", not an error.
    if (!stat) return std::optional<SetupErrorReport>();
    TRY_ASSIGN_CONTEXT(const std::string text, os::read_small_file(path, protocol::kSetupErrorReportMaxBytes),
                       "read " + path);
    TRY_ASSIGN_CONTEXT(SetupErrorReport report, protocol::parse_setup_error_report(text), "parse " + path);
    return std::optional<SetupErrorReport>(std::move(report));
}

Result<void> clear_setup_error_report(std::string_view quarn_home) {
    const std::string path = setup_error_path(quarn_home);
    auto removed = os::remove_file_entry(path);
    if (removed) return {};
    // Absence is what was wanted; only a report still there is a failure.
    const auto still_there = os::file_stat(path, os::FollowLinks::no);
    if (still_there && !*still_there) return {};
    return pnl::unexpected(std::move(removed).error().context("remove " + path));
}

}  // namespace pnl::setup
