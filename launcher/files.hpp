// Payload verification. Before a session starts, the launcher proves that
// what the child will run is exactly what the desktop application declared,
// and holds it so while the child runs: every directory on the way to the
// request's roots, the directories the profile names, each start-up file and
// the bootstrap script are opened (never through a link) and kept open; each
// start-up file's size and SHA-256 and the bootstrap script's SHA-256 are
// checked through the very handles that stay open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/files.hpp"
#include "request/request.hpp"
#include "request/validate.hpp"

namespace pnl::launcher {

// The request layer's names, as the launcher's modules use them.
using request::PayloadFileRef;
using request::Request;
using request::startup_file;

// The most that `hash` takes in one piece.
inline constexpr std::uint64_t kMaxHashBytes = 512ull * 1024 * 1024;
// The largest bootstrap script; one byte more is read to notice a longer one.
inline constexpr std::size_t kMaxBootstrapBytes = 128 * 1024;
// Start-up files are hashed in pieces of this size, so that memory stays flat
// however large a file is.
inline constexpr std::size_t kHashChunkBytes = 1024 * 1024;
// A file of this size or more is read on a second thread while it is hashed;
// for a smaller one the thread would cost more than the overlap saves.
inline constexpr std::uint64_t kReadAheadFromBytes = 8 * kHashChunkBytes;

// The directories under `core` that the child's environment names; each must
// exist.
inline constexpr std::string_view kCoreDirectories[] = {
    "home", "home/AppData/Roaming", "home/AppData/Local", "tmp", "data", "config", "cache", "state",
};

// Every handle `verify` opened, in the order it opened them. Owning them is
// all it does: dropping it closes them.
class Pins {
public:
    Pins() = default;
    Pins(Pins&&) = default;
    Pins& operator=(Pins&&) = default;
    Pins(const Pins&) = delete;
    Pins& operator=(const Pins&) = delete;

private:
    friend Result<Pins> verify(const Request& request);
    std::vector<os::FileHandle> handles_;
};

// Opens `path` as itself and checks that it is what is expected: no link or
// other reparse point, a directory exactly when `directory` is set, and a
// file with no other name (hard link) than this one.
[[nodiscard]] Result<os::FileHandle> pin(std::string_view path, bool directory);

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
[[nodiscard]] Result<std::string> hash(std::string_view bytes);

// UTF-16 code units of `text` and one terminating zero; ill-formed UTF-8
// becomes U+FFFD.
[[nodiscard]] std::u16string wide(std::string_view text);

// Opens, checks and holds the payload of a validated request.
[[nodiscard]] Result<Pins> verify(const Request& request);

// One opening that `verify` makes, in its order: a directory, a start-up file
// (with the index of its declaration in the request) or the bootstrap script.
struct PinStep {
    enum class Kind { directory, startup_file, bootstrap };
    Kind kind = Kind::directory;
    std::string path;
    std::size_t file = 0;  // index into Request::files for a start-up file

    friend bool operator==(const PinStep&, const PinStep&) = default;
};

// What `verify` opens, in order, before anything is opened. Each directory
// is listed once, by its path text lowercased, except the directories under
// `core`, which are always listed.
[[nodiscard]] std::vector<PinStep> pin_plan(const Request& request);

// The place the launcher must run from: the application root joined with
// runtime\native\production-native-launch.exe.
[[nodiscard]] std::string expected_location(const Request& request);

// Whether the running executable's path is the expected one: equal up to
// ASCII letter case, with no other normalisation (forward slashes, short
// names and non-ASCII case all differ). Fails with the location stage code.
[[nodiscard]] Result<void> check_location(std::string_view expected, std::string_view executable);

}  // namespace pnl::launcher
