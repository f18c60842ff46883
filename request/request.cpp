/*
 * Decodes one launch request line into a Request and derives its sandbox paths as plain text.
 * decode_request checks the JSON, reads an object that refuses unknown keys, and copies each
 * string field. The payload files go through decode_files into PayloadFiles, which lays each path
 * and digest end to end in one text buffer and keeps only end offsets per entry. The provider
 * configuration is kept as raw text, and networkPolicy is mapped to its enum. The path helpers
 * only join the decoded roots with fixed names.
 */
#include "request/request.hpp"

#include "common/json_value.hpp"
#include "common/path_text.hpp"
#include "os/memory.hpp"

namespace pnl::request {
namespace {

// The field must be present and a JSON string. The view is returned undecoded so that push_back
// can decode it straight into the shared buffer.
Result<json::View> string_field(const json::Record& record, std::string_view field) {
    TRY_ASSIGN(const json::View value, record.required<json::View>(field));
    if (!value.is_string()) return pnl::unexpected(record.invalid_type(field, value, "a string"));
    return value;
}

Result<PayloadFiles> decode_files(const json::Record& request) {
    TRY_ASSIGN(const json::View files, request.required<json::View>("files"));
    if (!files.is_array()) return pnl::unexpected(request.invalid_type("files", files, "a sequence"));
    PayloadFiles out;
    // Decoded, the strings are never longer than the array's text.
    out.reserve(kMaxPayloadFiles + 1, files.text().size());
    for (const json::View item : files.elements()) {
        TRY_ASSIGN(const json::Record file,
                   json::Record::read(item, "PayloadFile", {"path", "sha256", "bytes"}, json::UnknownKeys::refuse));
        TRY_ASSIGN(const json::View path, string_field(file, "path"));
        TRY_ASSIGN(const json::View sha256, string_field(file, "sha256"));
        // The size must decode as an unsigned 64-bit number, or the request fails here.
        TRY_ASSIGN(const std::uint64_t bytes, file.required<std::uint64_t>("bytes"));
        // Every entry is decoded, so that a malformed one is refused wherever
        // it stands; past the count that validation allows, entries are not
        // kept: the request is refused for its count whatever they hold, and a
        // line of tiny entries would otherwise cost many times its own size.
        if (out.size() <= kMaxPayloadFiles) out.push_back(path, sha256, bytes);
    }
    return out;
}

}  // namespace

void PayloadFiles::reserve(std::size_t entries, std::size_t text_bytes) {
    // Address space up front; pages are backed only as entries fill them.
    entries_.reserve(entries);
    text_.reserve(text_bytes);
    os::advise_filled_buffer(text_.data(), text_.capacity());
}

void PayloadFiles::push_back(std::string_view path, std::string_view sha256, std::uint64_t bytes) {
    text_.append(path);
    const std::size_t path_end = text_.size();
    text_.append(sha256);
    // Only end offsets are stored, since each path starts where the previous entry's digest ended.
    // Entries can therefore only be appended, never inserted or removed.
    entries_.push_back({path_end, text_.size(), bytes});
}

void PayloadFiles::push_back(json::View path, json::View sha256, std::uint64_t bytes) {
    path.append_string(text_);
    const std::size_t path_end = text_.size();
    sha256.append_string(text_);
    entries_.push_back({path_end, text_.size(), bytes});
}

PayloadFileRef PayloadFiles::operator[](std::size_t i) const {
    // Example: entries "a"/"d1" then "bb"/"d2" give the text "ad1bbd2" with entries {1,3} and
    // {5,7}. Index 1 starts at 3, so its path is [3,5) = "bb" and its digest is [5,7) = "d2".
    const std::size_t start = i == 0 ? 0 : entries_[i - 1].sha256_end;
    const Entry& e = entries_[i];
    const std::string_view text = text_;
    // The returned views point into text_, so any later push_back or reserve may invalidate them.
    return {text.substr(start, e.path_end - start), text.substr(e.path_end, e.sha256_end - e.path_end), e.bytes};
}

Result<Request> decode_request(std::string_view line) {
    TRY_ASSIGN(const json::View document, json::check(line));
    TRY_ASSIGN(const json::Record record,
               json::Record::read(document, "Request",
                                  {"kind", "applicationRoot", "userDataRoot", "nativeStateRoot", "workspaceRoot",
                                   "preparationRoot", "channel", "bootstrapSHA256", "nodeRelative", "files",
                                   "providerConfig", "networkPolicy"},
                                  json::UnknownKeys::refuse));
    Request r;
    TRY_ASSIGN(r.kind, record.required<std::string>("kind"));
    TRY_ASSIGN(r.applicationRoot, record.required<std::string>("applicationRoot"));
    TRY_ASSIGN(r.userDataRoot, record.required<std::string>("userDataRoot"));
    TRY_ASSIGN(r.nativeStateRoot, record.required<std::string>("nativeStateRoot"));
    TRY_ASSIGN(r.workspaceRoot, record.required<std::string>("workspaceRoot"));
    TRY_ASSIGN(r.preparationRoot, record.required<std::string>("preparationRoot"));
    TRY_ASSIGN(r.channel, record.required<std::string>("channel"));
    TRY_ASSIGN(r.bootstrapSHA256, record.required<std::string>("bootstrapSHA256"));
    TRY_ASSIGN(r.nodeRelative, record.required<std::string>("nodeRelative"));
    TRY_ASSIGN(r.files, decode_files(record));
    TRY_ASSIGN(const json::View config, record.required<json::View>("providerConfig"));
    // Stored as its checked JSON text only; the comparison against the template happens in
    // validate.
    r.providerConfig = json::RawValue(config);
    // An absent key means loopback-only, and any string other than the two names is refused with
    // both names listed.
    TRY_ASSIGN(const std::string policy, record.value_or<std::string>("networkPolicy", "loopback-only"));
    if (policy == "loopback-only") {
        r.networkPolicy = NetworkPolicy::loopback_only;
    } else if (policy == "enabled") {
        r.networkPolicy = NetworkPolicy::enabled;
    } else {
        return pnl::unexpected(json::unknown_variant(policy, {"loopback-only", "enabled"}));
    }
    return r;
}

std::string Request::core() const { return join_path(userDataRoot, "core"); }
std::string Request::state() const { return nativeStateRoot; }
std::string Request::bootstrap() const { return join_path(preparationRoot, "core-bootstrap.mjs"); }
std::string Request::node() const { return join_path(applicationRoot, nodeRelative); }
std::string Request::git() const { return join_path(applicationRoot, "runtime/git"); }

std::vector<std::string> Request::reads() const {
    // The Windows directory is readable alongside the roots; validate keeps every root outside it.
    return {applicationRoot, "C:\\Windows", preparationRoot, workspaceRoot, core()};
}

std::vector<std::string> Request::writes() const { return {workspaceRoot, core()}; }

std::vector<std::string> Request::denied() const {
    std::vector<std::string> out{state()};
    // Each of these fixed names is denied under userDataRoot, while core() in the same root stays
    // readable and writable.
    for (std::string_view name : {"desktop", "credentials", "session", "home", "logs", "crashes", "tmp"}) {
        out.push_back(join_path(userDataRoot, name));
    }
    return out;
}

}  // namespace pnl::request
