// Stage codes and the one diagnostic line that a failed launch leaves on
// standard error. The caller (the desktop application) reads only this line,
// so its form is fixed: "<stage>", "<stage> <detail>" or
// "<stage> <detail> win32=<n>", ASCII, ending in one line feed.
//
// The one table of stage codes is protocol/stage_codes.hpp, where the layers
// below the launcher that attach them reach it. A step marks its failures
// with its stage as a `Code` (common/error.hpp). The line itself is built in
// request/diagnostic_line.hpp, which the inspector shares; this module writes
// it.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "protocol/stage_codes.hpp"
#include "request/diagnostic_line.hpp"

namespace pnl::launcher {

using protocol::kTokenStage;
using protocol::kSetupStage;
using protocol::kIdentityStage;
using protocol::kDesktopStage;
using protocol::kPipeCreateStage;
using protocol::kPipeConnectStage;
using protocol::kRequestWriteStage;
using protocol::kHandshakeStage;
using protocol::kStartStage;
using protocol::kFilesStage;
using protocol::kLocationStage;
using protocol::kPolicyStage;
using protocol::kInputStage;
using protocol::kSessionStage;
using protocol::kFailed;
using protocol::kStageCodes;
using protocol::kIoDetail;
inline constexpr std::string_view kChildNonzero = "B_LAUNCH_CHILD_NONZERO";

// How long the program waits for its diagnostic line to be written.
inline constexpr std::chrono::milliseconds kEmitWait{200};

using request::code;
using request::report;
// Writes `text` and a line feed to standard error, waiting at most kEmitWait
// for the write; a blocked or unread stream never holds the program up. It
// never fails, not even when memory or threads have run out.
void emit(std::string_view text) noexcept;

}  // namespace pnl::launcher
