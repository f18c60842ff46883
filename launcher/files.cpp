#include "launcher/files.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/ascii.hpp"
#include "common/path_text.hpp"
#include "common/unicode_case.hpp"
#include "common/utf.hpp"
#include "launcher/diagnostics.hpp"
#include "os/hashing.hpp"

namespace pnl::launcher {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Length of the part of a path that has no parent: "C:\" or "C:" for a
// drive path, one separator for a rooted one, nothing for a relative one.
std::size_t root_length(std::string_view path) {
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ascii_is_alpha(path[0]);
    if (drive) return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
    return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

// The parent as Windows reads a path (either separator, repeated separators
// as one), as a prefix of the same text; nullopt for a root or a single
// relative component.
std::optional<std::string_view> parent(std::string_view path) {
    const std::size_t root = root_length(path);
    std::size_t end = path.size();
    while (end > root && is_separator(path[end - 1])) --end;
    if (end <= root) return std::nullopt;
    while (end > root && !is_separator(path[end - 1])) --end;
    if (end == 0) return std::nullopt;
    while (end > root && is_separator(path[end - 1])) --end;
    return path.substr(0, end);
}

// The components of a path for a prefix test: the drive letter without its
// case (as Windows compares prefixes), every other component exactly.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    const std::size_t root = root_length(path);
    std::string head(path.substr(0, root));
    for (char& c : head) {
        c = c == '/' ? '\\' : ascii_to_upper(c);
    }
    if (!head.empty()) out.push_back(head);
    std::string_view rest = path.substr(root);
    while (!rest.empty()) {
        const auto sep = std::find_if(rest.begin(), rest.end(), is_separator) - rest.begin();
        if (sep > 0) out.emplace_back(rest.substr(0, static_cast<std::size_t>(sep)));
        rest.remove_prefix(std::min(rest.size(), static_cast<std::size_t>(sep) + 1));
    }
    return out;
}

bool inside(const std::vector<std::string>& ancestor, const std::vector<std::string>& root) {
    return ancestor.size() >= root.size() && std::equal(root.begin(), root.end(), ancestor.begin());
}

// Lists each directory once per run, by its lowercased text.
class DirectoryPlan {
public:
    explicit DirectoryPlan(std::vector<PinStep>& steps) : steps_(steps) {}

    void add(std::string_view directory) {
        if (keys_.insert(to_lowercase(directory)).second) {
            steps_.push_back({PinStep::Kind::directory, std::string(directory), 0});
        }
    }

    // The path itself, then each ancestor up to and including its root.
    void add_tree(std::string_view path) {
        for (std::optional<std::string_view> p = path; p; p = parent(*p)) add(*p);
    }

private:
    std::vector<PinStep>& steps_;
    std::unordered_set<std::string> keys_;
};

// Provider failures are reported by their code alone: their status is not an
// operating-system error code and must not show as one.
Result<os::Sha256Provider> open_provider() {
    auto provider = os::Sha256Provider::open();
    if (!provider) return fail("B_LAUNCH_HASH_PROVIDER");
    return std::move(*provider);
}

// One piece of a file on its way to the hash. Its storage is not cleared
// first: every byte hashed is one just read into it. (Clearing a fresh
// megabyte, and the page faults that come with it, cost more than a small
// file's hashing.)
struct HashBuffer {
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kHashChunkBytes);
    [[nodiscard]] std::span<char> span() const { return {bytes.get(), kHashChunkBytes}; }
};

// Reads up to `limit` bytes of the file and hashes them as they come;
// returns how many there were.
Result<std::uint64_t> hash_in_turn(const os::FileHandle& handle, std::uint64_t limit, os::Sha256Stream& stream,
                                   std::span<char> buffer) {
    std::uint64_t total = 0;
    while (total < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
        TRY_ASSIGN(const std::size_t n, os::read_file(handle, std::span<char>(buffer.data(), want)));
        if (n == 0) break;
        total += n;
        if (!stream.update(std::string_view(buffer.data(), n))) return fail("B_LAUNCH_HASH");
    }
    return total;
}

