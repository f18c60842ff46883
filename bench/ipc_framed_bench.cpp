// Throughput of the runner's "output" frames over a real pipe, against a plain
// copy of the same bytes over the same pipe in the same run.
//
//   build/<dir>/bin/ipc_framed_bench
//
// One pipe connection (a Unix-domain socket in the host layer) serves every
// pipe benchmark. A writer thread plays the runner: per iteration it sends one
// 64 KiB chunk, as an "output" frame (base64 in JSON behind a length prefix)
// or as the raw bytes. The measured thread plays the launcher: it reads the
// frame and gets the chunk's bytes back, or just reads the raw chunk. The
// counter "of_plain_copy" is the framed rate as a fraction of the plain
// copy's rate measured just before. The frame benchmarks differ in the path
// they take:
//   output_frames      the stream reader: compact form recognised, base64
//                      decoded from the frame into storage it keeps
//   output_read_frame  read_frame, then decode_bytes of the message's text
//   output_strict      the strict decoder (a JSON tree) for every frame, as
//                      any other spelling of the message would be read
// The in-memory benchmarks time base64 and the writing of "stdin" frames.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "os/pipes.hpp"
#include "common/base64.hpp"
#include "protocol/frame_fast_path.hpp"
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
        auto server = os::create_named_pipe(name, os::PipeDirection::outbound, "D:(A;;GA;;;OW)");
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

void report_fraction(benchmark::State& state, double rate) {
    if (g_plain_copy_rate > 0) state.counters["of_plain_copy"] = rate / g_plain_copy_rate;
}

void output_frames(benchmark::State& state) {
    Channel& c = channel();
    const std::string bytes = chunk();
    protocol::PipeStream out(c.writer);
    protocol::PipeStream in(c.reader);
    std::string scratch;
    protocol::StreamFrameReader reader;
    const double rate = pump(
        state,
        [&] {
            if (!protocol::write_data_frame(out, protocol::DataKind::child_stdout, bytes, scratch)) {
                throw std::runtime_error("write frame failed");
            }
        },
        [&] {
            auto frame = reader.read(in);
            if (!frame || !frame->has_value()) throw std::runtime_error("read frame failed");
            const auto* data = std::get_if<protocol::StreamData>(&**frame);
            if (data == nullptr || data->bytes.size() != kChunkBytes) throw std::runtime_error("decode failed");
            benchmark::DoNotOptimize(data->bytes.data());
        });
    report_fraction(state, rate);
}

void output_read_frame(benchmark::State& state) {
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
    report_fraction(state, rate);
}

void output_strict(benchmark::State& state) {
    Channel& c = channel();
    const std::string bytes = chunk();
    protocol::PipeStream out(c.writer);
    protocol::PipeStream in(c.reader);
    std::string scratch;
    protocol::FrameBuffer buffer;
    std::string decoded;
    const double rate = pump(
        state,
        [&] {
            if (!protocol::write_data_frame(out, protocol::DataKind::child_stdout, bytes, scratch)) {
                throw std::runtime_error("write frame failed");
            }
        },
        [&] {
            auto body = buffer.read_body(in);
            if (!body || !body->has_value()) throw std::runtime_error("read frame failed");
            auto message = protocol::decode_framed_message(**body);
            if (!message) throw std::runtime_error("decode failed");
            const auto& data = std::get<protocol::OutputPayload>(message->message).data_b64;
            if (!base64::decode_into(data, base64::Alphabet::standard, decoded) || decoded.size() != kChunkBytes) {
                throw std::runtime_error("decode failed");
            }
            benchmark::DoNotOptimize(decoded.data());
        });
    report_fraction(state, rate);
}

void base64_encode(benchmark::State& state) {
    const std::string bytes = chunk();
    for (auto _ : state) {
        std::string text = base64::encode(bytes);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkBytes));
}

void base64_decode(benchmark::State& state) {
    const std::string text = base64::encode(chunk());
    std::string out;
    for (auto _ : state) {
        if (!base64::decode_into(text, base64::Alphabet::standard, out)) throw std::runtime_error("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunkBytes));
}

// One 8 KiB read of the launcher's input as the frame that carries it: by the
// stream writer, and by the general writer from the message.
constexpr std::size_t kInputChunkBytes = 8 * 1024;

class NullWriter final : public protocol::ByteWriter {
public:
    Result<void> write_all(std::string_view bytes) override {
        benchmark::DoNotOptimize(bytes.data());
        return {};
    }
    Result<void> flush() override { return {}; }
};

void stdin_frame_fast(benchmark::State& state) {
    const std::string bytes = chunk().substr(0, kInputChunkBytes);
    NullWriter out;
    std::string scratch;
    for (auto _ : state) {
        if (!protocol::write_data_frame(out, protocol::DataKind::child_stdin, bytes, scratch)) {
            throw std::runtime_error("write failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputChunkBytes));
}

void stdin_frame_general(benchmark::State& state) {
    const std::string bytes = chunk().substr(0, kInputChunkBytes);
    NullWriter out;
    for (auto _ : state) {
        const protocol::FramedMessage message{6, protocol::StdinPayload{protocol::encode_bytes(bytes)}};
        if (!protocol::write_frame(out, message)) throw std::runtime_error("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputChunkBytes));
}

}  // namespace

BENCHMARK(plain_copy)->Name("pipe/plain_copy_64KiB")->UseRealTime();
BENCHMARK(output_frames)->Name("pipe/output_frames_64KiB")->UseRealTime();
BENCHMARK(output_read_frame)->Name("pipe/output_read_frame_64KiB")->UseRealTime();
BENCHMARK(output_strict)->Name("pipe/output_strict_64KiB")->UseRealTime();
BENCHMARK(base64_encode)->Name("memory/base64_encode_64KiB");
BENCHMARK(base64_decode)->Name("memory/base64_decode_64KiB");
BENCHMARK(stdin_frame_fast)->Name("memory/stdin_frame_8KiB_stream_writer");
BENCHMARK(stdin_frame_general)->Name("memory/stdin_frame_8KiB_general_writer");

BENCHMARK_MAIN();
