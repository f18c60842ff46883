/*
 * Checks how a launch payload reaches a helper process: configure_command passes it as the only
 * argument while it is at most 24,000 UTF-16 units, and otherwise as one marker argument plus
 * environment variables made by encode, chunks named kLaunchPayloadPrefix plus an index and a
 * count and byte-length variable. decode_from_environment is the inverse, given a lookup callback.
 * Environment names compare as Windows does, ignoring case, and existing payload variables are
 * replaced or marked for removal in any spelling. Every refusal leaves the map or command as it
 * was.
 */
#include "protocol/launch_payload_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pnl::protocol {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Reserves the whole length first so the loop appends without reallocating.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// What the receiving program does: chunks 0..COUNT-1 joined, checked against BYTES.
std::string reassemble(const EnvironmentMap& env) {
    const std::size_t count = std::stoul(env.at(std::string(kLaunchPayloadCountVariable)));
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += env.at(std::string(kLaunchPayloadPrefix) + std::to_string(i));
    EXPECT_EQ(std::to_string(out.size()), env.at(std::string(kLaunchPayloadBytesVariable)));
    return out;
}

// Length in bytes of the chunk at one index; at() makes a missing chunk fail.
std::size_t chunk_size(const EnvironmentMap& env, std::size_t index) {
    return env.at(std::string(kLaunchPayloadPrefix) + std::to_string(index)).size();
}

