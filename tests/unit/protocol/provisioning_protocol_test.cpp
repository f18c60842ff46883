#include "protocol/provisioning_protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "protocol/loopback_proxy.hpp"
#include "tests/support/pipe_fixture.hpp"

namespace pnl::protocol {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

FramedProvisioningMessage request(SandboxProvisioningRequest payload) {
    return {1, ProvisionSandboxRequest{std::move(payload)}};
}

FramedProvisioningMessage response(SandboxProvisioningResponse payload, std::uint8_t version = 1) {
    return {version, ProvisionSandboxResponse{std::move(payload)}};
}

struct ProvisioningJsonCase {
    const char* name;
    FramedProvisioningMessage message;
    std::string body;
};

TEST(ProvisioningJson, EveryMessageWritesItsKeysInOrderAndReadsBack) {
    const ProvisioningJsonCase cases[] = {
        {"request with both flags false carries neither key",
         request({"C:\\state", false, false, {{}, false}, {}}),
         R"({"version":1,"type":"provision_sandbox_request","payload":{"quarn_home":"C:\\state",)"
         R"("settings":{"proxy_ports":[],"allow_local_binding":false},"listeners":{"http_ports":[],"socks_ports":[]}}})"},
        {"request with both flags and ports",
         request({"C:\\state", true, true, {{1080, 3128}, true}, {{3128}, {1080, 65535}}}),
         R"({"version":1,"type":"provision_sandbox_request","payload":{"quarn_home":"C:\\state","registered_core":true,)"
         R"("refresh_only":true,"settings":{"proxy_ports":[1080,3128],"allow_local_binding":true},)"
         R"("listeners":{"http_ports":[3128],"socks_ports":[1080,65535]}}})"},
        {"only refresh_only", request({"C:\\s", false, true, {}, {}}),
         R"({"version":1,"type":"provision_sandbox_request","payload":{"quarn_home":"C:\\s","refresh_only":true,)"
         R"("settings":{"proxy_ports":[],"allow_local_binding":false},"listeners":{"http_ports":[],"socks_ports":[]}}})"},
        {"response ok", response(ProvisioningOk{}),
         R"({"version":1,"type":"provision_sandbox_response","payload":{"status":"ok"}})"},
        {"response unavailable", response(ProvisioningUnavailable{}),
         R"({"version":1,"type":"provision_sandbox_response","payload":{"status":"unavailable"}})"},
        {"response error", response(ProvisioningError{"sandbox group changed before authentication"}),
         R"({"version":1,"type":"provision_sandbox_response","payload":{"status":"error",)"
         R"("message":"sandbox group changed before authentication"}})"},
        {"register installation", {1, RegisterInstallationRequest{"C:\\Users\\a\\state"}},
         R"({"version":1,"type":"register_installation_request","quarn_home":"C:\\Users\\a\\state"})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto written = encode_provisioning_message(row.message);
        ASSERT_TRUE(written) << written.error().display_chain();
        EXPECT_EQ(*written, row.body);
        auto read = decode_provisioning_message(row.body);
        ASSERT_TRUE(read) << read.error().display_chain();
        EXPECT_EQ(*read, row.message);
    }
}

TEST(ProvisioningJson, ReadsOtherVersionsOrdersAndUnknownKeys) {
    struct Case {
        const char* name;
        std::string body;
        FramedProvisioningMessage expected;
    };
    const Case cases[] = {
        {"a response of version 2", R"({"version":2,"type":"provision_sandbox_response","payload":{"status":"ok"}})",
         response(ProvisioningOk{}, 2)},
        {"keys in another order with unknown ones",
         R"({"payload":{"message":"denied","status":"error","code":5},"type":"provision_sandbox_response","version":1,"x":{}})",
         response(ProvisioningError{"denied"})},
        {"a request with false flags written out",
         R"({"version":1,"type":"provision_sandbox_request","payload":{"quarn_home":"C:\\s","registered_core":false,)"
         R"("refresh_only":false,"settings":{"proxy_ports":[8080],"allow_local_binding":false,"extra":1},)"
         R"("listeners":{"socks_ports":[],"http_ports":[8080]}}})",
         request({"C:\\s", false, false, {{8080}, false}, {{8080}, {}}})},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto read = decode_provisioning_message(row.body);
        ASSERT_TRUE(read) << read.error().display_chain();
        EXPECT_EQ(*read, row.expected);
    }
}

TEST(ProvisioningJson, RefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        std::string body;
        const char* error;
    };
    const std::string settings = R"("settings":{"proxy_ports":[],"allow_local_binding":false})";
    const std::string listeners = R"("listeners":{"http_ports":[],"socks_ports":[]})";
    const Case cases[] = {
        {"an error response without message",
         R"({"version":1,"type":"provision_sandbox_response","payload":{"status":"error"}})",
         "missing field `message` in SandboxProvisioningResponse"},
        {"an unknown status", R"({"version":1,"type":"provision_sandbox_response","payload":{"status":"busy"}})",
         "unknown variant `busy`"},
        {"an unknown type", R"({"version":1,"type":"provision","payload":{}})", "unknown variant `provision`"},
        {"no version", R"({"type":"provision_sandbox_response","payload":{"status":"ok"}})",
         "missing field `version`"},
        {"a response without payload", R"({"version":1,"type":"provision_sandbox_response"})",
         "missing field `payload`"},
        {"a request without settings",
         R"({"version":1,"type":"provision_sandbox_request","payload":{"quarn_home":"C:\\s",)" + listeners + "}}",
         "missing field `settings`"},
        {"a request without listeners",
         R"({"version":1,"type":"provision_sandbox_request","payload":{"quarn_home":"C:\\s",)" + settings + "}}",
         "missing field `listeners`"},
        {"a request without quarn_home",
         R"({"version":1,"type":"provision_sandbox_request","payload":{)" + settings + "," + listeners + "}}",
         "missing field `quarn_home`"},
        {"listeners without socks ports",
         R"({"version":1,"type":"provision_sandbox_request","payload":{"quarn_home":"C:\\s",)" + settings +
             R"(,"listeners":{"http_ports":[]}}})",
         "missing field `socks_ports` in WindowsSandboxProxyListeners"},
        {"a port past 16 bits",
         R"({"version":1,"type":"provision_sandbox_request","payload":{"quarn_home":"C:\\s",)"
         R"("settings":{"proxy_ports":[65536],"allow_local_binding":false},)" + listeners + "}}",
         "expected u16"},
        {"a flag that is not a boolean",
         R"({"version":1,"type":"provision_sandbox_request","payload":{"quarn_home":"C:\\s","refresh_only":1,)" +
             settings + "," + listeners + "}}",
         "invalid type for `refresh_only`"},
        {"status twice",
         R"({"version":1,"type":"provision_sandbox_response","payload":{"status":"ok","status":"error"}})",
         "duplicate field `status`"},
        {"register without quarn_home", R"({"version":1,"type":"register_installation_request"})",
         "missing field `quarn_home`"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto read = decode_provisioning_message(row.body);
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error().display_chain(), HasSubstr(row.error));
    }
}

TEST(ProvisioningJson, AHomeThatIsNotUtf8CannotBeWritten) {
    auto written = encode_provisioning_message(request({"C:\\\xFF", false, false, {}, {}}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
}

class ProvisioningPipeTest : public test::PipeTest {};

// One exchange as client and service hold it: a request frame, then the
// response frame on the same duplex pipe, then the end of the stream.
TEST_F(ProvisioningPipeTest, OneRequestAndOneResponseCrossARealPipe) {
    test::PipePair pair = test::connected_pipe(os::PipeDirection::duplex, "provisioning");
    const FramedProvisioningMessage sent = request({"C:\\state", false, true, {{3128}, true}, {{3128}, {}}});
    std::thread service([&] {
        PipeStream stream(pair.server);
        auto got = read_provisioning_frame(stream);
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ(**got, sent);
        ASSERT_TRUE(write_provisioning_frame(stream, response(ProvisioningError{"no group"})));
        pair.server.close();
    });
    PipeStream client(pair.client);
    ASSERT_TRUE(write_provisioning_frame(client, sent));
    auto waited = wait_for_complete_frame(pair.client, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(waited) << waited.error().display_chain();
    auto answer = read_provisioning_frame(client);
    ASSERT_TRUE(answer) << answer.error().display_chain();
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, response(ProvisioningError{"no group"}));
    auto end = read_provisioning_frame(client);
    service.join();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
}

TEST(LoopbackProxyPort, OnlyAnExplicitPortOnLoopback) {
    struct Case {
        const char* url;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"http://user:secret@LOCALHOST:8080/path", 8080},
        {"socks5h://[::1]:1080", 1080},
        {"http://127.0.0.1:3128", 3128},
        {"  https://localhost:443/  \n", 443},
        {"http://a@b@localhost:81", 81},
        {"http://localhost:08080", 8080},
        {"http://localhost", std::nullopt},
        {"http://localhost:", std::nullopt},
        {"http://[::1]", std::nullopt},
        {"http://[::1]x:80", std::nullopt},
        {"http://[0:0:0:0:0:0:0:1]:80", std::nullopt},
        {"127.0.0.1:8080", std::nullopt},
        {"http://10.0.0.1:8080", std::nullopt},
        {"http://localhost.example.com:8080", std::nullopt},
        {"http://127.0.0.2:8080", std::nullopt},
        {"http://localhost:0", std::nullopt},
        {"http://localhost:65536", std::nullopt},
        {"http://localhost:+80", std::nullopt},
        {"http://localhost:80abc", std::nullopt},
        {"http://proxy/localhost:8080", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(loopback_proxy_port_from_url(row.url), row.port);
    }
}

TEST(ProxyListeners, FromTheEnvironmentBySchemeSortedAndOnce) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::uint16_t> http;
        std::vector<std::uint16_t> socks;
    };
    const Case cases[] = {
        {"an upper-case SOCKS scheme and an HTTPS proxy",
         {{"ALL_PROXY", "SOCKS5://127.0.0.1:1080"}, {"HTTPS_PROXY", "http://localhost:3128"}},
         {3128},
         {1080}},
        {"the same port named by two keys",
         {{"HTTP_PROXY", "http://localhost:3128"}, {"https_proxy", " https://127.0.0.1:3128 "}},
         {3128},
         {}},
        {"a proxy on another host adds nothing", {{"HTTP_PROXY", "http://proxy.corp:3128"}}, {}, {}},
        {"every SOCKS flavour, sorted",
         {{"ALL_PROXY", "socks5h://localhost:9050"},
          {"WS_PROXY", "socks4://localhost:1081"},
          {"wss_proxy", "socks4a://localhost:1082"},
          {"all_proxy", "socks5://[::1]:1080"}},
         {},
         {1080, 1081, 1082, 9050}},
        {"an unknown scheme is skipped", {{"HTTP_PROXY", "ftp://localhost:21"}}, {}, {}},
        {"a value without a scheme is skipped", {{"HTTP_PROXY", "localhost:3128"}}, {}, {}},
        {"other variables are not read",
         {{"NO_PROXY", "http://localhost:1"}, {"Http_Proxy", "http://localhost:2"}}, {}, {}},
        {"nothing set", {}, {}, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const WindowsSandboxProxyListeners listeners = from_proxy_environment(row.env);
        EXPECT_EQ(listeners.http_ports, row.http);
        EXPECT_EQ(listeners.socks_ports, row.socks);
    }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space("\t\xC2\xA0 x y \xE3\x80\x80\r\n"), "x y");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is not white space
    EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
    EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace pnl::protocol
