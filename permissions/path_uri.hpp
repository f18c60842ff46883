// PathUri: a path held as a `file` URL, so that one value carries a Windows
// path (file:///C:/x, file://server/share/x) or a POSIX path (file:///usr/x)
// without loss. A path that has no clean file URL (embedded NUL, unpaired
// UTF-16, device namespaces, verbatim volumes) is still held exactly, in the
// opaque form "file:///%00/bad/path/<base64url of the raw path bytes>".
// Which syntax a URI belongs to is never stored; it is inferred each time.
//
// Also here: the rendering of a URI back into native text
// (LegacyAppPathString, the form policy entries use on the wire) and the
// validation of configuration paths and glob directories.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/file_url.hpp"

namespace pnl::permissions {

inline constexpr std::string_view kOpaquePrefix = "file:///%00/bad/path/";

enum class PathConvention { posix, windows };

[[nodiscard]] std::string_view to_string(PathConvention convention);
// The convention of the system this program serves.
[[nodiscard]] constexpr PathConvention native_convention() { return PathConvention::windows; }
// `/` for POSIX; `/` or `\` for Windows. Empty segments are kept.
[[nodiscard]] std::vector<std::string_view> path_segments(PathConvention convention, std::string_view text);
// The text after a leading `~` when that rest is empty or starts with a
// separator of the convention.
[[nodiscard]] std::optional<std::string_view> home_relative_suffix(PathConvention convention, std::string_view text);

// A letter then `:`, or a letter then `%3A` (either case of the A).
[[nodiscard]] bool is_windows_drive_uri_segment(std::string_view segment);

class PathUriParseError {
public:
    enum class Kind {
        InvalidUri,
        UnsupportedScheme,
        InvalidFileUriPath,
        CredentialsNotAllowed,
        PortNotAllowed,
        QueryNotAllowed,
        FragmentNotAllowed,
        JoinPathMustBeDescendant,
    };
    PathUriParseError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    [[nodiscard]] Kind kind() const { return kind_; }
    // The parser's message, the scheme, the path or the joined text.
    [[nodiscard]] const std::string& detail() const { return detail_; }
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::string_view variant_name() const;
    friend bool operator==(const PathUriParseError&, const PathUriParseError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

class PathUri;

class LegacyAppPathStringError {
public:
    enum class Kind { OpaqueFallbackNotNative, IncompatibleConvention, NotAbsolute, UnsupportedConfigPath, InvalidPathUri };
    static LegacyAppPathStringError opaque_fallback_not_native(std::string uri);
    static LegacyAppPathStringError incompatible_convention(std::string uri, PathConvention convention);
    static LegacyAppPathStringError not_absolute(std::string path, std::optional<PathConvention> convention);
    static LegacyAppPathStringError unsupported_config_path(std::string path, PathConvention convention);
    static LegacyAppPathStringError invalid_path_uri(PathUriParseError error);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] std::optional<PathConvention> convention() const { return convention_; }
    [[nodiscard]] const std::optional<PathUriParseError>& inner() const { return inner_; }
    [[nodiscard]] std::string to_string() const;

private:
    LegacyAppPathStringError(Kind kind, std::string text, std::optional<PathConvention> convention)
        : kind_(kind), text_(std::move(text)), convention_(convention) {}
    Kind kind_;
    std::string text_;
    std::optional<PathConvention> convention_;
    std::optional<PathUriParseError> inner_;
};

template <class T>
using PathUriResult = pnl::expected<T, PathUriParseError>;
template <class T>
using LegacyResult = pnl::expected<T, LegacyAppPathStringError>;

class PathUri {
public:
    // Parses URL text and accepts it (see from_url).
    [[nodiscard]] static PathUriResult<PathUri> parse(std::string_view text);
    // Accepts a URL: scheme `file`; no credentials, port, query or fragment
    // (checked in that order); a NUL in the decoded path only in the
    // canonical opaque form; `localhost` removed; a leading drive letter
    // upper-cased.
    [[nodiscard]] static PathUriResult<PathUri> from_url(const url::Url& url);
    // The file URL of the path, or its opaque form when it has none.
    [[nodiscard]] static PathUri from_abs_path(const AbsolutePathBuf& path);
    [[nodiscard]] static Result<PathUri> from_host_native_path(std::string_view text);
    // nullopt unless the text is an absolute path of that convention.
    [[nodiscard]] static std::optional<PathUri> from_absolute_native_path(std::string_view text,
                                                                         PathConvention convention);
    [[nodiscard]] static PathUri from_opaque_path_bytes(std::string_view bytes);

