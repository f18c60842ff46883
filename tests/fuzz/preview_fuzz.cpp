// The sandbox log's command preview. The first two bytes are a byte limit;
// the rest, split at NUL bytes, is a command. A cut never exceeds its limit,
// is a prefix of its text, never ends inside a character of valid UTF-8 text,
// and is the longest such prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/utf.hpp"
#include "fuzz_support.hpp"
#include "sandbox/logging.hpp"

namespace {

using namespace pnl;
using namespace pnl::sandbox;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void check_cut(std::string_view text, std::size_t limit) {
    const std::string_view cut = take_bytes_at_char_boundary(text, limit);
    FUZZ_CHECK(cut.size() <= limit);
    FUZZ_CHECK(text.starts_with(cut));
    if (text.size() <= limit) {
        FUZZ_CHECK(cut.size() == text.size());
        return;
    }
    if (!utf::valid_utf8(text)) return;
    // Valid text: the cut is valid text too, and no longer prefix would be.
    FUZZ_CHECK(utf::valid_utf8(cut));
    FUZZ_CHECK(cut.size() == text.size() || !is_continuation(text[cut.size()]));
    for (std::size_t n = cut.size() + 1; n <= limit; ++n) FUZZ_CHECK(is_continuation(text[n]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = data[0] | (static_cast<std::size_t>(data[1] & 0x0F) << 8);
    const std::string_view rest = fuzz::as_text(data + 2, size - 2);
    check_cut(rest, limit);

    std::vector<std::string> command;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '\0') {
            command.emplace_back(rest.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < command.size(); ++i) joined += (i ? " " : "") + command[i];
    const std::string shown = preview(command);
    FUZZ_CHECK(shown == take_bytes_at_char_boundary(joined, kCommandPreviewMaxBytes));
    FUZZ_CHECK(shown.size() <= kCommandPreviewMaxBytes);
    if (utf::valid_utf8(joined)) FUZZ_CHECK(utf::valid_utf8(shown));
    return 0;
}
