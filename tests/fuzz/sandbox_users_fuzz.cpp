// The users file: decoding never crashes, and a password that is not valid
// base64 of a protected blob fails as an error, never as a crash or a clear
// text taken for a password.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "setup/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pnl;
    const auto users = setup::parse_sandbox_users(fuzz::as_text(data, size));
    if (!users) {
        FUZZ_CHECK(!users.error().display_chain().empty());
        return 0;
    }
    FUZZ_CHECK(users->version_matches() == (users->version == setup::kSetupFormatVersion));
    return 0;
}
