#include "sandbox/spawn_prep.hpp"

#include <gtest/gtest.h>

namespace pnl::sandbox {
namespace {

TEST(OrderedEnvEntries, SortedByUpperCaseNameFirstOfEachCaseFoldedNameKept) {
    const Environment env = {{"tmp", "c"}, {"TMP", "b"}, {"Path", "p"}, {"TEMP", "a"}, {"_x", "u"}, {"a", "1"}};
    const std::vector<std::pair<std::string, std::string>> expected = {
        // "_" sorts after the letters once they are upper-cased.
        {"a", "1"}, {"Path", "p"}, {"TEMP", "a"}, {"TMP", "b"}, {"_x", "u"},
    };
    EXPECT_EQ(ordered_env_entries(env), expected);
    EXPECT_TRUE(ordered_env_entries({}).empty());
}

}  // namespace
}  // namespace pnl::sandbox
