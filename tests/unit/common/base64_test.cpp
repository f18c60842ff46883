#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace pnl::base64 {
namespace {

TEST(Base64, EncodesBothAlphabets) {
    struct Row {
        std::string bytes;
        const char* standard;
        const char* url;
    };
    const Row rows[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.standard);
        EXPECT_EQ(encode(row.bytes), row.standard);
        EXPECT_EQ(encode_url(row.bytes), row.url);
        EXPECT_EQ(*decode(row.standard), row.bytes);
        EXPECT_EQ(*decode_url(row.url), row.bytes);
    }
}

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        const std::string bytes = all.substr(0, len);
        EXPECT_EQ(*decode(encode(bytes)), bytes);
        EXPECT_EQ(*decode_url(encode_url(bytes)), bytes);
    }
}

TEST(Base64, DecodingIsCanonical) {
    struct Row {
        const char* name;
        const char* text;
        bool url;
    };
    const Row rows[] = {
        {"non-zero trailing bits, two bytes", "Zm9=", false},
        {"non-zero trailing bits, one byte", "Zh==", false},
        {"missing padding", "Zg", false},
        {"surplus padding", "Zg===", false},
        {"padding inside", "Zg==Zg==", false},
        {"impossible length", "Zm9vY", false},
        {"url alphabet in standard", "-_-_", false},
        {"whitespace", "Zm9v\n", false},
        {"padding in url form", "Zg==", true},
        {"standard alphabet in url form", "+/+/", true},
        {"non-zero trailing bits in url form", "Zh", true},
        {"impossible length in url form", "Z", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE((row.url ? decode_url(row.text) : decode(row.text)).has_value());
    }
}

}  // namespace
}  // namespace pnl::base64
