/*
 * Parses `file` URLs the way the WHATWG basic URL parser does, and percent-encodes, decodes and
 * serialises them. `parse` trims and cleans the input and reads the scheme. Any scheme other than
 * `file` comes back with only its scheme and the cleaned input in `other`. A `file` URL, or
 * relative text resolved against a `file` base, goes to `FileParser`. `FileParser` moves one
 * cursor through the file, file-slash, file-host, path, query and fragment states, fills a single
 * `Url` and passes host text to `parse_host`. `href` rebuilds the text from the parsed fields.
 */
#include "permissions/file_url.hpp"

#include <array>
#include <cstdint>

#include "common/ascii.hpp"
#include "permissions/url_host.hpp"

namespace pnl::permissions::url {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

// ---- Windows drive letters, as the file scheme treats them --------------

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && ascii_is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && ascii_is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
    // A drive letter must end the text or be followed by a separator, `?` or `#`: "C:/x"
    // qualifies, "C:x" does not.
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// A two-character segment must be exactly `..`; longer ones are compared in lower case, so "%2E."
// and ".%2e" also count as double dots.
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string lower;
    for (char c : s) lower += ascii_to_lower(c);
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A path that is only a drive letter is never popped: path {"C:"} stays {"C:"} under "..", so a
// file URL cannot climb above its drive.
void shorten_path(Url& url) {
    if (url.is_file() && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}


// On success, `after` is set to the index just past the colon, for example "FILE:/x" gives "file"
// and 5. When there is no scheme it returns empty and leaves `after` untouched.
std::string scheme_of(std::string_view input, std::size_t& after) {
    if (input.empty() || !ascii_is_alpha(input[0])) return {};
    std::size_t i = 1;
    while (i < input.size() && (ascii_is_alpha(input[i]) || ascii_is_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.')) {
        ++i;
    }
    if (i >= input.size() || input[i] != ':') return {};
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme += ascii_to_lower(input[k]);
    after = i + 1;
    return scheme;
}

// The file-scheme states of the basic URL parser, from the file state on.
class FileParser {
public:
    // The host starts out present but empty, so a file URL without a host still serialises with
    // "//".
    FileParser(std::string_view input, const Url* base) : in_(input), base_(base) {
        url_.scheme = "file";
        url_.host = "";
    }

    pnl::expected<Url, ParseError> run() {
        if (auto r = file_state(); !r) return pnl::unexpected(r.error());
        return std::move(url_);
    }

private:
    // The current byte as unsigned, or -1 past the end. Bytes of 0x80 and above stay positive, so
    // they can never be mistaken for the end.
    int c() const { return p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : -1; }
    bool base_is_file() const { return base_ != nullptr && base_->is_file(); }
    std::string_view remaining() const { return p_ < in_.size() ? in_.substr(p_) : std::string_view(); }

    pnl::expected<void, ParseError> file_state() {
        if (c() == '/' || c() == '\\') {
            ++p_;
            return file_slash_state();
        }
        if (base_is_file()) {
            url_.host = base_->host;
            url_.path = base_->path;
            url_.query = base_->query;
            if (c() == '?') {
                url_.query = "";
                ++p_;
                query_state();
                return {};
            }
            if (c() == '#') {
                url_.fragment = "";
                ++p_;
                fragment_state();
                return {};
            }
            // Empty input stops here: the result is the base with its query, but not its fragment.
            if (c() != -1) {
                url_.query.reset();
                if (!starts_with_windows_drive_letter(remaining())) shorten_path(url_);
                else url_.path.clear();
                path_state();
            }
            return {};
        }
        path_state();
        return {};
    }

    pnl::expected<void, ParseError> file_slash_state() {
        if (c() == '/' || c() == '\\') {
            ++p_;
            return file_host_state();
        }
        if (base_is_file()) {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(remaining()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
                url_.path.push_back(base_->path[0]);
            }
        }
        path_state();
        return {};
    }

    pnl::expected<void, ParseError> file_host_state() {
        const std::size_t start = p_;
        while (c() != -1 && c() != '/' && c() != '\\' && c() != '?' && c() != '#') ++p_;
        const std::string_view buffer = in_.substr(start, p_ - start);
        // The cursor is moved back so that the drive letter is read again as the first path
        // segment.
        if (is_windows_drive_letter(buffer)) {
            // A drive letter where a host would be is a path: `file://C:/`.
            p_ = start;
            path_state();
            return {};
        }
        if (buffer.empty()) {
            url_.host = "";
        } else {
            auto host = parse_host(buffer);
            if (!host) return pnl::unexpected(host.error());
            // A host of "localhost" is stored as the empty host.
            url_.host = (*host == "localhost") ? "" : *host;
        }
        // Path start state: one leading slash belongs to the path syntax.
        if (c() == '/' || c() == '\\') ++p_;
        path_state();
        return {};
    }

    // The segment is collected as percent-encoded bytes and closed at each separator or at the
    // end. ".." pops a segment and "." is dropped. At the end, or before `?` or `#`, both leave an
    // empty last segment, so "/a/." gives "/a/". "/a/b/../c" gives {"a","c"}.
    void path_state() {
        std::string buffer;
        for (;;) {
            const int ch = c();
            if (ch == -1 || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                const bool slash = ch == '/' || ch == '\\';
                if (is_double_dot(buffer)) {
                    shorten_path(url_);
                    if (!slash) url_.path.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    url_.path.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    // A drive letter as the first segment is normalized: "C|" becomes "C:".
                    if (url_.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                    url_.path.push_back(buffer);
                }
                buffer.clear();
                if (ch == -1) return;
                ++p_;
                if (ch == '?') {
                    url_.query = "";
                    query_state();
                    return;
                }
                if (ch == '#') {
                    url_.fragment = "";
                    fragment_state();
                    return;
                }
                continue;
            }
            // Encoding goes one byte at a time, so each byte of a multi-byte UTF-8 sequence is
            // encoded on its own.
            buffer += percent_encode(std::string_view(&in_[p_], 1), EncodeSet::path);
            ++p_;
        }
    }

    void query_state() {
        std::string q;
        while (c() != -1 && c() != '#') {
            // The special-query set also encodes `'`, on top of the query set.
            q += percent_encode(std::string_view(&in_[p_], 1), EncodeSet::special_query);
            ++p_;
        }
        url_.query = q;
        if (c() == '#') {
            ++p_;
            url_.fragment = "";
            fragment_state();
        }
    }

    void fragment_state() {
        std::string f;
        while (c() != -1) {
            f += percent_encode(std::string_view(&in_[p_], 1), EncodeSet::fragment);
            ++p_;
        }
        url_.fragment = f;
    }

    std::string_view in_;
    const Url* base_;
    std::size_t p_ = 0;
    Url url_;
};

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
    // Anything outside printable ASCII (0x20–0x7E), including DEL and every non-ASCII byte, is in
    // every set. Each later set adds to an earlier one.
    const bool c0 = b < 0x20 || b > 0x7E;
    switch (set) {
        case EncodeSet::c0_control:
            return c0;
        case EncodeSet::fragment:
            return c0 || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case EncodeSet::query:
            return c0 || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
        case EncodeSet::special_query:
            return in_encode_set(b, EncodeSet::query) || b == '\'';
        case EncodeSet::path:
            return in_encode_set(b, EncodeSet::query) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
        case EncodeSet::path_segment:
            // A pushed segment must stay one segment and decode to itself:
            // both separators of a special URL and `%` are encoded too.
            return in_encode_set(b, EncodeSet::path) || b == '/' || b == '\\' || b == '%';
    }
    return false;
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
    std::string out;
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (in_encode_set(b, set)) {
            out += '%';
            // The high nibble comes first, in upper-case hex: a space becomes "%20" and byte 0xC3
            // becomes "%C3".
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a `%` followed by two hex digits is decoded ("%41" gives "A"); a short or invalid
        // escape such as "%4" or "%zz" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && ascii_is_hex_digit(text[i + 1]) && ascii_is_hex_digit(text[i + 2])) {
            out += static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Url::pathname() const {
    // An empty path and the path {""} both give "/"; {"a","b"} gives "/a/b".
    if (path.empty()) return "/";
    std::string out;
    for (const auto& seg : path) out += "/" + seg;
    return out;
}

std::string Url::href() const {
    // A URL that is not `file` returns the input it was parsed from.
    if (!is_file()) return other;
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}


pnl::expected<Url, ParseError> parse(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go
    // wherever they are.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char ch : raw) {
        // Tabs, line feeds and carriage returns are removed wherever they appear, not only at the
        // ends.
        if (ch != '\t' && ch != '\n' && ch != '\r') input += ch;
    }
    std::size_t after = 0;
    const std::string scheme = scheme_of(input, after);
    if (!scheme.empty()) {
        if (scheme != "file") {
            Url other;
            other.scheme = scheme;
            other.other = input;
            return other;
        }
        // Only the text after the colon is parsed, and the base still applies when the input has
        // no slashes.
        return FileParser(std::string_view(input).substr(after), base).run();
    }
    // Text without a scheme needs a base, and that base must itself be a file URL.
    if (base == nullptr) return parse_failure("relative URL without a base");
    if (!base->is_file()) return parse_failure("relative URL against a base other than a file URL is not supported");
    return FileParser(input, base).run();
}

}  // namespace pnl::permissions::url
