#include "request/diagnostic_line.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "protocol/stage_codes.hpp"
#include "request/derive.hpp"
#include "tests/support/request_fixture.hpp"

namespace pnl::request {
namespace {

using namespace protocol;

// A chain as the launch builds it: a root cause, then layers outward. A
// layer given as a Code is attached as a code; a string is a plain message.
using Layer = std::variant<std::string, Code>;

Error chain(std::initializer_list<Layer> outermost_first) {
    std::vector<Layer> layers(outermost_first);
    const auto make = [](const Layer& l) {
        return std::holds_alternative<Code>(l) ? Error(std::get<Code>(l)) : Error(std::get<std::string>(l));
    };
    Error e = make(layers.back());
    for (auto it = layers.rbegin() + 1; it != layers.rend(); ++it) {
        if (std::holds_alternative<Code>(*it)) e.context(std::get<Code>(*it));
        else e.context(std::get<std::string>(*it));
    }
    return e;
}

TEST(Diagnostics, FirstCodeInTableOrderWinsWhereverItStands) {
    struct Row {
        const char* name;
        Error error;
        std::string_view code;
    };
    const Row rows[] = {
        {"inner handshake beats outer session", chain({Code{kSessionStage}, Code{kHandshakeStage}, "x"}), kHandshakeStage},
        {"outer handshake beats inner session", chain({Code{kHandshakeStage}, Code{kSessionStage}, "x"}), kHandshakeStage},
        {"token attached for the runner's report", chain({Code{kSessionStage}, Code{kTokenStage}, "runner said: no token"}),
         kTokenStage},
        {"input stage", chain({Code{kInputStage}, "B_LAUNCH_REQUEST_LIMIT"}), kInputStage},
        {"inner policy beats outer input", chain({Code{kInputStage}, Code{kPolicyStage}}), kPolicyStage},
        {"outer policy beats inner input", chain({Code{kPolicyStage}, Code{kInputStage}}), kPolicyStage},
        {"location as the error itself", chain({Code{kLocationStage}}), kLocationStage},
        {"no code", chain({"B_LAUNCH_ARGUMENTS"}), kFailed},
        {"detail codes are not stages", chain({"B_LAUNCH_FILE_SIZE"}), kFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(code(row.error), row.code);
    }
}

// Messages quote outside text: a path from the request, a JSON key, the
// request line itself. Spelled there, a code chooses nothing.
TEST(Diagnostics, CodesQuotedByMessagesAreNotStages) {
    struct Row {
        const char* name;
        Error error;
        const char* line;
    };
    const Row rows[] = {
        {"missing workspace root named like a stage",
         Error::from_os("open C:\\B_LAUNCH_IDENTITY_STAGE", 2).context(Code{kFilesStage}),
         "B_LAUNCH_FILES_STAGE B_LAUNCH_IO win32=2"},
        {"missing start-up file named like a stage",
         Error::from_os("open C:\\App\\core\\main\\B_LAUNCH_TOKEN_STAGE.js", 2).context(Code{kFilesStage}),
         "B_LAUNCH_FILES_STAGE B_LAUNCH_IO win32=2"},
        {"runner text naming a stage, with no code attached",
         chain({Code{kSessionStage}, "runner said: B_LAUNCH_TOKEN_STAGE failed"}), "B_LAUNCH_SESSION_STAGE"},
        {"nothing but quoted text", chain({"wrapped", "B_LAUNCH_SESSION_STAGE"}), "B_LAUNCH_FAILED"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(report(row.error), row.line);
    }
}

TEST(Diagnostics, ReportCarriesTheOutermostOsCode) {
    Error io = Error::from_os("read standard input", 109);
    io.context(Code{kInputStage});
    EXPECT_EQ(report(io), "B_LAUNCH_INPUT_STAGE B_LAUNCH_IO win32=109");

    // Two OS codes: the one nearer the outside is reported.
    Error twice = Error::from_os("read runner pipe", 109);
    twice.context("read spawn-ready reply").context_os("cancel the connect", 6).context(Code{kHandshakeStage});
    EXPECT_EQ(report(twice), "B_LAUNCH_HANDSHAKE_STAGE B_LAUNCH_IO win32=6");

    Error nested = Error::from_os("open", 2);
    nested.context("outer os failure");
    EXPECT_EQ(report(nested), "B_LAUNCH_FAILED B_LAUNCH_IO win32=2");

    EXPECT_EQ(report(chain({Code{kInputStage}, "B_LAUNCH_REQUEST_EOF"})), "B_LAUNCH_INPUT_STAGE");
    // The chain's own words never reach the line.
    EXPECT_EQ(report(chain({"B_LAUNCH_ARGUMENTS"})), "B_LAUNCH_FAILED");
}

// The derivation's own decoder quotes the request in its messages; the line
// must still name the input stage, whatever the quoted text spells.
TEST(Driver, RequestTextCannotChooseTheStage) {
    std::string good = test::example_request().dump();
    good.pop_back();  // the closing brace
    struct Row {
        const char* name;
        std::string line;
    };
    const Row rows[] = {
        {"syntax error quoting the line", good + ",\"B_LAUNCH_HANDSHAKE_STAGE\" x}"},
        {"unknown key", good + ",\"B_LAUNCH_TOKEN_STAGE\":1}"},
        {"unknown variant", [&] {
             auto q = test::example_request();
             q["networkPolicy"] = "B_LAUNCH_DESKTOP_STAGE";
             return q.dump();
         }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto derived = derive_launch(row.line);
        ASSERT_FALSE(derived.has_value());
        EXPECT_EQ(report(derived.error()), "B_LAUNCH_INPUT_STAGE") << derived.error().display_chain();
    }
    ASSERT_TRUE(derive_launch(good + "}").has_value());
}

}  // namespace
}  // namespace pnl::request
