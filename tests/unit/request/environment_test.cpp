// What the child is started with: its command line and its environment.
#include <gtest/gtest.h>

#include "request/request.hpp"
#include "common/json_value.hpp"
#include "tests/support/request_fixture.hpp"

namespace pnl::request {
namespace {

// Decodes the fixture request and puts a short, known application root in place of its own, so
// that the node path in the command and in PATH can be written out below. The dereference expects
// the fixture to decode.
Request example(std::string_view application_root = "C:\\App") {
    auto r = *decode_request(test::example_request().dump());
    r.applicationRoot = application_root;
    return r;
}

// The expected node path shows how the join works: the root gets one backslash, and the relative
// part keeps its forward slashes as written. No separators are normalised.
TEST(ChildCommand, NodeAndBootstrapWithSeparatorsAsJoined) {
    const Request r = example();
    EXPECT_EQ(r.command(), (std::vector<std::string>{"C:\\App\\runtime/node/node.exe", "--preserve-symlinks-main",
                                                     "--preserve-symlinks",
                                                     "C:\\Users\\ada\\AppData\\Local\\Tolva\\prepared\\core-bootstrap.mjs"}));
}

// Only fourteen variables are checked by value. The size check catches a variable that is added or
// dropped. Paths built on the core root mix separators because text is appended as written, e.g.
// core plus "\\home/AppData/Roaming".
TEST(ChildEnvironment, FixedThirtyNineVariables) {
    const auto env = example().environment();
    ASSERT_TRUE(env.has_value());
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
    // Each pair is traced by name so that a failure names the variable. The presence check is an
    // ASSERT so that at() is never reached for a missing name.
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(env->contains(name));
        EXPECT_EQ(env->at(name), value);
    }
}

// The two requests differ only in how their provider configuration is written. The environment's
// configuration variable must come out byte for byte the same, so it has to be built from the
// value and not from the text.
TEST(ChildEnvironment, ConfigContentIsCompactSortedAndIndependentOfKeyOrder) {
    Request a = example();
    Request b = example();
    json::Value config = *json::parse(a.providerConfig.text());
    config["plugin"] = {"n\xC3\xA4me"};
    a.providerConfig = *json::to_raw_value(config);
    // The same configuration written with its keys in reverse order, a key
    // given twice (the last counts) and a name written with escapes.
    nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
    // The target keeps insertion order, so walking the source from its last key to its first
    // writes the keys in reverse.
    for (auto it = config.rbegin(); it != config.rend(); ++it) reversed[it.key()] = it.value();
    std::string text = reversed.dump();
    // Inserting right after the opening brace makes "model" appear twice with different values.
    // The later one, taken from the config, is the one that counts, so the value stays equal to
    // a's.
    text.insert(1, R"("model":"other/x",)");
    const auto at = text.find("n\xC3\xA4me");
    text.replace(at, std::string_view("n\xC3\xA4me").size(), R"(n\u00e4me)");
    ASSERT_TRUE(json::check(text).has_value());
    b.providerConfig = json::RawValue(*json::check(text));
    // If the two texts were equal, the equality check below would prove nothing.
    ASSERT_NE(a.providerConfig.text(), b.providerConfig.text());

    const std::string content = a.environment()->at("PELIMORE_CONFIG_CONTENT");
    EXPECT_EQ(content, b.environment()->at("PELIMORE_CONFIG_CONTENT"));
    // The content starts with the "agent" object, which agrees with sorted keys. The three finds
    // below show that no separator carries a space and that the text is a single line.
    EXPECT_TRUE(content.starts_with("{\"agent\":{\"build\":{\"steps\":12},"));
    EXPECT_EQ(content.find(", "), std::string::npos);
    EXPECT_EQ(content.find("\": "), std::string::npos);
    EXPECT_EQ(content.find('\n'), std::string::npos);
    EXPECT_NE(content.find("\"plugin\":[\"n\xC3\xA4me\"]"), std::string::npos);
    EXPECT_NE(content.find("\"model\":\"tolva/tolva-128k\""), std::string::npos);
    // Parsing the content back gives the edited configuration, so compacting and sorting lose
    // nothing.
    EXPECT_EQ(*json::parse(content), config);
}

}  // namespace
}  // namespace pnl::request