    [[nodiscard]] url::Url to_url() const { return url_; }
    [[nodiscard]] const std::string& as_str() const { return text_; }
    [[nodiscard]] std::string debug_string() const { return "PathUri(" + text_ + ")"; }
    // The host, absent for "file:///...".
    [[nodiscard]] std::optional<std::string> host() const;
    [[nodiscard]] const std::vector<std::string>& segments() const { return url_.path; }
    [[nodiscard]] std::string encoded_path() const { return url_.pathname(); }
    [[nodiscard]] std::string decoded_path_bytes() const;
    [[nodiscard]] bool is_opaque() const { return opaque_.has_value(); }
    [[nodiscard]] const std::optional<std::string>& opaque_fallback_bytes() const { return opaque_; }
    [[nodiscard]] std::optional<PathConvention> infer_path_convention() const { return convention_; }
    [[nodiscard]] std::optional<std::size_t> lexical_depth() const;
    [[nodiscard]] std::optional<std::string> basename() const;
    [[nodiscard]] std::optional<PathUri> parent() const;
    // The URI itself, then each parent in turn.
    [[nodiscard]] std::vector<PathUri> ancestors() const;
    [[nodiscard]] bool starts_with(const PathUri& base) const;
    [[nodiscard]] bool eq(const PathUri& other) const;
    friend bool operator==(const PathUri& a, const PathUri& b) { return a.eq(b); }
    // Native text in the inferred convention, or the URI text when there is
    // none.
    [[nodiscard]] std::string inferred_native_path_string() const;
    [[nodiscard]] Result<AbsolutePathBuf> to_abs_path() const;
    // Native text resolved against this URI: an absolute text replaces it,
    // `..` never climbs above the drive or share.
    [[nodiscard]] PathUriResult<PathUri> join(std::string_view text) const;
    // join, and the result must lie inside this URI.
    [[nodiscard]] PathUriResult<PathUri> join_descendant(std::string_view text) const;

private:
    friend std::optional<std::vector<std::string>> containment_path_segments(const PathUri&, PathConvention);
    explicit PathUri(url::Url url);
    url::Url url_;
    std::string text_;
    // Everything below is derived from the URL once, when the value is made:
    // containment and equality tests run far more often than construction.
    std::optional<std::string> opaque_;
    std::optional<PathConvention> convention_;
    // Containment segments under the inferred convention (POSIX when none),
    // and their comparison keys: decoded (and for Windows ASCII-lower-cased)
    // segment text.
    std::optional<std::vector<std::string>> containment_;
    std::vector<std::string> keys_;
    // Windows equality: the decoded path, ASCII-lower-cased.
    std::optional<std::string> identity_;
};

// The non-empty segments in their encoded form; nullopt when one decodes to
// text holding a separator of the convention.
[[nodiscard]] std::optional<std::vector<std::string>> containment_path_segments(const PathUri& uri,
                                                                                PathConvention convention);

// Builds a URI from native segments: empty and `.` segments skipped, `..`
// never above the drive or share, a trailing separator kept.
[[nodiscard]] std::optional<PathUri> path_uri_from_segments(PathConvention convention,
                                                            std::optional<std::string_view> host,
                                                            const std::vector<std::string_view>& segments);

// Native path text as policy entries carry it on the wire.
class LegacyAppPathString {
public:
    explicit LegacyAppPathString(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] static LegacyResult<LegacyAppPathString> from_path_uri(const PathUri& uri, PathConvention convention);
    // Inferred convention; the URI text when it cannot be rendered.
    [[nodiscard]] static LegacyAppPathString from(const PathUri& uri);
    [[nodiscard]] LegacyResult<PathUri> to_path_uri(PathConvention convention) const;
    // The convention inferred from the text: drive-absolute or two leading
    // separators for Windows, one leading `/` for POSIX.
    [[nodiscard]] LegacyResult<PathUri> to_path_uri() const;
    [[nodiscard]] const std::string& as_str() const { return text_; }
    [[nodiscard]] std::string into_string() && { return std::move(text_); }

private:
    std::string text_;
};

// The rendered text of a URI that names a plain configuration path.
[[nodiscard]] LegacyResult<std::string> validate_config_path(const PathUri& uri, PathConvention convention);
[[nodiscard]] LegacyResult<void> validate_config_path_text(std::string_view text, PathConvention convention);
// validate_config_path, and no glob metacharacter in the rendered text.
[[nodiscard]] LegacyResult<std::string> validate_glob_directory(const PathUri& uri, PathConvention convention);

// Raw path bytes as the opaque form holds them.
[[nodiscard]] std::string utf16le_bytes(std::string_view text);

}  // namespace pnl::permissions
