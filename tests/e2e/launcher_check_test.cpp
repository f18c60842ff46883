// The launcher binary as the desktop application sees it: argument, request
// line on standard input, verdict or one diagnostic line, exit code.
#include <gtest/gtest.h>

#include <functional>

#include "tests/e2e/launcher.hpp"
#include "common/json_value.hpp"
#include "tests/support/request_fixture.hpp"

namespace pnl::test {
namespace {

// The single line every passing check must print, newline included; each test that expects success
// compares standard output against it byte for byte, so any change to keys, their order or spacing
// shows up everywhere at once.
constexpr std::string_view kVerdict =
    "{\"kind\":\"B-production-native-request-check\",\"nativeExecution\":false,"
    "\"executionAllowed\":false,\"setupExecuted\":false}\n";
// 8 MiB, or 8,388,608 bytes: the longest request line accepted, counted without its line feed, as
// the line limit test below shows.
constexpr std::size_t kLineLimit = 8 * 1024 * 1024;

// Shared outcome of every refusal of what arrives on standard input: exit code 1, exactly one
// diagnostic line naming the input stage, and nothing on standard output.
void expect_input_refusal(const RunResult& r) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "B_LAUNCH_INPUT_STAGE\n");
    EXPECT_EQ(r.out, "");
}

TEST(LauncherCheck, ValidRequestPrintsExactlyTheVerdict) {
    const auto r = launch({"--check-stdin"}, {.stdin_bytes = request_line(example_request())});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kVerdict);
    // Pins the verdict's length in bytes as well, so a changed constant and a changed program
    // cannot drift apart unnoticed.
    EXPECT_EQ(r.out.size(), 116u);
    EXPECT_EQ(r.err, "");
}

TEST(LauncherCheck, BothNetworkPoliciesAndCrLfAndTrailingInputPass) {
    struct Row {
        const char* name;
        std::function<std::string()> input;
    };
    // Each row builds its input only when run, from a fresh example request, so no row sees
    // another's edits.
    const Row rows[] = {
        {"enabled network", [] { auto q = example_request(); q["networkPolicy"] = "enabled"; return request_line(q); }},
        {"policy absent", [] { auto q = example_request(); q.erase("networkPolicy"); return request_line(q); }},
        {"CR before LF", [] { auto line = request_line(example_request()); line.insert(line.size() - 1, "\r"); return line; }},
        {"garbage after the line", [] { return request_line(example_request()) + "{not json\n\x01\x02"; }},
    };
    // SCOPED_TRACE adds the row's name to any failure report, since all rows share the same
    // expectations.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto r = launch({"--check-stdin"}, {.stdin_bytes = row.input()});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kVerdict);
        EXPECT_EQ(r.err, "");
    }
}

// Only a lone "--check-stdin" is accepted; an empty list, both modes, another letter case, an
// extra argument, a missing dash pair or an empty string all fail before input is read, with the
// general failure line rather than the input stage.
TEST(LauncherCheck, ArgumentErrorsFailWithoutTouchingStandardInput) {
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"--check-stdin", "--session-stdin"},
        {"--CHECK-STDIN"},
        {"--check-stdin", "extra"},
        {"check-stdin"},
        {""},
    };
    const std::string line = request_line(example_request());
    for (const auto& args : rows) {
        SCOPED_TRACE(testing::PrintToString(args));
        // Standard input stays open: a launcher that read it would wait for
        // more and time out; one that did not leaves every byte in the pipe.
        const auto r = launch(args, {.stdin_bytes = line, .close_stdin = false, .timeout = std::chrono::seconds(20)});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "B_LAUNCH_FAILED\n");
        EXPECT_EQ(r.out, "");
        // The whole request line is still unread in the pipe, which shows the launcher read none
        // of standard input.
        EXPECT_EQ(r.stdin_left, line);
    }
}

