// Stage codes and the one diagnostic line that a failed launch leaves on
// standard error. The caller (the desktop application) reads only this line,
// so its form is fixed: "<stage>", "<stage> <detail>" or
// "<stage> <detail> win32=<n>", ASCII, ending in one line feed.
//
// This is the one table of stage codes. A step marks its failures with its
// stage as a `Code` (common/error.hpp); `code` recognises only such marks,
// never the text of a message, because messages quote outside input (a
// path, a JSON key, a line of the request) that could otherwise choose the
// stage.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pnl::launcher {

inline constexpr std::string_view kTokenStage = "B_LAUNCH_TOKEN_STAGE";
inline constexpr std::string_view kSetupStage = "B_LAUNCH_SETUP_STAGE";
inline constexpr std::string_view kIdentityStage = "B_LAUNCH_IDENTITY_STAGE";
inline constexpr std::string_view kDesktopStage = "B_LAUNCH_DESKTOP_STAGE";
inline constexpr std::string_view kPipeCreateStage = "B_LAUNCH_PIPE_CREATE_STAGE";
inline constexpr std::string_view kPipeConnectStage = "B_LAUNCH_PIPE_CONNECT_STAGE";
inline constexpr std::string_view kRequestWriteStage = "B_LAUNCH_REQUEST_WRITE_STAGE";
inline constexpr std::string_view kHandshakeStage = "B_LAUNCH_HANDSHAKE_STAGE";
inline constexpr std::string_view kStartStage = "B_LAUNCH_START_STAGE";
inline constexpr std::string_view kFilesStage = "B_LAUNCH_FILES_STAGE";
inline constexpr std::string_view kLocationStage = "B_LAUNCH_LOCATION_STAGE";
inline constexpr std::string_view kPolicyStage = "B_LAUNCH_POLICY_STAGE";
inline constexpr std::string_view kInputStage = "B_LAUNCH_INPUT_STAGE";
inline constexpr std::string_view kSessionStage = "B_LAUNCH_SESSION_STAGE";
inline constexpr std::string_view kFailed = "B_LAUNCH_FAILED";

// Matching order: the first code of this list attached anywhere in the chain
// wins, so a specific stage attached deep inside beats an outer one.
inline constexpr std::array<std::string_view, 14> kStageCodes = {
    kTokenStage,       kSetupStage,     kIdentityStage, kDesktopStage,  kPipeCreateStage,
    kPipeConnectStage, kRequestWriteStage, kHandshakeStage, kStartStage, kFilesStage,
    kLocationStage,    kPolicyStage,    kInputStage,    kSessionStage,
};

inline constexpr std::string_view kIoDetail = "B_LAUNCH_IO";
inline constexpr std::string_view kChildNonzero = "B_LAUNCH_CHILD_NONZERO";

// How long the program waits for its diagnostic line to be written.
inline constexpr std::chrono::milliseconds kEmitWait{200};

[[nodiscard]] std::string_view code(const Error& error);
// The diagnostic line without its line feed.
[[nodiscard]] std::string report(const Error& error);
// Writes `text` and a line feed to standard error, waiting at most kEmitWait
// for the write; a blocked or unread stream never holds the program up. It
// never fails, not even when memory or threads have run out.
void emit(std::string_view text) noexcept;

}  // namespace pnl::launcher
