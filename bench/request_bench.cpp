// Check mode on the largest request the launcher takes:
// 20,000 payload files on one line just under 8 MiB.
//
//   build/native-release/bin/request_bench
//   build/native-release/bin/request_bench --write-request /tmp/large.json
//     (writes that request, for timing the whole program with hyperfine)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "launcher/input.hpp"
#include "launcher/main.hpp"
#include "launcher/provider_template.hpp"

namespace {

using pnl::json::Value;

constexpr std::size_t kFiles = 20'000;

// The example request's shape with 20,000 files whose paths are long enough to
// bring the line close to the 8 MiB limit.
std::string largest_request_line() {
    Value config = *pnl::json::parse(pnl::launcher::kProviderTemplate);
    config["provider"]["tolva"]["options"] = {{"baseURL", "http://127.0.0.1:43110/v1"}, {"apiKey", std::string(64, 'b')}};
    Value files = Value::array();
    const char* fixed[] = {"runtime/node/node.exe", "runtime/native/production-native-launch.exe",
                           "runtime/native/quarn-command-runner.exe", "runtime/native/quarn-windows-sandbox-setup.exe",
                           "runtime/native/quarn-windows-managed-deny-probe.exe", "runtime/native/libunwind.dll",
                           "core/main/index.js", "core/main/sidecar.js", "desktop/native-realpath.mjs",
                           "desktop/production-directory-boundary.mjs", "desktop/production-core-control.mjs"};
    for (const char* p : fixed) files.push_back({{"path", p}, {"sha256", std::string(64, 'c')}, {"bytes", 4096}});
    const std::string padding(270, 'p');
    for (std::size_t i = files.size(); i < kFiles; ++i) {
        files.push_back({{"path", "core/node_modules/pkg" + std::to_string(i) + "/" + padding + "/index.js"},
                         {"sha256", std::string(64, 'd')},
                         {"bytes", 100}});
    }
    Value q = {{"kind", "B-production-native-launch-v1"},
               {"applicationRoot", "C:\\Program Files\\Tolva"},
               {"userDataRoot", "C:\\Users\\ada\\AppData\\Roaming\\Tolva"},
               {"nativeStateRoot", "C:\\Users\\ada\\AppData\\Local\\Tolva\\native"},
               {"workspaceRoot", "C:\\Users\\ada\\projects\\atlas"},
               {"preparationRoot", "C:\\Users\\ada\\AppData\\Local\\Tolva\\prepared"},
               {"channel", std::string(32, 'e')},
               {"bootstrapSHA256", std::string(64, 'f')},
               {"nodeRelative", "runtime/node/node.exe"},
               {"files", files},
               {"providerConfig", config}};
    std::string line = q.dump();
    // Pad with JSON whitespace to exactly the limit: the largest line there is.
    if (line.size() > pnl::launcher::kMaxRequestLine) {
        std::cerr << "the generated request is longer than a request may be\n";
        std::exit(1);
    }
    line.append(pnl::launcher::kMaxRequestLine - line.size(), ' ');
    return line;
}

const std::string& request_line() {
    static const std::string line = largest_request_line() + "\n";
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
        benchmark::DoNotOptimize(pnl::launcher::first_line(in));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_line().size()));
}

void BM_Decode(benchmark::State& state) {
    const std::string_view line(request_line().data(), request_line().size() - 1);
    for (auto _ : state) benchmark::DoNotOptimize(pnl::launcher::decode_request(line));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_Validate(benchmark::State& state) {
    const auto request = pnl::launcher::decode_request(std::string_view(request_line()).substr(0, request_line().size() - 1));
    if (!request) {
        state.SkipWithError(request.error().display_chain().c_str());
        return;
    }
    for (auto _ : state) {
        const auto ok = pnl::launcher::validate(*request);
        if (!ok) state.SkipWithError(ok.error().display_chain().c_str());
    }
}

// Everything check mode does before its verdict: the request, its
// permission profile, the resolution for the Windows sandbox and the policy check.
void BM_CheckMode(benchmark::State& state) {
    for (auto _ : state) {
        MemoryInput in(request_line());
        auto line = pnl::launcher::first_line(in);
        if (!line) return state.SkipWithError(line.error().display_chain().c_str());
        auto request = pnl::launcher::decode_request(*line);
        if (!request) return state.SkipWithError(request.error().display_chain().c_str());
        if (!pnl::launcher::validate(*request)) return state.SkipWithError("validation failed");
        auto profile = request->profile();
        if (!profile) return state.SkipWithError(profile.error().display_chain().c_str());
        if (!pnl::launcher::check_policy(*profile, request->workspaceRoot)) return state.SkipWithError("policy refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_line().size()));
}

void BM_ProfileAndPolicy(benchmark::State& state) {
    const auto request = pnl::launcher::decode_request(std::string_view(request_line()).substr(0, request_line().size() - 1));
    if (!request) return state.SkipWithError(request.error().display_chain().c_str());
    for (auto _ : state) {
        auto profile = request->profile();
        if (!profile || !pnl::launcher::check_policy(*profile, request->workspaceRoot)) {
            return state.SkipWithError("profile or policy failed");
        }
    }
}

BENCHMARK(BM_FirstLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProfileAndPolicy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckMode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-request") == 0) {
        std::ofstream(argv[2], std::ios::binary) << request_line();
        std::cout << "wrote " << request_line().size() << " bytes to " << argv[2] << "\n";
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
