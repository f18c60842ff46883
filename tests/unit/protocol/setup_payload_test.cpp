// The setup payload as the setup program reads it: the program may run
// elevated for whoever wrote the payload, so the reader is as strict as the
// launch request's: unknown keys and every path text that is not a plain
// absolute drive or UNC path are refused.
#include "protocol/setup_payload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace pnl::protocol {
namespace {

using ::testing::HasSubstr;

ElevationPayload valid_payload() {
    ElevationPayload p;
    p.offline_username = "TolvaBOffline";
    p.online_username = "TolvaBOnline";
    p.quarn_home = R"(C:\Users\alice\.quarn)";
    p.command_cwd = R"(C:\work)";
    p.read_roots = {R"(C:\)", R"(\\server\share\tools)"};
    p.write_roots = {R"(C:\work)"};
    p.deny_read_paths = {R"(\\?\C:\very\long\path)"};
    p.deny_write_paths = {R"(\\?\UNC\server\share\x)"};
    p.real_user = "alice";
    p.user_profile = R"(C:\Users\alice)";
    p.refresh_only = true;
    return p;
}

TEST(SetupPayload, AValidPayloadReadsBackAsWritten) {
    const auto encoded = encode_elevation_payload(valid_payload());
    ASSERT_TRUE(encoded.has_value());
    const auto decoded = decode_elevation_payload(*encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display_chain();
    EXPECT_EQ(decoded->read_roots, valid_payload().read_roots);
    EXPECT_EQ(decoded->deny_write_paths, valid_payload().deny_write_paths);
}

TEST(SetupPayload, AnUnknownKeyIsRefused) {
    auto text = serialize_elevation_payload(valid_payload());
    ASSERT_TRUE(text.has_value());
    text->insert(1, R"("grant_everyone":true,)");
    const auto parsed = parse_elevation_payload(*text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed.error().display_chain(), HasSubstr("grant_everyone"));
}

TEST(SetupPayload, PathTextsThatAreNotPlainAbsolutePathsAreRefused) {
    struct Row {
        const char* name;
        std::function<void(ElevationPayload&)> set;
        const char* where;
    };
    const Row rows[] = {
        {"a relative home", [](auto& p) { p.quarn_home = R"(state\home)"; }, "quarn_home"},
        {"a drive-relative home", [](auto& p) { p.quarn_home = R"(C:state)"; }, "quarn_home"},
        {"a rooted path without a drive", [](auto& p) { p.quarn_home = R"(\state)"; }, "quarn_home"},
        {"an empty home", [](auto& p) { p.quarn_home = ""; }, "quarn_home"},
        {"dot-dot climbing out of the drive", [](auto& p) { p.quarn_home = R"(C:\..\..\x)"; }, "quarn_home"},
        {"dot-dot inside a path", [](auto& p) { p.command_cwd = R"(C:\work\..\Windows)"; }, "command_cwd"},
        {"dot-dot with forward slashes", [](auto& p) { p.command_cwd = "C:/work/../x"; }, "command_cwd"},
        {"a dot component", [](auto& p) { p.write_roots = {R"(C:\work\.\x)"}; }, "write_roots[0]"},
        {"a line feed forging a log line", [](auto& p) { p.read_roots = {"C:\\a\n[forged] line"}; }, "read_roots[0]"},
        {"a carriage return", [](auto& p) { p.read_roots = {R"(C:\a)", "C:\\b\r"}; }, "read_roots[1]"},
        {"the device namespace", [](auto& p) { p.write_roots = {R"(\\.\PhysicalDrive0)"}; }, "write_roots[0]"},
        {"the device namespace with forward slashes", [](auto& p) { p.write_roots = {"//./C:/x"}; }, "write_roots[0]"},
        {"a long-path prefix on a volume GUID",
         [](auto& p) { p.deny_read_paths = {R"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\x)"}; },
         "deny_read_paths[0]"},
        {"a long-path prefix on GLOBALROOT", [](auto& p) { p.deny_read_paths = {R"(\\?\GLOBALROOT\Device\x)"}; },
         "deny_read_paths[0]"},
        {"a long-path prefix on a relative path", [](auto& p) { p.deny_read_paths = {R"(\\?\x)"}; },
         "deny_read_paths[0]"},
        {"a UNC path without its share", [](auto& p) { p.deny_write_paths = {R"(\\server)"}; }, "deny_write_paths[0]"},
        {"a UNC path with an empty server", [](auto& p) { p.deny_write_paths = {R"(\\\share)"}; },
         "deny_write_paths[0]"},
        {"a device name in a folder", [](auto& p) { p.write_roots = {R"(C:\work\nul.txt)"}; }, "write_roots[0]"},
        {"a numbered device name", [](auto& p) { p.write_roots = {R"(C:\work\COM1)"}; }, "write_roots[0]"},
        {"an alternate data stream", [](auto& p) { p.write_roots = {R"(C:\work\f:stream)"}; }, "write_roots[0]"},
        {"a relative profile", [](auto& p) { p.user_profile = "alice"; }, "user_profile"},
        {"a control character in the real user", [](auto& p) { p.real_user = "alice\nbob"; }, "real_user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto p = valid_payload();
        row.set(p);
        const auto serialized = serialize_elevation_payload(p);
        ASSERT_TRUE(serialized.has_value());
        const auto parsed = parse_elevation_payload(*serialized);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_THAT(parsed.error().display_chain(), HasSubstr(std::string("ElevationPayload.") + row.where));
    }
}

TEST(SetupPayload, NamesThatOnlyLookLikeRefusedFormsPass) {
    const std::vector<std::string> accepted = {
        R"(C:\work\..x\a..b)", R"(C:\work\.hidden)", R"(C:\work\console)", R"(C:\work\COM0)",
        R"(C:\work\LPT)",      R"(\\.server\share)", R"(\\?\c:\x)",       "D:/forward/slashes",
    };
    for (const auto& path : accepted) {
        SCOPED_TRACE(path);
        auto p = valid_payload();
        p.write_roots = {path};
        const auto checked = validate_elevation_payload(p);
        EXPECT_TRUE(checked.has_value()) << checked.error().display_chain();
    }
}

}  // namespace
}  // namespace pnl::protocol
