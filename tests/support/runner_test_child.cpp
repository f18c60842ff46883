// runner-test-child MODE [ARG]: a child for the command runner's tests, the
// same program on both platforms, so that what the runner does with a child
// is seen without Node.js.
//
//   streams N   N rounds of one line on stdout and one on stderr, then
//               200,000 bytes on stdout (more than one "output" frame)
//   echo        copies stdin to stdout until stdin ends, then exits 0
//   exit N      exits with N
//   sleep MS    sleeps, then exits 0
//   env NAME    writes NAME's value, or "<unset>", to stdout
//   cwd         writes the working directory to stdout
//   empty-write writes "before", then a write of zero bytes straight to the
//               stdout handle, then "after"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void put(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#endif
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string arg = argc > 2 ? argv[2] : "";
    if (mode == "streams") {
        const int rounds = std::atoi(arg.c_str());
        for (int i = 0; i < rounds; ++i) {
            put(stdout, "out " + std::to_string(i) + "\n");
            put(stderr, "err " + std::to_string(i) + "\n");
        }
        put(stdout, std::string(200'000, 'x'));
        return 0;
    }
    if (mode == "echo") {
        char buf[4096];
        for (;;) {
            const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
            if (n == 0) return 0;
            std::fwrite(buf, 1, n, stdout);
            std::fflush(stdout);
        }
    }
    if (mode == "exit") return std::atoi(arg.c_str());
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
        return 0;
    }
    if (mode == "env") {
        const char* value = std::getenv(arg.c_str());
        put(stdout, value != nullptr ? value : "<unset>");
        return 0;
    }
    if (mode == "empty-write") {
        put(stdout, "before");
        // On Windows the reader of a pipe sees a zero-byte write as a read
        // that succeeds with nothing, which is not the end of the stream.
#ifdef _WIN32
        DWORD written = 0;
        (void)::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr);
#else
        (void)::write(1, "", 0);
#endif
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        put(stdout, "after");
        return 0;
    }
    if (mode == "cwd") {
        put(stdout, std::filesystem::current_path().string());
        return 0;
    }
    std::fprintf(stderr, "runner-test-child: unknown mode\n");
    return 64;
}
