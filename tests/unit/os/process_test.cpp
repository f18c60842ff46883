// Starting programs in the host layer: what a started program inherits.
#ifndef _WIN32
#include "os/process.hpp"
#include "os/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/host_file.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::os {
namespace {

// A command started by run_command inherits its three null streams and
// nothing else: a descriptor this process left inheritable (as a pipe end
// of a session may be) does not reach it.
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

// A child starts with every signal let in, whatever the starter blocks, and
// the starter's own mask is as it was (the start blocks every signal while
// the child shares its memory).
TEST(StartChild, TheChildLetsEverySignalInAndTheStarterKeepsItsMask) {
    test::ScratchDrive drive;
    drive.write("probe.sh",
                "#!/bin/sh\n"
                "while read -r name value; do\n"
                "  case \"$name\" in SigBlk:) echo \"$value\";; esac\n"
                "done < /proc/self/status\n");
    std::filesystem::permissions(drive.host("probe.sh"), std::filesystem::perms::owner_all);

    sigset_t usr1;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);

    ChildStart start;
    start.program = drive.win("probe.sh");
    start.command_line = "\"" + start.program + "\"";
    start.cwd = drive.win("");
    auto child = start_child(start);

    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, &before, &after);
    EXPECT_EQ(::sigismember(&after, SIGUSR1), 1);
    EXPECT_EQ(::sigismember(&after, SIGUSR2), 0);
    EXPECT_EQ(::sigismember(&after, SIGTERM), 0);

    ASSERT_TRUE(child.has_value()) << child.error().display_chain();
    child->stdin_pipe.close();
    std::string out;
    char buf[256];
    for (;;) {
        auto n = child->stdout_pipe.read(buf);
        ASSERT_TRUE(n.has_value()) << n.error().display_chain();
        if (*n == 0) break;
        out.append(buf, *n);
    }
    const auto code = child->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value() && code->has_value());
    EXPECT_EQ(**code, 0u);
    EXPECT_EQ(out, "0000000000000000\n");
}

}  // namespace
}  // namespace pnl::os
#endif
