// SHA-256 from the system provider: the published test vectors, one call or
// fed in pieces of any size.
#include <gtest/gtest.h>

#include <string>

#include "os/hashing.hpp"

namespace pnl::test {
namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so 0xAB becomes "ab". The
// vectors can then be compared as text.
std::string hex(const os::Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

// One known-answer case: a trace label, the message bytes, and the expected digest in lowercase
// hex.
struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// FIPS 180-2 examples, the empty message, and bytes that a signed char would
// turn negative (digest from `openssl dgst -sha256`).
std::vector<Vector> vectors() {
    // The last row passes length 3 explicitly so the embedded zero byte stays in the message.
    // Built from a plain C string, it would stop after one byte.
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"bytes above 0x7f", std::string("\xff\x00\x80", 3),
         "ef192b7af54e943f206ab27075ec1805384c972c9959fc5820f1fa7d5268fcef"},
    };
}

TEST(Sha256, OneCallMatchesTheTestVectors) {
    auto provider = os::Sha256Provider::open();
    ASSERT_TRUE(provider) << provider.error().display_chain();
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.name);
        auto digest = provider->hash(v.message);
        ASSERT_TRUE(digest) << digest.error().display_chain();
        EXPECT_EQ(hex(*digest), v.digest);
    }
}

TEST(Sha256, AStreamInAnyPiecesEqualsOneCall) {
    auto provider = os::Sha256Provider::open();
    ASSERT_TRUE(provider);
    for (const Vector& v : vectors()) {
        auto whole = provider->hash(v.message);
        ASSERT_TRUE(whole);
        // Pieces that straddle the 64-byte block in every way.
        for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4096},
                                  std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(v.name) + " in pieces of " + std::to_string(piece));
            auto stream = provider->stream();
            ASSERT_TRUE(stream) << stream.error().display_chain();
            // Walks the message piece bytes at a time, and substr clips the final piece. So "abc"
            // in pieces of 64 makes one update with all three bytes, and the empty message makes
            // no update call at all.
            for (std::size_t at = 0; at < v.message.size(); at += piece) {
                ASSERT_TRUE(stream->update(std::string_view(v.message).substr(at, piece)));
            }
            auto digest = stream->finish();
            ASSERT_TRUE(digest) << digest.error().display_chain();
            // The digests are compared here as raw byte arrays, not as hex text.
            EXPECT_EQ(*digest, *whole);
        }
    }
}

TEST(Sha256, AFinishedStreamRefusesMore) {
    auto provider = os::Sha256Provider::open();
    ASSERT_TRUE(provider);
    auto stream = provider->stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->update("abc"));
    auto digest = stream->finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Once finish has produced a digest, both a further update and a second finish must report
    // failure.
    EXPECT_FALSE(stream->update("more"));
    EXPECT_FALSE(stream->finish());
}

TEST(Sha256, StreamsOfOneProviderAreIndependent) {
    auto provider = os::Sha256Provider::open();
    ASSERT_TRUE(provider);
    auto first = provider->stream();
    auto second = provider->stream();
    ASSERT_TRUE(first && second);
    // The updates on the two streams are interleaved, so shared state would show. The first gets
    // "ab" then "c" and must give the abc digest. The second gets only empty input and must give
    // the empty-message digest.
    ASSERT_TRUE(first->update("ab"));
    ASSERT_TRUE(second->update(""));
    ASSERT_TRUE(first->update("c"));
    auto a = first->finish();
    auto b = second->finish();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex(*a), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(*b), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace pnl::test
