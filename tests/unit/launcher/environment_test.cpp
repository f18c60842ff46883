// What the child is started with: its command line and its environment.
#include <gtest/gtest.h>

#include "launcher/input.hpp"
#include "tests/support/request_fixture.hpp"

namespace pnl::launcher {
namespace {

// Decodes the shared fixture's JSON through the real decoder and then overrides only the
// application root. The fixture must decode, because the result is dereferenced without a check.
Request example(std::string_view application_root = "C:\\App") {
    auto r = *decode_request(test::example_request().dump());
    r.applicationRoot = application_root;
    return r;
}

TEST(ChildCommand, NodeAndBootstrapWithSeparatorsAsJoined) {
    const Request r = example();
    // The root is joined with a backslash while the relative parts keep their forward slashes, and
    // that mixed text is expected exactly.
    EXPECT_EQ(r.command(), (std::vector<std::string>{"C:\\App\\runtime/node/node.exe", "--preserve-symlinks-main",
                                                     "--preserve-symlinks",
                                                     "C:\\Users\\ada\\AppData\\Local\\Tolva\\prepared\\core-bootstrap.mjs"}));
}

TEST(ChildEnvironment, FixedThirtyNineVariables) {
    const auto env = example().environment();
    ASSERT_TRUE(env.has_value());
    // The count catches a variable added or lost; only some of the 39 are checked by value below.
    EXPECT_EQ(env->size(), 39u);
    const std::string core = "C:\\Users\\ada\\AppData\\Roaming\\Tolva\\core";
    const std::pair<const char*, std::string> expected[] = {
        {"PATH", "C:\\App\\runtime/node;C:\\App\\runtime/git\\cmd;C:\\App\\runtime/git\\mingw64/bin;C:\\Windows\\System32"},
        {"GIT_EXEC_PATH", "C:\\App\\runtime/git\\mingw64/libexec/git-core"},
        {"GIT_SSL_CAINFO", "C:\\App\\runtime/git\\mingw64/etc/ssl/certs/ca-bundle.crt"},
        {"GIT_CONFIG_VALUE_0", "C:\\Users\\ada\\projects\\atlas"},
        {"QUARN_WINDOWS_SANDBOX_PROXY_PORTS", ""},
        {"TOLVA_B_NATIVE_CORE_PROFILE", core},
        {"TOLVA_B_LIVE_PROFILE_ROOT", core},
        {"TOLVA_B_NATIVE_CORE_CHANNEL", test::example_request()["channel"].get<std::string>()},
        {"USERPROFILE", core + "\\home"},
        {"APPDATA", core + "\\home/AppData/Roaming"},
        {"LOCALAPPDATA", core + "\\home/AppData/Local"},
        {"TEMP", core + "\\tmp"},
        {"XDG_STATE_HOME", core + "\\state"},
        {"COMSPEC", "C:\\Windows\\System32\\cmd.exe"},
    };
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        // Asserting presence first ends the test on a missing name before at() could throw.
        ASSERT_TRUE(env->contains(name));
        EXPECT_EQ(env->at(name), value);
    }
}

TEST(ChildEnvironment, ConfigContentIsCompactSortedAndIndependentOfKeyOrder) {
    Request a = example();
    Request b = example();
    json::Value reversed = json::Value::object();
    // Rebuild with keys inserted in reverse and a non-ASCII plug-in name.
    a.providerConfig["plugin"] = {"n\xC3\xA4me"};
    // After a gains a plug-in entry with a non-ASCII name, b gets the same members inserted last
    // to first, so the two requests differ only in key order.
    for (auto it = a.providerConfig.rbegin(); it != a.providerConfig.rend(); ++it) reversed[it.key()] = it.value();
    b.providerConfig = reversed;
    const std::string content = a.environment()->at("PELIMORE_CONFIG_CONTENT");
    // Equal text shows that the serializer sorts keys rather than keeping insertion order.
    EXPECT_EQ(content, b.environment()->at("PELIMORE_CONFIG_CONTENT"));
    EXPECT_TRUE(content.starts_with("{\"agent\":{\"build\":{\"steps\":12},"));
    // No space after a comma or colon and no newline: the text must be in compact form.
    EXPECT_EQ(content.find(", "), std::string::npos);
    EXPECT_EQ(content.find("\": "), std::string::npos);
    EXPECT_EQ(content.find('\n'), std::string::npos);
    // The non-ASCII name is written as raw UTF-8 bytes, not as escapes.
    EXPECT_NE(content.find("\"plugin\":[\"n\xC3\xA4me\"]"), std::string::npos);
    // Parsing the text back must give the original value, so compacting lost nothing.
    EXPECT_EQ(*json::parse(content), a.providerConfig);
}

}  // namespace
}  // namespace pnl::launcher
