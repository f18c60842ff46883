/*
 * Turns launcher and runner messages into length-prefixed JSON frames and back, and reads such
 * frames from pipes under deadlines. Writing visits the message variant with PayloadWriter inside
 * a versioned envelope. write_frame also reserves room for the prefix and fills it in once the
 * body's length is known. Reading takes a prefix, grows body storage only as bytes arrive, then
 * tries the compact stream-data path before the full JSON decode; the decode maps the "type" tag
 * to a variant index that kTags, kPayloadRecords and kVariantNames share. FrameBuffer keeps one
 * storage across frames and hands out views into it, each valid only until its next read_body
 * call. wait_for_complete_frame and DeadlineReader poll a pipe with PollPauses so that
 * read_frame_until never waits past its deadline.
 */
#include "protocol/ipc_framed.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.hpp"
#include "os/io_error.hpp"
#include "protocol/frame_fast_path.hpp"
#include "protocol/json_writer.hpp"

namespace pnl::protocol {
namespace {


// Indexed by the Message variant's index, so entry i is the wire tag of the i-th alternative and
// the order must follow the variant's declaration order; decode_framed_message relies on the same
// order to turn a tag back into an index.
constexpr std::string_view kTags[] = {"spawn_request", "spawn_ready", "output", "stdin",    "close_stdin",
                                      "resize",        "exit",        "error",  "terminate"};
// Catches an alternative added to or removed from Message without a tag here; a reordering is not
// caught and would pair tags with the wrong payloads.
static_assert(std::size(kTags) == std::variant_size_v<Message>);

// Reads the 4-byte length as little-endian, casting through unsigned char so that bytes above 0x7F
// are not sign-extended; for example the hex bytes 10 27 00 00 give 0x2710 = 10000.
std::uint32_t decode_prefix(const char* p) {
    const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// Inverse of decode_prefix: byte i gets bits 8i to 8i+7, so 10000 is written as the hex bytes 10
// 27 00 00.
void encode_prefix(std::uint32_t n, char* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

// Wire spelling of the stream inside an "output" payload; read_output_stream accepts exactly these
// two names.
std::string_view wire_name(OutputStream stream) { return stream == OutputStream::out ? "stdout" : "stderr"; }

std::string_view wire_name(ErrorStage stage) {
    switch (stage) {
        case ErrorStage::read_spawn_request: return "read_spawn_request";
        case ErrorStage::spawn_child: return "spawn_child";
        case ErrorStage::write_spawn_ready: return "write_spawn_ready";
    }
    // Reached only for a value outside the three enumerators, which falls back to the first
    // stage's name.
    return "read_spawn_request";
}

// --- writing -------------------------------------------------------------

class PayloadWriter {
public:
    // Visitor for std::visit over Message: each overload writes one payload object into the shared
    // JsonWriter with its keys in a fixed order, and returns a failure naming kTextNotUtf8 or
    // kPathNotUtf8 as soon as the writer refuses a key or string; what was written up to then
    // stays in the writer's output.
    explicit PayloadWriter(JsonWriter& w) : w_(w) {}

    // Every SpawnRequest key is written, optional ones as null rather than left out; path-like
    // fields (cwd, workspace roots, the two home directories) report kPathNotUtf8, the rest
    // kTextNotUtf8.
    Result<void> operator()(const SpawnRequest& r) {
        w_.begin_object();
        TRY(key("command"));
        TRY(strings(r.command, kTextNotUtf8));
        TRY(key("cwd"));
        TRY(text(r.cwd, kPathNotUtf8));
        TRY(key("env"));
        w_.begin_object();
        // std::map iterates in key order, so env members always come out sorted by name; one env
        // name the writer refuses fails the whole message.
        for (const auto& [name, value] : r.env) {
            if (!w_.key(name)) return fail(std::string(kTextNotUtf8));
            TRY(text(value, kTextNotUtf8));
        }
        w_.end_object();
        TRY(key("permission_profile"));
        // Inserted through raw() rather than string(), so the profile's text goes in as a JSON
        // value, not a quoted string; unlike the other fields, no result is checked here.
        w_.raw(r.permission_profile);
        TRY(key("workspace_roots"));
        TRY(strings(r.workspace_roots, kPathNotUtf8));
        TRY(key("quarn_home"));
        TRY(text(r.quarn_home, kPathNotUtf8));
        TRY(key("real_quarn_home"));
        TRY(text(r.real_quarn_home, kPathNotUtf8));
        TRY(key("cap_sids"));
        TRY(strings(r.cap_sids, kTextNotUtf8));
        TRY(key("network_proxy_restricting_sid"));
        TRY(optional_text(r.network_proxy_restricting_sid));
        TRY(key("timeout_ms"));
        // Written as null when absent, so the key is always present; read_spawn_request takes it
        // back with optional<>.
        if (r.timeout_ms) {
            w_.unsigned_number(*r.timeout_ms);
        } else {
            w_.null();
        }
        TRY(key("tty"));
        w_.boolean(r.tty);
        TRY(key("stdin_open"));
        w_.boolean(r.stdin_open);
        TRY(key("private_desktop_name"));
        TRY(optional_text(r.private_desktop_name));
        w_.end_object();
        return {};
    }
    Result<void> operator()(const SpawnReady& r) {
        w_.begin_object();
        TRY(key("process_id"));
        w_.unsigned_number(r.process_id);
        w_.end_object();
        return {};
    }
    Result<void> operator()(const OutputPayload& r) {
        w_.begin_object();
        TRY(key("data_b64"));
        TRY(text(r.data_b64, kTextNotUtf8));
        TRY(key("stream"));
        // The stream enum goes out as "stdout" or "stderr" from wire_name, passing through text()
        // like any other string.
        TRY(text(wire_name(r.stream), kTextNotUtf8));
        w_.end_object();
        return {};
    }
    Result<void> operator()(const StdinPayload& r) {
        w_.begin_object();
        TRY(key("data_b64"));
        TRY(text(r.data_b64, kTextNotUtf8));
        w_.end_object();
        return {};
    }
    // Both empty messages share one body, {}: the payload stays an object even with no fields, and
    // only the envelope's "type" tells them apart.
    Result<void> operator()(const CloseStdin&) { return empty(); }
    Result<void> operator()(const Terminate&) { return empty(); }
    Result<void> operator()(const ResizePayload& r) {
        w_.begin_object();
        TRY(key("rows"));
        w_.unsigned_number(r.rows);
        TRY(key("cols"));
        w_.unsigned_number(r.cols);
        w_.end_object();
        return {};
    }
    Result<void> operator()(const ExitPayload& r) {
        w_.begin_object();
        TRY(key("exit_code"));
        w_.signed_number(r.exit_code);
        TRY(key("timed_out"));
        w_.boolean(r.timed_out);
        w_.end_object();
        return {};
    }
    Result<void> operator()(const ErrorPayload& r) {
        w_.begin_object();
        TRY(key("message"));
        TRY(text(r.message, kTextNotUtf8));
        TRY(key("stage"));
        TRY(text(wire_name(r.stage), kTextNotUtf8));
        // Always present, null when the runner had no code to report.
        TRY(key("windows_error_code"));
        if (r.windows_error_code) {
            w_.unsigned_number(*r.windows_error_code);
        } else {
            w_.null();
        }
        w_.end_object();
        return {};
    }

private:
    // These helpers turn JsonWriter's false into a Result failure so that each overload can chain
    // them with TRY.
    Result<void> key(std::string_view name) {
        if (!w_.key(name)) return fail(std::string(kTextNotUtf8));
        return {};
    }
    Result<void> text(std::string_view value, std::string_view error) {
        if (!w_.string(value)) return fail(std::string(error));
        return {};
    }
    // An absent value becomes JSON null, not a missing key.
    Result<void> optional_text(const std::optional<std::string>& value) {
        if (!value) {
            w_.null();
            return {};
        }
        return text(*value, kTextNotUtf8);
    }
    // Stops at the first refused element, leaving the array open in the writer; callers return
    // that error before writing anything, so the partial text is never sent.
    Result<void> strings(const std::vector<std::string>& values, std::string_view error) {
        w_.begin_array();
        for (const auto& v : values) TRY(text(v, error));
        w_.end_array();
        return {};
    }
    Result<void> empty() {
        w_.begin_object();
        w_.end_object();
        return {};
    }

    JsonWriter& w_;
};

// Room for the envelope around the bulk of a message, so that the body is
// built in one allocation.
std::size_t size_hint(const FramedMessage& message) {
    constexpr std::size_t kEnvelopeRoom = 256;
    // Output and stdin carry the only bulk (base64 data), so their room is its length plus the
    // envelope; for example 4000 bytes of data_b64 reserve 4256. Every other message reserves 256.
    if (const auto* out = std::get_if<OutputPayload>(&message.message)) return out->data_b64.size() + kEnvelopeRoom;
    if (const auto* in = std::get_if<StdinPayload>(&message.message)) return in->data_b64.size() + kEnvelopeRoom;
    return kEnvelopeRoom;
}

// Appends the envelope's JSON to `out`.
Result<void> append_framed_message(const FramedMessage& message, std::string& out) {
    // out may already hold bytes (write_frame's placeholder prefix), so the room is added to its
    // current size.
    out.reserve(out.size() + size_hint(message));
    JsonWriter w(out);
    w.begin_object();
    (void)w.key("version");
    // The version comes from the message, not from kRunnerProtocolVersion, so a decoded message
    // re-encodes with the version it arrived with.
    w.unsigned_number(message.version);
    (void)w.key("type");
    (void)w.string(message_tag(message.message));
    (void)w.key("payload");
    PayloadWriter payload(w);
    // std::visit picks the PayloadWriter overload for the active alternative; a failure returns
    // before the envelope is closed.
    TRY(std::visit(payload, message.message));
    w.end_object();
    return {};
}

// --- reading -------------------------------------------------------------

using json::Record;
using json::UnknownKeys;

Result<OutputStream> read_output_stream(const Record& r, std::string_view field) {
    // A missing or non-string field fails inside required<> before any name is compared.
    TRY_ASSIGN(const std::string name, r.required<std::string>(field));
    if (name == "stdout") return OutputStream::out;
    if (name == "stderr") return OutputStream::err;
    // Any other name fails with an error that lists the two accepted names.
    return pnl::unexpected(json::unknown_variant(name, {"stdout", "stderr"}));
}

Result<ErrorStage> read_error_stage(const Record& r, std::string_view field) {
    TRY_ASSIGN(const std::string name, r.required<std::string>(field));
    if (name == "read_spawn_request") return ErrorStage::read_spawn_request;
    if (name == "spawn_child") return ErrorStage::spawn_child;
    if (name == "write_spawn_ready") return ErrorStage::write_spawn_ready;
    return pnl::unexpected(json::unknown_variant(name, {"read_spawn_request", "spawn_child", "write_spawn_ready"}));
}

// Record::read is given the known keys and told to ignore any others; each field is then taken in
// declaration order, and the first failing one ends the read.
Result<Message> read_spawn_request(json::View payload) {
    TRY_ASSIGN(const Record r,
               Record::read(payload, "SpawnRequest",
                            {"command", "cwd", "env", "permission_profile", "workspace_roots", "quarn_home",
                             "real_quarn_home", "cap_sids", "network_proxy_restricting_sid", "timeout_ms", "tty",
                             "stdin_open", "private_desktop_name"},
                            UnknownKeys::ignore));
    SpawnRequest out;
    TRY_ASSIGN(out.command, r.required<std::vector<std::string>>("command"));
    TRY_ASSIGN(out.cwd, r.required<std::string>("cwd"));
    TRY_ASSIGN(out.env, (r.required<std::map<std::string, std::string>>("env")));
    // Taken as an unparsed view so that its type can be checked and its original text re-compacted
    // below.
    TRY_ASSIGN(const json::View profile, r.required<json::View>("permission_profile"));
    if (!profile.is_object()) return pnl::unexpected(r.invalid_type("permission_profile", profile, "an object"));
    // Compacted from the checked text itself, so that its members keep their
    // order (the last of repeated keys at the place of the first).
    try {
        // Any nlohmann exception from the parse or the dump is reported as the same type error as
        // a non-object profile.
        TRY_ASSIGN(out.permission_profile,
                   json::RawValue::from_text(nlohmann::ordered_json::parse(profile.text()).dump()));
    } catch (const nlohmann::ordered_json::exception&) {
        return pnl::unexpected(r.invalid_type("permission_profile", profile, "an object"));
    }
    TRY_ASSIGN(out.workspace_roots, r.required<std::vector<std::string>>("workspace_roots"));
    TRY_ASSIGN(out.quarn_home, r.required<std::string>("quarn_home"));
    TRY_ASSIGN(out.real_quarn_home, r.required<std::string>("real_quarn_home"));
    TRY_ASSIGN(out.cap_sids, r.required<std::vector<std::string>>("cap_sids"));
    TRY_ASSIGN(out.network_proxy_restricting_sid, r.optional<std::string>("network_proxy_restricting_sid"));
    TRY_ASSIGN(out.timeout_ms, r.optional<std::uint64_t>("timeout_ms"));
    TRY_ASSIGN(out.tty, r.required<bool>("tty"));
    // Unlike tty, stdin_open may be left out, and then reads as false.
    TRY_ASSIGN(out.stdin_open, r.value_or<bool>("stdin_open", false));
    TRY_ASSIGN(out.private_desktop_name, r.optional<std::string>("private_desktop_name"));
    return Message(std::move(out));
}

// index is the variant index found from the tag, and record is its kPayloadRecords name passed to
// Record::read; each case reads only that alternative's fields and ignores unknown keys.
Result<Message> read_payload(std::size_t index, std::string_view record, json::View payload) {
    const auto read = [&](std::initializer_list<std::string_view> fields) {
        return Record::read(payload, record, fields, UnknownKeys::ignore);
    };
    // Case numbers are variant indices in kTags order, from 0 for spawn_request up to 8 for
    // terminate, which falls to default.
    switch (index) {
        case 0: return read_spawn_request(payload);
        case 1: {
            TRY_ASSIGN(const Record r, read({"process_id"}));
            TRY_ASSIGN(const std::uint32_t pid, r.required<std::uint32_t>("process_id"));
            return Message(SpawnReady{pid});
        }
        case 2: {
            TRY_ASSIGN(const Record r, read({"data_b64", "stream"}));
            OutputPayload out;
            TRY_ASSIGN(out.data_b64, r.required<std::string>("data_b64"));
            TRY_ASSIGN(out.stream, read_output_stream(r, "stream"));
            return Message(std::move(out));
        }
        case 3: {
            TRY_ASSIGN(const Record r, read({"data_b64"}));
            StdinPayload out;
            TRY_ASSIGN(out.data_b64, r.required<std::string>("data_b64"));
            return Message(std::move(out));
        }
        case 4: {
            // No field is read, but the payload still goes through Record::read and its result is
            // checked.
            TRY(read({}));
            return Message(CloseStdin{});
        }
        case 5: {
            TRY_ASSIGN(const Record r, read({"rows", "cols"}));
            TRY_ASSIGN(const std::uint16_t rows, r.required<std::uint16_t>("rows"));
            TRY_ASSIGN(const std::uint16_t cols, r.required<std::uint16_t>("cols"));
            return Message(ResizePayload{rows, cols});
        }
        case 6: {
            TRY_ASSIGN(const Record r, read({"exit_code", "timed_out"}));
            TRY_ASSIGN(const std::int32_t code, r.required<std::int32_t>("exit_code"));
            TRY_ASSIGN(const bool timed_out, r.required<bool>("timed_out"));
            return Message(ExitPayload{code, timed_out});
        }
        case 7: {
            TRY_ASSIGN(const Record r, read({"message", "stage", "windows_error_code"}));
            ErrorPayload out;
            TRY_ASSIGN(out.message, r.required<std::string>("message"));
            TRY_ASSIGN(out.stage, read_error_stage(r, "stage"));
            // The writer always sends this key, null when there is no code; here it is taken as
            // optional<>.
            TRY_ASSIGN(out.windows_error_code, r.optional<std::uint32_t>("windows_error_code"));
            return Message(std::move(out));
        }
        // Index 8, terminate; decode_framed_message passes only indices found in kTags, so nothing
        // past the table arrives here.
        default: {
            TRY(read({}));
            return Message(Terminate{});
        }
    }
}

// Payload names by the same variant indices; close_stdin and terminate both read an
// "EmptyPayload".
constexpr std::string_view kPayloadRecords[] = {"SpawnRequest",  "SpawnReady",   "OutputPayload",
                                                "StdinPayload",  "EmptyPayload", "ResizePayload",
                                                "ExitPayload",   "ErrorPayload", "EmptyPayload"};

// --- debug rendering -----------------------------------------------------

std::string debug_quoted(std::string_view text) {
    // Escapes only the quote, backslash, newline, carriage return and tab; every other byte,
    // control characters and non-ASCII included, is copied as it is.
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string debug_quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    // Items are joined with ", ": the items a and b render as ["a", "b"], and an empty list as [].
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_quoted(items[i]);
    return out + "]";
}

// A present value renders as Some(...) around the quoted text, an absent one as None.
std::string optional_debug_quoted(const std::optional<std::string>& v) { return v ? "Some(" + debug_quoted(*v) + ")" : "None"; }

template <class T>
std::string optional_number(const std::optional<T>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// Render has one overload per alternative and builds a struct-like text with fields in declaration
// order; env comes out sorted by key, in std::map order, and permission_profile as its raw JSON
// text, unquoted.
std::string debug_payload(const Message& message) {
    struct Render {
        std::string operator()(const SpawnRequest& r) const {
            std::string env = "{";
            bool first = true;
            for (const auto& [k, v] : r.env) {
                env += (first ? "" : ", ") + debug_quoted(k) + ": " + debug_quoted(v);
                first = false;
            }
            env += "}";
            return "SpawnRequest { command: " + debug_quoted_list(r.command) + ", cwd: " + debug_quoted(r.cwd) + ", env: " + env +
                   ", permission_profile: " + std::string(r.permission_profile.text()) +
                   ", workspace_roots: " + debug_quoted_list(r.workspace_roots) + ", quarn_home: " + debug_quoted(r.quarn_home) +
                   ", real_quarn_home: " + debug_quoted(r.real_quarn_home) + ", cap_sids: " + debug_quoted_list(r.cap_sids) +
                   ", network_proxy_restricting_sid: " + optional_debug_quoted(r.network_proxy_restricting_sid) +
                   ", timeout_ms: " + optional_number(r.timeout_ms) + ", tty: " + (r.tty ? "true" : "false") +
                   ", stdin_open: " + (r.stdin_open ? "true" : "false") +
                   ", private_desktop_name: " + optional_debug_quoted(r.private_desktop_name) + " }";
        }
        std::string operator()(const SpawnReady& r) const {
            return "SpawnReady { process_id: " + std::to_string(r.process_id) + " }";
        }
        std::string operator()(const OutputPayload& r) const {
            return "OutputPayload { data_b64: " + debug_quoted(r.data_b64) + ", stream: " +
                   std::string(debug_name(r.stream)) + " }";
        }
        std::string operator()(const StdinPayload& r) const {
            return "StdinPayload { data_b64: " + debug_quoted(r.data_b64) + " }";
        }
        // Both empty messages render alike; the variant name that debug_string puts in front tells
        // them apart.
        std::string operator()(const CloseStdin&) const { return "EmptyPayload"; }
        std::string operator()(const Terminate&) const { return "EmptyPayload"; }
        std::string operator()(const ResizePayload& r) const {
            return "ResizePayload { rows: " + std::to_string(r.rows) + ", cols: " + std::to_string(r.cols) + " }";
        }
        std::string operator()(const ExitPayload& r) const {
            return "ExitPayload { exit_code: " + std::to_string(r.exit_code) +
                   ", timed_out: " + (r.timed_out ? "true" : "false") + " }";
        }
        std::string operator()(const ErrorPayload& r) const {
            return "ErrorPayload { message: " + debug_quoted(r.message) + ", stage: " + std::string(debug_name(r.stage)) +
                   ", windows_error_code: " + optional_number(r.windows_error_code) + " }";
        }
    };
    return std::visit(Render{}, message);
}

// The names debug_string puts in front, again by variant index; they differ from the wire tags
// (Output, not output).
constexpr std::string_view kVariantNames[] = {"SpawnRequest", "SpawnReady", "Output", "Stdin",    "CloseStdin",
                                              "Resize",       "Exit",       "Error",  "Terminate"};

}  // namespace

// The tag is looked up in kTags by the active alternative's index.
std::string_view message_tag(const Message& message) { return kTags[message.index()]; }

std::string debug_string(const Message& message) {
    // For example, a resize to 24 rows and 80 columns renders as Resize(ResizePayload { rows: 24,
    // cols: 80 }).
    return std::string(kVariantNames[message.index()]) + "(" + debug_payload(message) + ")";
}

// Debug spellings are capitalized, unlike the names wire_name gives.
std::string_view debug_name(OutputStream stream) { return stream == OutputStream::out ? "Stdout" : "Stderr"; }

std::string_view debug_name(ErrorStage stage) {
    switch (stage) {
        case ErrorStage::read_spawn_request: return "ReadSpawnRequest";
        case ErrorStage::spawn_child: return "SpawnChild";
        case ErrorStage::write_spawn_ready: return "WriteSpawnReady";
    }
    // Same fallback as wire_name for a value outside the enumerators.
    return "ReadSpawnRequest";
}

Result<std::string> encode_framed_message(const FramedMessage& message) {
    // Starts from an empty string, so the result is the body alone, with no prefix.
    std::string out;
    TRY(append_framed_message(message, out));
    return out;
}

Result<FramedMessage> decode_framed_message(std::string_view body) {
    // json::check runs first, so malformed text fails before any field is looked at; the envelope
    // then ignores keys it does not know.
    TRY_ASSIGN(const json::View document, json::check(body));
    TRY_ASSIGN(const Record envelope,
               Record::read(document, "FramedMessage", {"version", "type", "payload"}, UnknownKeys::ignore));
    // The version is returned as read and never compared with kRunnerProtocolVersion.
    TRY_ASSIGN(const std::uint8_t version, envelope.required<std::uint8_t>("version"));
    TRY_ASSIGN(const std::string tag, envelope.required<std::string>("type"));
    // The tag's position in kTags is the variant index; a name not in the table fails with an
    // error listing every accepted tag.
    const auto* it = std::find(std::begin(kTags), std::end(kTags), tag);
    if (it == std::end(kTags)) {
        return pnl::unexpected(json::unknown_variant(tag, {"spawn_request", "spawn_ready", "output", "stdin",
                                                           "close_stdin", "resize", "exit", "error", "terminate"}));
    }
    const auto index = static_cast<std::size_t>(it - std::begin(kTags));
    TRY_ASSIGN(const json::View payload, envelope.required<json::View>("payload"));
    // index is below the table size here because it came from a match in kTags.
    TRY_ASSIGN(Message message, read_payload(index, kPayloadRecords[index], payload));
    return FramedMessage{version, std::move(message)};
}

Result<void> write_frame_body(ByteWriter& writer, std::string_view body) {
    // The limit is checked before anything goes out, so a refused body leaves the stream at a
    // frame boundary.
    if (body.size() > kMaxFrameBody) return pnl::unexpected(frame_too_large(body.size()));
    char prefix[kFramePrefixBytes];
    encode_prefix(static_cast<std::uint32_t>(body.size()), prefix);
    // Prefix and body go out as two writes and then a flush; write_frame instead builds both in
    // one string.
    TRY(writer.write_all(std::string_view(prefix, sizeof prefix)));
    TRY(writer.write_all(body));
    return writer.flush();
}

namespace {

// Reads the next body into `storage`, which may hold room from an earlier
// frame, and returns its length; `storage` then holds at least that many bytes.
Result<std::optional<std::size_t>> read_body_into(ByteReader& reader, std::string& storage) {
    char prefix[kFramePrefixBytes];
    // Short reads are allowed: the loop keeps asking for the rest of the 4 bytes.
    std::size_t got = 0;
    while (got < sizeof prefix) {
        TRY_ASSIGN(const std::size_t n, reader.read(std::span<char>(prefix + got, sizeof prefix - got)));
        // Ending anywhere before the whole prefix is the peer being done.
        if (n == 0) return std::optional<std::size_t>();
        got += n;
    }
    const std::uint32_t length = decode_prefix(prefix);
    // Checked before any body storage is touched, so an oversized announced length allocates
    // nothing.
    if (length > kMaxFrameBody) return pnl::unexpected(frame_too_large(length));
    for (std::size_t filled = 0; filled < length;) {
        // Room grows with what has arrived (doubling, never past the declared
        // length), never with what the prefix merely announces.
        if (filled == storage.size()) storage.resize(std::min<std::size_t>(length, std::max(kFrameFirstRead, 2 * filled)));
        // room stops at length even when storage is larger from an earlier frame. For example, a
        // length of 200000 with empty storage grows the storage to 65536, then 131072, then
        // 200000, each step only once the previous room is filled.
        const std::size_t room = std::min<std::size_t>(storage.size(), length) - filled;
        TRY_ASSIGN(const std::size_t n, reader.read(std::span<char>(storage.data() + filled, room)));
        // The prefix promised more bytes than the stream delivered: an error, unlike an end before
        // the prefix.
        if (n == 0) return pnl::unexpected(os::io_error(os::IoErrorKind::unexpected_eof, "failed to fill whole buffer"));
        filled += n;
    }
    // storage may be longer than length when it came in with room from an earlier frame, so
    // callers use the returned length.
    return std::optional<std::size_t>(length);
}

}  // namespace

Result<std::optional<std::string>> read_frame_body(ByteReader& reader) {
    std::string body;
    TRY_ASSIGN(const std::optional<std::size_t> length, read_body_into(reader, body));
    if (!length) return std::optional<std::string>();
    // Trims the string to the body's length in case storage ended with more room than the body.
    body.resize(*length);
    return std::optional<std::string>(std::move(body));
}

Result<bool> FrameBuffer::fill(ByteReader& reader, std::size_t bytes) {
    // Loops until that many unread bytes are held; each pass offers the reader all the free room
    // after end_, so one read may take in several queued frames.
    while (end_ - begin_ < bytes) {
        if (storage_.size() - begin_ < bytes) {
            // The frame does not fit behind what was handed out: move its
            // start to the front (only the bytes of frames not yet handed
            // out move), and grow the storage as far as what has arrived
            // allows, never to what a prefix merely announces.
            const std::size_t held = end_ - begin_;
            if (begin_ > 0) {
                std::memmove(storage_.data(), storage_.data() + begin_, held);
                begin_ = 0;
                end_ = held;
            }
            if (storage_.size() < bytes) {
                // Room doubles with what is held and never drops below kFrameBufferRetained. For
                // example, empty storage asked for 4 bytes gets max(262144, min(4, 0)) = 262144; a
                // 1000004-byte frame with 262144 bytes held gets min(1000004, 524288) = 524288.
                const std::size_t room = std::max(kFrameBufferRetained, std::min(bytes, 2 * held));
                // Never shrinks here; storage is let go only in read_body, when nothing is held.
                if (room > storage_.size()) storage_.resize(room);
            }
        }
        TRY_ASSIGN(const std::size_t n,
                   reader.read(std::span<char>(storage_.data() + end_, storage_.size() - end_)));
        // An end is reported as false and leaves the partial bytes in place; read_body decides
        // whether that is a clean end or an error.
        if (n == 0) return false;
        end_ += n;
    }
    return true;
}

Result<std::optional<std::string_view>> FrameBuffer::read_body(ByteReader& reader) {
    if (begin_ == end_) {
        // Nothing read ahead: the next read starts at the front again, and a
        // large body's storage is let go.
        begin_ = end_ = 0;
        // Swapping with an empty string frees the capacity, which clear() would keep.
        if (storage_.size() > kFrameBufferRetained) std::string().swap(storage_);
    }
    TRY_ASSIGN(const bool prefix, fill(reader, kFramePrefixBytes));
    // Ending anywhere before the whole prefix is the peer being done.
    if (!prefix) return std::optional<std::string_view>();
    // fill has made sure 4 unread bytes start at begin_, so the prefix is decoded in place.
    const std::uint32_t length = decode_prefix(storage_.data() + begin_);
    if (length > kMaxFrameBody) return pnl::unexpected(frame_too_large(length));
    const std::size_t frame = kFramePrefixBytes + static_cast<std::size_t>(length);
    // Asking for the whole frame may move it to the front or grow storage_, which is why a view
    // handed out earlier is invalid after this call.
    TRY_ASSIGN(const bool whole, fill(reader, frame));
    if (!whole) return pnl::unexpected(os::io_error(os::IoErrorKind::unexpected_eof, "failed to fill whole buffer"));
    const std::string_view body(storage_.data() + begin_ + kFramePrefixBytes, length);
    // begin_ moves past the whole frame; bytes read ahead beyond it stay for the next call.
    begin_ += frame;
    return std::optional<std::string_view>(body);
}

Error frame_too_large(std::size_t length) {
    // An invalid_data I/O error, shared by every writer and reader of frames here.
    return os::io_error(os::IoErrorKind::invalid_data, "frame too large: " + std::to_string(length));
}

Result<void> write_frame(ByteWriter& writer, const FramedMessage& message) {
    // The body is written after room for its prefix, so that the frame goes
    // out as one piece without copying the body again.
    std::string frame(kFramePrefixBytes, '\0');
    TRY(append_framed_message(message, frame));
    // The body's length is whatever follows the four placeholder bytes; it is checked only after
    // the body is built, but before anything is written.
    const std::size_t length = frame.size() - kFramePrefixBytes;
    if (length > kMaxFrameBody) return pnl::unexpected(frame_too_large(length));
    // The prefix overwrites the placeholder in place, and the frame then goes out in one
    // write_all.
    encode_prefix(static_cast<std::uint32_t>(length), frame.data());
    TRY(writer.write_all(frame));
    return writer.flush();
}

Result<std::optional<FramedMessage>> read_frame(ByteReader& reader) {
    // Reads through read_frame_body, so each frame gets a fresh string rather than FrameBuffer
    // storage.
    TRY_ASSIGN(const std::optional<std::string> body, read_frame_body(reader));
    if (!body) return std::optional<FramedMessage>();
    // Stream data in the compact form this system writes skips the JSON tree.
    if (auto data = decode_compact_data_frame(*body)) return std::optional<FramedMessage>(std::move(*data));
    TRY_ASSIGN(FramedMessage message, decode_framed_message(*body));
    return std::optional<FramedMessage>(std::move(message));
}

namespace {

// The pauses between two looks at a pipe: short at first, then longer, never
// past the deadline.
class PollPauses {
public:
    // The quick phase is counted from construction, so each wait and each read gets its own first
    // kFrameWaitQuickPhase of fast polling.
    explicit PollPauses(std::chrono::steady_clock::time_point deadline)
        : deadline_(deadline), quick_until_(std::chrono::steady_clock::now() + kFrameWaitQuickPhase) {}

    // Waits for the next pause; false (without waiting) once the deadline has
    // come. With nothing in the pipe yet, the pause ends early where the
    // system can say that something arrived; with part of a frame there, it
    // is a plain sleep (the pipe would wake the wait at once, again and again).
    bool pause(os::Pipe& pipe, bool pipe_empty) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline_) return false;
        const std::chrono::steady_clock::duration step =
            now < quick_until_ ? std::chrono::steady_clock::duration(kFrameWaitQuickPoll) : kFrameWaitPollInterval;
        // Rounded up to whole microseconds so that a remainder under one microsecond does not
        // become a zero-length wait.
        const auto limit = std::chrono::ceil<std::chrono::microseconds>(
            std::min<std::chrono::steady_clock::duration>(deadline_ - now, step));
        if (pipe_empty) {
            // The result of wait_for_input is not used; the caller peeks again either way.
            pipe.wait_for_input(limit);
        } else {
            std::this_thread::sleep_for(limit);
        }
        return true;
    }

private:
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point quick_until_;
};

}  // namespace

// Each pass peeks without consuming: it returns once the end has come or a whole prefix shows a
// frame waiting in full, or kFrameWaitPipeHolds of it; otherwise it pauses until the deadline.
Result<void> wait_for_complete_frame(os::Pipe& pipe, std::chrono::steady_clock::time_point deadline) {
    PollPauses pauses(deadline);
    for (;;) {
        char prefix[kFramePrefixBytes];
        TRY_ASSIGN(const os::PipePeek peek, pipe.peek(prefix));
        // A closed pipe counts as success; the read that follows reports the end or the partial
        // frame.
        if (peek.ended) return {};
        if (peek.copied == kFramePrefixBytes) {
            const std::uint32_t length = decode_prefix(prefix);
            if (length > kMaxFrameBody) return pnl::unexpected(frame_too_large(length));
            const std::size_t frame = static_cast<std::size_t>(length) + kFramePrefixBytes;
            // A frame larger than the pipe's buffer never waits whole: its
            // writer blocks until the reader drains it. Once the buffer is
            // full the writer is mid-frame, and the read takes the rest as it
            // comes.
            if (peek.available >= std::min(frame, kFrameWaitPipeHolds)) return {};
        }
        // With some bytes waiting but not a whole frame, the pause is a plain sleep.
        if (!pauses.pause(pipe, peek.available == 0)) {
            return pnl::unexpected(
                os::io_error(os::IoErrorKind::timed_out, "timed out waiting for a complete IPC frame"));
        }
    }
}

namespace {

Error frame_wait_timed_out() {
    return os::io_error(os::IoErrorKind::timed_out, "timed out waiting for a complete IPC frame");
}

}  // namespace

Result<std::size_t> DeadlineReader::read(std::span<char> out) {
    // Has its own PollPauses, so each body read restarts the quick phase but keeps the same
    // deadline.
    PollPauses pauses(deadline_);
    for (;;) {
        char probe = 0;
        // One byte is peeked only to learn availability and whether the pipe has ended.
        TRY_ASSIGN(const os::PipePeek peek, pipe_.peek(std::span<char>(&probe, 1)));
        // Something waits, or the end does: the read returns at once.
        if (peek.available > 0 || peek.ended) return pipe_.read(out);
        // The pause always takes the empty-pipe form here, since nothing was available.
        if (!pauses.pause(pipe_, true)) return pnl::unexpected(frame_wait_timed_out());
    }
}

Result<std::optional<FramedMessage>> read_frame_until(os::Pipe& pipe, std::chrono::steady_clock::time_point deadline) {
    // The wait ends only with a whole frame, the end, an oversized prefix or the deadline; the
    // read that follows may still wait for a body larger than kFrameWaitPipeHolds, bounded by the
    // same deadline.
    TRY(wait_for_complete_frame(pipe, deadline));
    DeadlineReader reader(pipe, deadline);
    return read_frame(reader);
}

// The data_b64 fields carry these encodings; a decoding failure comes back from base64::decode as
// a Result.
std::string encode_bytes(std::string_view bytes) { return base64::encode(bytes); }

Result<std::string> decode_bytes(std::string_view text) { return base64::decode(text); }

}  // namespace pnl::protocol
