// A stand-in for the sandbox provisioning service, so that tests can drive
// every way the client's exchange ends. It installs itself as a running
// service (tests/support/service_records.hpp) and serves its pipe, one
// connection per answer, then exits:
//
//   --service=NAME      the service name it installs itself under
//   --pipe=NAME         the pipe it serves ("\\.\pipe\...")
//   --requests=PATH     a file of this machine: one line per request received,
//                       the request's JSON body as it came
//   --answers=A,B,...   one per connection, in order:
//       ok | unavailable | error:MESSAGE (the rest of the list's item)
//       group-changed   the "sandbox group changed before authentication" error
//       version2        a response with "version" 2
//       other-kind      a version-1 frame that is not a response
//       close           reads the request and closes without an answer
//       silent          reads the request and never answers (until the client leaves)
//       restart         reads the request, then starts a copy of itself with the
//                       answers left (a new process serving the same service)
//                       and closes without an answer
//   --provision-with=P  on "ok", really provision first: run the setup program
//                       P with a provisioning payload made from the request
//                       (its home and firewall settings); its failure is
//                       answered as "error" with the program's exit code
//   --server-pid=N      the process id it installs as the service's (default:
//                       its own); another id makes the pipe's server a process
//                       other than the service's
//
// It prints "ready" on its standard output once the service is installed and
// its pipe exists. Exit code 0 once every answer was given, 2 for bad
// arguments, 3 when something failed (written on standard error).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/child_process.hpp"
#include "os/command_line.hpp"
#include "os/env.hpp"
#include "os/pipes.hpp"
#include "os/process.hpp"
#include "os/process_id.hpp"
#include "protocol/ipc_framed.hpp"
#include "os/accounts.hpp"
#include "protocol/provisioning_protocol.hpp"
#include "protocol/setup_payload.hpp"
#include "tests/support/service_records.hpp"

namespace {

using pnl::protocol::FramedProvisioningMessage;

constexpr std::string_view kPipeSddl = "D:(A;;GA;;;WD)";
// A copy started by "restart" that nobody talks to does not outlive this;
// nor does any process of this program, so that a test that failed before
// the last answer leaves no server behind holding its output open.
constexpr auto kRestartedCopyLimit = std::chrono::seconds(60);
constexpr auto kLifetimeLimit = std::chrono::seconds(90);

struct Options {
    std::string service;
    std::string pipe;
    std::string requests;
    std::vector<std::string> answers;
    std::optional<std::uint32_t> server_pid;
    std::optional<std::string> provision_with;
};

std::vector<std::string> split_answers(const std::string& list) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    std::size_t start = 0;
    while (start <= list.size()) {
        // The message of "error:" runs to the end of the list: it may hold commas.
        if (list.compare(start, 6, "error:") == 0) {
            out.push_back(list.substr(start));
            break;
        }
        const std::size_t comma = list.find(',', start);
        out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string join_answers(const std::vector<std::string>& answers, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < answers.size(); ++i) out += (out.empty() ? "" : ",") + answers[i];
    return out;
}

[[noreturn]] void die(const std::string& what) {
    std::cerr << "fake-provisioning-service: " << what << "\n";
    std::exit(3);
}

template <class T>
T must(pnl::Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error().display_chain());
    return std::move(*result);
}

void must(pnl::Result<void> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error().display_chain());
}

void respond(pnl::os::Pipe& pipe, std::uint8_t version, pnl::protocol::ProvisioningMessage message) {
    pnl::protocol::PipeStream stream(pipe);
    must(pnl::protocol::write_provisioning_frame(stream, FramedProvisioningMessage{version, std::move(message)}),
         "write response");
}

void respond_with(pnl::os::Pipe& pipe, pnl::protocol::SandboxProvisioningResponse response, std::uint8_t version = 1) {
    respond(pipe, version, pnl::protocol::ProvisionSandboxResponse{std::move(response)});
}

// Starts this program again for the answers after `done`, as the service's
// next process. This one stays until the copy has ended: natively a child
// dies with the thread that started it.
void restart(const Options& options, std::size_t done) {
    pnl::os::ChildStart start;
    start.program = must(pnl::os::current_exe_path(), "find own program");
    start.command_line = pnl::os::quote_windows_arg(start.program);
    std::string answers_left = "--answers=";
    answers_left += join_answers(options.answers, done);
    for (const std::string& arg : {"--service=" + options.service, "--pipe=" + options.pipe,
                                   "--requests=" + options.requests, answers_left}) {
        start.command_line += ' ';
        start.command_line += pnl::os::quote_windows_arg(arg);
    }
    start.cwd = start.program.substr(0, start.program.find_last_of('\\') + 1);
    for (auto& [name, value] : pnl::os::environment()) start.env[name] = value;
    auto copy = must(pnl::os::start_child(start), "start the restarted service");
    (void)copy.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kRestartedCopyLimit));
}

