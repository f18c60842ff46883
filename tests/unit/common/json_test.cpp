#include "common/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/request_fixture.hpp"

namespace pnl::json {
namespace {

namespace fs = std::filesystem;

// The public JSON conformance suite: y_ files must parse, n_ files must not.
TEST(JsonParse, ConformanceSuite) {
    const fs::path dir = fs::path(LAUNCH_TESTDATA_DIR) / "json-parsing";
    int accepted = 0, refused = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".json")) continue;
        SCOPED_TRACE(name);
        const std::string bytes = test::read_file(entry.path().string());
        const auto parsed = parse(bytes);
        if (name.starts_with("y_")) {
            EXPECT_TRUE(parsed.has_value()) << parsed.error().display_chain();
            ++accepted;
        } else if (name.starts_with("n_")) {
            EXPECT_FALSE(parsed.has_value());
            ++refused;
        }
    }
    // The suite is present and was read; an empty folder would pass vacuously.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

TEST(JsonParse, NestingIsLimitedTo128Levels) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(128)).has_value());
    const auto too_deep = parse(nested(129));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_NE(too_deep.error().message().find("nesting"), std::string::npos);

    std::string objects;
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_FALSE(parse(objects).has_value());
    // Millions of brackets end in an error, not a stack overflow.
    EXPECT_FALSE(parse(std::string(4'000'000, '[')).has_value());
}

TEST(JsonParse, StrictAboutWhatSurroundsTheValue) {
    struct Row {
        const char* name;
        std::string text;
        bool ok;
    };
    const Row rows[] = {
        {"byte order mark", "\xEF\xBB\xBF{}", false},
        {"trailing value", "{} {}", false},
        {"trailing whitespace", "{} \r\n\t ", true},
        {"comment", "{} // x", false},
        {"NUL after value", std::string("{}\0", 3), false},
        {"vertical tab", "\v{}", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse(row.text).has_value(), row.ok);
    }
}

TEST(JsonEqual, IntegersNeverEqualFloatsAndKeyOrderDoesNotMatter) {
    struct Row {
        const char* name;
        const char* a;
        const char* b;
        bool equal;
    };
    const Row rows[] = {
        {"same integer", "1", "1", true},
        {"integer and float", "1", "1.0", false},
        {"float and float", "1.0", "1.00", true},
        {"negative and positive integer", "-1", "1", false},
        {"minus zero integer and zero", "-0", "0", true},
        {"largest unsigned", "18446744073709551615", "18446744073709551615", true},
        {"key order", R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
        {"nested float", R"({"a":{"b":[1]}})", R"({"a":{"b":[1.0]}})", false},
        {"array order", "[1,2]", "[2,1]", false},
        {"extra key", R"({"a":1})", R"({"a":1,"b":1})", false},
        {"string and number", R"("1")", "1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(equal(*parse(row.a), *parse(row.b)), row.equal);
        EXPECT_EQ(equal(*parse(row.b), *parse(row.a)), row.equal);
    }
}

TEST(JsonDump, CompactSortedAndNonAsciiAsIs) {
    const auto v = parse(R"({ "b" : 1, "a" : { "z" : "\u00e9\u4e2d", "Z" : [ 1.5, null ] }, "\u00e9": true })");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(dump_compact(*v), "{\"a\":{\"Z\":[1.5,null],\"z\":\"\xC3\xA9\xE4\xB8\xAD\"},\"b\":1,\"\xC3\xA9\":true}");
}

TEST(JsonRecord, RepeatedKeysAreKeptForValuesAndRefusedForRecords) {
    auto doc = parse_document(R"({"a":1,"inner":{"x":1,"x":2},"a":3})");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->value["a"], 3);
    EXPECT_EQ(doc->value["inner"]["x"], 2);

    const auto outer = RecordReader::open(*doc, doc->value, "Outer", {"a", "inner"});
    ASSERT_FALSE(outer.has_value());
    EXPECT_EQ(outer.error().message(), "duplicate field `a` in Outer");

    auto clean = parse_document(R"({"a":1,"inner":{"x":1,"x":2}})");
    ASSERT_TRUE(clean.has_value());
    // Only the object that repeats a key is refused, not its parent.
    EXPECT_TRUE(RecordReader::open(*clean, clean->value, "Outer", {"a", "inner"}).has_value());
    EXPECT_FALSE(RecordReader::open(*clean, clean->value["inner"], "Inner", {"x"}).has_value());
}

TEST(JsonRecord, FieldsAreExact) {
    auto doc = parse_document(R"({"s":"text","n":7,"f":1.0,"neg":-1,"big":18446744073709551616,"max":18446744073709551615,"z":-0})");
    ASSERT_TRUE(doc.has_value());
    const auto record = RecordReader::open(*doc, doc->value, "R", {"s", "n", "f", "neg", "big", "max", "z"});
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record->string("s"), "text");
    EXPECT_FALSE(record->string("n").has_value());
    EXPECT_EQ(*record->u64("n"), 7u);
    EXPECT_EQ(*record->u64("max"), 18446744073709551615ull);
    EXPECT_EQ(*record->u64("z"), 0u);
    for (const char* field : {"f", "neg", "big", "s"}) {
        SCOPED_TRACE(field);
        EXPECT_FALSE(record->u64(field).has_value());
    }
    const auto missing = record->string("absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "missing field `absent` in R");

    const auto unknown = RecordReader::open(*doc, doc->value, "R", {"s"});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().message().find("unknown field"), std::string::npos);
    EXPECT_FALSE(RecordReader::open(*doc, doc->value["s"], "R", {}).has_value());
}

}  // namespace
}  // namespace pnl::json
