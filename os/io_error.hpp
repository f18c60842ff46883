// The kind of an I/O failure, for callers that decide by what went wrong
// rather than by the text: a provisioning exchange that timed out or met the
// end of the pipe counts as "service unavailable", a pipe client of the wrong
// process is refused as "permission denied". The kind travels as a payload of
// the error, so it is found again through any number of context layers.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace pnl::os {

enum class IoErrorKind {
    unexpected_eof,
    timed_out,
    invalid_data,
    broken_pipe,
    permission_denied,
    unsupported,
};

struct IoError {
    IoErrorKind kind;
};

[[nodiscard]] inline Error io_error(IoErrorKind kind, std::string message) {
    return Error(std::move(message)).with_payload(IoError{kind});
}

[[nodiscard]] inline std::optional<IoErrorKind> io_error_kind(const Error& error) {
    if (const IoError* found = error.find<IoError>()) return found->kind;
    return std::nullopt;
}

}  // namespace pnl::os
