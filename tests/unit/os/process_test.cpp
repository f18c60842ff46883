// A command started by run_command inherits its three null streams and
// nothing else: a descriptor this process left inheritable (as a pipe end
// of a session may be) does not reach it.
#ifndef _WIN32
#include "os/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/host_file.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::os {
namespace {

TEST(RunCommand, TheChildInheritsOnlyItsThreeNullStreams) {
    test::ScratchDrive drive;
    // The probe reports, for each descriptor of interest, whether the shell
    // that runs it holds it open.
    drive.write("probe.sh",
                "#!/bin/sh\n"
                "for fd in 0 1 2 77; do\n"
                "  if [ -e /proc/$$/fd/$fd ]; then echo \"$fd open\"; else echo \"$fd closed\"; fi\n"
                "done > \"$1\"\n");
    std::filesystem::permissions(drive.host("probe.sh"), std::filesystem::perms::owner_all);

    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    // An inheritable descriptor: no close-on-exec flag.
    ASSERT_EQ(::dup2(ends[1], 77), 77);
    ASSERT_EQ(::fcntl(77, F_GETFD) & FD_CLOEXEC, 0);

    Command command;
    command.program = drive.win("probe.sh");
    command.args = {drive.host("seen").string()};
    const auto exit_code = run_command(command);
    ::close(77);
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_TRUE(exit_code.has_value()) << exit_code.error().display_chain();
    EXPECT_EQ(*exit_code, 0u);
    EXPECT_EQ(test::read_host_file(drive.host("seen")), "0 open\n1 open\n2 open\n77 closed\n");
}

}  // namespace
}  // namespace pnl::os
#endif
