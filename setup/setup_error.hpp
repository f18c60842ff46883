// Why a setup program run failed, as a value that keeps its code. The setup
// program leaves "setup_error.json" in the sandbox folder when it fails
// (protocol/setup_error_report.hpp has the format and the closed list of
// codes); the orchestration deletes the report before each run and reads it
// only after a failed run whose deletion succeeded, so a stale report is
// never taken for a fresh one.
//
// A `SetupFailure` rides in the error chain as a typed payload: it is found
// again under any number of context layers, which is how the single-flight
// table hands every waiter the same code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "protocol/setup_error_report.hpp"

namespace pnl::setup {

using protocol::SetupErrorCode;
using protocol::SetupErrorReport;

struct SetupFailure {
    SetupErrorCode code = SetupErrorCode::HelperUnknownError;
    std::string message;

    [[nodiscard]] static SetupFailure from_report(const SetupErrorReport& report) {
        return SetupFailure{report.code, report.message};
    }
    // "{code}: {message}".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const SetupFailure&, const SetupFailure&) = default;
};

// An error whose root message is the failure's display and which carries it.
[[nodiscard]] Error failure(SetupErrorCode code, std::string message);
[[nodiscard]] Error failure(SetupFailure failure);
// The failure anywhere in the chain, if one was attached.
[[nodiscard]] std::optional<SetupFailure> extract_failure(const Error& error);

// <quarn_home>\.sandbox\setup_error.json
[[nodiscard]] std::string setup_error_path(std::string_view quarn_home);
// Nothing when there is no report; "read {path}" / "parse {path}" over the cause otherwise.
[[nodiscard]] Result<std::optional<SetupErrorReport>> read_setup_error_report(std::string_view quarn_home);
// A missing report is success; "remove {path}" over the cause otherwise.
[[nodiscard]] Result<void> clear_setup_error_report(std::string_view quarn_home);

}  // namespace pnl::setup
