/*
 * Checks the conversion between a SID's text form and its bytes in both directions. Every good row
 * must parse to its bytes, format back to its exact text, and pass the well-formedness check.
 * Malformed text must fail to parse. Malformed bytes must fail both the check and formatting.
 * Lowercase "s" parses, and a hex authority that fits in 32 bits formats back as decimal.
 */
#include "os/sid_text.hpp"

#include <gtest/gtest.h>

namespace pnl::os {
namespace {

TEST(SidText, PortableCodec) {
    struct Row {
        const char* name;
        std::string text;
        SidBytes bytes;
    };
    const Row rows[] = {
        {"SYSTEM", "S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
        {"no sub-authority", "S-1-5", {1, 0, 0, 0, 0, 0, 0, 5}},
        {"little-endian sub-authorities", "S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}},
        {"largest value", "S-1-5-4294967295", {1, 1, 0, 0, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"authority beyond 32 bits in hex", "S-1-0x123456789ABC-7", {1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 7, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Parsing and formatting are both checked on the same row, so each row proves a full round
        // trip.
        EXPECT_EQ(parse_sid_string(row.text), row.bytes);
        EXPECT_EQ(format_sid_bytes(row.bytes), row.text);
        EXPECT_TRUE(sid_bytes_well_formed(row.bytes));
    }
    EXPECT_EQ(parse_sid_string("s-1-5-18"), parse_sid_string("S-1-5-18"));
    EXPECT_EQ(format_sid_bytes(*parse_sid_string("S-1-0x000000000005-18")), "S-1-5-18");
}

TEST(SidText, MalformedIsRefused) {
    // Besides bad syntax, the list includes values one past the largest a field can hold and a SID
    // with sixteen sub-authorities.
    for (std::string bad : {"", "S", "S-1", "S-2-5-18", "X-1-5-18", "S-1-5-18-", "S-1--18", "S-1-5--1", "S-1-5-+1",
                            "S-1-5- 1", "S-1-5-4294967296", "S-1-281474976710656", "S-1-0x1000000000000",
                            "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_sid_string(bad).has_value());
    }
    struct Row {
        const char* name;
        SidBytes bytes;
    };
    // Byte rows break the header: too short, the wrong revision, or a sub-authority count that
    // disagrees with the length in either direction.
    const Row rows[] = {
        {"short header", {1, 0, 0, 0, 0, 0, 0}},
        {"revision 2", {2, 0, 0, 0, 0, 0, 0, 5}},
        {"count beyond the bytes", {1, 1, 0, 0, 0, 0, 0, 5}},
        {"bytes beyond the count", {1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(sid_bytes_well_formed(row.bytes));
        EXPECT_FALSE(format_sid_bytes(row.bytes).has_value());
    }
}

}  // namespace
}  // namespace pnl::os
