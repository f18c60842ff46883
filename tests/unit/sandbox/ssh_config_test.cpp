// Reading an ssh configuration line by line, as ssh does.
#include "sandbox/ssh_config.hpp"

#include <gtest/gtest.h>

namespace pnl::sandbox {
namespace {

TEST(SshConfigWords, SplitLikeSsh) {
    struct Row {
        const char* name;
        std::string line;
        std::vector<std::string> words;
    };
    const Row rows[] = {
        {"plain", "IdentityFile  ~/id\t x", {"IdentityFile", "~/id", "x"}},
        {"double quotes keep spaces", R"(IdentityFile "~/My Keys/id")", {"IdentityFile", "~/My Keys/id"}},
        {"single quotes keep a double quote", R"(a 'b "c' d)", {"a", "b \"c", "d"}},
        {"escaped space outside quotes", R"(a\ b)", {"a b"}},
        {"escaped space inside quotes stays", R"("a\ b")", {"a\\ b"}},
        {"escaped quote", R"(a\"b)", {"a\"b"}},
        {"escaped backslash", R"(a\\b)", {"a\\b"}},
        {"other backslash kept", R"(C:\keys\id)", {"C:\\keys\\id"}},
        {"trailing backslash kept", "a\\", {"a\\"}},
        {"comment ends the line", "a b # c d", {"a", "b"}},
        {"comment right after a word", "a#b c", {"a"}},
        {"hash inside quotes", R"("a#b" c)", {"a#b", "c"}},
        {"empty quotes give no word", R"(a "" b)", {"a", "b"}},
        {"blank line", "   ", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(split_ssh_config_words(row.line), row.words);
    }
}

// The keyword may be tied to its first argument by '=', written as "Include=a", "Include=" then a
// word, "=" alone or "=b"; an '=' in a later word is kept as text. A lone word starting with '='
// has nothing before it, so it stays the keyword.
TEST(SshConfigWords, DirectiveWithOrWithoutEquals) {
    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::string keyword;
        std::vector<std::string> arguments;
    };
    const Row rows[] = {
        {"keyword=argument", {"Include=a", "b"}, "Include", {"a", "b"}},
        {"keyword= then argument", {"Include=", "b"}, "Include", {"b"}},
        {"separate equals word", {"Include", "=", "b"}, "Include", {"b"}},
        {"equals glued to argument", {"Include", "=b", "c"}, "Include", {"b", "c"}},
        {"equals only in a later word stays", {"Include", "b", "=c"}, "Include", {"b", "=c"}},
        {"nothing before equals", {"=a"}, "=a", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto d = ssh_directive(row.words);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->keyword, row.keyword);
        EXPECT_EQ(d->arguments, row.arguments);
    }
    // With no words there is no directive.
    EXPECT_FALSE(ssh_directive({}).has_value());
}

TEST(SshConfigWords, ProfilePaths) {
    const std::string profile = R"(C:\Users\ada)";
    const std::optional<std::string> base = std::string(R"(C:\Users\ada\.ssh)");
    struct Row {
        const char* name;
        std::string argument;
        std::optional<std::string> base;
        std::optional<std::string> path;
    };
    const Row rows[] = {
        {"none", "none", base, std::nullopt},
        {"NONE", "NONE", base, std::nullopt},
        {"tilde alone", "~", std::nullopt, profile},
        {"%d alone", "%d", std::nullopt, profile},
        {"${HOME} alone", "${HOME}", std::nullopt, profile},
        {"tilde slash", "~/k/id", std::nullopt, profile + R"(\k/id)"},
        {"tilde backslash", R"(~\k\id)", std::nullopt, profile + R"(\k\id)"},
        {"%d slash", "%d/k", std::nullopt, profile + R"(\k)"},
        {"${HOME} backslash", R"(${HOME}\k)", std::nullopt, profile + R"(\k)"},
        {"tilde without separator is relative", "~k", std::nullopt, std::nullopt},
        {"absolute", R"(D:\keys\id)", std::nullopt, std::string(R"(D:\keys\id)")},
        {"absolute share", R"(\\srv\share\id)", std::nullopt, std::string(R"(\\srv\share\id)")},
        {"relative without base", "id_rsa", std::nullopt, std::nullopt},
        {"relative with base", "conf.d/x", base, *base + R"(\conf.d/x)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resolve_ssh_profile_path(row.argument, profile, row.base), row.path);
    }
}

}  // namespace
}  // namespace pnl::sandbox
