// Path URIs. The input is URI text (or native path text) and, after the first
// line feed, a path to join. A URI that is accepted prints to text that reads
// back as the same URI; native text, absolute paths and opaque bytes survive
// their way through a URI; a descendant join stays inside its base.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/utf.hpp"
#include "fuzz_support.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/path_uri.hpp"

namespace {

using namespace pnl;
using namespace pnl::permissions;

void check_reparse(const PathUri& uri) {
    auto again = PathUri::parse(uri.as_str());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->as_str() == uri.as_str());
    FUZZ_CHECK(*again == uri);
    FUZZ_CHECK(again->is_opaque() == uri.is_opaque());
    FUZZ_CHECK(again->infer_path_convention() == uri.infer_path_convention());
    auto from_url = PathUri::from_url(uri.to_url());
    FUZZ_CHECK(from_url.has_value() && from_url->as_str() == uri.as_str());
}

void check_ancestry(const PathUri& uri) {
    const auto ancestors = uri.ancestors();
    FUZZ_CHECK(!ancestors.empty() && ancestors.front() == uri);
    // A segment that decodes to a separator (`file:///%2fx`) leaves a URI
    // without containment segments: it is inside nothing, not even itself,
    // so that no rule can be found to cover it.
    const bool comparable = uri.lexical_depth().has_value();
    for (const auto& ancestor : ancestors) {
        if (comparable) FUZZ_CHECK(uri.starts_with(ancestor));
        check_reparse(ancestor);
    }
    // A parent drops one trailing empty segment and then the last segment, so
    // after `a//` it is `a`, as deep as before; it is never deeper.
    if (auto parent = uri.parent()) {
        if (comparable) FUZZ_CHECK(uri.starts_with(*parent));
        const auto depth = uri.lexical_depth();
        const auto parent_depth = parent->lexical_depth();
        if (depth && parent_depth) FUZZ_CHECK(*parent_depth <= *depth);
    }
}

// Whether the URI's path is text: native rendering replaces ill-formed UTF-8
// (or, in the opaque form, unpaired UTF-16) with U+FFFD, as the system shows it.
bool path_is_text(const PathUri& uri, PathConvention convention) {
    if (const auto& bytes = uri.opaque_fallback_bytes()) {
        if (convention == PathConvention::posix) return utf::valid_utf8(*bytes);
        if (bytes->size() % 2 != 0) return false;
        std::u16string units;
        for (std::size_t i = 0; i < bytes->size(); i += 2) {
            units += static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                           (static_cast<unsigned char>((*bytes)[i + 1]) << 8));
        }
        return utf::to_utf8(units).has_value();
    }
    return utf::valid_utf8(uri.decoded_path_bytes());
}

// Native text rendered from a URI whose path is text reads back as that URI.
void check_native_round_trip(const PathUri& uri) {
    const auto convention = uri.infer_path_convention();
    if (!convention || !path_is_text(uri, *convention)) return;
    auto native = LegacyAppPathString::from_path_uri(uri, *convention);
    if (!native) return;
    auto back = native->to_path_uri(*convention);
    // An opaque path may hold units that render to text that is no absolute
    // path (two separators and a server without a share): reading that back
    // is refused, which names no place at all rather than another one.
    if (!back) {
        FUZZ_CHECK(uri.is_opaque() && !PathUri::from_absolute_native_path(native->as_str(), *convention));
        return;
    }
    // The native parser drops empty segments that a URI may carry, so the
    // text read back names the same place rather than the same URI text ...
    if (uri.lexical_depth() && back->lexical_depth()) {
        FUZZ_CHECK(uri.starts_with(*back) && back->starts_with(uri));
    }
    // ... and from there on the round trip is exact.
    auto native_again = LegacyAppPathString::from_path_uri(*back, *convention);
    FUZZ_CHECK(native_again.has_value());
    auto back_again = native_again->to_path_uri(*convention);
    FUZZ_CHECK(back_again.has_value() && *back_again == *back && back_again->as_str() == back->as_str());
}

void check_join(const PathUri& uri, std::string_view text) {
    if (auto joined = uri.join(text)) check_reparse(*joined);
    if (auto child = uri.join_descendant(text)) {
        check_reparse(*child);
        FUZZ_CHECK(child->starts_with(uri));
    }
}

// Every absolute path has a URI (the opaque form when nothing else fits),
// and the URI gives the path back. Only for valid UTF-8: a path reaches this
// program from the system as UTF-16 and is converted once, so ill-formed text
// names no file, and the opaque form holds UTF-16, where it has no exact image.
void check_absolute_path(std::string_view text) {
    if (!utf::valid_utf8(text)) return;
    AbsolutePathBufGuard guard(std::nullopt, R"(C:\Users\fuzz)");
    auto path = AbsolutePathBuf::from_absolute_path_checked(text);
    if (!path) return;
    const PathUri uri = PathUri::from_abs_path(*path);
    check_reparse(uri);
    auto back = uri.to_abs_path();
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(PathUri::from_abs_path(*back) == uri);
    const auto& prefix = path->parsed().prefix;
    if (prefix && prefix->kind == PrefixKind::unc) {
        // A server name comes back as the URL host parser writes it (lower
        // case, Punycode); the share and everything below come back exactly.
        const auto& back_prefix = back->parsed().prefix;
        FUZZ_CHECK(back_prefix && back_prefix->kind == PrefixKind::unc && back_prefix->second == prefix->second);
        FUZZ_CHECK(back->parsed().components == path->parsed().components);
    } else {
        FUZZ_CHECK(*back == *path);
    }

    // The native-text reader names the same place, unless one side fell back
    // to the opaque form (which holds its own spelling) or the text keeps a
    // trailing separator (which a URI keeps and an absolute path drops).
    auto native = PathUri::from_absolute_native_path(text, PathConvention::windows);
    if (native && !native->is_opaque() && !uri.is_opaque() && !text.ends_with('\\') && !text.ends_with('/')) {
        FUZZ_CHECK(*native == uri);
    }
}

void check_native_text(std::string_view text) {
    for (const auto convention : {PathConvention::windows, PathConvention::posix}) {
        auto uri = PathUri::from_absolute_native_path(text, convention);
        if (!uri) continue;
        check_reparse(*uri);
        check_ancestry(*uri);
        check_native_round_trip(*uri);
    }
}

// Empty bytes have no opaque form: no path is empty.
void check_opaque(std::string_view bytes) {
    if (bytes.empty()) return;
    const PathUri uri = PathUri::from_opaque_path_bytes(bytes);
    FUZZ_CHECK(uri.is_opaque() && uri.opaque_fallback_bytes() == std::string(bytes));
    check_reparse(uri);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const std::size_t cut = input.find('\n');
    const std::string_view text = input.substr(0, cut);
    const std::string_view join_text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

    if (auto uri = PathUri::parse(text)) {
        check_reparse(*uri);
        check_ancestry(*uri);
        check_native_round_trip(*uri);
        check_join(*uri, join_text);
        (void)uri->debug_string();
        (void)uri->inferred_native_path_string();
    }
    check_native_text(text);
    check_absolute_path(text);
    check_opaque(text);
    return 0;
}
