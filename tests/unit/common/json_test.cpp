/*
 * Tests the JSON layer. parse builds a tree, check validates text and returns views into it, and
 * the writers, comparisons and Record work on both. Record reads an object's fields by name
 * through typed getters. Many tests pass the same input through the tree and the text view and
 * require identical results, so the two readers must stay in step. The rules pinned include a
 * nesting limit of 128 levels, strict handling of what surrounds a value, well-formed UTF-8 and
 * surrogate pairs, integers kept apart from floats, and exact messages for duplicate, unknown,
 * missing and mistyped record fields.
 */
#include "common/json_value.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/request_fixture.hpp"

namespace pnl::json {
namespace {

namespace fs = std::filesystem;

// The public JSON conformance suite: y_ files must parse, n_ files must not.
// For every accepted file the two ways of reading agree: the compact text
// written straight from the checked text equals the one written from the
// tree, and the text matches its own tree.
TEST(JsonParse, ConformanceSuite) {
    // The suite is read from the json-parsing folder under the test data directory.
    const fs::path dir = fs::path(LAUNCH_TESTDATA_DIR) / "json-parsing";
    int accepted = 0, refused = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Files named with neither a y_ nor an n_ prefix are still parsed, but their outcome is
        // not checked.
        if (!name.ends_with(".json")) continue;
        SCOPED_TRACE(name);
        const std::string bytes = test::read_file(entry.path().string());
        const auto parsed = parse(bytes);
        if (name.starts_with("y_")) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().display_chain();
            // For accepted files, the compact text written from the view must equal the text
            // written from the tree, and matches must find the two equal.
            const View view = *check(bytes);
            EXPECT_EQ(dump_compact(view), dump_compact(*parsed));
            EXPECT_TRUE(matches(view, *parsed));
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
    // nested(n) builds n opening brackets then n closing ones, which is n levels deep.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(128)).has_value());
    // One level past the limit must fail, with an error message that mentions nesting.
    const auto too_deep = parse(nested(129));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_NE(too_deep.error().message().find("nesting"), std::string::npos);

    std::string objects;
    // Objects count as levels like arrays: 129 nested objects, each keyed "a" and the innermost
    // holding 1, must fail.
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_FALSE(parse(objects).has_value());
    // Empty containers count as levels too.
    EXPECT_FALSE(parse(std::string(128, '[') + "{}" + std::string(128, ']')).has_value());
    EXPECT_TRUE(parse(std::string(127, '[') + "{}" + std::string(127, ']')).has_value());
    // Millions of brackets end in an error, not a stack overflow.
    EXPECT_FALSE(parse(std::string(4'000'000, '[')).has_value());
}

TEST(JsonParse, StrictAboutWhatSurroundsTheValue) {
    struct Row {
        const char* name;
        std::string text;
        bool ok;
    };
    // Only whitespace may follow the value. A byte order mark, a second value, a comment, NUL or a
    // vertical tab refuses the text, and so does text holding no value at all. Strings built with
    // an explicit length keep their embedded NUL.
    const Row rows[] = {
        {"byte order mark", "\xEF\xBB\xBF{}", false},
        {"trailing value", "{} {}", false},
        {"trailing whitespace", "{} \r\n\t ", true},
        {"comment", "{} // x", false},
        {"NUL after value", std::string("{}\0", 3), false},
        {"NUL inside a string", std::string("[\"a\0\"]", 6), false},
        {"vertical tab", "\v{}", false},
        {"empty text", "", false},
        {"whitespace only", " \n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse(row.text).has_value(), row.ok);
    }
    // The length-3 string keeps the NUL after the value, and the error must name it.
    const auto nul = parse(std::string("{}\0", 3));
    ASSERT_FALSE(nul.has_value());
    EXPECT_NE(nul.error().message().find("NUL byte"), std::string::npos);
    // The view is the value alone, without the whitespace around it.
    EXPECT_EQ(check(" \t[1, 2]\r\n")->text(), "[1, 2]");
}

// Escapes and encodings at the edges of what a string may hold; each accepted
// row decodes to the given bytes.
TEST(JsonParse, StringsAreWellFormedUnicode) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::string> decoded;  // nullopt: refused
    };
    // Rows cover each escape, pairing of surrogates, and raw UTF-8 that is overlong, encodes a
    // surrogate, exceeds U+10FFFF or is cut short. A raw tab is refused, while DEL is accepted as
    // is.
    const Row rows[] = {
        {"escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"BMP escape", R"("\u00e9\u4E2D")", "\xC3\xA9\xE4\xB8\xAD"},
        {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"lone leading surrogate", R"("\ud83d")", std::nullopt},
        {"leading surrogate then letter", R"("\ud83dx")", std::nullopt},
        {"two leading surrogates", R"("\ud83d\ud83d")", std::nullopt},
        {"lone trailing surrogate", R"("\ude00")", std::nullopt},
        {"short escape", R"("\u12")", std::nullopt},
        {"unknown escape", R"("\x41")", std::nullopt},
        {"raw UTF-8", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
        {"overlong slash", "\"\xC0\xAF\"", std::nullopt},
        {"encoded surrogate", "\"\xED\xA0\x80\"", std::nullopt},
        {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", std::nullopt},
        {"truncated sequence", "\"\xE4\xB8\"", std::nullopt},
        {"raw tab", "\"a\tb\"", std::nullopt},
        {"raw DEL", "\"\x7F\"", "\x7F"},
        {"long plain run", "\"" + std::string(1000, 'x') + "\"", std::string(1000, 'x')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto v = check(row.text);
        if (!row.decoded) {
            EXPECT_FALSE(v.has_value());
        } else {
            ASSERT_TRUE(v.has_value()) << v.error().message();
            // string() gives the decoded text, with escapes and surrogate pairs turned into UTF-8.
            EXPECT_EQ(v->string(), *row.decoded);
        }
    }
}

TEST(JsonParse, NumbersKeepIntegerAndFloatApart) {
    struct Row {
        const char* text;
        Type type;  // Type::null: refused
        const char* dumped;
    };
    // Integers stay integers from -9223372036854775808 to 18446744073709551615, and one step past
    // either end becomes a float. A fraction or exponent always makes a float, even for a whole
    // value. Underflow to 0.0 is accepted, while overflow to infinity is refused. Integer -0
    // writes as 0.
    const Row rows[] = {
        {"0", Type::integer, "0"},
        {"-0", Type::integer, "0"},
        {"18446744073709551615", Type::integer, "18446744073709551615"},
        {"-9223372036854775808", Type::integer, "-9223372036854775808"},
        {"18446744073709551616", Type::floating, "1.8446744073709552e+19"},
        {"-9223372036854775809", Type::floating, "-9.223372036854776e+18"},
        {"1.0", Type::floating, "1.0"},
        {"1e2", Type::floating, "100.0"},
        {"-0.0", Type::floating, "-0.0"},
        {"1e-400", Type::floating, "0.0"},
        {"1e400", Type::null, nullptr},
        {"-1e400", Type::null, nullptr},
        {"01", Type::null, nullptr},
        {"1.", Type::null, nullptr},
        {".5", Type::null, nullptr},
        {"+1", Type::null, nullptr},
        {"1e", Type::null, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto v = check(row.text);
        if (row.type == Type::null) {
            EXPECT_FALSE(v.has_value());
            continue;
        }
        ASSERT_TRUE(v.has_value()) << v.error().message();
        EXPECT_EQ(v->type(), row.type);
        EXPECT_EQ(dump_compact(*v), row.dumped);
        // Converting the view to a tree with to_value must write the same text, so both paths
        // agree on type and formatting.
        EXPECT_EQ(dump_compact(to_value(*v)), row.dumped);
    }
}

TEST(JsonEqual, IntegersNeverEqualFloatsAndKeyOrderDoesNotMatter) {
    struct Row {
        const char* name;
        const char* a;
        const char* b;
        bool equal;
    };
    // 1 and 1.0 differ by type, while 1.0 and 1.00 are equal floats. Objects ignore key order and
    // arrays do not. With a repeated key the last value counts.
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
        {"array length", "[1,2]", "[1,2,3]", false},
        {"extra key", R"({"a":1})", R"({"a":1,"b":1})", false},
        {"string and number", R"("1")", "1", false},
        {"escaped and plain string", R"("\u0041")", R"("A")", true},
        {"repeated key, last wins", R"({"a":1,"a":2})", R"({"a":2})", true},
        {"repeated key, first loses", R"({"a":2,"a":1})", R"({"a":2})", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each pair is compared in both orders to catch a comparison that depends on which side is
        // which.
        EXPECT_EQ(equal(*parse(row.a), *parse(row.b)), row.equal);
        EXPECT_EQ(equal(*parse(row.b), *parse(row.a)), row.equal);
        // The text walker decides as the trees do, from either side.
        EXPECT_EQ(matches(*check(row.a), *parse(row.b)), row.equal);
        EXPECT_EQ(matches(*check(row.b), *parse(row.a)), row.equal);
    }
}

TEST(JsonEqual, DiscardedPatternValuesMatchAnything) {
    Value pattern = *parse(R"({"fixed":1,"free":null,"list":[1,null]})");
    // A discarded value in the pattern matches any value, arrays and objects included, but the key
    // must still be present.
    pattern["free"] = Value(Value::value_t::discarded);
    pattern["list"][1] = Value(Value::value_t::discarded);
    EXPECT_TRUE(matches(*check(R"({"list":[1,{"any":[]}],"free":[1,2,3],"fixed":1})"), pattern));
    EXPECT_TRUE(matches(*check(R"({"fixed":1,"free":"x","list":[1,2]})"), pattern));
    // The key itself must still be there, and everything else must match.
    EXPECT_FALSE(matches(*check(R"({"fixed":1,"list":[1,2]})"), pattern));
    // fixed:1.0 fails because a float never equals the integer 1.
    EXPECT_FALSE(matches(*check(R"({"fixed":1.0,"free":0,"list":[1,2]})"), pattern));
    // The extra key "more" fails the match, since the keys must be the same set.
    EXPECT_FALSE(matches(*check(R"({"fixed":1,"free":0,"list":[1,2],"more":0})"), pattern));
}

TEST(JsonDump, CompactSortedAndNonAsciiAsIs) {
    const char* text = R"({ "b" : 1, "a" : { "z" : "\u00e9\u4e2d", "Z" : [ 1.5, null ] }, "\u00e9": true })";
    const auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    const std::string expected = "{\"a\":{\"Z\":[1.5,null],\"z\":\"\xC3\xA9\xE4\xB8\xAD\"},\"b\":1,\"\xC3\xA9\":true}";
    EXPECT_EQ(dump_compact(*v), expected);
    EXPECT_EQ(dump_compact(*check(text)), expected);
}

TEST(JsonDump, FromTextKeepsTheLastRepeatedKeyAndEscapesAsTheTreeWriterDoes) {
    const char* rows[] = {
        R"({"k":1,"a":0,"k":{"x":[2]},"k":3})",
        R"({"\u0001\n\"":"\u001f\t\\","\/":"\/"})",
        R"({"b":1,"\u0062":2,"a":{"c":1,"c":{}}})",
        R"([{"z":1,"y":2},{},[],"",0,-1,1e-5,true,false,null])",
    };
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        EXPECT_EQ(dump_compact(*check(row)), dump_compact(*parse(row)));
    }
}

TEST(JsonRawValue, KeepsItsTextAndOnlyCheckedText) {
    const auto raw = to_raw_value(*parse(R"({"b":[1,2.5],"a":"x"})"));
    ASSERT_TRUE(raw.has_value());
    // to_raw_value keeps the tree's compact text, with its keys sorted.
    EXPECT_EQ(raw->text(), R"({"a":"x","b":[1,2.5]})");
    EXPECT_TRUE(raw->view().is_object());
    // A default RawValue views as null.
    EXPECT_EQ(RawValue().view().type(), Type::null);
    // A tree deeper than the reader allows cannot become checked text.
    Value deep = Value::array();
    // Starting from an empty array, 200 wraps give 201 levels, beyond the 128-level limit.
    for (int i = 0; i < 200; ++i) deep = Value::array({deep});
    EXPECT_FALSE(to_raw_value(deep).has_value());

    // Text is kept as written, without the whitespace around it.
    EXPECT_EQ(RawValue::from_text(" [1.50, {\"b\":1,\"a\":2}]\n")->text(), R"([1.50, {"b":1,"a":2}])");
    EXPECT_EQ(RawValue::from_text("{}")->text(), RawValue::empty_object().text());
    // Empty text, a trailing comma, two values and an invalid UTF-8 byte are each refused.
    for (const char* bad : {"", "[1,]", "{} {}", "\"\xff\""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(RawValue::from_text(bad).has_value());
    }
}

// Every writer escapes strings as the library's writer does.
TEST(JsonEscape, MatchesTheLibraryWriterForEveryByteThatNeedsIt) {
    std::string all;
    // The text holds every byte from 1 to 0x7F plus two multibyte UTF-8 sequences; the library's
    // dump gives the expected escaping.
    for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
    all += "\xC3\xA4\xF0\x9F\x98\x80";
    // A lone NUL is checked on its own, because the combined text starts at byte 1.
    for (const std::string& text : {all, std::string(), std::string("plain"), std::string(1, '\0')}) {
        std::string escaped = "\"";
        append_escaped(escaped, text);
        escaped += '"';
        EXPECT_EQ(escaped, Value(text).dump());
    }
}

TEST(JsonView, FindAndIterationSeeWhatAGenericValueSees) {
    // Key "a" appears twice. find returns the last one's value, while members lists every key in
    // text order.
    const View v = *check(R"({"a":1,"list":[ 1 , "two" , [3] ],"a":{"deep":true}})");
    const auto a = v.find("a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->text(), R"({"deep":true})");
    EXPECT_FALSE(v.find("missing").has_value());
    std::vector<std::string> keys;
    for (const Member& m : v.members()) keys.push_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "list", "a"}));
    std::vector<std::string_view> items;
    // Each element view is the element's text without the spaces around it.
    for (const View item : v.find("list")->elements()) items.push_back(item.text());
    EXPECT_EQ(items, (std::vector<std::string_view>{"1", R"("two")", "[3]"}));
    EXPECT_EQ(v.find("list")->elements().count(), 3u);
    EXPECT_EQ(check("[]")->elements().count(), 0u);
    // An empty object's member range has begin equal to end.
    EXPECT_EQ(check("{}")->members().begin(), check("{}")->members().end());
}

// ---- records ------------------------------------------------------------------

Result<Record> record_of(const std::string& text, std::initializer_list<std::string_view> fields,
                         UnknownKeys unknown = UnknownKeys::refuse) {
    // Views and records borrow the text they were checked from, so every copy is kept in a static
    // vector for the life of the process; the unique_ptr keeps each string's characters in place
    // as the vector grows.
    static std::vector<std::unique_ptr<std::string>> keep;  // views borrow the text
    keep.push_back(std::make_unique<std::string>(text));
    auto v = check(*keep.back());
    if (!v) return pnl::unexpected(std::move(v).error());
    // "R" is the record name that every error message below quotes.
    return Record::read(*v, "R", fields, unknown);
}

TEST(JsonRecord, RepeatedFieldsAreRefusedWhileReadingAndNeverByPlace) {
    struct Row {
        const char* name;
        const char* text;
        UnknownKeys unknown;
        const char* error;  // nullptr: read
    };
    const Row rows[] = {
        {"repeated field", R"({"a":1,"b":2,"a":3})", UnknownKeys::refuse, "duplicate field `a` in R"},
        {"repeated field, written with an escape", R"({"a":1,"\u0061":2})", UnknownKeys::refuse, "duplicate field `a` in R"},
        {"repeat inside a nested value is not the record's", R"({"a":{"x":1,"x":2},"b":[{"y":1,"y":1}]})",
         UnknownKeys::refuse, nullptr},
        {"unknown key refused", R"({"a":1,"c":2})", UnknownKeys::refuse, "unknown field `c` in R"},
        {"unknown key ignored", R"({"a":1,"c":2})", UnknownKeys::ignore, nullptr},
        {"repeated unknown key ignored", R"({"c":1,"c":2,"a":1})", UnknownKeys::ignore, nullptr},
        {"repeated field when unknown keys are ignored", R"({"c":1,"a":1,"a":1})", UnknownKeys::ignore,
         "duplicate field `a` in R"},
        {"not an object", "[]", UnknownKeys::refuse, "invalid type: an array, expected R"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = record_of(row.text, {"a", "b"}, row.unknown);
        if (row.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), row.error);
        }
    }
    // Two records that are equal text are read alike wherever they sit: the
    // second is not confused with the first.
    const auto list = check(R"([{"a":1,"b":2},{"a":1,"b":2},{"b":2,"a":1}])");
    for (const View item : list->elements()) EXPECT_TRUE(Record::read(item, "R", {"a", "b"}, UnknownKeys::refuse).has_value());
}

TEST(JsonRecord, TypedGettersAreExact) {
    // Each field tests one conversion boundary: u16 at 65535 and 65536, i32 at its minimum and one
    // past its maximum, u64 at its maximum and one past, which parses as a float.
    const auto r = record_of(
        R"({"s":"t\u00e9xt","n":7,"f":1.0,"neg":-1,"big":18446744073709551616,"max":18446744073709551615,)"
        R"("z":-0,"nul":null,"u16":65535,"over16":65536,"i32":-2147483648,"over32":2147483648,)"
        R"("list":["a","b"],"ports":[1,65535],"badports":[1,70000],"env":{"A":"1","B":"2","A":"3"}})",
        {"s", "n", "f", "neg", "big", "max", "z", "nul", "u16", "over16", "i32", "over32", "list", "ports",
         "badports", "env"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r->required<std::string>("s"), "t\xC3\xA9xt");
    EXPECT_EQ(*r->required<std::uint64_t>("n"), 7u);
    EXPECT_EQ(*r->required<std::uint64_t>("max"), 18446744073709551615ull);
    EXPECT_EQ(*r->required<std::uint64_t>("z"), 0u);
    EXPECT_EQ(*r->required<std::uint16_t>("u16"), 65535);
    EXPECT_EQ(*r->required<std::int32_t>("i32"), -2147483648);
    EXPECT_EQ(*r->required<std::int32_t>("neg"), -1);
    EXPECT_EQ(*r->required<std::vector<std::string>>("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*r->required<std::vector<std::uint16_t>>("ports"), (std::vector<std::uint16_t>{1, 65535}));
    // A map read from an object with the repeated key A keeps the last value, so A is 3.
    const auto env = *r->required<std::map<std::string, std::string>>("env");
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "3"}, {"B", "2"}}));