// The threshold is 24,000 UTF-16 units: an ASCII or three-byte character is one unit, a four-byte
// character two, so 72,000 bytes still fit as an argument while 12,000 four-byte characters just
// reach the limit.
TEST(LaunchPayloadEnv, TheRouteDependsOnUtf16LengthNotBytes) {
    struct Case {
        const char* name;
        std::string payload;
        bool environment;
    };
    const Case cases[] = {
        {"24,000 ASCII characters", std::string(24'000, 'a'), false},
        {"24,001 ASCII characters", std::string(24'001, 'a'), true},
        {"24,000 three-byte characters (72,000 bytes)", repeat("\xE2\x82\xAC", 24'000), false},
        {"12,000 four-byte characters are 24,000 units", repeat("\xF0\x9F\x98\x80", 12'000), false},
        {"one more four-byte character passes the threshold", repeat("\xF0\x9F\x98\x80", 12'000) + "a", true},
        {"one character", "x", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(needs_environment(row.payload), row.environment);
        // A fresh command with only the program set, so any argument or variable afterwards came
        // from configure_command.
        ProcessCommand command{"C:\\bin\\setup.exe", {}, {}, {}};
        ASSERT_TRUE(configure_command(command, row.payload, {}));
        if (row.environment) {
            EXPECT_THAT(command.args, ElementsAre(std::string(kLaunchPayloadEnvArgument)));
            // env_set is copied into a map so the same reassembly as for encode can be used.
            EnvironmentMap set(command.env_set.begin(), command.env_set.end());
            EXPECT_EQ(reassemble(set), row.payload);
        } else {
            EXPECT_THAT(command.args, ElementsAre(row.payload));
            EXPECT_TRUE(command.env_set.empty());
        }
    }
}

// A chunk holds at most 16,384 bytes and is cut back to end where a character ends, so no chunk
// splits a UTF-8 sequence.
TEST(LaunchPayloadEnv, ChunksEndOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string payload;
        std::vector<std::size_t> chunk_sizes;
    };
    const std::string euro = "\xE2\x82\xAC";
    const std::string smile = "\xF0\x9F\x98\x80";
    // 11,000 three-byte characters are 33,000 bytes; 5,461 whole characters fill 16,383 bytes, so
    // two such chunks leave 234.
    const Case cases[] = {
        {"24,001 ASCII bytes", std::string(24'001, 'a'), {16'384, 7'617}},
        {"exactly one chunk", std::string(16'384, 'a'), {16'384}},
        {"one byte into a second chunk", std::string(16'385, 'a'), {16'384, 1}},
        {"a three-byte character across byte 16,384",
         std::string(16'383, 'a') + euro + "bc", {16'383, 5}},
        {"a three-byte character ending at byte 16,384",
         std::string(16'381, 'a') + euro + "b", {16'384, 1}},
        {"a four-byte character across byte 16,384",
         std::string(16'382, 'a') + smile, {16'382, 4}},
        {"only three-byte characters", repeat(euro, 11'000), {16'383, 16'383, 234}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EnvironmentMap env;
        ASSERT_TRUE(encode(row.payload, env));
        EXPECT_EQ(env.at(std::string(kLaunchPayloadCountVariable)), std::to_string(row.chunk_sizes.size()));
        for (std::size_t i = 0; i < row.chunk_sizes.size(); ++i) EXPECT_EQ(chunk_size(env, i), row.chunk_sizes[i]);
        // No variable exists for the index equal to the count.
        EXPECT_EQ(env.count(std::string(kLaunchPayloadPrefix) + std::to_string(row.chunk_sizes.size())), 0u);
        EXPECT_EQ(reassemble(env), row.payload);
    }
    EnvironmentMap env;
    ASSERT_TRUE(encode(std::string(16'383, 'a') + euro, env));
    // 16,383 bytes plus a three-byte character would end past 16,384, so the whole character moves
    // to the second chunk.
    EXPECT_EQ(env.at("QUARN_SANDBOX_LAUNCH_1"), euro);
}

// 16,777216 bytes, the limit named in the message, is 1,024 full chunks of 16,384.
TEST(LaunchPayloadEnv, TheLargestPayloadIsAcceptedAndOneByteMoreIsNot) {
    EnvironmentMap env;
    const std::string largest(kMaxLaunchPayloadBytes, 'z');
    ASSERT_TRUE(encode(largest, env));
    EXPECT_EQ(env.at("QUARN_SANDBOX_LAUNCH_COUNT"), "1024");
    EXPECT_EQ(env.at("QUARN_SANDBOX_LAUNCH_BYTES"), "16777216");
    EXPECT_EQ(chunk_size(env, 1023), 16'384u);
    EXPECT_EQ(reassemble(env), largest);

    EnvironmentMap untouched{{"KEEP", "1"}};
    // One byte over is refused and the map keeps its one existing entry.
    auto refused = encode(largest + "z", untouched);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "sandbox launch payload must contain 1..=16777216 bytes");
    EXPECT_THAT(untouched, ElementsAre(Pair("KEEP", "1")));
}

// Each bad payload is refused before the map changes, so even a stale chunk variable stays.
TEST(LaunchPayloadEnv, RefusalsLeaveTheMapAsItWas) {
    struct Case {
        const char* name;
        std::string payload;
        const char* error;
    };
    const Case cases[] = {
        {"empty", "", "sandbox launch payload must contain 1..=16777216 bytes"},
        {"a NUL character", std::string("abc\0def", 7), "sandbox launch payload contains a NUL"},
        {"a NUL at the end of a long payload", std::string(30'000, 'a') + std::string(1, '\0'),
         "sandbox launch payload contains a NUL"},
        {"not UTF-8", std::string(20'000, 'a') + "\xE2\x82", "sandbox launch payload is not valid UTF-8"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const EnvironmentMap before{{"QUARN_SANDBOX_LAUNCH_7", "old"}, {"PATH", "C:\\Windows"}};
        EnvironmentMap env = before;
        auto result = encode(row.payload, env);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), row.error);
        EXPECT_EQ(env, before);
    }
}

// Variables whose names start with the payload prefix in any case are dropped and replaced with
// upper-case ones; QUARN_SANDBOX_LAUNCHER lacks the underscore after LAUNCH and stays.
TEST(LaunchPayloadEnv, EncodingReplacesStalePayloadVariablesHoweverSpelled) {
    EnvironmentMap env{
        {"QUARN_SANDBOX_LAUNCH_7", "chunk of an older, longer payload"},
        {"quarn_sandbox_launch_count", "8"},
        {"Quarn_Sandbox_Launch_Bytes", "131072"},
        {"QUARN_SANDBOX_LAUNCHER", "not a payload variable"},
        {"PATH", "C:\\Windows"},
    };
    ASSERT_TRUE(encode("short", env));
    EXPECT_THAT(env, UnorderedElementsAre(Pair("QUARN_SANDBOX_LAUNCH_0", "short"), Pair("QUARN_SANDBOX_LAUNCH_BYTES", "5"),
                                          Pair("QUARN_SANDBOX_LAUNCH_COUNT", "1"),
                                          Pair("QUARN_SANDBOX_LAUNCHER", "not a payload variable"),
                                          Pair("PATH", "C:\\Windows")));
}

// For both the argument and environment routes, each launcher variable matching the payload prefix
// in any case is listed in env_removed, in its own spelling and order; the name without a trailing
// underscore is not.
TEST(LaunchPayloadEnv, TheHelperNeverInheritsTheLaunchersPayloadVariables) {
    const std::vector<std::pair<std::string, std::string>> launcher_env = {
        {"PATH", "C:\\Windows"},
        {"quarn_sandbox_launch_count", "3"},
        {"Quarn_Sandbox_Launch_0", "stale"},
        {"QUARN_SANDBOX_LAUNCH", "no trailing underscore: not a payload variable"},
    };
    struct Case {
        const char* name;
        std::string payload;
    };
    const Case cases[] = {{"short payload", "eyJhIjoxfQ=="}, {"long payload", std::string(40'000, 'Q')}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ProcessCommand command{"C:\\bin\\setup.exe", {}, {}, {}};
        ASSERT_TRUE(configure_command(command, row.payload, launcher_env));
        EXPECT_THAT(command.env_removed, ElementsAre("quarn_sandbox_launch_count", "Quarn_Sandbox_Launch_0"));
        EXPECT_EQ(command.program, "C:\\bin\\setup.exe");
    }
}

// On refusal nothing is applied, not even the removal the launcher's count variable would
// otherwise cause.
TEST(LaunchPayloadEnv, AFailedConfigurationChangesNothing) {
    ProcessCommand command{"C:\\bin\\setup.exe", {"--keep"}, {}, {}};
    auto result = configure_command(command, std::string(30'000, 'a') + std::string(1, '\0'),
                                    {{"QUARN_SANDBOX_LAUNCH_COUNT", "2"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "sandbox launch payload contains a NUL");
    EXPECT_THAT(command.args, ElementsAre("--keep"));
    EXPECT_TRUE(command.env_removed.empty());
    EXPECT_TRUE(command.env_set.empty());
}

TEST(EnvironmentKeys, CompareAsWindowsDoesIgnoringCase) {
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool equal;
        bool starts_with;
    };
    // Each row gives both equality and whether the first name starts with the second.
    const Case cases[] = {
        {"ASCII case", "Path", "PATH", true, true},
        {"a longer name", "PATHEXT", "PATH", false, true},
        {"a shorter name", "PAT", "PATH", false, false},
        {"Latin-1 letters", "\xC3\x84VAR", "\xC3\xA4var", true, true},        // Ä, ä
        {"Cyrillic letters", "\xD0\x96_X", "\xD0\xB6_x", true, true},         // Ж, ж
        {"different letters", "PATH", "BATH", false, false},
        {"a character outside the basic plane", "\xF0\x9F\x98\x80X", "\xF0\x9F\x98\x80x", true, true},
        {"sharp s is not two letters", "STRASSE", "stra\xC3\x9F" "e", false, false},
        // Windows upper-cases each unit: letters that share a capital meet,
        // letters that only share a small form do not.
        {"final sigma meets its capital", "\xCF\x82X", "\xCE\xA3x", true, true},           // ς, Σ
        {"micro sign meets capital mu", "\xC2\xB5", "\xCE\x9C", true, true},               // µ, Μ
        {"Kelvin sign is not k", "\xE2\x84\xAA" "EY", "key", false, false},                    // K (U+212A)
        {"capital sharp s is not sharp s", "\xE1\xBA\x9E", "\xC3\x9F", false, false},       // ẞ, ß
        // Only ASCII meets ASCII, though their capitals are I and S.
        {"dotless i is not i", "\xC4\xB1", "I", false, false},                               // ı
        {"long s is not s", "QUARN_\xC5\xBF" "ANDBOX_LAUNCH_0", "QUARN_SANDBOX_LAUNCH_", false, false},  // ſ
        {"empty prefix", "ANY", "", false, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(environment_key_eq(row.a, row.b), row.equal);
        EXPECT_EQ(environment_key_starts_with(row.a, row.b), row.starts_with);
    }
    // Payload keys are names starting with the prefix, ignoring case; the bare prefix counts,
    // while a missing underscore, a longer word, a leading character or an empty name do not.
    for (const char* key : {"QUARN_SANDBOX_LAUNCH_0", "quarn_sandbox_launch_count", "QUARN_SANDBOX_LAUNCH_"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(is_key(key));
    }
    for (const char* key : {"QUARN_SANDBOX_LAUNCH", "QUARN_SANDBOX_LAUNCHER", "XQUARN_SANDBOX_LAUNCH_0", ""}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(is_key(key));
    }
}

TEST(LaunchPayloadReceiver, TheReceiverTakesBackWhatWasEncodedAndNothingThatBreaksAPromise) {
    // 6,000 three-byte characters and 7 ASCII bytes make 18,007 bytes: a first chunk of 16,383
    // bytes, since 16,384 would split a character, and a second of 1,624.
    const std::string payload = repeat("\xe2\x82\xac", 6000) + repeat("a", 7);  // two chunks, cut before a character
    EnvironmentMap encoded;
    ASSERT_TRUE(encode(payload, encoded).has_value());

    struct Row {
        const char* name;
        // Each change sets a variable or, for nullopt, removes it, starting from the accepted
        // encoding.
        std::map<std::string, std::optional<std::string>> changes;  // nullopt: removed
        bool accepted;
    };
    const Row rows[] = {
        {"as encoded", {}, true},
        {"count missing", {{"QUARN_SANDBOX_LAUNCH_COUNT", std::nullopt}}, false},
        {"count of zero", {{"QUARN_SANDBOX_LAUNCH_COUNT", "0"}}, false},
        {"count with a leading zero", {{"QUARN_SANDBOX_LAUNCH_COUNT", "02"}}, false},
        {"count beyond the chunks", {{"QUARN_SANDBOX_LAUNCH_COUNT", "3"}}, false},
        {"count short of the chunks", {{"QUARN_SANDBOX_LAUNCH_COUNT", "1"}}, false},
        {"length one short", {{"QUARN_SANDBOX_LAUNCH_BYTES", std::to_string(payload.size() - 1)}}, false},
        {"length one long", {{"QUARN_SANDBOX_LAUNCH_BYTES", std::to_string(payload.size() + 1)}}, false},
        {"a chunk missing", {{"QUARN_SANDBOX_LAUNCH_1", std::nullopt}}, false},
        {"a chunk beyond its limit", {{"QUARN_SANDBOX_LAUNCH_0", repeat("a", kPayloadChunkBytes + 1)}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EnvironmentMap env = encoded;
        for (const auto& [name, value] : row.changes) {
            if (value) env[name] = *value;
            else env.erase(name);
        }
        // The lookup returns a copy of the value or nullopt when the name is absent, standing in
        // for the process environment.
        const auto received = decode_from_environment([&](std::string_view name) -> std::optional<std::string> {
            const auto it = env.find(std::string(name));
            return it == env.end() ? std::nullopt : std::optional(it->second);
        });
        EXPECT_EQ(received.has_value(), row.accepted) << (received ? "" : received.error().display_chain());
        // The payload is compared only for rows that must be accepted and were.
        if (row.accepted && received) {
            EXPECT_EQ(*received, payload);
        }
    }
}

}  // namespace
}  // namespace pnl::protocol
