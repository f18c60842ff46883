// Hosts of file URLs: domains with their Punycode labels, IPv4 and IPv6.
#include "permissions/url_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "permissions/punycode.hpp"

namespace pnl::permissions {
namespace {

TEST(FileUrlHost, HostParsing) {
    struct Row {
        const char* input;
        std::optional<std::string> expected;
    };
    const Row rows[] = {
        {"EXAMPLE.com", "example.com"},
        {"0x7f.1", "127.0.0.1"},
        {"1.2.3.4.", "1.2.3.4"},
        {"256.0.0.1", std::nullopt},
        {"[1:0:0:0:0:0:0:8]", "[1::8]"},
        {"[::ffff:1.2.3.4]", "[::ffff:102:304]"},
        {"[1::2::3]", std::nullopt},
        {"b\xC3\xBC" "cher", "xn--bcher-kva"},
        {"xn--bcher-kva", "xn--bcher-kva"},
        {"xn--", std::nullopt},
        {"a%2Fb", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        auto r = url::parse_host(row.input);
        ASSERT_EQ(r.has_value(), row.expected.has_value()) << (r ? *r : r.error().message);
        if (r) {
            EXPECT_EQ(*r, *row.expected);
        }
    }
    const std::u32string label = U"b\u00fccher";
    EXPECT_EQ(url::punycode_decode("bcher-kva"), std::optional<std::u32string>(label));
}

// Punycode counts in 32 bits. A long label with one far jump used to wrap the
// count and encode to a different name; it must have no encoding instead.
TEST(FileUrlHost, PunycodeOverflowIsRefusedNotWrapped) {
    struct Row {
        const char* name;
        std::size_t repeats;  // of U+00E9 before the final U+10FFFD
        bool encodes;
    };
    const Row rows[] = {
        {"short label", 100, true},
        {"count just fits", 3850, true},
        {"count overflows", 3860, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::u32string label = std::u32string(row.repeats, U'\u00e9') + U'\U0010FFFD';
        const auto encoded = url::punycode_encode(label);
        ASSERT_EQ(encoded.has_value(), row.encodes);
        std::string host;
        for (std::size_t i = 0; i < row.repeats; ++i) host += "\xC3\xA9";
        host += "\xF4\x8F\xBF\xBD";
        auto parsed = url::parse_host(host);
        ASSERT_EQ(parsed.has_value(), row.encodes);
        if (encoded) {
            EXPECT_EQ(url::punycode_decode(*encoded), std::optional<std::u32string>(label));
            EXPECT_EQ(*parsed, "xn--" + *encoded);
        } else {
            EXPECT_EQ(parsed.error().message, "invalid international domain name");
        }
    }
}

}  // namespace
}  // namespace pnl::permissions
