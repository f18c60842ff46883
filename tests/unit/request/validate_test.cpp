// The request rules, each shown failing with its own code, in their order.
#include <gtest/gtest.h>

#include <functional>

#include "request/validate.hpp"
#include "common/json_value.hpp"
#include "tests/support/request_fixture.hpp"

namespace pnl::request {
namespace {

using Edit = std::function<void(json::Value&)>;

// Applies the edit to a fresh fixture tree, then decodes and validates it. A decode failure comes
// back with "decode" context added, so its chain never equals a bare rule code and a row that
// breaks decoding fails loudly.
Result<void> validate_edited(const Edit& edit) {
    auto q = test::example_request();
    edit(q);
    auto request = decode_request(q.dump());
    if (!request) return pnl::unexpected(std::move(request).error().context("decode"));
    return validate(*request);
}

// The options object of the provider entry, which holds the bridge key and URL that the bridge
// rows edit.
json::Value& options(json::Value& q) { return q["providerConfig"]["provider"]["tolva"]["options"]; }

// A payload entry with a 64-digit lowercase digest and one byte by default. It meets the per-file
// rules, so a row fails only on what it changes.
json::Value file(const std::string& path, std::uint64_t bytes = 1) {
    return {{"path", path}, {"sha256", std::string(64, 'a')}, {"bytes", bytes}};
}

TEST(Validate, ExampleRequestIsValid) {
    // The no-op edit shows that the fixture itself passes every rule, which every failing row
    // below relies on.
    const auto r = validate_edited([](json::Value&) {});
    EXPECT_TRUE(r.has_value()) << r.error().display_chain();
}

// Each row expects the whole display chain to equal one code, so a refusal carries no context. A
// nullptr row must pass.
TEST(Validate, EachRuleRefusesWithItsCode) {
    struct Row {
        const char* name;
        Edit edit;
        const char* code;  // nullptr: valid
    };
    // Limits meet at their edges in these rows: "C:\\" plus 1021 letters is 1024 bytes; 536870912
    // is 512 MiB, so 536870913 is one byte over; ports 1023 and 65536 fail while 1024 and 65535
    // pass.
    const Row rows[] = {
        // The format tag, and the channel and bootstrap digest as lowercase hexadecimal.
        {"kind", [](json::Value& q) { q["kind"] = "B-production-native-launch-v0"; }, "B_LAUNCH_REQUEST"},
        {"channel uppercase", [](json::Value& q) { q["channel"] = std::string(32, 'A'); }, "B_LAUNCH_REQUEST"},
        {"channel 31 digits", [](json::Value& q) { q["channel"] = std::string(31, 'a'); }, "B_LAUNCH_REQUEST"},
        {"bootstrap digest 65", [](json::Value& q) { q["bootstrapSHA256"] = std::string(65, 'a'); }, "B_LAUNCH_REQUEST"},
        // Roots: plain local absolute paths, outside Windows, apart from each other.
        {"bare drive root", [](json::Value& q) { q["workspaceRoot"] = "C:\\"; }, "B_LAUNCH_LOCAL_PATH"},
        {"UNC root", [](json::Value& q) { q["workspaceRoot"] = "\\\\srv\\share\\w"; }, "B_LAUNCH_LOCAL_PATH"},
        {"device path root", [](json::Value& q) { q["workspaceRoot"] = "\\\\?\\C:\\w"; }, "B_LAUNCH_LOCAL_PATH"},
        {"relative root", [](json::Value& q) { q["workspaceRoot"] = "work\\x"; }, "B_LAUNCH_LOCAL_PATH"},
        // The drive form is checked first, so "C:/work" never reaches the alias rule.
        {"forward slash after drive", [](json::Value& q) { q["workspaceRoot"] = "C:/work"; }, "B_LAUNCH_LOCAL_PATH"},
        {"forward slashes", [](json::Value& q) { q["workspaceRoot"] = "C:\\work/sub"; }, "B_LAUNCH_PATH_ALIAS"},
        {"environment form", [](json::Value& q) { q["workspaceRoot"] = "C:\\%USERPROFILE%\\w"; }, "B_LAUNCH_PATH_ALIAS"},
        {"data stream", [](json::Value& q) { q["workspaceRoot"] = "C:\\work:stream"; }, "B_LAUNCH_PATH_ALIAS"},
        {"root 1024 bytes", [](json::Value& q) { q["workspaceRoot"] = "C:\\" + std::string(1021, 'w'); }, "B_LAUNCH_PATH_ALIAS"},
        {"trailing backslash", [](json::Value& q) { q["workspaceRoot"] = "C:\\work\\"; }, "B_LAUNCH_PATH_COMPONENT"},
        {"doubled backslash", [](json::Value& q) { q["workspaceRoot"] = "C:\\a\\\\b"; }, "B_LAUNCH_PATH_COMPONENT"},
        {"device component", [](json::Value& q) { q["workspaceRoot"] = "C:\\work\\NUL.txt"; }, "B_LAUNCH_PATH_DEVICE"},
        {"COM10 allowed", [](json::Value& q) { q["workspaceRoot"] = "C:\\work\\COM10"; }, nullptr},
        {"test root", [](json::Value& q) { q["workspaceRoot"] = "C:\\build\\Artifacts\\QA\\run"; }, "B_LAUNCH_TEST_ROOT"},
        {"autonomous root", [](json::Value& q) { q["preparationRoot"] = "D:\\x\\.Tolva-Autonomous"; }, "B_LAUNCH_TEST_ROOT"},
        {"Windows root", [](json::Value& q) { q["workspaceRoot"] = "C:\\Windows"; }, "B_LAUNCH_SYSTEM_ROOT"},
        {"inside Windows", [](json::Value& q) { q["nativeStateRoot"] = "c:\\WINDOWS\\Temp\\x"; }, "B_LAUNCH_SYSTEM_ROOT"},
        {"Windows2 allowed", [](json::Value& q) { q["workspaceRoot"] = "C:\\Windows2"; }, nullptr},
        {"D:\\Windows allowed", [](json::Value& q) { q["workspaceRoot"] = "D:\\Windows"; }, nullptr},
        {"equal roots other case", [](json::Value& q) { q["workspaceRoot"] = "c:\\program files\\TOLVA"; }, "B_LAUNCH_ROOT_OVERLAP"},
        {"root inside another", [](json::Value& q) { q["workspaceRoot"] = "C:\\Users\\ada\\AppData\\Roaming\\Tolva\\w"; }, "B_LAUNCH_ROOT_OVERLAP"},
        {"prefix is not containment", [](json::Value& q) { q["workspaceRoot"] = "C:\\Program Files\\Tolva2"; }, nullptr},
        {"earlier root's faults first", [](json::Value& q) {
             // Both roots lie inside Windows and are also equal to each other. The expected code
             // is the system-root one, so each root's own checks run before the overlap check
             // between roots.
             q["applicationRoot"] = "C:\\Windows\\x";
             q["userDataRoot"] = "C:\\Windows\\x";
         }, "B_LAUNCH_SYSTEM_ROOT"},
        // The inventory holds 1 to 20,000 files.
        {"no files", [](json::Value& q) { q["files"] = json::Value::array(); }, "B_LAUNCH_INVENTORY"},
        {"20,001 files", [](json::Value& q) {
             // The fixture has eleven files, so 19,990 more makes 20,001, one over the limit.
             for (int i = 0; i < 19'990; ++i) q["files"].push_back(file("data/f" + std::to_string(i)));
         }, "B_LAUNCH_INVENTORY"},
        // node.exe: a plain relative path under runtime/.
        {"node absolute", [](json::Value& q) { q["nodeRelative"] = "/runtime/node/node.exe"; }, "B_LAUNCH_RELATIVE_PATH"},
        {"node backslash", [](json::Value& q) { q["nodeRelative"] = "runtime\\node\\node.exe"; }, "B_LAUNCH_RELATIVE_PATH"},
        {"node dot-dot", [](json::Value& q) { q["nodeRelative"] = "runtime/../node.exe"; }, "B_LAUNCH_PATH_COMPONENT"},
        {"node outside runtime", [](json::Value& q) { q["nodeRelative"] = "bin/node.exe"; }, "B_LAUNCH_NODE_ROLE"},
        {"node other name", [](json::Value& q) { q["nodeRelative"] = "runtime/node/nodejs.exe"; }, "B_LAUNCH_NODE_ROLE"},
        // Each payload file: path, digest, size, and no repeat in any letter case.
        {"payload doubled slash", [](json::Value& q) { q["files"][2]["path"] = "runtime//native/x"; }, "B_LAUNCH_PATH_COMPONENT"},
        {"payload device", [](json::Value& q) { q["files"][2]["path"] = "data/lpt1.log"; }, "B_LAUNCH_PATH_DEVICE"},
        {"payload digest uppercase", [](json::Value& q) { q["files"][2]["sha256"] = std::string(64, 'F'); }, "B_LAUNCH_FILE_DECLARATION"},
        {"payload over 512 MiB", [](json::Value& q) { q["files"][2]["bytes"] = 536870913; }, "B_LAUNCH_FILE_DECLARATION"},
        {"payload exactly 512 MiB", [](json::Value& q) { q["files"][2]["bytes"] = 536870912; }, nullptr},
        {"same path other case", [](json::Value& q) { q["files"].push_back(file("Core/Main/Index.js")); }, "B_LAUNCH_FILE_DECLARATION"},
        {"same non-ASCII path other case", [](json::Value& q) {
             // These two paths differ only in letter case, a non-ASCII letter included, so case
             // folding has to cover more than ASCII to find the repeat.
             q["files"].push_back(file("data/\xC3\x84rger.txt"));
             q["files"].push_back(file("DATA/\xC3\xA4rger.txt"));
         }, "B_LAUNCH_FILE_DECLARATION"},
        {"Kelvin sign lowercases to k", [](json::Value& q) {
             // The repeat is found only because both paths are folded before they are compared.
             // The bytes of the second differ from the first.
             q["files"].push_back(file("data/k.txt"));
             q["files"].push_back(file("data/\xE2\x84\xAA.txt"));
         }, "B_LAUNCH_FILE_DECLARATION"},
        {"different non-ASCII paths", [](json::Value& q) {
             // Two different non-ASCII letters must not fold to the same text, so this pair
             // passes.
             q["files"].push_back(file("data/\xC3\xA4.txt"));
             q["files"].push_back(file("data/\xC3\xB6.txt"));
         }, nullptr},
        // The total size, and node.exe among the payload files.
        {"total over 3 GiB", [](json::Value& q) {
             // Six files of 512 MiB add 3 GiB on their own, so with the fixture's bytes the total
             // is over. The expected code is the one this row lists.
             for (int i = 0; i < 6; ++i) q["files"].push_back(file("data/big" + std::to_string(i), 536870912));
         }, "B_LAUNCH_NODE_MISSING"},
        {"total exactly 3 GiB", [](json::Value& q) {
             // Sums the fixture's bytes so that five full files plus one of 512 MiB minus that sum
             // bring the total to exactly 3 GiB. This needs the fixture's total to be below 512
             // MiB.
             std::uint64_t total = 0;
             for (auto& f : q["files"]) total += f["bytes"].get<std::uint64_t>();
             for (int i = 0; i < 5; ++i) q["files"].push_back(file("data/big" + std::to_string(i), 536870912));
             q["files"].push_back(file("data/rest", 536870912 - total));
         }, nullptr},
        {"node not declared", [](json::Value& q) {
             // A path that keeps to the form and stays under runtime/ but names no declared file.
             q["nodeRelative"] = "runtime/other/node.exe";
         }, "B_LAUNCH_NODE_MISSING"},
        {"node declared in other case", [](json::Value& q) { q["nodeRelative"] = "runtime/Node/node.exe"; }, nullptr},
        // The native runtime files, in any letter case.
        {"native file missing", [](json::Value& q) { q["files"][4]["path"] = "runtime/other/x.exe"; }, "B_LAUNCH_NATIVE_CLOSURE"},
        {"native file in other case", [](json::Value& q) { q["files"][5]["path"] = "Runtime/Native/LIBUNWIND.dll"; }, nullptr},
        // The entry files, exactly as named.
        {"entry file missing", [](json::Value& q) { q["files"][7]["path"] = "core/main/other.js"; }, "B_LAUNCH_ENTRY_MISSING"},
        {"entry file in other case", [](json::Value& q) { q["files"][6]["path"] = "Core/Main/Index.js"; }, "B_LAUNCH_ENTRY_MISSING"},
        // Nothing else in the native folder, checked only after the closure and entries.
        {"extra native file", [](json::Value& q) { q["files"].push_back(file("runtime/native/extra.dll")); }, "B_LAUNCH_NATIVE_SHADOW"},
        {"native subfolder", [](json::Value& q) { q["files"].push_back(file("runtime/native/sub/x")); }, "B_LAUNCH_NATIVE_SHADOW"},
        {"shadow only after closure", [](json::Value& q) {
             // Two faults at once: an extra native file and a missing entry. The entry code wins,
             // which shows the shadow rule runs after the entry check.
             q["files"].push_back(file("runtime/native/extra.dll"));
             q["files"][7]["path"] = "core/main/other.js";
         }, "B_LAUNCH_ENTRY_MISSING"},
        // The model bridge: a 64-digit key and http://127.0.0.1:<port>/v1.
        {"api key uppercase", [](json::Value& q) { options(q)["apiKey"] = std::string(64, 'A'); }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"api key not a string", [](json::Value& q) { options(q)["apiKey"] = 5; }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"options missing", [](json::Value& q) { q["providerConfig"]["provider"]["tolva"].erase("options"); }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"provider config null", [](json::Value& q) { q["providerConfig"] = nullptr; }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"port 1023", [](json::Value& q) { options(q)["baseURL"] = "http://127.0.0.1:1023/v1"; }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"port 65536", [](json::Value& q) { options(q)["baseURL"] = "http://127.0.0.1:65536/v1"; }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"port with leading zero", [](json::Value& q) { options(q)["baseURL"] = "http://127.0.0.1:08080/v1"; }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"port with sign", [](json::Value& q) { options(q)["baseURL"] = "http://127.0.0.1:+8080/v1"; }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"port empty", [](json::Value& q) { options(q)["baseURL"] = "http://127.0.0.1:/v1"; }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"localhost", [](json::Value& q) { options(q)["baseURL"] = "http://localhost:8080/v1"; }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"other path", [](json::Value& q) { options(q)["baseURL"] = "http://127.0.0.1:8080/v2"; }, "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"port 1024", [](json::Value& q) { options(q)["baseURL"] = "http://127.0.0.1:1024/v1"; }, nullptr},
        {"port 65535", [](json::Value& q) { options(q)["baseURL"] = "http://127.0.0.1:65535/v1"; }, nullptr},
        // Tool servers and plug-ins, bounded.
        {"mcp not an object", [](json::Value& q) { q["providerConfig"]["mcp"] = json::Value::array(); }, "B_LAUNCH_MCP_CONFIG"},
        {"mcp entry a string", [](json::Value& q) { q["providerConfig"]["mcp"] = {{"a", "b"}}; }, "B_LAUNCH_MCP_CONFIG"},
        {"mcp empty name", [](json::Value& q) { q["providerConfig"]["mcp"] = {{"", json::Value::object()}}; }, "B_LAUNCH_MCP_CONFIG"},
        {"mcp 65-byte name", [](json::Value& q) { q["providerConfig"]["mcp"] = {{std::string(65, 'n'), json::Value::object()}}; }, "B_LAUNCH_MCP_CONFIG"},
        {"mcp 33 entries", [](json::Value& q) {
             // Empty objects are valid entries, as the next test shows, so these 33 names fail on
             // count alone.
             for (int i = 0; i < 33; ++i) q["providerConfig"]["mcp"]["m" + std::to_string(i)] = json::Value::object();
         }, "B_LAUNCH_MCP_CONFIG"},
        {"mcp 32 entries", [](json::Value& q) {
             // Thirty-two entries, the limit, pass.
             for (int i = 0; i < 32; ++i) q["providerConfig"]["mcp"]["m" + std::to_string(i)] = {{"type", "local"}};
         }, nullptr},
        {"plugin not an array", [](json::Value& q) { q["providerConfig"]["plugin"] = "p"; }, "B_LAUNCH_PLUGIN_CONFIG"},
        {"plugin empty string", [](json::Value& q) { q["providerConfig"]["plugin"] = {""}; }, "B_LAUNCH_PLUGIN_CONFIG"},
        {"plugin one-element array", [](json::Value& q) { q["providerConfig"]["plugin"] = {{"p"}}; }, "B_LAUNCH_PLUGIN_CONFIG"},
        {"plugin number first", [](json::Value& q) {
             // A pair whose first element is a number fails, while the same pair with a name first
             // passes in the next row.
             q["providerConfig"]["plugin"] = json::Value::array({json::Value::array({1, json::Value::object()})});
         }, "B_LAUNCH_PLUGIN_CONFIG"},
        {"plugin pair", [](json::Value& q) {
             q["providerConfig"]["plugin"] = json::Value::array({json::Value::array({"p", json::Value::object()})});
         }, nullptr},
        {"plugin 129 entries", [](json::Value& q) {
             // 129 string entries fail on count.
             for (int i = 0; i < 129; ++i) q["providerConfig"]["plugin"].push_back("p" + std::to_string(i));
         }, "B_LAUNCH_PLUGIN_CONFIG"},
        {"plugin 4097 bytes", [](json::Value& q) { q["providerConfig"]["plugin"] = {std::string(4097, 'p')}; }, "B_LAUNCH_PLUGIN_CONFIG"},
        // Everything else exactly the first-party template.
        {"third option", [](json::Value& q) { options(q)["timeout"] = 5; }, "B_LAUNCH_FIRST_PARTY_POLICY"},
        {"float depth", [](json::Value& q) { q["providerConfig"]["subagent_depth"] = 1.0; }, "B_LAUNCH_FIRST_PARTY_POLICY"},
        {"other model", [](json::Value& q) { q["providerConfig"]["model"] = "other/x"; }, "B_LAUNCH_FIRST_PARTY_POLICY"},
        {"extra top-level key", [](json::Value& q) { q["providerConfig"]["share"] = "auto"; }, "B_LAUNCH_FIRST_PARTY_POLICY"},
        {"permission widened", [](json::Value& q) { q["providerConfig"]["permission"]["bash"] = "allow"; }, "B_LAUNCH_FIRST_PARTY_POLICY"},
        {"provider env set", [](json::Value& q) { q["providerConfig"]["provider"]["tolva"]["env"] = {"KEY"}; }, "B_LAUNCH_FIRST_PARTY_POLICY"},
        {"key order free", [](json::Value& q) {
             // Rebuilds the configuration with its keys in reverse order. It still passes because
             // the template is compared by value, not by key order.
             json::Value copy = q["providerConfig"];
             q["providerConfig"] = json::Value::object();
             for (auto it = copy.rbegin(); it != copy.rend(); ++it) q["providerConfig"][it.key()] = it.value();
         }, nullptr},
    };
    // Each row starts from a fresh fixture, so no edit carries into the next row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = validate_edited(row.edit);
        if (row.code == nullptr) {
            EXPECT_TRUE(r.has_value()) << r.error().display_chain();
        } else {
            ASSERT_FALSE(r.has_value());
            // The chain is compared whole, so any added context would make the row fail.
            EXPECT_EQ(r.error().display_chain(), row.code);
        }
    }
}

// The configuration is a generic JSON value: a repeated key counts once, with
// its last value, and escapes mean what they stand for. These rows edit the
// request's text, which a tree cannot express.
TEST(Validate, ProviderConfigIsReadAsAGenericValue) {
    // The compact fixture line. These rows patch its text directly, because a tree cannot hold
    // repeated keys or chosen escapes.
    const std::string line = test::example_request().dump();
    // Cuts out the options object from its brace to the first closing brace after it. That works
    // only while options holds no nested object.
    const auto options = [&] {
        const auto at = line.find(R"({"apiKey":)");
        return line.substr(at, line.find('}', at) + 1 - at);
    }();
    // The fixture's own key, taken from the cut text so that a repeated apiKey keeps a valid
    // value.
    const std::string key = *json::parse(options).value().find("apiKey");
    std::string servers;
    // 31 empty server entries, one under the limit of 32, for the rows that test how repeats are
    // counted.
    for (int i = 0; i < 31; ++i) servers += "\"m" + std::to_string(i) + "\":{},";
    struct Row {
        const char* name;
        std::string from;
        std::string to;
        const char* code;  // nullptr: valid
    };
    // A repeat decides by its last value. A bad URL written first and then overridden passes, and
    // one written last fails. Integer and float stay distinct, so 1.0 after 1 breaks the template
    // while 1 after 1.0 keeps it. With 31 servers plus "x" and "y", the last mcp has 33 entries
    // and fails.
    const Row rows[] = {
        {"tool server named 40 times is one entry", R"("mcp":{})",
         "\"mcp\":{" + servers + [] {
             std::string repeated;
             // Forty values under one name joined by commas, each with a different n. They count
             // as a single entry, which with the 31 above makes exactly 32.
             for (int i = 0; i < 40; ++i) repeated += std::string(i ? "," : "") + R"("same":{"n":)" + std::to_string(i) + "}";
             return repeated;
         }() + "}", nullptr},
        {"tool server replaced by a string", R"("mcp":{})", R"("mcp":{"a":{},"a":"x"})", "B_LAUNCH_MCP_CONFIG"},
        {"tool server string replaced by an object", R"("mcp":{})", R"("mcp":{"a":"x","a":{}})", nullptr},
        {"tool servers given twice, last too many", R"("mcp":{})",
         "\"mcp\":{},\"mcp\":{" + servers + R"("x":{},"y":{}})", "B_LAUNCH_MCP_CONFIG"},
        {"option key repeated", options, options.substr(0, options.size() - 1) + R"(,"apiKey":")" + key + "\"}", nullptr},
        {"bridge URL fixed by a repeat", options,
         R"({"baseURL":"http://localhost:1/v1",)" + options.substr(1), nullptr},
        {"bridge URL spoiled by a repeat", options,
         options.substr(0, options.size() - 1) + R"(,"baseURL":"http://localhost:1/v1"})", "B_LAUNCH_LOCAL_BRIDGE_ONLY"},
        {"template text with escapes", R"("model":"tolva/tolva-128k")", R"("model":"tolva\/tolva\u002d128k")", nullptr},
        {"template integer repeated as a float", R"("subagent_depth":1)", R"("subagent_depth":1,"subagent_depth":1.0)",
         "B_LAUNCH_FIRST_PARTY_POLICY"},
        {"template float repeated as the integer", R"("subagent_depth":1)", R"("subagent_depth":1.0,"subagent_depth":1)",
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string edited = line;
        const auto at = edited.find(row.from);
        // A missing pattern stops the row here rather than quietly testing the unedited line.
        ASSERT_NE(at, std::string::npos);
        // Only the first occurrence is replaced, so each pattern must first appear where the row
        // means to edit.
        edited.replace(at, row.from.size(), row.to);
        const auto request = decode_request(edited);
        // Every row here must decode: repeats and escapes pass the decoder, and only validation
        // tells the rows apart.
        ASSERT_TRUE(request.has_value()) << request.error().display_chain();
        const auto r = validate(*request);
        if (row.code == nullptr) {
            EXPECT_TRUE(r.has_value()) << r.error().display_chain();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display_chain(), row.code);
        }
    }
}

}  // namespace
}  // namespace pnl::request
