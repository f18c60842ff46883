// Payload verification of 1 GiB of start-up files (one 512 MiB node.exe and
// 512 scripts of 1 MiB), against `openssl dgst -sha256` over the same files in
// the same run. The target: at least 90% of OpenSSL's throughput, and a peak
// resident size under 64 MiB however large the files (they are hashed in
// bounded pieces, never held whole).
//
//   build/<dir>/bin/files_bench
//
// The payload is written once to a fresh folder under the temporary
// directory, so both sides read it from the page cache; the note printed at
// the end gives both throughputs, their ratio and the peak resident size.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "launcher/files.hpp"
#include "os/hashing.hpp"
#include "tests/support/scratch_drive.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pnl::launcher::Request;

// 512 MiB for node.exe plus 512 scripts of 1 MiB gives 1024 MiB, so kTotalBytes is exactly 1 GiB
// and `gib` in main is 1.0.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kNodeBytes = 512 * kMiB;
constexpr int kScripts = 512;
constexpr std::uint64_t kScriptBytes = kMiB;
constexpr std::uint64_t kTotalBytes = kNodeBytes + kScripts * kScriptBytes;
constexpr int kIterations = 5;
constexpr double kTargetRatio = 0.90;
constexpr double kTargetSpeedRatio = 0.95;
constexpr double kTargetPeakMiB = 64;

// Owns the scratch drive that holds the files. host_files[i] is the host path of request.files[i],
// so one index pairs a request entry with its file on disk.
struct Payload {
    pnl::test::ScratchDrive drive;
    Request request;
    std::vector<std::string> host_files;  // in request order
};

// Built by make_payload before any benchmark runs and deleted at the end of main.
Payload* payload = nullptr;
// Accumulated by the benchmarks across iterations and read by main for the final note, independent
// of the library's own timing.
double verify_seconds = 0, openssl_seconds = 0;
int verify_runs = 0, openssl_runs = 0;

// Pseudo-random content, written through one bounded buffer.
void write_file(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(kMiB / 8);
    // Each file gets its own seed, so file contents differ. The +1 keeps the start state nonzero
    // for seed 0, which would otherwise shift and xor to zero words forever.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& word : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            word = x;
        }
        const std::uint64_t n = std::min<std::uint64_t>(bytes - done, kMiB);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    // Checked once after the loop, because a failed write leaves the stream's fail state set for
    // every later write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Runs `openssl dgst -sha256` over every payload file, returns its output.
std::string run_openssl(const std::vector<std::string>& files) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the child's copy of the read end is
    // closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start openssl");
    // The parent's write end is already closed, so the read loop ends once openssl exits; with it
    // still open, read would never return 0.
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal or a nonzero exit both count as failure, so a partial digest list is never
    // returned.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl failed");
    return out;
}

// "SHA2-256(path)= digest" (or "SHA256(path)= digest") per line.
std::map<std::string, std::string> parse_digests(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto open = line.find('(');
        // The last ")= " is used, so the key is everything between the first '(' and it. For
        // example, "SHA2-256(/t/a.js)= 9f" maps "/t/a.js" to "9f".
        const auto close = line.rfind(")= ");
        // Lines without both markers, such as blank or error lines, are skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        out[line.substr(open + 1, close - open - 1)] = line.substr(close + 3);
    }
    return out;
}

void make_payload() {
    payload = new Payload();
    auto& d = payload->drive;
    // Creates the folder tree under the scratch drive that the request's roots below point into.
    for (const char* dir : {"app", "user\\core", "state", "work", "prep"}) d.mkdir(dir);
    for (const char* dir : {"desktop", "credentials", "session", "home", "logs", "crashes", "tmp"}) {
        d.mkdir(std::string("user\\") + dir);
    }
    for (const char* dir : {"home\\AppData\\Roaming", "home\\AppData\\Local", "tmp", "data", "config", "cache", "state"}) {
        d.mkdir(std::string("user\\core\\") + dir);
    }
    const std::string bootstrap = "export {};\n";
    d.write("prep\\core-bootstrap.mjs", bootstrap);

    Request& q = payload->request;
    q.applicationRoot = d.win("app");
    q.userDataRoot = d.win("user");
    q.nativeStateRoot = d.win("state");
    q.workspaceRoot = d.win("work");
    q.preparationRoot = d.win("prep");
    q.nodeRelative = "runtime/node/node.exe";

    std::vector<std::pair<std::string, std::uint64_t>> files = {{"runtime/node/node.exe", kNodeBytes}};
    for (int i = 0; i < kScripts; ++i) {
        // Scripts go in 8 folders of 64 each; i = 130 gives core/main/m2/s130.js.
        files.emplace_back("core/main/m" + std::to_string(i / 64) + "/s" + std::to_string(i) + ".js", kScriptBytes);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path host = d.host("app/" + files[i].first);
        write_file(host, files[i].second, i);
        payload->host_files.push_back(host.string());
    }
    // The declared digests come from OpenSSL's command, not from the code
    // under test.
    auto digests = parse_digests(run_openssl(payload->host_files));
    // The bootstrap file gets its own openssl run; its output has a single line, whose digest is
    // taken.
    digests["bootstrap"] = parse_digests(run_openssl({d.host("prep/core-bootstrap.mjs").string()})).begin()->second;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // openssl echoes each path as it was given, so its digest is keyed by the host path. at()
        // throws if a file's line is absent.
        q.files.push_back({files[i].first, digests.at(payload->host_files[i]), files[i].second});
    }
    q.bootstrapSHA256 = digests["bootstrap"];
    // Verified once before any timing, so a payload that fails aborts the run instead of being
    // timed.
    auto check = pnl::launcher::verify(q);
    if (!check) throw std::runtime_error("the payload does not verify: " + check.error().display_chain());
}

