// The wording of the security and account helpers' failures: the Windows
// call and its error number, as "<call> failed: <code>" or "<call> failed
// for <subject>: <code>". Callers above show that text as it stands, so it
// is the error's message; the failure itself, with its code for the
// diagnostic line, is the cause beneath it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::os {

// `code` is the caller's, read right after the failed call.
[[nodiscard]] inline Error call_failed(std::string_view call, std::uint32_t code, std::string_view subject = {}) {
    std::string message(call);
    message += " failed";
    if (!subject.empty()) {
        message += " for ";
        message += subject;
    }
    message += ": " + std::to_string(code);
    return Error::from_os(call, code).context(std::move(message));
}

}  // namespace pnl::os
