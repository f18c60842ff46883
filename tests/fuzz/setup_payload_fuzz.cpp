// The setup payload: the input of the one program of ours that may run
// elevated, written by whoever starts it. Decoding never crashes, and what it
// accepts is written back to a text that decodes to the same text again, so
// that nothing the program acts on is lost or changed between the two.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "protocol/setup_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pnl::protocol;
    const std::string_view bytes = pnl::fuzz::as_text(data, size);
    // Both doors: the JSON text, and the base64 form of the command line.
    (void)decode_elevation_payload(bytes);
    const auto payload = parse_elevation_payload(bytes);
    if (!payload) return 0;
    const auto text = serialize_elevation_payload(*payload);
    FUZZ_CHECK(text.has_value());
    const auto again = parse_elevation_payload(*text);
    FUZZ_CHECK(again.has_value());
    const auto text_again = serialize_elevation_payload(*again);
    FUZZ_CHECK(text_again.has_value() && *text_again == *text);
    const auto encoded = encode_elevation_payload(*payload);
    FUZZ_CHECK(encoded.has_value());
    const auto decoded = decode_elevation_payload(*encoded);
    FUZZ_CHECK(decoded.has_value());
    const auto decoded_text = serialize_elevation_payload(*decoded);
    FUZZ_CHECK(decoded_text.has_value() && *decoded_text == *text);
    return 0;
}
