// Throughput of the runner's "output" frames over a real pipe, against a plain
// copy of the same bytes over the same pipe in the same run.
//
//   build/<dir>/bin/ipc_framed_bench
//
// One pipe connection (a Unix-domain socket in the host layer) serves every
// benchmark. A writer thread plays the runner: per iteration it sends one
// 64 KiB chunk, as an "output" frame (base64 in JSON behind a length prefix)
// or as the raw bytes. The measured thread plays the launcher: it reads the
// frame, decodes the message and the base64 back to bytes, or just reads the
// raw chunk. The counter "of_plain_copy" is the framed rate as a fraction of
// the plain copy's rate measured just before.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "os/pipes.hpp"
#include "protocol/ipc_framed.hpp"

namespace {

using namespace pnl;

constexpr std::size_t kChunkBytes = 64 * 1024;

// The scratch machine folder goes when the program ends, after the pipes in
// it have closed (members are destroyed in reverse order).
struct ScratchFolder {
    std::filesystem::path path;
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

struct Channel {
    ScratchFolder machine;
    os::Pipe writer;
    os::Pipe reader;
};

Channel& channel() {
    static Channel c = [] {
        std::random_device random;
        const auto machine = std::filesystem::temp_directory_path() / ("pnl-bench-" + std::to_string(random()));
        std::filesystem::create_directories(machine);
        ::setenv("LAUNCH_HOST_MACHINE", machine.c_str(), 1);
        const std::string name = R"(\\.\pipe\pnl-bench-output)";
        auto server = os::create_named_pipe(name, os::PipeDirection::outbound, "");
        if (!server) throw std::runtime_error(server.error().display_chain());
        auto client = os::open_named_pipe(name, os::PipeAccess::read);
        if (!client) throw std::runtime_error(client.error().display_chain());
        if (!server->connect()) throw std::runtime_error("connect");
        return Channel{ScratchFolder{machine}, std::move(*server).into_pipe(), std::move(*client)};
    }();
    return c;
}

std::string chunk() {
    std::string bytes(kChunkBytes, '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

double g_plain_copy_rate = 0;

// Runs `read_one` once per iteration while a thread runs `write_one` exactly
// as many times, so that every run leaves the pipe empty for the next.
template <class Write, class Read>
double pump(benchmark::State& state, Write write_one, Read read_one) {
    const auto iterations = state.max_iterations;
    std::thread writer([&] {
        for (benchmark::IterationCount i = 0; i < iterations; ++i) write_one();
    });
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) read_one();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkBytes));
    return static_cast<double>(state.iterations() * kChunkBytes) / seconds;
}

void plain_copy(benchmark::State& state) {
    Channel& c = channel();
    const std::string bytes = chunk();
    std::string into(kChunkBytes, '\0');
    g_plain_copy_rate = pump(
        state, [&] { (void)c.writer.write_all(bytes); },
        [&] {
            for (std::size_t got = 0; got < kChunkBytes;) {
                auto n = c.reader.read(std::span<char>(into.data() + got, kChunkBytes - got));
                if (!n || *n == 0) throw std::runtime_error("plain copy read failed");
                got += *n;
            }
            benchmark::DoNotOptimize(into.data());
        });
}

void output_frames(benchmark::State& state) {
    Channel& c = channel();
    const std::string bytes = chunk();
    protocol::PipeStream out(c.writer);
    protocol::PipeStream in(c.reader);
    const double rate = pump(
        state,
        [&] {
            const protocol::FramedMessage frame{6, protocol::OutputPayload{protocol::encode_bytes(bytes),
                                                                           protocol::OutputStream::out}};
            if (!protocol::write_frame(out, frame)) throw std::runtime_error("write frame failed");
        },
        [&] {
            auto frame = protocol::read_frame(in);
            if (!frame || !frame->has_value()) throw std::runtime_error("read frame failed");
            auto decoded = protocol::decode_bytes(std::get<protocol::OutputPayload>((*frame)->message).data_b64);
            if (!decoded || decoded->size() != kChunkBytes) throw std::runtime_error("decode failed");
            benchmark::DoNotOptimize(decoded->data());
        });
    if (g_plain_copy_rate > 0) state.counters["of_plain_copy"] = rate / g_plain_copy_rate;
}

}  // namespace

BENCHMARK(plain_copy)->Name("pipe/plain_copy_64KiB")->UseRealTime();
BENCHMARK(output_frames)->Name("pipe/output_frames_64KiB")->UseRealTime();

BENCHMARK_MAIN();
