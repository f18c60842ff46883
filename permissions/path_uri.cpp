/*
 * Represents absolute POSIX and Windows paths as `file` URLs. A path that a URL cannot carry
 * faithfully becomes an opaque URI: device and verbatim forms, text with NUL, servers the host
 * parser rewrites, and dot shares. An opaque URI holds the raw bytes base64url-encoded after
 * `kOpaquePrefix`, with Windows text stored as UTF-16LE. The constructor caches the URL text, the
 * opaque bytes, the inferred convention, the containment segments with their comparison keys, and
 * a case-folded Windows identity. `starts_with`, `eq`, `lexical_depth`, `parent` and `join` work
 * from these caches. `LegacyAppPathString` renders URIs back to native text and reads native text
 * in, and the configuration-path validators check that rendered text.
 */
#include "permissions/path_uri.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/unreachable.hpp"
#include "common/utf.hpp"
#include "permissions/path_uri_json.hpp"
#include "permissions/url_host.hpp"

namespace pnl::permissions {
namespace {


// Backslash separates only under Windows; a POSIX name may contain one.
bool is_separator(PathConvention convention, char c) {
    return c == '/' || (convention == PathConvention::windows && c == '\\');
}

// The number of leading non-empty segments that `parent`, `join` and `..` never remove: the drive,
// or the UNC share (the first path segment after the host), under Windows, and none under POSIX.
std::size_t floor_of(PathConvention convention) { return convention == PathConvention::windows ? 1 : 0; }

// Empty segments come from trailing or doubled slashes and do not add depth.
std::size_t non_empty_count(const std::vector<std::string>& segments) {
    std::size_t n = 0;
    for (const auto& s : segments) n += s.empty() ? 0 : 1;
    return n;
}

// Each byte that does not start a valid sequence becomes the replacement bytes, and decoding
// resumes one byte later, because a failed decode may have moved `pos` past it. For example, `a`,
// 0xFF, `b` yields `a`, the replacement, then `b`.
std::string lossy_utf8(std::string_view bytes) {
    if (utf::valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t before = pos;
        if (auto cp = utf::decode_utf8(bytes, pos)) {
            utf::append_utf8(out, *cp);
        } else {
            out += "\xEF\xBF\xBD";
            pos = before + 1;
        }
    }
    return out;
}

// Little-endian UTF-16 units of raw opaque bytes; nullopt for an odd count.
std::optional<std::u16string> utf16_units(std::string_view bytes) {
    // For example, the bytes `C`, 0, `:`, 0 give the units `C:`.
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return units;
}

// ASCII tests on single UTF-16 units, used to recognise drive and UNC shapes in opaque bytes.
bool is_unit_separator(char16_t u) { return u == u'/' || u == u'\\'; }
bool is_unit_alpha(char16_t u) { return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'); }

// `compute_opaque` accepts exactly this form back.
std::string opaque_text(std::string_view bytes) { return std::string(kOpaquePrefix) + base64::encode_url(bytes); }

// Appends a segment to a URL's path, percent-encoded. A first segment of a
// letter and `|` would read back as a drive (`file:///o|` is `file:///O:`,
// `file://srv/o|` is `file://srv/o:`), naming another place than the path it
// came from; its `|` is written encoded, which decodes to the same bytes.
void push_segment(url::Url& u, std::string_view segment) {
    std::string encoded = url::percent_encode(segment, url::EncodeSet::path_segment);
    // "First" means every existing path segment is empty, as in a fresh URL or one holding only
    // the root's empty segment. The two-character check applies to the encoded form.
    const bool first = std::all_of(u.path.begin(), u.path.end(), [](const std::string& s) { return s.empty(); });
    if (first && encoded.size() == 2 && ascii_is_alpha(encoded[0]) && encoded[1] == '|') encoded.replace(1, 1, "%7C");
    u.path.push_back(std::move(encoded));
}

// Storing Windows text as UTF-16LE lets `compute_convention` recognise its drive or double
// separator among the bytes.
PathUri opaque_windows(std::string_view text) { return PathUri::from_opaque_path_bytes(utf16le_bytes(text)); }

// Splits native text at the convention's separators, keeping empty parts.
std::vector<std::string_view> split(std::string_view text, PathConvention convention) {
    return path_segments(convention, text);
}

std::optional<PathUri> parse_posix_path(std::string_view text) {
    // Relative text is not a POSIX absolute path. Text with NUL is kept as its raw bytes, leading
    // `/` included.
    if (!text.starts_with('/')) return std::nullopt;
    const std::string_view rest = text.substr(1);
    if (rest.find('\0') != std::string_view::npos) return PathUri::from_opaque_path_bytes(text);
    // Dot segments are resolved lexically: `/a/./b/../c/` becomes `/a/c/`, with the trailing empty
    // segment kept.
    return path_uri_from_segments(PathConvention::posix, std::nullopt, split(rest, PathConvention::posix));
}

std::optional<PathUri> parse_unnormalized_windows_path(std::string_view text) {
    // The `\\.\` and `\\?\` namespaces are kept as exact text, never read as a server named `.` or
    // `?`.
    if (text.size() >= 4 && is_windows_separator(text[0]) && is_windows_separator(text[1]) &&
        (text[2] == '.' || text[2] == '?') && is_windows_separator(text[3])) {
        return opaque_windows(text);
    }
    if (text.find('\0') != std::string_view::npos) return opaque_windows(text);
    if (is_windows_drive_absolute_path(text)) {
        // The drive is the first two characters, and `substr(3)` skips the separator after the
        // colon.
        std::vector<std::string_view> segments{text.substr(0, 2)};
        for (auto s : split(text.substr(3), PathConvention::windows)) segments.push_back(s);
        return path_uri_from_segments(PathConvention::windows, std::nullopt, segments);
    }
    if (text.size() >= 2 && is_windows_separator(text[0]) && is_windows_separator(text[1])) {
        const auto parts = split(text.substr(2), PathConvention::windows);
        // A UNC path needs both a server and a share; `\\srv` alone is not absolute here.
        if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
        const std::string_view server = parts[0];
        if (server == "." || server == ".." || parts[1] == "." || parts[1] == "..") return opaque_windows(text);
        const std::vector<std::string_view> segments(parts.begin() + 1, parts.end());
        auto uri = path_uri_from_segments(PathConvention::windows, server, segments);
        // A server name the host parser rewrites (case aside) would name a
        // different machine; such a path is kept exactly instead.
        if (uri && uri->host() && ascii_iequal(*uri->host(), server)) return uri;
        return opaque_windows(text);
    }
    // Relative and drive-relative text (`x`, `C:x`, `\x`) is not an absolute Windows path.
    return std::nullopt;
}

std::optional<PathUri> parse_windows_path(std::string_view text) {
    const auto simplified = normalize_windows_device_path(text);
    // Nullopt from the simplifier means there is nothing to simplify, so the text is read as it
    // stands.
    if (!simplified) return parse_unnormalized_windows_path(text);
    const std::string& s = *simplified;
    const bool unc = s.starts_with(R"(\\)");
    if (unc) {
        const auto parts = split(std::string_view(s).substr(2), PathConvention::windows);
        auto bad = [](std::string_view p) { return p.empty() || p == "." || p == ".."; };
        if (parts.size() < 2 || bad(parts[0]) || bad(parts[1])) return opaque_windows(text);
    }
    auto uri = parse_unnormalized_windows_path(s);
    if (uri && uri->infer_path_convention() == PathConvention::windows && !uri->is_opaque() &&
        (!unc || (uri->host() && !uri->host()->empty()))) {
        return uri;
    }
    // The opaque form keeps the original text, not the simplified text, so its bytes are preserved
    // exactly.
    return opaque_windows(text);
}

// The URL library's conversion of an absolute Windows path.
std::optional<url::Url> url_from_file_path(const AbsolutePathBuf& path) {
    const WindowsPath& p = path.parsed();
    if (!p.prefix) return std::nullopt;
    url::Url u;
    u.scheme = "file";
    u.host = "";
    if (p.prefix->kind == PrefixKind::disk) {
        u.path.push_back(std::string{p.prefix->drive, ':'});
    } else if (p.prefix->kind == PrefixKind::unc) {
        // A share named `.` or `..` would be a dot segment of the URL, which
        // re-reading removes: `file://srv/../x` reads back as `file://srv/x`.
        if (p.prefix->second == "." || p.prefix->second == "..") return std::nullopt;
        auto host = url::parse_host(p.prefix->first);
        if (!host || !utf::valid_utf8(p.prefix->second)) return std::nullopt;
        u.host = *host;
        push_segment(u, p.prefix->second);
    } else {
        return std::nullopt;  // verbatim and device paths have no file URL
    }
    for (const auto& c : p.components) {
        if (!utf::valid_utf8(c.text)) return std::nullopt;
        push_segment(u, c.text);
    }
    if (p.prefix->kind == PrefixKind::disk && p.components.empty()) u.path.emplace_back();
    return u;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", b);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace

// ---- conventions ------------------------------------------------------------

std::string_view to_string(PathConvention convention) {
    return convention == PathConvention::windows ? "windows" : "posix";
}

// Empty parts are kept, so n separators give n+1 parts. For example, `a//b/` gives `a`, "", `b`,
// "", and "" gives one empty part.
std::vector<std::string_view> path_segments(PathConvention convention, std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_separator(convention, text[i])) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// `~` gives "" and `~/x` gives `/x`, while `~user` gives nullopt; `~\x` counts only under Windows.
std::optional<std::string_view> home_relative_suffix(PathConvention convention, std::string_view text) {
    if (!text.starts_with('~')) return std::nullopt;
    const std::string_view rest = text.substr(1);
    if (rest.empty() || is_separator(convention, rest.front())) return rest;
    return std::nullopt;
}

bool is_windows_drive_uri_segment(std::string_view s) {
    if (s.size() == 2) return ascii_is_alpha(s[0]) && s[1] == ':';
    // Accepts the percent-encoded colon in either hex case, as a URL may carry it.
    if (s.size() == 4) return ascii_is_alpha(s[0]) && s[1] == '%' && s[2] == '3' && (s[3] == 'A' || s[3] == 'a');
    return false;
}

std::string utf16le_bytes(std::string_view text) {
    std::u16string units;
    // Invalid UTF-8 is first made lossy. If even that fails to convert, the result is empty bytes.
    if (auto strict = utf::to_utf16(text)) {
        units = std::move(*strict);
    } else {
        auto lossy = utf::to_utf16(lossy_utf8(text));
        units = lossy ? std::move(*lossy) : std::u16string();
    }
    std::string out;
    for (char16_t u : units) {
        // Low byte first, the order `utf16_units` reads back.
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

// ---- errors -----------------------------------------------------------------

std::string PathUriParseError::to_string() const {
    switch (kind_) {
        case Kind::InvalidUri: return "invalid URI: " + detail_;
        case Kind::UnsupportedScheme: return "unsupported path URI scheme `" + detail_ + "`";
        case Kind::InvalidFileUriPath: return "'" + detail_ + "' is invalid on 'windows'";
        case Kind::CredentialsNotAllowed: return "credentials are not allowed in path URIs";
        case Kind::PortNotAllowed: return "ports are not allowed in path URIs";
        case Kind::QueryNotAllowed: return "query parameters are not allowed in path URIs";
        case Kind::FragmentNotAllowed: return "fragments are not allowed in path URIs";
        case Kind::JoinPathMustBeDescendant:
            return "path `" + detail_ + "` must resolve to a relative descendant when joining a path URI";
    }
    return {};
}

std::string_view PathUriParseError::variant_name() const {
    switch (kind_) {
        case Kind::InvalidUri: return "InvalidUri";
        case Kind::UnsupportedScheme: return "UnsupportedScheme";
        case Kind::InvalidFileUriPath: return "InvalidFileUriPath";
        case Kind::CredentialsNotAllowed: return "CredentialsNotAllowed";
        case Kind::PortNotAllowed: return "PortNotAllowed";
        case Kind::QueryNotAllowed: return "QueryNotAllowed";
        case Kind::FragmentNotAllowed: return "FragmentNotAllowed";
        case Kind::JoinPathMustBeDescendant: return "JoinPathMustBeDescendant";
    }
    return {};
}

LegacyAppPathStringError LegacyAppPathStringError::opaque_fallback_not_native(std::string uri) {
    // Only this kind and `invalid_path_uri` leave the convention empty. `to_string` dereferences
    // the convention for IncompatibleConvention and UnsupportedConfigPath, which is why those
    // factories require one.
    return {Kind::OpaqueFallbackNotNative, std::move(uri), std::nullopt};
}
LegacyAppPathStringError LegacyAppPathStringError::incompatible_convention(std::string uri, PathConvention c) {
    return {Kind::IncompatibleConvention, std::move(uri), c};
}
LegacyAppPathStringError LegacyAppPathStringError::not_absolute(std::string path, std::optional<PathConvention> c) {
    return {Kind::NotAbsolute, std::move(path), c};
}
LegacyAppPathStringError LegacyAppPathStringError::unsupported_config_path(std::string path, PathConvention c) {
    return {Kind::UnsupportedConfigPath, std::move(path), c};
}
LegacyAppPathStringError LegacyAppPathStringError::invalid_path_uri(PathUriParseError error) {
    // `inner_` is set only here, and `to_string` reads it only for this kind.
    LegacyAppPathStringError e{Kind::InvalidPathUri, {}, std::nullopt};
    e.inner_ = std::move(error);
    return e;
}

std::string LegacyAppPathStringError::to_string() const {
    switch (kind_) {
        case Kind::OpaqueFallbackNotNative:
            return "opaque fallback path URI `" + text_ + "` cannot be recovered as a native path";
        case Kind::IncompatibleConvention:
            return "path URI `" + text_ + "` cannot be rendered using " + std::string(permissions::to_string(*convention_)) +
                   " path syntax";
        case Kind::NotAbsolute: {
            std::string out = "path `" + text_ + "` is not absolute";
            if (convention_) out += " using " + std::string(permissions::to_string(*convention_)) + " path syntax";
            return out;
        }
        case Kind::UnsupportedConfigPath:
            return "unsupported configuration path " + debug_quoted(text_) + " using " +
                   std::string(permissions::to_string(*convention_)) + " path syntax";
        case Kind::InvalidPathUri:
            return inner_->to_string();
    }
    return {};
}

// ---- PathUri ----------------------------------------------------------------

namespace {

std::optional<std::string> compute_opaque(const std::string& text) {
    // Only the exact canonical encoding counts: the rest must be non-empty and free of `/`, and it
    // must decode and re-encode to itself. Any other text is an ordinary file URL.
    if (!text.starts_with(kOpaquePrefix)) return std::nullopt;
    const std::string_view rest = std::string_view(text).substr(kOpaquePrefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    auto bytes = base64::decode_url(rest);
    if (!bytes || base64::encode_url(*bytes) != rest) return std::nullopt;
    return *bytes;
}

std::optional<PathConvention> compute_convention(const std::optional<std::string>& opaque, bool has_host,
                                                 const std::vector<std::string>& path) {
    if (opaque) {
        const std::string& b = *opaque;
        // A leading `/` followed by a NUL is the UTF-16LE unit `/`, so it is left to the Windows
        // test below rather than read as POSIX.
        if (b.starts_with('/') && !(b.size() >= 2 && b[1] == '\0')) return PathConvention::posix;
        auto units = utf16_units(b);
        if (units && units->size() >= 2) {
            const char16_t u0 = (*units)[0], u1 = (*units)[1];
            if ((is_unit_alpha(u0) && u1 == u':') || (is_unit_separator(u0) && is_unit_separator(u1))) {
                return PathConvention::windows;
            }
        }
        // Opaque bytes of neither shape have no convention, and `lexical_depth`, `parent` and
        // `join` then refuse them.
        return std::nullopt;
    }
    if (has_host) return PathConvention::windows;
    for (const auto& seg : path) {
        if (seg.empty()) continue;
        return is_windows_drive_uri_segment(seg) ? PathConvention::windows : PathConvention::posix;
    }
    return PathConvention::posix;
}

// Segments are kept in their encoded form, and empty ones are dropped. A segment that decodes to a
// separator would split into several names natively, so the whole URI becomes unmeasurable. For
// example, `a%2Fb` is refused under both conventions and `a%5Cb` only under Windows.
std::optional<std::vector<std::string>> compute_containment(const std::vector<std::string>& path, PathConvention convention) {
    std::vector<std::string> out;
    for (const auto& seg : path) {
        if (seg.empty()) continue;
        const std::string decoded = url::percent_decode(seg);
        for (char c : decoded) {
            if (is_separator(convention, c)) return std::nullopt;
        }
        out.push_back(seg);
    }
    return out;
}

// Two Windows segments match when equal ignoring ASCII case, or when their
// decoded texts are; a segment that does not decode to UTF-8 compares in its
// encoded form. One key per segment says both at once.
std::string comparison_key(const std::string& segment, PathConvention convention) {
    std::string decoded = url::percent_decode(segment);
    // POSIX compares the decoded bytes exactly.
    if (convention == PathConvention::posix) return decoded;
    std::string key = utf::valid_utf8(decoded) ? std::move(decoded) : segment;
    for (char& c : key) c = ascii_to_lower(c);
    return key;
}

}  // namespace

PathUri::PathUri(url::Url url) : url_(std::move(url)) {
    // At least one path segment is guaranteed, which `to_abs_path` relies on when it reads
    // `path.front()`.
    if (url_.path.empty()) url_.path.emplace_back();
    text_ = url_.href();
    // The order is fixed: the convention needs the opaque bytes, and the containment segments and
    // keys need the convention.
    opaque_ = compute_opaque(text_);
    const bool has_host = url_.host && !url_.host->empty();
    convention_ = compute_convention(opaque_, has_host, url_.path);
    const PathConvention c = convention_.value_or(PathConvention::posix);
    containment_ = compute_containment(url_.path, c);
    if (containment_) {
        for (const auto& seg : *containment_) keys_.push_back(comparison_key(seg, c));
    }
    // The identity lets `eq` treat Windows URIs that differ only in ASCII case or encoding as one
    // place. A segment that decodes to a separator gets none, since the decoded pathname would no
    // longer split the same way.
    if (convention_ == PathConvention::windows && !opaque_) {
        bool clean = true;
        for (const auto& seg : url_.path) {
            const std::string d = url::percent_decode(seg);
            clean = clean && d.find('/') == std::string::npos && d.find('\\') == std::string::npos;
        }
        if (clean) {
            std::string id = url::percent_decode(url_.pathname());
            for (char& ch : id) ch = ascii_to_lower(ch);
            identity_ = std::move(id);
        }
    }
}

PathUriResult<PathUri> PathUri::parse(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return pnl::unexpected(PathUriParseError(PathUriParseError::Kind::InvalidUri, parsed.error().message));
    return from_url(*parsed);
}

PathUriResult<PathUri> PathUri::from_url(const url::Url& input) {
    using K = PathUriParseError::Kind;
    if (!input.is_file()) return pnl::unexpected(PathUriParseError(K::UnsupportedScheme, input.scheme));
    // The rejections run in a fixed order, so a URL with several faults reports the first in this
    // list.
    if (!input.username.empty() || !input.password.empty()) return pnl::unexpected(PathUriParseError(K::CredentialsNotAllowed));
    if (input.port) return pnl::unexpected(PathUriParseError(K::PortNotAllowed));
    if (input.query) return pnl::unexpected(PathUriParseError(K::QueryNotAllowed));
    if (input.fragment) return pnl::unexpected(PathUriParseError(K::FragmentNotAllowed));
    url::Url u = input;
    if (u.path.empty()) u.path.emplace_back();
    if (!u.host) u.host = "";
    // No machine is named "." or "..": on Windows `\\.\` opens the device
    // namespace, where `\\.\C:\x` is the local file C:\x, so such a URL
    // would name one place and render to text naming another. The native
    // readers never produce one either.
    if (*u.host == "." || *u.host == "..") {
        return pnl::unexpected(PathUriParseError(K::InvalidFileUriPath, PathUri(u).as_str()));
    }
    // Text with NUL is accepted only in the opaque form, which carries it as encoded bytes. A
    // plain URL that decodes to NUL is refused.
    if (url::percent_decode(u.pathname()).find('\0') != std::string::npos) {
        PathUri candidate(u);
        if (!candidate.is_opaque()) return pnl::unexpected(PathUriParseError(K::InvalidFileUriPath, candidate.as_str()));
        return candidate;
    }
    // `localhost` and an empty host name the same local machine and become one form.
    if (*u.host == "localhost") u.host = "";
    if (u.host->empty()) {
        for (auto& seg : u.path) {
            if (seg.empty()) continue;
            if (is_windows_drive_uri_segment(seg)) seg[0] = ascii_to_upper(seg[0]);
            break;
        }
    }
    return PathUri(std::move(u));
}

PathUri PathUri::from_abs_path(const AbsolutePathBuf& path) {
    if (auto u = url_from_file_path(path)) {
        auto accepted = from_url(*u);
        // The URL route is kept only if `from_url` accepts it and it infers the native convention;
        // otherwise the path's text is stored as opaque UTF-16LE bytes.
        if (accepted && accepted->infer_path_convention() == native_convention()) return *accepted;
    }
    return opaque_windows(path.as_str());
}

Result<PathUri> PathUri::from_host_native_path(std::string_view text) {
    TRY_ASSIGN(const AbsolutePathBuf abs, AbsolutePathBuf::from_absolute_path_checked(text));
    return from_abs_path(abs);
}

std::optional<PathUri> PathUri::from_absolute_native_path(std::string_view text, PathConvention convention) {
    auto parsed = convention == PathConvention::windows ? parse_windows_path(text) : parse_posix_path(text);
    if (!parsed) return std::nullopt;
    // Text that parses but infers the other convention becomes opaque. For example, the POSIX text
    // `/C:/x` gives a first segment `C:`, which reads as Windows, so it is kept as raw bytes.
    if (parsed->infer_path_convention() == convention) return parsed;
    return convention == PathConvention::windows ? opaque_windows(text) : from_opaque_path_bytes(text);
}

PathUri PathUri::from_opaque_path_bytes(std::string_view bytes) {
    auto parsed = url::parse(opaque_text(bytes));
    // `opaque_text` always builds a `file:` URL from prefix and base64url text, so a parse failure
    // here means a broken invariant.
    if (!parsed) unreachable("the opaque path URI form must parse");
    return PathUri(std::move(*parsed));
}

std::optional<std::string> PathUri::host() const {
    // An empty host and no host both mean a local path.
    if (!url_.host || url_.host->empty()) return std::nullopt;
    return *url_.host;
}

std::string PathUri::decoded_path_bytes() const { return url::percent_decode(url_.pathname()); }

std::optional<std::vector<std::string>> containment_path_segments(const PathUri& uri, PathConvention convention) {
    // The cache was built under the URI's own convention, with unknown taken as POSIX. Any other
    // convention recomputes.
    if (convention == uri.convention_.value_or(PathConvention::posix)) return uri.containment_;
    return compute_containment(uri.url_.path, convention);
}

std::optional<std::size_t> PathUri::lexical_depth() const {
    if (opaque_ || !convention_ || !containment_) return std::nullopt;
    return containment_->size();
}

std::optional<std::string> PathUri::basename() const {
    if (is_opaque()) return std::nullopt;
    for (auto it = url_.path.rbegin(); it != url_.path.rend(); ++it) {
        // The last non-empty segment, decoded lossily. The POSIX root has none.
        if (!it->empty()) return lossy_utf8(url::percent_decode(*it));
    }
    return std::nullopt;
}

std::optional<PathUri> PathUri::parent() const {
    if (is_opaque()) return std::nullopt;
    const auto convention = infer_path_convention();
    if (!convention) return std::nullopt;
    // At the floor there is no parent: `/`, `C:` or a UNC share.
    if (non_empty_count(url_.path) <= floor_of(*convention)) return std::nullopt;
    url::Url u = url_;
    // A trailing empty segment goes first, so `/a/b/` has the parent `/a` and not `/a/b`.
    if (!u.path.empty() && u.path.back().empty()) u.path.pop_back();
    if (!u.path.empty()) u.path.pop_back();
    return PathUri(std::move(u));
}

std::vector<PathUri> PathUri::ancestors() const {
    // Ordered from this URI itself to the root.
    std::vector<PathUri> out{*this};
    while (auto p = out.back().parent()) out.push_back(std::move(*p));
    return out;
}

bool PathUri::starts_with(const PathUri& base) const {
    // Equality is checked first so that equal opaque URIs still count, since opaque URIs never
    // match as prefixes.
    if (eq(base)) return true;
    if (opaque_ || base.opaque_) return false;
    if (host() != base.host() || convention_ != base.convention_) return false;
    // Same convention on both sides, so the cached segments and keys are
    // those of that convention.
    if (!containment_ || !base.containment_ || keys_.size() < base.keys_.size()) return false;
    return std::equal(base.keys_.begin(), base.keys_.end(), keys_.begin());
}

bool PathUri::eq(const PathUri& other) const {
    if (text_ == other.text_) return true;
    return identity_ && other.identity_ && host() == other.host() && *identity_ == *other.identity_;
}

std::string PathUri::inferred_native_path_string() const {
    if (auto convention = infer_path_convention()) {
        if (auto text = LegacyAppPathString::from_path_uri(*this, *convention)) return std::move(*text).into_string();
    }
    // When no native rendering exists, the URI text itself is returned.
    return text_;
}

Result<AbsolutePathBuf> PathUri::to_abs_path() const {
    const auto invalid = [this] {
        return fail(PathUriParseError(PathUriParseError::Kind::InvalidFileUriPath, text_).to_string());
    };
    if (infer_path_convention() != native_convention()) return invalid();
    if (!containment_path_segments(*this, native_convention())) return invalid();
    // Opaque bytes are decoded as UTF-16LE and converted back, and the result must map to this
    // same URI so that no other path is returned.
    if (auto bytes = opaque_fallback_bytes()) {
        auto units = utf16_units(*bytes);
        if (!units) return invalid();
        auto text = utf::to_utf8(*units);
        if (!text) return invalid();
        auto abs = AbsolutePathBuf::from_absolute_path_checked(*text);
        if (!abs || !from_abs_path(*abs).eq(*this)) return invalid();
        return std::move(*abs);
    }
    // The URL library's conversion to a Windows path.
    std::string native;
    // The text is built in Windows form: `\\host` followed by each decoded segment, share
    // included.
    if (auto h = host()) {
        native = "\\\\" + *h;
        for (const auto& seg : url_.path) native += "\\" + url::percent_decode(seg);
    } else {
        const std::string& drive = url_.path.front();
        if (drive.size() != 2 || !ascii_is_alpha(drive[0]) || (drive[1] != ':' && drive[1] != '|')) return invalid();
        native = std::string{drive[0], ':'};
        for (std::size_t i = 1; i < url_.path.size(); ++i) native += "\\" + url::percent_decode(url_.path[i]);
        // A bare drive becomes `C:\`, the drive's root, not the drive-relative `C:`.
        if (url_.path.size() == 1) native += '\\';
    }
    if (!utf::valid_utf8(native)) return invalid();
    auto abs = AbsolutePathBuf::from_absolute_path_checked(native);
    if (!abs) return invalid();
    return std::move(*abs);
}

// The join is lexical. NUL text is refused, and empty text returns this URI. Absolute text in this
// convention replaces the base entirely. Drive-prefixed relative text such as `C:x` is allowed
// only on the same drive and without a host.
PathUriResult<PathUri> PathUri::join(std::string_view text) const {
    using K = PathUriParseError::Kind;
    if (text.find('\0') != std::string_view::npos) return pnl::unexpected(PathUriParseError(K::InvalidFileUriPath, std::string(text)));
    if (text.empty()) return *this;
    const auto convention = infer_path_convention();
    if (!convention) return pnl::unexpected(PathUriParseError(K::InvalidFileUriPath, text_));
    if (auto absolute = from_absolute_native_path(text, *convention)) return *absolute;
    if (*convention == PathConvention::windows && text.size() >= 2 && ascii_is_alpha(text[0]) && text[1] == ':') {
        bool same_drive = false;
        for (const auto& seg : url_.path) {
            if (seg.empty()) continue;
            same_drive = is_windows_drive_uri_segment(seg) && ascii_to_lower(seg[0]) == ascii_to_lower(text[0]);
            break;
        }
        if (host() || !same_drive) return pnl::unexpected(PathUriParseError(K::InvalidFileUriPath, std::string(text)));
        text.remove_prefix(2);
    }
    // Only opaque bases are refused here, after absolute text has had its chance.
    if (is_opaque()) return pnl::unexpected(PathUriParseError(K::InvalidFileUriPath, text_));

    url::Url u = url_;
    const std::size_t floor = floor_of(*convention);
    std::size_t depth = non_empty_count(u.path);
    // A trailing slash is dropped first, so the join continues from the last real segment.
    if (!u.path.empty() && u.path.back().empty()) u.path.pop_back();
    auto pop = [&] {
        if (u.path.empty()) return;
        if (!u.path.back().empty()) --depth;
        u.path.pop_back();
    };
    // A single leading separator under Windows is rooted on the current drive or share, so the
    // path is popped back to the floor. For example, `C:/a/b` joined with `\x` gives `C:/x`.
    if (*convention == PathConvention::windows && !text.empty() && is_windows_separator(text[0]) &&
        !(text.size() >= 2 && is_windows_separator(text[1]))) {
        while (depth > floor && !u.path.empty()) pop();
    }
    std::string rest(text);
    if (*convention == PathConvention::windows) {
        for (char& c : rest) {
            if (c == '\\') c = '/';
        }
    }
    // For example, `C:/a/b` joined with `..\c` gives `C:/a/c`. `..` never goes below the floor, so
    // under POSIX `/a` joined with `../../x` gives `/x`.
    for (auto seg : path_segments(PathConvention::posix, rest)) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (depth > floor) pop();
            continue;
        }
        push_segment(u, seg);
        ++depth;
    }
    return from_url(u);
}

// Refuses more than `join`: rooted text, Windows colons, and any result outside this URI. For
// example, `/a` joined with `../b` gives `/b`, which is refused, while `/repo` joined with `.git`
// gives `/repo/.git`.
PathUriResult<PathUri> PathUri::join_descendant(std::string_view text) const {
    auto joined = join(text);
    if (!joined) return joined;
    const auto refuse = [&] {
        return pnl::unexpected(PathUriParseError(PathUriParseError::Kind::JoinPathMustBeDescendant, std::string(text)));
    };
    if (text.starts_with('/')) return refuse();
    if (infer_path_convention() == PathConvention::windows) {
        if (text.starts_with('\\')) return refuse();
        for (auto seg : path_segments(PathConvention::windows, text)) {
            if (seg.find(':') != std::string_view::npos) return refuse();
        }
    }
    if (!joined->starts_with(*this)) return refuse();
    return joined;
}

std::optional<PathUri> path_uri_from_segments(PathConvention convention, std::optional<std::string_view> host,
                                              const std::vector<std::string_view>& segments) {
    url::Url u;
    u.scheme = "file";
    u.host = "";
    if (host) {
        // The server goes through the URL host parser, and a server it rejects gives nullopt.
        auto parsed = url::parse_host(*host);
        if (!parsed) return std::nullopt;
        u.host = *parsed;
    }
    const std::size_t floor = floor_of(convention);
    std::vector<std::string_view> stack;
    bool trailing = false;
    for (auto seg : segments) {
        // An empty segment is remembered as a trailing slash, and any later named or dot segment
        // clears it.
        if (seg.empty()) {
            trailing = true;
        } else if (seg == ".") {
            trailing = false;
        } else if (seg == "..") {
            trailing = false;
            if (stack.size() > floor) stack.pop_back();
        } else {
            stack.push_back(seg);
            trailing = false;
        }
    }
    if (trailing || (convention == PathConvention::windows && !host && stack.size() == floor)) stack.emplace_back();
    for (auto seg : stack) push_segment(u, seg);
    auto accepted = PathUri::from_url(u);
    if (!accepted) return std::nullopt;
    return *accepted;
}

// ---- LegacyAppPathString ----------------------------------------------------

LegacyResult<LegacyAppPathString> LegacyAppPathString::from_path_uri(const PathUri& uri, PathConvention convention) {
    // Opaque bytes are rendered only when they already look native. Under Windows that means a
    // letter, a colon and a separator, or two leading separators. Under POSIX it means a leading
    // `/`. Anything else is an error, not a guess.
    if (auto bytes = uri.opaque_fallback_bytes()) {
        if (convention == PathConvention::windows) {
            auto units = utf16_units(*bytes);
            if (units && units->size() >= 2 &&
                ((units->size() >= 3 && is_unit_alpha((*units)[0]) && (*units)[1] == u':' &&
                  is_unit_separator((*units)[2])) ||
                 (is_unit_separator((*units)[0]) && is_unit_separator((*units)[1])))) {
                return LegacyAppPathString(utf::to_utf8_lossy(*units));
            }
        } else if (bytes->starts_with('/')) {
            return LegacyAppPathString(lossy_utf8(*bytes));
        }
        return pnl::unexpected(LegacyAppPathStringError::opaque_fallback_not_native(uri.as_str()));
    }
    const auto& segs = uri.segments();
    auto decoded = [](const std::string& s) { return lossy_utf8(url::percent_decode(s)); };
    if (convention == PathConvention::posix) {
        // A host has no POSIX rendering.
        if (uri.host()) return pnl::unexpected(LegacyAppPathStringError::incompatible_convention(uri.as_str(), convention));
        std::string out;
        for (const auto& s : segs) out += "/" + decoded(s);
        return LegacyAppPathString(out.empty() ? "/" : out);
    }
    if (auto h = uri.host()) {
        // A share that is empty or holds a separator once decoded would be
        // written as some other share, or as none.
        const std::string share = decoded(segs.front());
        // A share that decodes to nothing or to a separator would be written as another share, or
        // as none.
        if (share.empty() || share.find_first_of("/\\") != std::string::npos) {
            return pnl::unexpected(LegacyAppPathStringError::incompatible_convention(uri.as_str(), convention));
        }
        std::string out = "\\\\" + *h + "\\" + share;
        for (std::size_t i = 1; i < segs.size(); ++i) out += "\\" + decoded(segs[i]);
        return LegacyAppPathString(out);
    }
    const std::string drive = decoded(segs.front());
    // A local Windows URI must begin with a drive segment.
    if (drive.size() != 2 || !ascii_is_alpha(drive[0]) || drive[1] != ':') {
        return pnl::unexpected(LegacyAppPathStringError::incompatible_convention(uri.as_str(), convention));
    }
    std::string out = drive;
    for (std::size_t i = 1; i < segs.size(); ++i) out += "\\" + decoded(segs[i]);
    // A bare drive is rendered as its root, `C:\`.
    if (out.size() == 2) out += '\\';
    return LegacyAppPathString(out);
}

json::Value to_json(const LegacyAppPathString& path) { return json::Value(path.as_str()); }

Result<LegacyAppPathString> legacy_app_path_from_json(const json::Value& value) {
    if (!value.is_string()) return fail("invalid type: " + std::string(json::type_name(value)) + ", expected a string");
    return LegacyAppPathString(value.get<std::string>());
}

LegacyAppPathString LegacyAppPathString::from(const PathUri& uri) {
    // Never fails, because `inferred_native_path_string` falls back to the URI text.
    return LegacyAppPathString(uri.inferred_native_path_string());
}

LegacyResult<PathUri> LegacyAppPathString::to_path_uri(PathConvention convention) const {
    if (auto uri = PathUri::from_absolute_native_path(text_, convention)) return *uri;
    return pnl::unexpected(LegacyAppPathStringError::not_absolute(text_, convention));
}

LegacyResult<PathUri> LegacyAppPathString::to_path_uri() const {
    const std::string_view t = text_;
    // The convention is chosen by shape. A drive path or two leading separators are checked first,
    // so `//x` reads as Windows UNC. A leading `/` is POSIX, and anything else is not absolute.
    if (is_windows_drive_absolute_path(t) || (t.size() >= 2 && is_windows_separator(t[0]) && is_windows_separator(t[1]))) {
        return to_path_uri(PathConvention::windows);
    }
    if (t.starts_with('/')) return to_path_uri(PathConvention::posix);
    return pnl::unexpected(LegacyAppPathStringError::not_absolute(text_, std::nullopt));
}

// ---- configuration paths ------------------------------------------------------

LegacyResult<std::string> validate_config_path(const PathUri& uri, PathConvention convention) {
    if (uri.infer_path_convention() != convention) {
        return pnl::unexpected(LegacyAppPathStringError::incompatible_convention(uri.as_str(), convention));
    }
    const std::string bytes = uri.decoded_path_bytes();
    // The URI must be measurable, free of NUL and valid UTF-8 once decoded, before it is rendered
    // and its text checked.
    if (!uri.lexical_depth() || bytes.find('\0') != std::string::npos || !utf::valid_utf8(bytes)) {
        return pnl::unexpected(LegacyAppPathStringError::invalid_path_uri(
            PathUriParseError(PathUriParseError::Kind::InvalidFileUriPath, uri.as_str())));
    }
    auto rendered = LegacyAppPathString::from_path_uri(uri, convention);
    if (!rendered) return pnl::unexpected(rendered.error());
    auto valid = validate_config_path_text(rendered->as_str(), convention);
    if (!valid) return pnl::unexpected(valid.error());
    return rendered->as_str();
}

LegacyResult<void> validate_config_path_text(std::string_view text, PathConvention convention) {
    const auto refuse = [&] {
        return pnl::unexpected(LegacyAppPathStringError::unsupported_config_path(std::string(text), convention));
    };
    // NUL is refused for every convention. The remaining checks apply to Windows only.
    if (text.find('\0') != std::string_view::npos) return refuse();
    if (convention != PathConvention::windows) return {};
    const std::string simplified = normalize_path_for_platform(text);
    const std::string_view s = simplified;
    // A bare drive is drive-relative, not a place.
    if (s.size() == 2 && ascii_is_alpha(s[0]) && s[1] == ':') return refuse();
    const auto segments = path_segments(PathConvention::windows, s);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string_view seg = segments[i];
        // The colon of a leading drive is the only one a path may hold.
        if (i == 0 && seg.size() >= 2 && ascii_is_alpha(seg[0]) && seg[1] == ':') seg.remove_prefix(2);
        if (seg.find(':') != std::string_view::npos) return refuse();
    }
    if (s.starts_with('~')) {
        const std::string_view rest = s.substr(1);
        // Mixed separators right after `~` read differently on each side of
        // the boundary (`~/\x` is rooted for Windows).
        for (char first : {'/', '\\'}) {
            const char other = first == '/' ? '\\' : '/';
            if (rest.starts_with(first)) {
                std::size_t k = 0;
                while (k < rest.size() && rest[k] == first) ++k;
                if (k < rest.size() && rest[k] == other) return refuse();
            }
        }
    }
    return {};
}

// Adds to `validate_config_path` a refusal of glob metacharacters in the rendered text, so the
// text can prefix a glob without changing its meaning. Backslash counts only under POSIX, since
// under Windows it is the separator.
LegacyResult<std::string> validate_glob_directory(const PathUri& uri, PathConvention convention) {
    auto rendered = validate_config_path(uri, convention);
    if (!rendered) return rendered;
    for (char c : *rendered) {
        const bool meta = c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' ||
                          (convention == PathConvention::posix && c == '\\');
        if (meta) return pnl::unexpected(LegacyAppPathStringError::unsupported_config_path(*rendered, convention));
    }
    return rendered;
}

}  // namespace pnl::permissions