// As hash_in_turn, with the reading on a second thread one piece ahead of
// the hashing, so that a large file (the runtime) costs about its hashing
// alone. The two pieces are handed back and forth; a piece of no bytes ends
// the file (its end, the limit, or a read error).
Result<std::uint64_t> hash_reading_ahead(const os::FileHandle& handle, std::uint64_t limit, os::Sha256Stream& stream,
                                         std::span<char> buffer) {
    struct Piece {
        std::span<char> bytes;
        std::size_t size = 0;
        bool filled = false;
    };
    const HashBuffer second;
    std::array<Piece, 2> pieces{Piece{buffer}, Piece{second.span()}};
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    std::optional<Error> read_error;

    const auto read_pieces = [&] {
        std::uint64_t total = 0;
        for (std::size_t k = 0;; ++k) {
            Piece& piece = pieces[k % 2];
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stop || !piece.filled; });
                if (stop) return;
            }
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.bytes.size(), limit - total));
            auto n = want == 0 ? Result<std::size_t>(0) : os::read_file(handle, std::span<char>(piece.bytes.data(), want));
            const std::lock_guard lock(mutex);
            piece.size = n ? *n : 0;
            piece.filled = true;
            if (!n) read_error.emplace(std::move(n.error()));
            changed.notify_all();
            if (piece.size == 0) return;
            total += piece.size;
        }
    };
    std::thread reader;
    try {
        reader = std::thread(read_pieces);
    } catch (const std::system_error&) {
        return hash_in_turn(handle, limit, stream, buffer);  // no thread to spare: read in turn
    }
    const auto finish = [&] {
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
        reader.join();
    };

    std::uint64_t total = 0;
    for (std::size_t k = 0;; ++k) {
        Piece& piece = pieces[k % 2];
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return piece.filled; });
        }
        if (piece.size == 0) break;
        if (!stream.update(std::string_view(piece.bytes.data(), piece.size))) {
            finish();
            return fail("B_LAUNCH_HASH");
        }
        total += piece.size;
        {
            const std::lock_guard lock(mutex);
            piece.filled = false;
        }
        changed.notify_all();
    }
    finish();
    if (read_error) return pnl::unexpected(std::move(*read_error));
    return total;
}

// Size, then content, through the pinned handle. At most "bytes" + 1 bytes
// are read, so a file that grew after its size was taken is noticed without
// reading all of it; they are hashed as they arrive, never held whole.
Result<void> check_startup_file(const os::FileHandle& handle, const PayloadFileRef declared, HashBuffer& buffer) {
    TRY_ASSIGN(const os::HandleMetadata metadata, os::handle_metadata(handle));
    if (metadata.size != declared.bytes) return fail("B_LAUNCH_FILE_SIZE");

    TRY_ASSIGN(const os::Sha256Provider provider, open_provider());
    auto stream = provider.stream();
    if (!stream) return fail("B_LAUNCH_HASH");
    const std::uint64_t limit = declared.bytes == UINT64_MAX ? declared.bytes : declared.bytes + 1;
    TRY_ASSIGN(const std::uint64_t total, declared.bytes >= kReadAheadFromBytes
                                              ? hash_reading_ahead(handle, limit, *stream, buffer.span())
                                              : hash_in_turn(handle, limit, *stream, buffer.span()));
    if (total != declared.bytes) return fail("B_LAUNCH_PAYLOAD_HASH");
    if (total > kMaxHashBytes) return fail("B_LAUNCH_HASH_LIMIT");
    auto digest = stream->finish();
    if (!digest) return fail("B_LAUNCH_HASH");
    if (lower_hex(*digest) != declared.sha256) return fail("B_LAUNCH_PAYLOAD_HASH");
    return {};
}

Result<void> check_bootstrap(const os::FileHandle& handle, std::string_view declared_sha256) {
    std::string content(kMaxBootstrapBytes + 1, '\0');
    TRY_ASSIGN(const std::size_t n, os::read_file_until_full(handle, content));
    if (n > kMaxBootstrapBytes) return fail("B_LAUNCH_BOOTSTRAP_HASH");
    content.resize(n);
    TRY_ASSIGN(const std::string digest, hash(content));
    if (digest != declared_sha256) return fail("B_LAUNCH_BOOTSTRAP_HASH");
    return {};
}

}  // namespace

