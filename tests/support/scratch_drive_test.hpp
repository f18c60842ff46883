// The scratch drive as a GoogleTest fixture.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/scratch_drive.hpp"

namespace pnl::test {

// A test that works in one scratch drive rooted at C:\ (natively), with the
// drive's helpers (win, host, mkdir, write, ...) at hand unqualified.
class ScratchDriveTest : public ::testing::Test, protected ScratchDrive {
protected:
    ScratchDriveTest() : ScratchDrive(View::program, Root::drive) {}
};

}  // namespace pnl::test
