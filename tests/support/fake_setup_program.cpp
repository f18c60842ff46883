// A stand-in for the setup program that does what its environment tells it,
// so that tests can drive every way a setup run ends:
//
//   FAKE_SETUP_RUNS         native path of a file that gets one line per run
//   FAKE_SETUP_SLEEP_MS     wait this long before ending (runs overlap)
//   FAKE_SETUP_CAPTURE      native path: how the payload came ("argument",
//                           "environment" or "other"), whether a variable
//                           QUARN_SANDBOX_LAUNCH_7 reached it ("chunk 7" or
//                           "no chunk 7"), one line each, then the payload
//   FAKE_SETUP_REPORT_PATH  native path to write FAKE_SETUP_REPORT_TEXT to
//   FAKE_SETUP_EXIT         the exit code (default 0)
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "os/env.hpp"
#include "os/process.hpp"
#include "protocol/launch_payload_env.hpp"

int main(int argc, char** argv) {
    pnl::os::prepare_process();
    const auto args = pnl::os::arguments(argc, argv);
    const auto var = [](const char* name) { return pnl::os::env_var(name); };

    if (auto runs = var("FAKE_SETUP_RUNS")) std::ofstream(*runs, std::ios::app) << "run\n";
    if (auto capture = var("FAKE_SETUP_CAPTURE")) {
        std::string route = "other";
        std::string payload;
        if (args.size() == 1 && args[0] == pnl::protocol::kLaunchPayloadEnvArgument) {
            route = "environment";
            auto decoded = pnl::protocol::decode_from_process_environment();
            payload = decoded ? *decoded : "(undecodable: " + decoded.error().display_chain() + ")";
        } else if (args.size() == 1) {
            route = "argument";
            payload = args[0];
        }
        const bool chunk7 = var("QUARN_SANDBOX_LAUNCH_7").has_value();
        std::ofstream(*capture, std::ios::binary) << route << "\n" << (chunk7 ? "chunk 7" : "no chunk 7") << "\n" << payload;
    }
    if (auto sleep = var("FAKE_SETUP_SLEEP_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep->c_str())));
    if (auto path = var("FAKE_SETUP_REPORT_PATH")) {
        std::ofstream(*path, std::ios::binary) << var("FAKE_SETUP_REPORT_TEXT").value_or("");
    }
    const auto code = var("FAKE_SETUP_EXIT");
    return code ? std::atoi(code->c_str()) : 0;
}
