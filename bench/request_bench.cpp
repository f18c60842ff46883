// Check mode on the largest requests the launcher takes, each one line of
// 8 MiB: 20,000 payload files, and a valid request whose tool-server settings
// are millions of tiny objects ("{}"), the shape that costs most as a tree.
//
//   build/native-release/bin/request_bench
//   build/native-release/bin/request_bench --write-request /tmp/large.json
//   build/native-release/bin/request_bench --write-tiny-objects-request /tmp/tiny.json
//     (write those requests, for timing the whole program with hyperfine;
//     bench/request_vs_jq.sh does that)
//
// Besides the in-process cases, the whole program (the production-native-launch
// beside this benchmark) runs check mode on each request as a child process,
// and `jq -c .` runs on the 20,000-file request in the same run (on the tiny
// objects it needs tens of seconds). The note printed at the end gives the
// times, their ratio (target: at most 0.25) and the program's peak resident
// size against the line's size (target: under 4 times).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "common/json_value.hpp"
#include "request/derive.hpp"
#include "request/request_line.hpp"
#include "request/validate.hpp"
#include "request/provider_template.hpp"

extern char** environ;

namespace {

using pnl::json::Value;

constexpr std::size_t kFiles = 20'000;

// The example request's provider configuration, with the fixed start-up
// files that every request names.
Value base_config() {
    Value config = *pnl::json::parse(pnl::request::kProviderTemplate);
    config["provider"]["tolva"]["options"] = {{"baseURL", "http://127.0.0.1:43110/v1"}, {"apiKey", std::string(64, 'b')}};
    return config;
}

Value fixed_files() {
    Value files = Value::array();
    const char* fixed[] = {"runtime/node/node.exe", "runtime/native/production-native-launch.exe",
                           "runtime/native/quarn-command-runner.exe", "runtime/native/quarn-windows-sandbox-setup.exe",
                           "runtime/native/quarn-windows-managed-deny-probe.exe", "runtime/native/libunwind.dll",
                           "core/main/index.js", "core/main/sidecar.js", "desktop/native-realpath.mjs",
                           "desktop/production-directory-boundary.mjs", "desktop/production-core-control.mjs"};
    for (const char* p : fixed) files.push_back({{"path", p}, {"sha256", std::string(64, 'c')}, {"bytes", 4096}});
    return files;
}

// The example request's roots around these files and this configuration, as
// one compact line.
std::string request_text(Value files, Value config) {
    const Value q = {{"kind", "B-production-native-launch-v1"},
                     {"applicationRoot", "C:\\Program Files\\Tolva"},
                     {"userDataRoot", "C:\\Users\\ada\\AppData\\Roaming\\Tolva"},
                     {"nativeStateRoot", "C:\\Users\\ada\\AppData\\Local\\Tolva\\native"},
                     {"workspaceRoot", "C:\\Users\\ada\\projects\\atlas"},
                     {"preparationRoot", "C:\\Users\\ada\\AppData\\Local\\Tolva\\prepared"},
                     {"channel", std::string(32, 'e')},
                     {"bootstrapSHA256", std::string(64, 'f')},
                     {"nodeRelative", "runtime/node/node.exe"},
                     {"files", std::move(files)},
                     {"providerConfig", std::move(config)}};
    return q.dump();
}

// The example request's shape with 20,000 files whose paths are long enough to
// bring the line close to the 8 MiB limit.
std::string largest_request_line() {
    Value files = fixed_files();
    const std::string padding(270, 'p');
    for (std::size_t i = files.size(); i < kFiles; ++i) {
        files.push_back({{"path", "core/node_modules/pkg" + std::to_string(i) + "/" + padding + "/index.js"},
                         {"sha256", std::string(64, 'd')},
                         {"bytes", 100}});
    }
    std::string line = request_text(std::move(files), base_config());
    // Pad with JSON whitespace to exactly the limit: the largest line there is.
    if (line.size() > pnl::request::kMaxRequestLine) {
        std::cerr << "the generated request is longer than a request may be\n";
        std::exit(1);
    }
    line.append(pnl::request::kMaxRequestLine - line.size(), ' ');
    return line;
}

const std::string& request_line() {
    static const std::string line = largest_request_line() + "\n";
    return line;
}

// The example request's shape with one tool server whose settings hold an
// array of tiny objects, filling the line to the limit. Valid: tool-server
// settings may be any object.
std::string tiny_objects_request_line() {
    Value config = base_config();
    config["mcp"] = {{"tiny", {{"objects", "@"}}}};
    std::string line = request_text(fixed_files(), std::move(config));
    const std::string marker = "\"@\"";
    const std::size_t room = pnl::request::kMaxRequestLine - (line.size() - marker.size());
    std::string objects = "[{}";
    while (objects.size() + 4 <= room) objects += ",{}";
    objects += "]";
    line.replace(line.find(marker), marker.size(), objects);
    line.append(pnl::request::kMaxRequestLine - line.size(), ' ');
    return line;
}

const std::string& tiny_objects_line() {
    static const std::string line = tiny_objects_request_line() + "\n";
    return line;
}

class MemoryInput final : public pnl::os::BufferedInput {
public:
    explicit MemoryInput(std::string_view data) : data_(data) {}
    pnl::Result<std::span<const char>> fill_buf() override {
        return std::span<const char>(data_.data(), std::min<std::size_t>(data_.size(), 64 * 1024));
    }
    void consume(std::size_t n) override { data_.remove_prefix(n); }

private:
    std::string_view data_;
};

void BM_FirstLine(benchmark::State& state) {
    for (auto _ : state) {
        MemoryInput in(request_line());
        benchmark::DoNotOptimize(pnl::request::first_line(in));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_line().size()));
}

