// The launch request: its typed fields, decoding it from its line, and the
// paths, profile, command and environment that a valid request derives.
// Reading the line is request_line.hpp; the rules that a decoded request
// must satisfy are validate.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "permissions/profile.hpp"

namespace pnl::request {

// The most payload files that a request may declare.
inline constexpr std::size_t kMaxPayloadFiles = 20'000;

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

// Decodes the line straight into the request's typed fields: an object with
// exactly the request's keys, none repeated, each of its exact type.
// Payload files past the count that validation allows are checked but not
// kept (validation refuses such a request by its count).
[[nodiscard]] Result<Request> decode_request(std::string_view line);

}  // namespace pnl::request
