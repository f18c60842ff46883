// Decoding of the request line and the small text functions on its values.
#include <gtest/gtest.h>

#include <functional>

#include "request/request.hpp"
#include "request/validate.hpp"
#include "common/json_value.hpp"
#include "common/path_text.hpp"
#include "tests/support/request_fixture.hpp"

namespace pnl::request {
namespace {

using test::example_request;

// The compact single-line dump that decode_request is fed throughout this file.
std::string line_of(const json::Value& v) { return v.dump(); }

// Spot checks against the fixture: eleven payload files, the first of them node.exe with 1000
// bytes, and a provider configuration that is an object.
TEST(DecodeRequest, ExampleDecodesFieldByField) {
    const auto r = decode_request(line_of(example_request()));
    ASSERT_TRUE(r.has_value()) << r.error().display_chain();
    EXPECT_EQ(r->kind, "B-production-native-launch-v1");
    EXPECT_EQ(r->applicationRoot, "C:\\Program Files\\Tolva");
    EXPECT_EQ(r->nodeRelative, "runtime/node/node.exe");
    ASSERT_EQ(r->files.size(), 11u);
    EXPECT_EQ(r->files[0].path, "runtime/node/node.exe");
    EXPECT_EQ(r->files[0].bytes, 1000u);
    EXPECT_TRUE(r->providerConfig.view().is_object());
    EXPECT_EQ(r->networkPolicy, NetworkPolicy::loopback_only);
}

// The payload files' text lies end to end in one buffer: each entry must get
// back exactly its own path and digest, escapes decoded, empty strings and
// all, whatever stands before and after it.
TEST(DecodeRequest, PayloadFilesKeepTheirOwnTextEndToEnd) {
    // These entries cover an escaped quote and backslash in a path, an empty path and an empty
    // digest, a line feed inside a digest, a size of zero and the largest 64-bit size.
    auto q = example_request();
    q["files"] = json::Value::array({
        {{"path", "a\u00e9/\"q\"\\b.js"}, {"sha256", ""}, {"bytes", 0}},
        {{"path", ""}, {"sha256", "x\ny"}, {"bytes", 7}},
        {{"path", "runtime/node/node.exe"}, {"sha256", std::string(64, 'c')}, {"bytes", UINT64_MAX}},
    });
    const auto r = decode_request(line_of(q));
    ASSERT_TRUE(r.has_value()) << r.error().display_chain();
    const std::vector<PayloadFile> expected = {
        {"a\u00e9/\"q\"\\b.js", "", 0}, {"", "x\ny", 7}, {"runtime/node/node.exe", std::string(64, 'c'), UINT64_MAX}};
    ASSERT_EQ(r->files.size(), expected.size());
    std::size_t i = 0;
    // The index i pairs each decoded entry with its expected row. The SCOPED_TRACE names the entry
    // when a field differs.
    for (const PayloadFileRef file : r->files) {
        SCOPED_TRACE(i);
        EXPECT_EQ(file.path, expected[i].path);
        EXPECT_EQ(file.sha256, expected[i].sha256);
        EXPECT_EQ(file.bytes, expected[i].bytes);
        ++i;
    }
    // A copy holds its own text: it outlives the request it came from.
    PayloadFiles copy;
    {
        // The request decoded here lives only inside this block. Reading the copy afterwards shows
        // that it does not depend on its source.
        auto again = decode_request(line_of(q));
        ASSERT_TRUE(again.has_value());
        copy = again->files;
    }
    // The push grows the copy to four entries, and the original stays at three.
    copy.push_back({"later", "d", 1});
    EXPECT_EQ(copy[0].path, expected[0].path);
    EXPECT_EQ(copy[3].path, "later");
    EXPECT_EQ(r->files.size(), 3u);
}

TEST(DecodeRequest, NetworkPolicyAndProviderConfigForms) {
    auto q = example_request();
    q.erase("networkPolicy");
    // A missing policy decodes as loopback_only. A null providerConfig still decodes and is kept
    // as null; validation refuses it later.
    EXPECT_EQ(decode_request(line_of(q))->networkPolicy, NetworkPolicy::loopback_only);
    q["networkPolicy"] = "enabled";
    EXPECT_EQ(decode_request(line_of(q))->networkPolicy, NetworkPolicy::enabled);
    q["providerConfig"] = nullptr;
    const auto null_config = decode_request(line_of(q));
    ASSERT_TRUE(null_config.has_value());
    EXPECT_TRUE(null_config->providerConfig.view().is_null());
}

// Repeated keys inside the provider configuration belong to a generic value,
// which keeps the last of them; they must not make a later record look
// repeated. An earlier reader remembered repeats by the address of the object
// holding them, and a payload file allocated where a replaced tool-server
// object had been freed was refused as a duplicate (seen in release builds,
// not under the address sanitizer). This is that shape: the configuration
// first, tool servers replaced many times, then the payload files.
TEST(DecodeRequest, RepeatedKeysInTheConfigurationDoNotLeakIntoLaterRecords) {
    const json::Value q = example_request();
    // Builds an mcp object whose "srv" key appears 201 times. Each of the first 200 values holds a
    // repeated "A" key of its own, and only the last, plain one counts.
    std::string mcp = "{";
    for (int i = 0; i < 200; ++i) {
        mcp += R"("srv":{"type":"local","command":["node","x)" + std::to_string(i) + R"("],"environment":{"A":"1","A":"2"}},)";
    }
    mcp += R"("srv":{"type":"local"}})";
    std::string config = q["providerConfig"].dump();
    const std::string empty_mcp = R"("mcp":{})";
    // Replaces the fixture's empty mcp object with the built text. The find expects the dump to
    // contain it exactly as written.
    config.replace(config.find(empty_mcp), empty_mcp.size(), "\"mcp\":" + mcp);
    // The configuration is written first, so every other field, the payload files among them, is
    // decoded after all the repeats.
    std::string line = "{\"providerConfig\":" + config;
    for (const auto& [key, value] : q.items()) {
        if (key != "providerConfig") line += ",\"" + key + "\":" + value.dump();
    }
    line += "}";

    const auto r = decode_request(line);
    ASSERT_TRUE(r.has_value()) << r.error().display_chain();
    EXPECT_EQ(r->files.size(), q["files"].size());
    // Validation must also pass, since only the last "srv" value counts toward the configuration.
    const auto valid = validate(*r);
    EXPECT_TRUE(valid.has_value()) << valid.error().display_chain();
    // The configuration kept is the text as written, repeats included; its
    // value is the last of them.
    EXPECT_EQ(r->providerConfig.view().find("mcp")->find("srv")->text(), R"({"type":"local"})");
}

// Each row builds a line and names a fragment that the error chain must contain. An empty fragment
// only checks that the line is refused, because finding an empty string always succeeds.
TEST(DecodeRequest, RefusesEverythingButTheSchema) {
    using Edit = std::function<std::string()>;
    struct Row {
        const char* name;
        Edit line;
        const char* message_part;
    };
    // edited turns an edit of the fixture tree into a function that makes a line, so each row
    // builds its line only when the loop calls it.
    const auto edited = [](std::function<void(json::Value&)> f) {
        return [f] {
            auto q = example_request();
            f(q);
            return line_of(q);
        };
    };
    const Row rows[] = {
        {"unknown key", edited([](json::Value& q) { q["extra"] = 1; }), "unknown field `extra`"},
        {"missing key", edited([](json::Value& q) { q.erase("channel"); }), "missing field `channel`"},
        {"missing providerConfig", edited([](json::Value& q) { q.erase("providerConfig"); }), "missing field"},
        {"duplicate key", [] { return "{\"kind\":\"x\"," + line_of(example_request()).substr(1); }, "duplicate field `kind`"},
        {"duplicate key written with an escape",
         [] { return "{\"k\\u0069nd\":\"x\"," + line_of(example_request()).substr(1); }, "duplicate field `kind`"},
        {"duplicate key in a payload file",
         [] {
             // Inserts a second bytes key just after the brace of the first file object. This
             // expects the dump to put bytes first in each file object.
             std::string s = line_of(example_request());
             const auto at = s.find("{\"bytes\":");
             return s.insert(at + 1, "\"bytes\":5,");
         },
         "duplicate field `bytes`"},
        {"unknown key in a payload file", edited([](json::Value& q) { q["files"][3]["mode"] = "x"; }), "unknown field `mode`"},
        {"string as number", edited([](json::Value& q) { q["files"][0]["bytes"] = "1"; }), "invalid type"},
        {"bytes 1.0", edited([](json::Value& q) { q["files"][0]["bytes"] = 1.0; }), "invalid type"},
        {"bytes negative", edited([](json::Value& q) { q["files"][0]["bytes"] = -1; }), "invalid value"},
        {"bytes beyond 64 bits", [] {
             // Replaces the 12 characters of "\"bytes\":1000" with 2^64, one more than the largest
             // 64-bit value. The expected text for that is invalid type.
             std::string s = line_of(example_request());
             const auto at = s.find("\"bytes\":1000");
             return s.replace(at, 12, "\"bytes\":18446744073709551616");
         }, "invalid type"},
        {"files not an array", edited([](json::Value& q) { q["files"] = json::Value::object(); }), "invalid type"},
        {"root not a string", edited([](json::Value& q) { q["workspaceRoot"] = 5; }), "invalid type"},
        {"policy capitalised", edited([](json::Value& q) { q["networkPolicy"] = "Enabled"; }), "unknown variant"},
        {"policy null", edited([](json::Value& q) { q["networkPolicy"] = nullptr; }), "invalid type"},
        {"not an object", [] { return std::string("[]"); }, "invalid type"},
        {"trailing characters", [] { return line_of(example_request()) + " x"; }, ""},
        {"invalid UTF-8 in a string", [] {
             // Puts the byte 0xFF, which never appears in UTF-8, over the first letter of a word
             // inside a string value.
             std::string s = line_of(example_request());
             return s.replace(s.find("Tolva"), 1, "\xFF");
         }, ""},
    };
    // Every row must be refused, and the whole chain is printed when its fragment is missing.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = decode_request(row.line());
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().display_chain().find(row.message_part), std::string::npos) << r.error().display_chain();
    }
}

