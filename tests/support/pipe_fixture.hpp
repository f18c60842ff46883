// A connected pair of pipe ends made the way the launcher makes them: the
// server creates the one instance, the client opens it by name, the server
// accepts. Natively the pipe lives in a host-layer machine made for the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "os/pipes.hpp"
#include "os/process_id.hpp"
#include "tests/support/scratch_drive.hpp"

namespace pnl::test {

// Grants everyone: the tests are about the data path, not the access check.
inline constexpr std::string_view kTestPipeSddl = "D:(A;;GA;;;WD)";

inline std::string unique_pipe_name(std::string_view label) {
    static std::atomic<int> counter{0};
    return R"(\\.\pipe\pnl-test-)" + std::string(label) + "-" + std::to_string(os::current_process_id()) + "-" +
           std::to_string(counter++);
}

struct PipePair {
    os::Pipe server;
    os::Pipe client;
};

// `direction` is the server's; the client opens the other way round.
inline PipePair connected_pipe(os::PipeDirection direction, std::string_view label = "pair") {
    const std::string name = unique_pipe_name(label);
    auto server = os::create_named_pipe(name, direction, kTestPipeSddl);
    if (!server) throw std::runtime_error(server.error().display_chain());
    const os::PipeAccess access = direction == os::PipeDirection::outbound  ? os::PipeAccess::read
                                  : direction == os::PipeDirection::inbound ? os::PipeAccess::write
                                                                            : os::PipeAccess::read_write;
    auto client = os::open_named_pipe(name, access);
    if (!client) throw std::runtime_error(client.error().display_chain());
    if (auto connected = server->connect(); !connected) throw std::runtime_error(connected.error().display_chain());
    return {std::move(*server).into_pipe(), std::move(*client)};
}

class PipeTest : public ::testing::Test {
protected:
    ScratchDrive machine_;
};

}  // namespace pnl::test
