/*
 * Builds and links the launcher's input header; one call to hex must succeed.
 */
#include <gtest/gtest.h>
#include "launcher/input.hpp"
TEST(Smoke, Hex) { EXPECT_TRUE(pnl::launcher::hex("ab", 2)); }
