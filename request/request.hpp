// The launch request: reading its line, decoding it, and the rules that a
// decoded request must satisfy before anything is derived from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "os/stdio.hpp"
#include "permissions/profile.hpp"

namespace pnl::request {

// The longest request line, without its line feed.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024 * 1024;

inline constexpr std::string_view kRequestKind = "B-production-native-launch-v1";

enum class NetworkPolicy { loopback_only, enabled };

// One payload file as a caller gives it.
struct PayloadFile {
    std::string path;
    std::string sha256;
    std::uint64_t bytes = 0;
};

// One payload file as the request holds it; it borrows the request's text.
struct PayloadFileRef {
    std::string_view path;
    std::string_view sha256;
    std::uint64_t bytes = 0;
};

// The request's payload files. Their text lies end to end in one buffer, so
// that 20,000 entries cost one allocation and the pages they fill rather
// than 40,000 small strings, whose allocation alone cost a large request
// about a third of its check. A reference stays valid until the next
// change, as for a vector's elements.
class PayloadFiles {
public:
    class iterator {
    public:
        using value_type = PayloadFileRef;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        PayloadFileRef operator*() const { return (*files_)[index_]; }
        iterator& operator++() {
            ++index_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        friend class PayloadFiles;
        iterator(const PayloadFiles* files, std::size_t index) : files_(files), index_(index) {}
        const PayloadFiles* files_ = nullptr;
        std::size_t index_ = 0;
    };

    void push_back(const PayloadFile& file) { push_back(file.path, file.sha256, file.bytes); }
    void push_back(std::string_view path, std::string_view sha256, std::uint64_t bytes);
    // Appends an entry whose path and digest are JSON strings, decoded
    // straight into the buffer.
    void push_back(json::View path, json::View sha256, std::uint64_t bytes);
    // Room for `entries` entries whose text adds up to `text_bytes`, taken
    // at once: a buffer that grew as it filled would copy what it holds.
    void reserve(std::size_t entries, std::size_t text_bytes);

    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] PayloadFileRef operator[](std::size_t i) const;
    [[nodiscard]] iterator begin() const { return {this, 0}; }
    [[nodiscard]] iterator end() const { return {this, entries_.size()}; }

private:
    // Each entry's path starts where the one before it ends, and its digest
    // follows its path.
    struct Entry {
        std::size_t path_end;
        std::size_t sha256_end;
        std::uint64_t bytes;
    };
    std::string text_;
    std::vector<Entry> entries_;
};

// Field names follow the request's JSON keys, which the rest of the system
// uses to talk about them.
//
// The provider configuration is kept as its checked JSON text, about its own
// size in memory whatever its shape; validation and the child's environment
// walk that text.
struct Request {
    std::string kind;
    std::string applicationRoot;
    std::string userDataRoot;
    std::string nativeStateRoot;
    std::string workspaceRoot;
    std::string preparationRoot;
    std::string channel;
    std::string bootstrapSHA256;
    std::string nodeRelative;
    PayloadFiles files;
    json::RawValue providerConfig;
    NetworkPolicy networkPolicy = NetworkPolicy::loopback_only;

    // Paths derived from a validated request; pure text, nothing is opened.
    // The core's profile directory.
    [[nodiscard]] std::string core() const;
    // The launcher's own state directory.
    [[nodiscard]] std::string state() const;
    // The prepared bootstrap script.
    [[nodiscard]] std::string bootstrap() const;
    // The full path of node.exe.
    [[nodiscard]] std::string node() const;
    // The application's own Git tree.
    [[nodiscard]] std::string git() const;
    [[nodiscard]] std::vector<std::string> reads() const;
    [[nodiscard]] std::vector<std::string> writes() const;
    [[nodiscard]] std::vector<std::string> denied() const;

    // The sandbox permissions: the whole disk readable, the workspace and the
    // core's profile writable, the launcher's state and the application's
    // private folders denied; the network as the request asks.
    [[nodiscard]] Result<permissions::PermissionProfile> profile() const;

    // The child's command line, program first.
    [[nodiscard]] std::vector<std::string> command() const;
    // The child's whole environment, built afresh: nothing of the launcher's
    // own environment is passed on.
    [[nodiscard]] Result<std::map<std::string, std::string>> environment() const;
};

// The bytes of the first line of standard input, without its line feed. What
// follows the line feed stays in the shared input buffer.
[[nodiscard]] Result<std::string> first_line(os::BufferedInput& stdin_lock);

// Decodes the line straight into the request's typed fields: an object with
// exactly the request's keys, none repeated, each of its exact type.
// Payload files past the count that validation allows are checked but not
// kept (validation refuses such a request by its count).
[[nodiscard]] Result<Request> decode_request(std::string_view line);

// Exactly n bytes, each 0-9 or a-f.
[[nodiscard]] bool hex(std::string_view text, std::size_t n);

// Whether a declared payload path takes part in start-up and so is verified.
[[nodiscard]] bool startup_file(std::string_view path, std::string_view node);

// Validation, first failure wins; the error's message is the failing check's
// code. In order: the format tag and digests ("B_LAUNCH_REQUEST"); the five
// roots as plain local paths (`absolute`), then outside the Windows directory
// ("B_LAUNCH_SYSTEM_ROOT") and apart from each other ("B_LAUNCH_ROOT_OVERLAP");
// 1 to 20,000 payload files ("B_LAUNCH_INVENTORY"); node.exe a relative path
// under runtime/ ("B_LAUNCH_NODE_ROLE"); each payload file's path, digest,
// size and uniqueness in any letter case ("B_LAUNCH_FILE_DECLARATION"); the
// total size and node.exe declared ("B_LAUNCH_NODE_MISSING"); the five native
// runtime files declared ("B_LAUNCH_NATIVE_CLOSURE"); the five entry files
// declared exactly ("B_LAUNCH_ENTRY_MISSING"); nothing else in the native
// folder ("B_LAUNCH_NATIVE_SHADOW"); the provider configuration's bridge
// ("B_LAUNCH_LOCAL_BRIDGE_ONLY"), tool servers ("B_LAUNCH_MCP_CONFIG"),
// plug-ins ("B_LAUNCH_PLUGIN_CONFIG") and everything else equal to the
// first-party template ("B_LAUNCH_FIRST_PARTY_POLICY"). Linear in the
// request's size.
[[nodiscard]] Result<void> validate(const Request& request);
// A root: returns it lowercased.
[[nodiscard]] Result<std::string> absolute(std::string_view text);
[[nodiscard]] Result<void> relative(std::string_view text);
[[nodiscard]] Result<void> component(std::string_view text);
[[nodiscard]] bool contains(std::string_view parent, std::string_view child);

}  // namespace pnl::request
