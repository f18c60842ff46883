/*
 * Checks that a command line is split into arguments the same way by the portable splitter and by
 * command_line_to_argv, one table row at a time. Each row gives a trace name, the raw line and the
 * argument list that both must return. The portable result is compared first. The system split
 * must then succeed before its list is compared.
 */
#include "os/command_line.hpp"

#include <gtest/gtest.h>

namespace pnl::os {
namespace {

// The host layer's splitting against the system's: in the Windows build
// command_line_to_argv is CommandLineToArgvW, so every row holds the portable
// rules to the real ones.
TEST(CommandLine, PortableRulesMatchTheSystems) {
    // One case: a label for the failure trace, the raw command line, and the exact arguments both
    // splitters must produce.
    struct Row {
        const char* name;
        std::string line;
        std::vector<std::string> args;
    };
    const Row rows[] = {
        {"program only", "prog.exe", {"prog.exe"}},
        {"quoted program with a space", R"("C:\Program Files\p.exe" a)", {R"(C:\Program Files\p.exe)", "a"}},
        {"unquoted program name ends at a space, quotes and all", R"(C:\x\\"y z" a)", {R"(C:\x\\"y)", "z a"}},
        {"quoted program name ends at its quote", R"("p q"r s)", {"p q", "r", "s"}},
        {"doubled quote inside quotes ends quoting", R"(p "a""b" c)", {"p", R"(a"b c)"}},
        {"four quotes: a literal one, and quoting opens again", R"(p "a"""b c)", {"p", R"(a"b c)"}},
        {"spaces and tabs separate", "p a \t b", {"p", "a", "b"}},
        {"quotes join", R"(p "a b"c)", {"p", "a bc"}},
        {"empty argument", R"(p "" x)", {"p", "", "x"}},
        {"even backslashes before a quote", R"(p a\\"b c")", {"p", R"(a\b c)"}},
        {"odd backslashes before a quote", R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {"backslashes before other text", R"(p a\\b\)", {"p", R"(a\\b\)"}},
        {"trailing spaces", "p a  ", {"p", "a"}},
        {"line feed is text", "p a\nb", {"p", "a\nb"}},
        {"non-ASCII", "p \xC3\xA9t\xC3\xA9", {"p", "\xC3\xA9t\xC3\xA9"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(split_command_line_portable(row.line), row.args);
        const auto system = command_line_to_argv(row.line);
        // ASSERT ends the whole test, not just this row, when the system split fails, so *system
        // is only read when it holds a value.
        ASSERT_TRUE(system.has_value()) << system.error().display_chain();
        EXPECT_EQ(*system, row.args);
    }
}

}  // namespace
}  // namespace pnl::os
