// The setup marker, as any user who can write the state folder may leave it.
// Decoding never crashes, and what it accepts holds the record's rules: two
// names, and proxy ports within 16 bits in the order they were written.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "setup/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pnl;
    const auto marker = setup::parse_setup_marker(fuzz::as_text(data, size));
    if (!marker) {
        FUZZ_CHECK(!marker.error().display_chain().empty());
        return 0;
    }
    // Deciding a marker's version is the launcher's first use of it.
    FUZZ_CHECK(marker->version_matches() == (marker->version == setup::kSetupFormatVersion));
    const auto settings = marker->offline_proxy_settings();
    FUZZ_CHECK(settings.proxy_ports == marker->proxy_ports);
    FUZZ_CHECK(settings.allow_local_binding == marker->allow_local_binding);
    return 0;
}