// Runs the setup program for the request as the service would, and says
// how the answer reads: ok, or an error with the program's exit code.
pnl::protocol::SandboxProvisioningResponse provision(const std::string& program, const std::string& body) {
    const auto message = must(pnl::protocol::decode_provisioning_message(body), "decode the request");
    const auto* request = std::get_if<pnl::protocol::ProvisionSandboxRequest>(&message.message);
    if (request == nullptr) return pnl::protocol::ProvisioningError{"not a provisioning request"};
    pnl::protocol::ElevationPayload payload;
    payload.offline_username = "TolvaBOffline";
    payload.online_username = "TolvaBOnline";
    payload.quarn_home = request->payload.quarn_home;
    payload.command_cwd = request->payload.quarn_home;
    payload.proxy_ports = request->payload.settings.proxy_ports;
    payload.allow_local_binding = request->payload.settings.allow_local_binding;
    payload.real_user = must(pnl::os::current_user_name(), "name the requesting user");
    payload.mode = pnl::protocol::SetupMode::provision_only;
    pnl::os::Command command;
    command.program = program;
    command.args = {must(pnl::protocol::encode_elevation_payload(payload), "encode the setup payload")};
    const std::uint32_t exit_code = must(pnl::os::run_command(command), "run the setup program");
    if (exit_code != 0) return pnl::protocol::ProvisioningError{"setup program exited " + std::to_string(exit_code)};
    return pnl::protocol::ProvisioningOk{};
}

}  // namespace

int main(int argc, char** argv) {
    pnl::os::prepare_process();
    std::thread([] {
        std::this_thread::sleep_for(kLifetimeLimit);
        std::cerr << "fake-provisioning-service: still running after its time limit\n";
        std::_Exit(3);
    }).detach();
    Options options;
    for (const std::string& arg : pnl::os::arguments(argc, argv)) {
        const auto value = [&](std::string_view key) -> std::optional<std::string> {
            if (arg.starts_with(key)) return arg.substr(key.size());
            return std::nullopt;
        };
        if (auto v = value("--service=")) {
            options.service = *v;
        } else if (auto p = value("--pipe=")) {
            options.pipe = *p;
        } else if (auto r = value("--requests=")) {
            options.requests = *r;
        } else if (auto a = value("--answers=")) {
            options.answers = split_answers(*a);
        } else if (auto w = value("--provision-with=")) {
            options.provision_with = *w;
        } else if (auto s = value("--server-pid=")) {
            options.server_pid = static_cast<std::uint32_t>(std::strtoul(s->c_str(), nullptr, 10));
        } else {
            std::cerr << "fake-provisioning-service: unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (options.service.empty() || options.pipe.empty() || options.requests.empty() || options.answers.empty()) {
        std::cerr << "fake-provisioning-service: --service, --pipe, --requests and --answers are required\n";
        return 2;
    }

    for (std::size_t i = 0; i < options.answers.size(); ++i) {
        const std::string& answer = options.answers[i];
        auto server = must(pnl::os::create_named_pipe(options.pipe, pnl::os::PipeDirection::duplex, kPipeSddl),
                           "create the pipe");
        if (i == 0) {
            const pnl::os::ServiceStatus running{pnl::os::kServiceRunning, 0, 0,
                                                 options.server_pid.value_or(pnl::os::current_process_id())};
            must(pnl::test::install_test_service(options.service, running), "install the service");
            std::cout << "ready" << std::endl;
        }
        must(server.connect(), "accept a client");
        pnl::os::Pipe pipe = std::move(server).into_pipe();
        pnl::protocol::PipeStream stream(pipe);
        auto body = must(pnl::protocol::read_frame_body(stream), "read the request");
        if (!body) continue;  // the client left without asking
        std::ofstream(options.requests, std::ios::app | std::ios::binary) << *body << "\n";

        if (answer == "ok") {
            respond_with(pipe, options.provision_with ? provision(*options.provision_with, *body)
                                                      : pnl::protocol::SandboxProvisioningResponse{
                                                            pnl::protocol::ProvisioningOk{}});
        } else if (answer == "unavailable") {
            respond_with(pipe, pnl::protocol::ProvisioningUnavailable{});
        } else if (answer.starts_with("error:")) {
            respond_with(pipe, pnl::protocol::ProvisioningError{answer.substr(6)});
        } else if (answer == "group-changed") {
            respond_with(pipe, pnl::protocol::ProvisioningError{"sandbox group changed before authentication"});
        } else if (answer == "version2") {
            respond_with(pipe, pnl::protocol::ProvisioningOk{}, 2);
        } else if (answer == "other-kind") {
            respond(pipe, 1, pnl::protocol::RegisterInstallationRequest{"C:\\elsewhere"});
        } else if (answer == "close") {
            pipe.close();
        } else if (answer == "silent") {
            // Until the client gives up and closes its end.
            char byte = 0;
            while (pipe.read(std::span<char>(&byte, 1)).value_or(0) != 0) {
            }
        } else if (answer == "restart") {
            // As the service control manager shows a service between two of
            // its processes: starting, with no process yet.
            must(pnl::test::install_test_service(options.service, {pnl::os::kServiceStartPending, 0, 0, 0}),
                 "mark the service as starting");
            pipe.close();
            restart(options, i + 1);
            return 0;
        } else {
            std::cerr << "fake-provisioning-service: unknown answer " << answer << "\n";
            return 2;
        }
    }
    return 0;
}