// hex(text, n) holds only for exactly n lowercase hexadecimal digits. Uppercase letters, a length
// one short or one over, or a letter past f all fail. An empty text with length zero passes.
TEST(RequestText, Hex) {
    EXPECT_TRUE(hex("0123456789abcdef", 16));
    EXPECT_FALSE(hex("ABCDEF", 6));
    EXPECT_FALSE(hex(std::string(63, 'a'), 64));
    EXPECT_FALSE(hex(std::string(65, 'a'), 64));
    EXPECT_FALSE(hex("abcdeg", 6));
    EXPECT_TRUE(hex("", 0));
}

TEST(RequestText, StartupFile) {
    struct Row {
        const char* path;
        bool startup;
    };
    const char* node = "runtime/node/node.exe";
    // The rows show which files count as startup files: the node path itself but not its siblings,
    // anything under runtime/native, and under core/main only .js, .cjs and .mjs. Capitalised
    // folder names are never matched.
    const Row rows[] = {
        {"runtime/node/node.exe", true},
        {"runtime/node/node.dll", false},
        {"runtime/native/anything.txt", true},
        {"desktop/app.mjs", true},
        {"desktop/app.js", false},
        {"src/deep/x.mjs", true},
        {"core/main/a.js", true},
        {"core/main/a.cjs", true},
        {"core/main/a.mjs", true},
        {"core/main/a.json", false},
        {"core/other/a.js", false},
        {"Core/Main/a.js", false},
        {"Desktop/app.mjs", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // node is passed separately, so the node row is decided by the path given and not by any
        // fixed name.
        EXPECT_EQ(startup_file(row.path, node), row.startup);
    }
}

// node() joins the application root with one backslash and keeps the relative text's slashes.
// Joining onto "C:\\", which already ends in a separator, adds none.
TEST(RequestPaths, JoinKeepsTheAppendedTextAsWritten) {
    auto r = *decode_request(line_of(example_request()));
    r.applicationRoot = "C:\\App";
    EXPECT_EQ(r.node(), "C:\\App\\runtime/node/node.exe");
    EXPECT_EQ(r.core(), "C:\\Users\\ada\\AppData\\Roaming\\Tolva\\core");
    EXPECT_EQ(r.bootstrap(), "C:\\Users\\ada\\AppData\\Local\\Tolva\\prepared\\core-bootstrap.mjs");
    // reads and writes list their roots in the same order as the profile's read and write entries.
    EXPECT_EQ(r.reads(), (std::vector<std::string>{"C:\\App", "C:\\Windows", r.preparationRoot, r.workspaceRoot, r.core()}));
    EXPECT_EQ(r.writes(), (std::vector<std::string>{r.workspaceRoot, r.core()}));
    const auto denied = r.denied();
    // denied starts at the native state root and ends with the user data root plus "\\tmp", eight
    // entries in all.
    ASSERT_EQ(denied.size(), 8u);
    EXPECT_EQ(denied[0], r.nativeStateRoot);
    EXPECT_EQ(denied[7], r.userDataRoot + "\\tmp");
    EXPECT_EQ(join_path("C:\\", "x"), "C:\\x");
}

}  // namespace
}  // namespace pnl::request
