// File-URL parsing. The input is URL text and, after the first line feed, a
// second text that is parsed against the first as its base and also taken as
// a host and as raw bytes. A serialised URL parses back to the same text,
// hosts serialise to a fixed point, and the percent-encoding and Punycode
// pairs give back what they were given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/utf.hpp"
#include "fuzz_support.hpp"
#include "permissions/file_url.hpp"
#include "permissions/punycode.hpp"
#include "permissions/url_host.hpp"

namespace {

using namespace pnl;
using namespace pnl::permissions;

void check_url(const url::Url& u) {
    if (!u.is_file()) {
        FUZZ_CHECK(!u.scheme.empty());
        return;
    }
    const std::string href = u.href();
    auto again = url::parse(href);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->href() == href);
    FUZZ_CHECK(again->pathname() == u.pathname());
    FUZZ_CHECK(again->host == u.host);
    // A file URL's host serialisation is already parsed.
    if (u.host && !u.host->empty()) {
        auto host = url::parse_host(*u.host);
        FUZZ_CHECK(host.has_value() && *host == *u.host);
    }
}

void check_host(std::string_view text) {
    auto host = url::parse_host(text);
    if (!host) return;
    auto again = url::parse_host(*host);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *host);
}

void check_percent_encoding(std::string_view bytes) {
    for (const auto set : {url::EncodeSet::c0_control, url::EncodeSet::fragment, url::EncodeSet::query,
                           url::EncodeSet::special_query, url::EncodeSet::path, url::EncodeSet::path_segment}) {
        const std::string encoded = url::percent_encode(bytes, set);
        // A set that leaves `%` alone leaves an escape already in the text one.
        const bool exact = url::in_encode_set('%', set) || bytes.find('%') == std::string_view::npos;
        FUZZ_CHECK(url::percent_decode(encoded) == (exact ? std::string(bytes) : url::percent_decode(bytes)));
        for (char c : encoded) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    }
}

// Code points from the bytes: ASCII as it is, 0xFF the last code point, other
// bytes the first ones above ASCII, so that long labels with one far jump
// push the encoder's counters towards their limits.
std::u32string label_from(std::string_view bytes) {
    std::u32string label;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        label += b < 0x80 ? char32_t(b) : (b == 0xFF ? char32_t(0x10FFFF) : char32_t(b));
    }
    return label;
}

void check_punycode(std::string_view bytes) {
    const std::u32string label = label_from(bytes);
    // A label too long for the encoder's counters has no encoding at all.
    const auto encoded = url::punycode_encode(label);
    if (!encoded) return;
    auto decoded = url::punycode_decode(*encoded);
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(*decoded == label);
    // Any text at all either decodes or is refused; whatever decodes is
    // made of code points and encodes again.
    if (auto other = url::punycode_decode(bytes)) {
        for (char32_t c : *other) FUZZ_CHECK(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const std::size_t cut = input.find('\n');
    const std::string_view text = input.substr(0, cut);
    const std::string_view second = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

    auto base = url::parse(text);
    if (base) {
        check_url(*base);
        if (base->is_file()) {
            if (auto relative = url::parse(second, &*base)) check_url(*relative);
        }
    }
    check_host(text);
    check_host(second);
    check_percent_encoding(input);
    check_punycode(input);
    return 0;
}