    struct Row {
        const char* name;
        Result<void> got;
        const char* error;
    };
    // as_void drops the value type so that results of different getters fit in one table.
    const auto as_void = [](auto result) -> Result<void> {
        if (!result) return pnl::unexpected(std::move(result).error());
        return {};
    };
    // Messages separate a wrong JSON kind, including a number too large to stay an integer, from a
    // number of the right kind that is out of range.
    const Row refusals[] = {
        {"number as string", as_void(r->required<std::string>("n")), "invalid type for `n` in R: an integer, expected a string"},
        {"float as integer", as_void(r->required<std::uint64_t>("f")), "invalid type for `f` in R: a floating-point number, expected u64"},
        {"beyond 64 bits", as_void(r->required<std::uint64_t>("big")), "invalid type for `big` in R: a floating-point number, expected u64"},
        {"negative as unsigned", as_void(r->required<std::uint64_t>("neg")), "invalid value for `neg` in R: -1, expected u64"},
        {"string as integer", as_void(r->required<std::uint64_t>("s")), "invalid type for `s` in R: a string, expected u64"},
        {"above u16", as_void(r->required<std::uint16_t>("over16")), "invalid value for `over16` in R: 65536, expected u16"},
        {"above i32", as_void(r->required<std::int32_t>("over32")), "invalid value for `over32` in R: 2147483648, expected i32"},
        {"below i32", as_void(r->required<std::int8_t>("i32")), "invalid value for `i32` in R: -2147483648, expected i8"},
        {"null as boolean", as_void(r->value_or<bool>("nul", false)), "invalid type for `nul` in R: null, expected a boolean"},
        {"element out of range", as_void(r->required<std::vector<std::uint16_t>>("badports")),
         "invalid value for `badports` in R: 70000, expected u16"},
        {"object as list", as_void(r->required<std::vector<std::string>>("env")), "invalid type for `env` in R: an object, expected a sequence"},
    };
    for (const Row& row : refusals) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.got.has_value());
        EXPECT_EQ(row.got.error().message(), row.error);
    }
}

