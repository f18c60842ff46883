// The stage codes of the diagnostic line (launcher/diagnostics.hpp), in one
// table. They sit below the launcher because the steps that attach them
// (the sandbox setup, the runner transport) live below it too.
#pragma once

#include <array>
#include <string_view>

namespace pnl::protocol {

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

// Details that more than one layer attaches.
inline constexpr std::string_view kIoDetail = "B_LAUNCH_IO";

}  // namespace pnl::protocol
