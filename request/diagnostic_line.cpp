/*
 * Turns an error into the launcher's diagnostic line. code picks the first stage, in kStageCodes
 * order, that the error chain carries as a code mark, falling back to kFailed. report appends the
 * sandbox-start detail and Windows error number when the error holds them.
 */
#include "request/diagnostic_line.hpp"

#include "protocol/stage_codes.hpp"
#include "spawn/runner_transport.hpp"

namespace pnl::request {

std::string_view code(const Error& error) {
    for (std::string_view stage : protocol::kStageCodes) {
        if (error.has_code(stage)) return stage;
    }
    return protocol::kFailed;
}

std::string report(const Error& error) {
    std::string line(code(error));
    if (const auto detail = spawn::sandbox_start_error_details(error)) {
        line += ' ';
        line += detail->code;
        if (detail->windows_error) line += " win32=" + std::to_string(*detail->windows_error);
    }
    return line;
}

}  // namespace pnl::request