TEST(JsonRecord, AbsentNullAndDefaults) {
    // "absent" is a declared field missing from the text, which differs from an undeclared key.
    const auto r = record_of(R"({"nul":null,"flag":true})", {"nul", "flag", "absent"});
    ASSERT_TRUE(r.has_value());
    // optional treats null and absent alike as empty, while value_or uses its default only for an
    // absent field and refuses null.
    EXPECT_FALSE(r->optional<std::string>("nul")->has_value());
    EXPECT_FALSE(r->optional<std::string>("absent")->has_value());
    EXPECT_FALSE(*r->value_or<bool>("absent", false));
    EXPECT_TRUE(*r->value_or<bool>("flag", false));
    EXPECT_FALSE(r->value_or<bool>("nul", false).has_value());
    const auto missing = r->required<std::string>("absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "missing field `absent` in R");
    // Reading a non-object field as a record reports the inner record's name, here "Inner".
    const auto nested = r->record("flag", "Inner", {"x"}, UnknownKeys::ignore);
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().message(), "invalid type: a boolean, expected Inner");
}

TEST(JsonRecord, UnknownVariantNamesTheChoices) {
    // The choices are phrased differently for one, two, and three or more.
    EXPECT_EQ(unknown_variant("x", {"a"}).message(), "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant("x", {"a", "b"}).message(), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}).message(), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace pnl::json
