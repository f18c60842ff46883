// The rules for the paths a request names, one function at a time.
#include "request/path_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pnl::request {
namespace {

// absolute lowercases the whole path, including the non-ASCII letter shown, and refuses a bare
// drive root.
TEST(PathRules, AbsoluteComponentRelativeContains) {
    EXPECT_EQ(*absolute("C:\\Users\\ÄDA\\Work"), "c:\\users\\äda\\work");
    EXPECT_FALSE(absolute("C:\\").has_value());

    struct Row {
        const char* text;
        // The message the refusal must carry.
        const char* code;  // nullptr: accepted
    };
    // The device rows show that a device name is refused whatever its letter case and with any
    // suffix after a dot, "Aux.tar.gz" included, and COM0 is refused like COM1. Longer words that
    // only begin with a device name pass, as do COM10 and a leading dot.
    const Row components[] = {
        {"name", nullptr},
        {"", "B_LAUNCH_PATH_COMPONENT"},
        {".", "B_LAUNCH_PATH_COMPONENT"},
        {"..", "B_LAUNCH_PATH_COMPONENT"},
        {"trailing.", "B_LAUNCH_PATH_COMPONENT"},
        {"trailing ", "B_LAUNCH_PATH_COMPONENT"},
        {"tab\there", "B_LAUNCH_PATH_COMPONENT"},
        {"a<b", "B_LAUNCH_PATH_COMPONENT"},
        {"a|b", "B_LAUNCH_PATH_COMPONENT"},
        {"a?b", "B_LAUNCH_PATH_COMPONENT"},
        {"a*b", "B_LAUNCH_PATH_COMPONENT"},
        {"a\"b", "B_LAUNCH_PATH_COMPONENT"},
        {"a:b", "B_LAUNCH_PATH_COMPONENT"},
        {"50%", "B_LAUNCH_PATH_COMPONENT"},
        {"con", "B_LAUNCH_PATH_DEVICE"},
        {"Aux.tar.gz", "B_LAUNCH_PATH_DEVICE"},
        {"prn.x", "B_LAUNCH_PATH_DEVICE"},
        {"com1", "B_LAUNCH_PATH_DEVICE"},
        {"LPT9.log", "B_LAUNCH_PATH_DEVICE"},
        {"COM0", "B_LAUNCH_PATH_DEVICE"},
        {"COM10", nullptr},
        {"console", nullptr},
        {"nul-device", nullptr},
        {".hidden", nullptr},
    };
    for (const Row& row : components) {
        SCOPED_TRACE(row.text);
        const auto r = component(row.text);
        if (row.code == nullptr) {
            EXPECT_TRUE(r.has_value());
        } else {
            // This is an ASSERT so that error() is never read on a result that holds a value.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), row.code);
        }
    }

    // An empty segment, a doubled slash or a dot segment fails as a component. A leading or
    // trailing slash, or any backslash, fails with the relative-path code.
    const Row relatives[] = {
        {"a/b/c.js", nullptr},
        {"", "B_LAUNCH_PATH_COMPONENT"},
        {"a//b", "B_LAUNCH_PATH_COMPONENT"},
        {"./a", "B_LAUNCH_PATH_COMPONENT"},
        {"/a", "B_LAUNCH_RELATIVE_PATH"},
        {"a/", "B_LAUNCH_RELATIVE_PATH"},
        {"a\\b", "B_LAUNCH_RELATIVE_PATH"},
    };
    for (const Row& row : relatives) {
        SCOPED_TRACE(row.text);
        const auto r = relative(row.text);
        if (row.code == nullptr) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), row.code);
        }
    }
    // The length limit falls between these two: 1023 bytes pass and 1024 fail.
    EXPECT_TRUE(relative(std::string(1023, 'a')).has_value());
    EXPECT_FALSE(relative(std::string(1024, 'a')).has_value());

    // contains holds for the same path or a path below it at a backslash boundary. So "c:\\abc" is
    // not inside "c:\\ab", and a parent is never inside its child.
    EXPECT_TRUE(contains("c:\\ab", "c:\\ab"));
    EXPECT_TRUE(contains("c:\\ab", "c:\\ab\\c"));
    EXPECT_FALSE(contains("c:\\ab", "c:\\abc"));
    EXPECT_FALSE(contains("c:\\ab\\c", "c:\\ab"));
}

}  // namespace
}  // namespace pnl::request