Result<os::FileHandle> pin(std::string_view path, bool directory) {
    TRY_ASSIGN(os::FileHandle handle, os::open_pinned(path, directory));
    auto identity = os::file_identity(handle);
    if (!identity) return fail("B_LAUNCH_FILE_ID");
    if (identity->reparse_point) return fail("B_LAUNCH_FILE_ALIAS");
    TRY_ASSIGN(const os::HandleMetadata metadata, os::handle_metadata(handle));
    if (metadata.directory != directory) return fail("B_LAUNCH_FILE_ALIAS");
    // A second name would let the content change through a path nobody pinned.
    if (!directory && identity->link_count != 1) return fail("B_LAUNCH_FILE_ALIAS");
    return handle;
}

Result<std::string> hash(std::string_view bytes) {
    if (bytes.size() > kMaxHashBytes) return fail("B_LAUNCH_HASH_LIMIT");
    TRY_ASSIGN(const os::Sha256Provider provider, open_provider());
    auto digest = provider.hash(bytes);
    if (!digest) return fail("B_LAUNCH_HASH");
    return lower_hex(*digest);
}

std::u16string wide(std::string_view text) {
    std::u16string out = utf::to_utf16_lossy(text);
    out += u'\0';
    return out;
}

std::vector<PinStep> pin_plan(const Request& request) {
    std::vector<PinStep> steps;
    DirectoryPlan directories(steps);
    for (const std::string* root : {&request.applicationRoot, &request.userDataRoot, &request.preparationRoot,
                                    &request.nativeStateRoot}) {
        directories.add_tree(*root);
    }
    directories.add_tree(request.workspaceRoot);
    directories.add_tree(request.core());
    for (const std::string& denied : request.denied()) directories.add_tree(denied);

    const std::vector<std::string> application = components(request.applicationRoot);
    for (std::size_t i = 0; i < request.files.size(); ++i) {
        const PayloadFileRef file = request.files[i];
        if (!startup_file(file.path, request.nodeRelative)) continue;
        std::string full = join_path(request.applicationRoot, file.path);
        for (std::optional<std::string_view> dir = parent(full); dir && inside(components(*dir), application);
             dir = parent(*dir)) {
            directories.add(*dir);
        }
        steps.push_back({PinStep::Kind::startup_file, std::move(full), i});
    }

    steps.push_back({PinStep::Kind::bootstrap, request.bootstrap(), 0});
    const std::string core = request.core();
    for (std::string_view sub : kCoreDirectories) {
        steps.push_back({PinStep::Kind::directory, join_path(core, sub), 0});
    }
    return steps;
}

Result<Pins> verify(const Request& request) {
    Pins pins;
    // One for all the files, rather than a fresh one for each.
    std::optional<HashBuffer> buffer;
    for (const PinStep& step : pin_plan(request)) {
        // An error returns here and `pins` closes what was opened so far.
        TRY_ASSIGN(os::FileHandle handle, pin(step.path, step.kind == PinStep::Kind::directory));
        if (step.kind == PinStep::Kind::startup_file) {
            if (!buffer) buffer.emplace();
            TRY(check_startup_file(handle, request.files[step.file], *buffer));
        } else if (step.kind == PinStep::Kind::bootstrap) {
            TRY(check_bootstrap(handle, request.bootstrapSHA256));
        }
        pins.handles_.push_back(std::move(handle));
    }
    return pins;
}

std::string expected_location(const Request& request) {
    return join_path(join_path(join_path(request.applicationRoot, "runtime"), "native"), "production-native-launch.exe");
}

Result<void> check_location(std::string_view expected, std::string_view executable) {
    if (!ascii_iequal(expected, executable)) return fail(Code{kLocationStage});
    return {};
}

}  // namespace pnl::launcher