void BM_Decode(benchmark::State& state) {
    const std::string_view line(request_line().data(), request_line().size() - 1);
    for (auto _ : state) benchmark::DoNotOptimize(pnl::request::decode_request(line));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_Validate(benchmark::State& state) {
    const auto request = pnl::request::decode_request(std::string_view(request_line()).substr(0, request_line().size() - 1));
    if (!request) {
        state.SkipWithError(request.error().display_chain().c_str());
        return;
    }
    for (auto _ : state) {
        const auto ok = pnl::request::validate(*request);
        if (!ok) state.SkipWithError(ok.error().display_chain().c_str());
    }
}

// Everything check mode does before its verdict: the request, its
// permission profile, the resolution for the Windows sandbox and the policy check.
void BM_CheckMode(benchmark::State& state) {
    for (auto _ : state) {
        MemoryInput in(request_line());
        auto line = pnl::request::first_line(in);
        if (!line) return state.SkipWithError(line.error().display_chain().c_str());
        auto request = pnl::request::decode_request(*line);
        if (!request) return state.SkipWithError(request.error().display_chain().c_str());
        if (!pnl::request::validate(*request)) return state.SkipWithError("validation failed");
        auto profile = request->profile();
        if (!profile) return state.SkipWithError(profile.error().display_chain().c_str());
        if (!pnl::request::check_policy(*profile, request->workspaceRoot)) return state.SkipWithError("policy refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_line().size()));
}

void BM_CheckModeTinyObjects(benchmark::State& state) {
    for (auto _ : state) {
        MemoryInput in(tiny_objects_line());
        auto line = pnl::request::first_line(in);
        if (!line) return state.SkipWithError(line.error().display_chain().c_str());
        auto request = pnl::request::decode_request(*line);
        if (!request) return state.SkipWithError(request.error().display_chain().c_str());
        const auto valid = pnl::request::validate(*request);
        if (!valid) return state.SkipWithError(valid.error().display_chain().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tiny_objects_line().size()));
}

void BM_ProfileAndPolicy(benchmark::State& state) {
    const auto request = pnl::request::decode_request(std::string_view(request_line()).substr(0, request_line().size() - 1));
    if (!request) return state.SkipWithError(request.error().display_chain().c_str());
    for (auto _ : state) {
        auto profile = request->profile();
        if (!profile || !pnl::request::check_policy(*profile, request->workspaceRoot)) {
            return state.SkipWithError("profile or policy failed");
        }
    }
}

BENCHMARK(BM_FirstLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProfileAndPolicy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckMode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckModeTinyObjects)->Unit(benchmark::kMillisecond);

// ---- the whole program against jq ---------------------------------------------

std::filesystem::path program_dir;

struct Files {
    std::filesystem::path large, tiny;
};
Files* files = nullptr;

struct Totals {
    double seconds = 0;
    int runs = 0;
    long peak_kib = 0;
};
Totals launcher_large, jq_large, launcher_tiny, jq_tiny;

// Runs the program with stdin from `input` and stdout discarded; returns its
// exit status and adds its wall time to `totals`. With `peak`, the program
// runs under /usr/bin/time, which reports its peak resident size: a child
// started from this process directly would report this process's own peak,
// which the kernel carries across exec.
int run_child(std::vector<std::string> args, const std::filesystem::path& input, Totals& totals, bool peak) {
    const std::filesystem::path peak_file = files->large.parent_path() / "peak";
    if (peak) args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", peak_file.string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (peak) {
        long kib = 0;
        std::ifstream(peak_file) >> kib;
        totals.peak_kib = std::max(totals.peak_kib, kib);
    } else {
        totals.seconds += seconds;
        ++totals.runs;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_WholeProgramCheck(benchmark::State& state, bool tiny) {
    const std::string program = (program_dir / "production-native-launch").string();
    for (auto _ : state) {
        if (run_child({program, "--check-stdin"}, tiny ? files->tiny : files->large,
                      tiny ? launcher_tiny : launcher_large, false) != 0) {
            return state.SkipWithError("check mode refused the request");
        }
    }
    // Once more, after the timed loop, for the peak resident size.
    (void)run_child({program, "--check-stdin"}, tiny ? files->tiny : files->large, tiny ? launcher_tiny : launcher_large,
                    true);
}

void BM_JqCompact(benchmark::State& state, bool tiny) {
    const std::filesystem::path& file = tiny ? files->tiny : files->large;
    for (auto _ : state) {
        if (run_child({"jq", "-c", ".", file.string()}, "/dev/null", tiny ? jq_tiny : jq_large, false) != 0) {
            return state.SkipWithError("jq failed (is it installed?)");
        }
    }
}

BENCHMARK_CAPTURE(BM_WholeProgramCheck, large, false)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_JqCompact, large, false)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeProgramCheck, tiny_objects, true)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void note(const char* name, const Totals& ours, const Totals& jq, std::size_t line_bytes) {
    if (ours.runs == 0) return;
    const double line_mib = static_cast<double>(line_bytes) / (1024.0 * 1024);
    const double peak_mib = static_cast<double>(ours.peak_kib) / 1024.0;
    if (ours.peak_kib == 0) std::printf("note: %s: no peak resident size (is /usr/bin/time installed?)\n", name);
    std::printf("note: %s: check mode %.1f ms", name, 1000 * ours.seconds / ours.runs);
    if (jq.runs > 0) {
        const double theirs = jq.seconds / jq.runs;
        std::printf(", jq -c . %.1f ms, ratio %.2f (target <= 0.25)", 1000 * theirs, (ours.seconds / ours.runs) / theirs);
    }
    std::printf("; peak resident %.1f MiB = %.2f x the %.1f MiB line (target < 4)\n", peak_mib, peak_mib / line_mib,
                line_mib);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::strcmp(argv[1], "--write-request") == 0 ||
                      std::strcmp(argv[1], "--write-tiny-objects-request") == 0)) {
        const std::string& line = std::strcmp(argv[1], "--write-request") == 0 ? request_line() : tiny_objects_line();
        std::ofstream(argv[2], std::ios::binary) << line;
        std::cout << "wrote " << line.size() << " bytes to " << argv[2] << "\n";
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    program_dir = std::filesystem::absolute(argv[0]).parent_path();
    const auto dir = std::filesystem::temp_directory_path() / ("request_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    files = new Files{dir / "large.json", dir / "tiny.json"};
    std::ofstream(files->large, std::ios::binary) << request_line();
    std::ofstream(files->tiny, std::ios::binary) << tiny_objects_line();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    note("20,000 files", launcher_large, jq_large, request_line().size() - 1);
    note("tiny objects", launcher_tiny, jq_tiny, tiny_objects_line().size() - 1);
    std::filesystem::remove_all(dir);
    return 0;
}