// One request per validation rule; each must be refused as an input failure.
TEST(LauncherCheck, EveryValidationRuleRefusesThroughTheBinary) {
    using Edit = std::function<void(json::Value&)>;
    struct Row {
        const char* rule;
        Edit edit;
    };
    // Each row edits one field of an otherwise valid request, so a refusal can come only from that
    // edit.
    const Row rows[] = {
        {"kind", [](json::Value& q) { q["kind"] = "B-production-native-launch-v2"; }},
        {"channel uppercase", [](json::Value& q) { q["channel"] = "0123456789ABCDEF0123456789ABCDEF"; }},
        {"local path", [](json::Value& q) { q["workspaceRoot"] = "\\\\server\\share\\atlas"; }},
        {"path alias", [](json::Value& q) { q["workspaceRoot"] = "C:/Users/ada/projects/atlas"; }},
        {"path component", [](json::Value& q) { q["workspaceRoot"] = "C:\\Users\\ada\\projects\\atlas\\"; }},
        {"path device", [](json::Value& q) { q["workspaceRoot"] = "C:\\work\\NUL.txt"; }},
        {"test root", [](json::Value& q) { q["workspaceRoot"] = "C:\\src\\test-fixtures\\a"; }},
        {"system root", [](json::Value& q) { q["preparationRoot"] = "c:\\WINDOWS\\Temp\\x"; }},
        {"root overlap", [](json::Value& q) { q["workspaceRoot"] = "C:\\PROGRAM FILES\\TOLVA"; }},
        {"inventory", [](json::Value& q) { q["files"] = json::Value::array(); }},
        {"node role", [](json::Value& q) { q["nodeRelative"] = "bin/node.exe"; }},
        {"relative path", [](json::Value& q) { q["files"][0]["path"] = "/runtime/node/node.exe"; }},
        {"file declaration", [](json::Value& q) { q["files"][1]["sha256"] = std::string(64, 'A'); }},
        {"node missing", [](json::Value& q) { q["nodeRelative"] = "runtime/other/node.exe"; }},
        {"native closure", [](json::Value& q) { q["files"][5]["path"] = "runtime/libunwind.dll"; }},
        {"entry missing", [](json::Value& q) { q["files"][6]["path"] = "Core/Main/Index.js"; }},
        {"native shadow", [](json::Value& q) {
             // The added entry has a well-formed lowercase digest and a size, so its path is what
             // sets it apart from the other entries.
             q["files"].push_back({{"path", "runtime/native/extra.dll"}, {"sha256", std::string(64, 'a')}, {"bytes", 1}});
         }},
        {"local bridge", [](json::Value& q) {
             q["providerConfig"]["provider"]["tolva"]["options"]["baseURL"] = "http://localhost:43110/v1";
         }},
        {"mcp config", [](json::Value& q) { q["providerConfig"]["mcp"] = {{"files", "not an object"}}; }},
        {"plugin config", [](json::Value& q) { q["providerConfig"]["plugin"] = {""}; }},
        {"first-party policy", [](json::Value& q) { q["providerConfig"]["subagent_depth"] = 1.0; }},
    };
    // A new example request for each row keeps the edits from adding up.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        auto q = example_request();
        row.edit(q);
        expect_input_refusal(launch({"--check-stdin"}, {.stdin_bytes = request_line(q)}));
    }
}

TEST(LauncherCheck, UndecodableAndUnterminatedInputIsRefused) {
    const std::string good = request_line(example_request());
    // Several rows splice text into a valid line by cutting its last two bytes, the closing brace
    // and line feed, and appending their own ending; "duplicate key" instead puts a second "kind"
    // in front of the original one.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"no line feed", good.substr(0, good.size() - 1)},
        {"empty input", ""},
        {"not JSON", "hello\n"},
        {"unknown key", good.substr(0, good.size() - 2) + ",\"extra\":1}\n"},
        {"duplicate key", "{\"kind\":\"x\"," + good.substr(1)},
        {"bytes is 1.0", [] { auto q = example_request(); q["files"][0]["bytes"] = 1.0; return request_line(q); }()},
        {"network policy Enabled", [] { auto q = example_request(); q["networkPolicy"] = "Enabled"; return request_line(q); }()},
        {"deep nesting", std::string(1'000'000, '[') + "\n"},
        // The decoder quotes the request in its messages; what it quotes
        // must not choose the stage.
        {"syntax error quoting a stage code", good.substr(0, good.size() - 2) + ",\"B_LAUNCH_HANDSHAKE_STAGE\" x}\n"},
        {"unknown key named like a stage code", good.substr(0, good.size() - 2) + ",\"B_LAUNCH_TOKEN_STAGE\":1}\n"},
    };
    for (const auto& [name, input] : rows) {
        SCOPED_TRACE(name);
        expect_input_refusal(launch({"--check-stdin"}, {.stdin_bytes = input}));
    }
}

// The line is padded with spaces after the object up to exactly kLineLimit bytes; with its line
// feed it passes, and one more space makes 8,388,609 bytes before the line feed, which is refused.
TEST(LauncherCheck, LineLimitIsExactlyEightMebibytes) {
    // Whitespace after the object is still part of a valid JSON text.
    std::string at_limit = request_line(example_request());
    // Dropping the line feed first makes the padding count toward the limit, with the feed added
    // back only when the input is sent.
    at_limit.pop_back();
    at_limit.append(kLineLimit - at_limit.size(), ' ');
    ASSERT_EQ(at_limit.size(), kLineLimit);

    const auto ok = launch({"--check-stdin"}, {.stdin_bytes = at_limit + "\n"});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.out, kVerdict);

    // Refused as an input failure, not cut off or accepted, at a single byte past the limit.
    expect_input_refusal(launch({"--check-stdin"}, {.stdin_bytes = at_limit + " \n"}));
}

// The harness fills the error pipe and never reads it; the launcher must still exit well within
// the 20-second harness timeout, under 5 seconds, with its refusal code.
TEST(LauncherCheck, FullUnreadStandardErrorDoesNotHoldTheExit) {
    // Without the bounded wait this run would block forever on its diagnostic.
    const auto r = launch({"--check-stdin"}, {.stdin_bytes = "not json\n", .stderr_full_unread = true,
                                              .timeout = std::chrono::seconds(20)});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_LT(r.elapsed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace pnl::test