void BM_verify(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The time is taken around verify alone, so the final note's throughput excludes the
        // library's loop overhead.
        auto pins = pnl::launcher::verify(payload->request);
        verify_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++verify_runs;
        if (!pins) state.SkipWithError(pins.error().display_chain().c_str());
        benchmark::DoNotOptimize(pins);
    }
    // Each iteration counts the full 1 GiB payload.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

void BM_openssl_dgst(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The time includes starting the openssl process, as a user running the command would see
        // it.
        benchmark::DoNotOptimize(run_openssl(payload->host_files));
        openssl_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++openssl_runs;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

// What `openssl speed -bytes 16384 sha256` measures: one core hashing 16 KiB
// blocks that are already in memory, through the same library, so nothing
// but the hashing itself.
double speed_seconds = 0, speed_bytes = 0;
void BM_hash_in_memory(benchmark::State& state) {
    const auto provider = pnl::os::Sha256Provider::open();
    if (!provider) return state.SkipWithError(provider.error().display_chain().c_str());
    // 1 GiB in 16 KiB blocks gives 65536 updates per iteration.
    const std::string block(16 * 1024, 'x');
    for (auto _ : state) {
        // A fresh stream per iteration; only the updates and finish are inside the timed span.
        auto stream = provider->stream();
        if (!stream) return state.SkipWithError(stream.error().display_chain().c_str());
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t done = 0; done < kTotalBytes; done += block.size()) {
            if (!stream->update(block)) return state.SkipWithError("hash data");
        }
        benchmark::DoNotOptimize(stream->finish());
        speed_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        speed_bytes += static_cast<double>(kTotalBytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

// Fixed at 5 iterations with real time, since openssl's work happens in a child process that CPU
// time would not count.
BENCHMARK(BM_verify)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_hash_in_memory)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_openssl_dgst)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Flags are parsed before the payload is written, and the payload exists before any benchmark
    // starts.
    benchmark::Initialize(&argc, argv);
    make_payload();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // The peak covers this whole process, including the payload writing, not just verify.
    const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    const double gib = static_cast<double>(kTotalBytes) / (1024.0 * 1024 * 1024);
    // A benchmark filter can leave either side unrun, so the ratio is printed only when both ran.
    if (verify_runs > 0 && openssl_runs > 0) {
        // GiB per second over all runs; for example, 5 runs in 2.5 s give 1.0 × 5 / 2.5 = 2.0
        // GiB/s.
        const double ours = gib * verify_runs / verify_seconds;
        const double theirs = gib * openssl_runs / openssl_seconds;
        std::printf("\nnote: verify %.3f GiB/s, openssl dgst -sha256 %.3f GiB/s, ratio %.1f%% (target >= %.0f%%)\n", ours,
                    theirs, 100 * ours / theirs, 100 * kTargetRatio);
        // Printed only when the in-memory benchmark ran and recorded time.
        if (speed_seconds > 0) {
            const double speed = speed_bytes / (1024.0 * 1024 * 1024) / speed_seconds;
            std::printf("note: one core hashing in memory (openssl speed's measure) %.3f GiB/s; verify at %.1f%% of it "
                        "(target >= %.0f%%)\n",
                        speed, 100 * ours / speed, 100 * kTargetSpeedRatio);
        }
    }
    std::printf("note: peak resident size of this process %.1f MiB (target < %.0f MiB)\n", peak_mib, kTargetPeakMiB);
    delete payload;
    return 0;
}
