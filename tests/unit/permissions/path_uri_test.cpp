/*
 * Exercises PathUri, the file-URL form of absolute paths, from several sides: parsing URI text,
 * converting Windows and POSIX native text, round-tripping AbsolutePathBuf values, comparing,
 * joining, and rendering back through LegacyAppPathString and the configuration validators. The
 * helpers uri and win build values and, on failure, record a non-fatal failure but still return a
 * placeholder URI, so a table test keeps going row by row. The WHATWG test reads a JSON case file,
 * checks url::parse against each case's expected parts, then passes each parsed URL to
 * PathUri::from_url. Opaque values, used for paths with no faithful file URL, get their own checks
 * on fallback bytes, rendering and read-back.
 */
#include "permissions/path_uri.hpp"
#include "permissions/path_uri_json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json_value.hpp"

namespace pnl::permissions {
namespace {

using K = PathUriParseError::Kind;
// Short names for the two conventions the tables pass to conversion, rendering and validation
// calls.
constexpr auto kWin = PathConvention::windows;
constexpr auto kPosix = PathConvention::posix;

// Parses URI text or records the parse error with its input. The placeholder keeps callers that
// chain calls such as as_str() or join() running, and their own expectations then fail against it
// as well.
PathUri uri(std::string_view text) {
    auto r = PathUri::parse(text);
    if (!r) {
        ADD_FAILURE() << text << ": " << r.error().to_string();
        return *PathUri::parse("file:///test-input-did-not-parse");
    }
    return *r;
}

// Same pattern as uri, but from Windows native text through from_absolute_native_path; only the
// input text is reported on failure.
PathUri win(std::string_view text) {
    auto r = PathUri::from_absolute_native_path(text, kWin);
    if (!r) {
        ADD_FAILURE() << text;
        return *PathUri::parse("file:///test-input-did-not-parse");
    }
    return *r;
}

// ---- the WHATWG file-scheme cases ------------------------------------------

std::string uppercase_first_drive(std::string href) {
    // With no host, the first path segment is right after "file:///"; path
    // URIs write a drive letter there in upper case.
    const std::string prefix = "file:///";
    if (!href.starts_with(prefix)) return href;
    std::size_t i = prefix.size();
    while (i < href.size() && href[i] == '/') ++i;
    if (i + 1 < href.size() && std::isalpha(static_cast<unsigned char>(href[i])) &&
        (href[i + 1] == ':' || href.compare(i + 1, 3, "%3A") == 0 || href.compare(i + 1, 3, "%3a") == 0)) {
        // Only the letter is upper-cased; an encoded colon keeps the case it was written in.
        href[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(href[i])));
    }
    return href;
}

// Checks url::parse against every case in the data file, then checks that PathUri::from_url
// accepts exactly the parsed URLs with no query or fragment and refuses the rest with the query or
// fragment message.
TEST(PathUriWhatwg, EveryFileSchemeCaseParsesAsTheStandardSaysAndPathUrisRefuseTheRest) {
    // Opened in binary mode so the JSON bytes are read unchanged.
    std::ifstream in(std::string(LAUNCH_TESTDATA_DIR) + "/url-file-scheme.json", std::ios::binary);
    ASSERT_TRUE(in) << "test data missing";
    std::stringstream buf;
    buf << in.rdbuf();
    auto cases = json::parse(buf.str());
    ASSERT_TRUE(cases.has_value());
    // Pinning the case count makes a truncated or different data file fail here rather than
    // quietly testing fewer cases.
    ASSERT_EQ(cases->size(), 134u);
    int accepted = 0, refused_query_or_fragment = 0, failures = 0;
    for (const auto& c : *cases) {
        const std::string input = c["input"].get<std::string>();
        // Every failure in this iteration carries the input and base, shown as compact JSON so
        // that null bases and escapes stay visible.
        SCOPED_TRACE("input " + json::dump_compact(c["input"]) + " base " + json::dump_compact(c["base"]));
        std::optional<url::Url> base;
        // A null base means the input is parsed on its own; otherwise the base text must itself
        // parse.
        if (!c["base"].is_null()) {
            auto b = url::parse(c["base"].get<std::string>());
            ASSERT_TRUE(b.has_value());
            base = *b;
        }
        auto parsed = url::parse(input, base ? &*base : nullptr);
        // For cases marked as failures, url::parse must refuse. PathUri::parse takes no base, so
        // it is checked only for cases without one, where it must report InvalidUri.
        if (c.contains("failure")) {
            ++failures;
            // The streamed message is built only when the expectation fails, that is when parsed
            // holds a value, so href() has a URL to read.
            EXPECT_FALSE(parsed.has_value()) << parsed->href();
            if (!base) {
                auto p = PathUri::parse(input);
                ASSERT_FALSE(p.has_value());
                EXPECT_EQ(p.error().kind(), K::InvalidUri);
            }
            continue;
        }
        // Likewise, error() is read only when this assertion fails, which is when parsed holds an
        // error.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        const url::Url& u = *parsed;
        EXPECT_EQ(u.href(), c["href"].get<std::string>());
        // The expected protocol field includes the trailing colon, so one is appended to the
        // scheme.
        EXPECT_EQ(u.scheme + ":", c["protocol"].get<std::string>());
        // An absent host compares as empty text, and both host and hostname are checked against
        // the same value.
        EXPECT_EQ(u.host.value_or(""), c["host"].get<std::string>());
        EXPECT_EQ(u.host.value_or(""), c["hostname"].get<std::string>());
        EXPECT_EQ(u.pathname(), c["pathname"].get<std::string>());
        // An empty query or fragment renders as "" just like an absent one. The from_url check
        // below goes by presence instead, so a URL ending in "?" still counts as refused.
        EXPECT_EQ(u.query && !u.query->empty() ? "?" + *u.query : "", c["search"].get<std::string>());
        EXPECT_EQ(u.fragment && !u.fragment->empty() ? "#" + *u.fragment : "", c["hash"].get<std::string>());
        EXPECT_EQ(u.username, c["username"].get<std::string>());
        EXPECT_EQ(u.password, c["password"].get<std::string>());
        // The port renders as decimal text when set and as empty text otherwise.
        EXPECT_EQ(u.port ? std::to_string(*u.port) : "", c["port"].get<std::string>());

        // Query is tested before fragment, matching the refusal order pinned in the
        // UrlValuesWithCredentialsOrPortsAreRefusedInOrder test.
        auto p = PathUri::from_url(u);
        if (u.query) {
            ++refused_query_or_fragment;
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error().to_string(), "query parameters are not allowed in path URIs");
        } else if (u.fragment) {
            ++refused_query_or_fragment;
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error().to_string(), "fragments are not allowed in path URIs");
        } else {
            ++accepted;
            ASSERT_TRUE(p.has_value()) << p.error().to_string();
            // Accepted URLs keep the WHATWG href text except for the drive letter, which is
            // upper-cased.
            EXPECT_EQ(p->as_str(), uppercase_first_drive(u.href()));
            // The URI text reads back to the same URI.
            EXPECT_EQ(uri(p->as_str()).as_str(), p->as_str());
        }
    }
    // The continue and the if/else chain put each case in exactly one counter, so this sum
    // equalling the pinned total shows every case was classified.
    EXPECT_EQ(failures, 12);
    EXPECT_EQ(accepted + refused_query_or_fragment + failures, 134);
}

// ---- parsing and accepting ----------------------------------------------------

TEST(PathUri, ParseAcceptsAndNormalisesFileUrls) {
    // One input and the exact text PathUri::parse must normalise it to.
    struct Row {
        const char* input;
        const char* expected;
    };
    // The rows show that a localhost host is dropped, a drive letter is upper-cased even before an
    // encoded colon, scheme and host are lower-cased, and percent-escapes elsewhere are kept as
    // written.
    const Row rows[] = {
        {"file://localhost/C:/x", "file:///C:/x"},
        {"file:///c:/x", "file:///C:/x"},
        {"file:///c%3a/x", "file:///C%3a/x"},
        {"FILE://SRV/share/x", "file://srv/share/x"},
        {"file:///usr/bin", "file:///usr/bin"},
        {"file:///C:/a%20b", "file:///C:/a%20b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(uri(row.input).as_str(), row.expected);
    }
}

// Each row pins both the error kind and its exact message for text PathUri::parse must refuse.
TEST(PathUri, ParseRefusals) {
    struct Row {
        const char* input;
        K kind;
        const char* message;
    };
    // The "%2E%2E" host shows up decoded as ".." in its message, so that refusal is decided after
    // the host is decoded.
    const Row rows[] = {
        {"smb://srv/x", K::UnsupportedScheme, "unsupported path URI scheme `smb`"},
        {"file:///x?y", K::QueryNotAllowed, "query parameters are not allowed in path URIs"},
        {"file:///x#y", K::FragmentNotAllowed, "fragments are not allowed in path URIs"},
        {"file:///%00x", K::InvalidFileUriPath, "'file:///%00x' is invalid on 'windows'"},
        {"relative", K::InvalidUri, "invalid URI: relative URL without a base"},
        {"file://a b/x", K::InvalidUri, "invalid URI: invalid domain character"},
        // Windows reads a server "." as its device namespace, so this would
        // render to the local C:\Users rather than a share of a machine.
        {"file://./C:/Users", K::InvalidFileUriPath, "'file://./C:/Users' is invalid on 'windows'"},
        {"file://%2E%2E/share/x", K::InvalidFileUriPath, "'file://../share/x' is invalid on 'windows'"},
        // A file URL has no place for credentials or a port: the host parser
        // refuses them before the path URI rules are reached.
        {"file://user@host/x", K::InvalidUri, "invalid URI: invalid domain character"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        // Each input must fail; no row may parse.
        auto r = PathUri::parse(row.input);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), row.kind);
        EXPECT_EQ(r.error().to_string(), row.message);
    }
}

// Drives from_url with hand-edited url::Url values, since parsed file URL text cannot carry
// credentials or ports. Rows that break two rules pin which refusal wins: port before query, query
// before fragment, and scheme before credentials.
TEST(PathUri, UrlValuesWithCredentialsOrPortsAreRefusedInOrder) {
    url::Url base = *url::parse("file://host/x");
    struct Row {
        const char* name;
        // Each lambda applies one row's faults to a fresh copy of the base URL.
        std::function<void(url::Url&)> edit;
        K kind;
    };
    const Row rows[] = {
        {"user name", [](url::Url& u) { u.username = "me"; }, K::CredentialsNotAllowed},
        {"password only", [](url::Url& u) { u.password = "pw"; }, K::CredentialsNotAllowed},
        {"port before query", [](url::Url& u) { u.port = 21; u.query = "q"; }, K::PortNotAllowed},
        {"query before fragment", [](url::Url& u) { u.query = ""; u.fragment = "f"; }, K::QueryNotAllowed},
        {"other scheme", [](url::Url& u) { u.scheme = "http"; u.username = "me"; }, K::UnsupportedScheme},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row keeps one row's edits out of the next.
        url::Url u = base;
        row.edit(u);
        auto r = PathUri::from_url(u);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), row.kind);
    }
    // An edited URL with a localhost host and a lower-case drive segment normalises just as parsed
    // text does: the host is dropped and the drive upper-cased.
    url::Url local = base;
    local.host = "localhost";
    local.path = {"c:", "y"};
    EXPECT_EQ(PathUri::from_url(local)->as_str(), "file:///C:/y");
}

// ---- native text ----------------------------------------------------------------

TEST(PathUri, WindowsTextToUri) {
    // One native Windows text and the URI text it must become, or nullopt when it must be refused
    // as not absolute.
    struct Row {
        const char* input;
        std::optional<std::string> expected;  // nullopt: not absolute
    };
    const Row rows[] = {
        {R"(C:\a\..\..\b\)", "file:///C:/b/"},
        {R"(C:\)", "file:///C:/"},
        {"c:/x/./y", "file:///C:/x/y"},
        {R"(C:\a%b#c d)", "file:///C:/a%25b%23c%20d"},
        {R"(\\srv\share\x)", "file://srv/share/x"},
        {R"(\\SRV\share)", "file://srv/share"},
        {R"(\\srv\share\..\..\y)", "file://srv/share/y"},
        {R"(\\?\C:\x)", "file:///C:/x"},
        {R"(\\?\UNC\srv\share\x)", "file://srv/share/x"},
        {R"(\\srv)", std::nullopt},
        {"C:x", std::nullopt},
        {"C:", std::nullopt},
        {R"(\rooted)", std::nullopt},
        {"relative", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        auto r = PathUri::from_absolute_native_path(row.input, kWin);
        // Presence must match first; the text is compared only when a URI was made.
        ASSERT_EQ(r.has_value(), row.expected.has_value());
        if (r) {
            EXPECT_EQ(r->as_str(), *row.expected);
        }
    }
}

// Each text here has no file URL that gives it back, so it must become an opaque value that keeps
// the exact native text.
TEST(PathUri, PathsWithoutACleanUrlAreHeldOpaque) {
    // Built by concatenation because a string literal would end at the embedded NUL.
    const std::string nul = std::string(R"(C:\a)") + '\0' + "b";
    for (std::string_view text : {std::string_view(R"(\\?\Volume{x}\y)"), std::string_view(R"(\\?\UNC\srv)"),
                                  std::string_view(R"(\\.\pipe\p)"), std::string_view(R"(\\0x7f.1\share)"),
                                  std::string_view(R"(\\.\UNC\..\share)"), std::string_view(nul)}) {
        SCOPED_TRACE(std::string(text));
        auto r = PathUri::from_absolute_native_path(text, kWin);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->is_opaque());
        EXPECT_TRUE(r->as_str().starts_with(kOpaquePrefix));
        // The fallback bytes are the UTF-16LE encoding of the input text.
        EXPECT_EQ(*r->opaque_fallback_bytes(), utf16le_bytes(text));
        EXPECT_EQ(r->infer_path_convention(), kWin);
        // An opaque value has no segments, so it has neither a depth nor a parent.
        EXPECT_FALSE(r->lexical_depth().has_value());
        EXPECT_FALSE(r->parent().has_value());
        // Rendering with the Windows convention gives back the original text exactly, embedded NUL
        // included.
        EXPECT_EQ(LegacyAppPathString::from_path_uri(*r, kWin)->as_str(), text);
        // Opaque text reads back to the same value.
        EXPECT_EQ(uri(r->as_str()).as_str(), r->as_str());
    }
    // A POSIX path in the Windows URI syntax would change meaning: opaque too.
    auto posix_drive = PathUri::from_absolute_native_path("/C:/x", kPosix);
    ASSERT_TRUE(posix_drive.has_value());
    EXPECT_TRUE(posix_drive->is_opaque());
    EXPECT_EQ(posix_drive->infer_path_convention(), kPosix);
    // The opaque value remembers the POSIX convention and renders the original POSIX text.
    EXPECT_EQ(LegacyAppPathString::from_path_uri(*posix_drive, kPosix)->as_str(), "/C:/x");
    // A text that merely looks opaque is not: the payload must re-encode.
    EXPECT_FALSE(PathUri::parse("file:///%00/bad/path/QQ=").has_value());
}

// Under POSIX only '/' separates segments, so a backslash stays inside its segment and is encoded
// as %5C. Text not starting with '/' is refused, Windows drive text included.
TEST(PathUri, PosixTextToUri) {
    EXPECT_EQ(PathUri::from_absolute_native_path("/tmp/a/", kPosix)->as_str(), "file:///tmp/a/");
    EXPECT_EQ(PathUri::from_absolute_native_path("/", kPosix)->as_str(), "file:///");
    EXPECT_EQ(PathUri::from_absolute_native_path(R"(/a\b/../c)", kPosix)->as_str(), "file:///c");
    EXPECT_EQ(PathUri::from_absolute_native_path(R"(/a\b)", kPosix)->as_str(), "file:///a%5Cb");
    EXPECT_FALSE(PathUri::from_absolute_native_path("tmp", kPosix).has_value());
    EXPECT_FALSE(PathUri::from_absolute_native_path(R"(C:\x)", kPosix).has_value());
}

// Converts absolute paths to URIs and back with to_abs_path, which must return the same path.
// Non-ASCII text is percent-encoded as UTF-8.
TEST(PathUri, AbsolutePathConversionRoundTrips) {
    struct Row {
        const char* path;
        const char* expected;
    };
    const Row rows[] = {
        {R"(C:\x\y)", "file:///C:/x/y"},
        {R"(c:\)", "file:///C:/"},
        {R"(\\srv\share\x)", "file://srv/share/x"},
        {R"(C:\a b\%)", "file:///C:/a%20b/%25"},
        {R"(C:\ünï)", "file:///C:/%C3%BCn%C3%AF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const auto abs = *AbsolutePathBuf::from_absolute_path_checked(row.path);
        const PathUri u = PathUri::from_abs_path(abs);
        EXPECT_EQ(u.as_str(), row.expected);
        auto back = u.to_abs_path();
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, abs);
    }
    // The opaque form survives the round trip too: the volume path comes back unchanged.
    const auto volume = *AbsolutePathBuf::from_absolute_path_checked(R"(\\?\Volume{x}\y)");
    const PathUri opaque = PathUri::from_abs_path(volume);
    EXPECT_TRUE(opaque.is_opaque());
    EXPECT_EQ(*opaque.to_abs_path(), volume);

    // A POSIX URI and a drive URI with an encoded slash inside a segment both have no
    // AbsolutePathBuf form here, and the message names the windows convention.
    for (const char* text : {"file:///usr/x", "file:///C:/a%2Fb"}) {
        SCOPED_TRACE(text);
        auto r = uri(text).to_abs_path();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), std::string("'") + text + "' is invalid on 'windows'");
    }
}

// ---- comparison --------------------------------------------------------------------

TEST(PathUri, EqualityAndContainment) {
    // For drive paths, equality ignores letter case and decodes escapes (%41 equals a), while
    // POSIX paths stay case-sensitive. The host and a trailing slash both count.
    EXPECT_EQ(uri("file:///C:/A/b"), uri("file:///c:/a/B"));
    EXPECT_EQ(uri("file:///C:/%41"), uri("file:///C:/a"));
    EXPECT_FALSE(uri("file:///A") == uri("file:///a"));
    EXPECT_FALSE(uri("file://srv/s/x") == uri("file://other/s/x"));
    EXPECT_FALSE(uri("file:///C:/a") == uri("file:///C:/a/"));

    struct Row {
        const char* path;
        const char* base;
        bool expected;
    };
    // Containment compares whole segments, so C:/ab is not under C:/a. Drive paths compare
    // case-insensitively after decoding, POSIX paths after decoding only, a UNC share never nests
    // under a local path, and the root contains every POSIX path.
    const Row rows[] = {
        {"file:///C:/a", "file:///c:/", true},
        {"file:///C:/ab", "file:///C:/a", false},
        {"file:///C:/a/b", "file:///C:/A", true},
        {"file:///C:/a%20b/c", "file:///C:/A%20B", true},
        {"file:///C:/%41/x", "file:///C:/a", true},
        {"file:///C:/a", "file:///C:/a/b", false},
        {"file:///C:/a", "file:///D:/", false},
        {"file://srv/share/x", "file://srv/share", true},
        {"file://srv/share/x", "file:///share", false},
        {"file:///usr/Bin/x", "file:///usr/bin", false},
        {"file:///usr/%62in/x", "file:///usr/bin", true},
        {"file:///usr/x", "file:///", true},
        {"file:///C:/a%5Cb", "file:///C:/a", false},  // a segment holding a separator never nests
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " under " + row.base);
        EXPECT_EQ(uri(row.path).starts_with(uri(row.base)), row.expected);
    }
    // An opaque value contains only itself; a longer opaque path is not under it, because there
    // are no segments to compare.
    const PathUri opaque = win(R"(\\?\Volume{x}\y)");
    EXPECT_TRUE(opaque.starts_with(opaque));
    EXPECT_FALSE(win(R"(\\?\Volume{x}\y\z)").starts_with(opaque));
}

// For C:/a/b%20c/ the depth counts the drive, "a" and "b c", giving 3, and the trailing slash adds
// nothing. basename decodes the escape, parent drops the last segment and the slash, and the
// ancestor chain ends at the bare drive, which has no parent.
TEST(PathUri, DepthParentAncestorsAndBasename) {
    const PathUri p = uri("file:///C:/a/b%20c/");
    EXPECT_EQ(p.lexical_depth(), std::optional<std::size_t>(3));
    EXPECT_EQ(p.basename(), std::optional<std::string>("b c"));
    EXPECT_EQ(p.parent()->as_str(), "file:///C:/a");
    const auto chain = p.ancestors();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain.back().as_str(), "file:///C:");
    EXPECT_FALSE(chain.back().parent().has_value());

    // The POSIX root has depth 0 and is the parent of /tmp. A UNC chain ends at the share, not at
    // the bare server. An encoded slash inside a segment leaves the depth undefined for both drive
    // and POSIX URIs.
    EXPECT_EQ(uri("file:///").lexical_depth(), std::optional<std::size_t>(0));
    EXPECT_EQ(uri("file:///tmp").parent()->as_str(), "file:///");
    EXPECT_EQ(uri("file://srv/share/x").ancestors().back().as_str(), "file://srv/share");
    EXPECT_FALSE(uri("file:///C:/a%2Fb").lexical_depth().has_value());
    EXPECT_EQ(uri("file:///a%2Fb").lexical_depth(), std::optional<std::size_t>(std::nullopt));
}

// ---- joining ---------------------------------------------------------------------------

TEST(PathUri, Join) {
    // Joined text is read with the base's convention. Windows bases treat both slashes as
    // separators, clamp ".." at the drive root or share, resolve a rooted path onto the base's
    // drive, and let a drive path replace the base. A trailing slash is dropped, and an empty text
    // gives the base back.
    struct Row {
        const char* base;
        const char* text;
        const char* expected;
    };
    // The POSIX rows keep a backslash inside its segment, so "..\b" becomes the single segment
    // "..%5Cb" rather than a step up.
    const Row rows[] = {
        {"file:///C:/a", R"(..\..\x)", "file:///C:/x"},
        {"file:///C:/a/b", R"(\y)", "file:///C:/y"},
        {"file:///C:/a/b", R"(D:\z)", "file:///D:/z"},
        {"file:///C:/a/", "b/./c/", "file:///C:/a/b/c"},
        {"file:///C:/a", "c:x", "file:///C:/a/x"},
        {"file:///C:/a", "", "file:///C:/a"},
        {"file:///C:/a", "sp ace%", "file:///C:/a/sp%20ace%25"},
        {"file://srv/share/a", R"(\x)", "file://srv/share/x"},
        {"file://srv/share/a", R"(..\..\..\x)", "file://srv/share/x"},
        {"file:///usr/a", R"(..\b)", "file:///usr/a/..%5Cb"},
        {"file:///usr/a", "../../../b", "file:///b"},
        {"file:///usr/a", "/etc", "file:///etc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.base) + " + " + row.text);
        auto r = uri(row.base).join(row.text);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->as_str(), row.expected);
    }
    // Drive-relative text is accepted only for the base's own drive; D:x on a C: base is refused.
    auto other_drive = uri("file:///C:/a").join("D:x");
    ASSERT_FALSE(other_drive.has_value());
    EXPECT_EQ(other_drive.error().to_string(), "'D:x' is invalid on 'windows'");
    // The explicit length keeps the NUL in the text; a plain literal would end at it.
    auto nul = uri("file:///C:/a").join(std::string("x\0y", 3));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind(), K::InvalidFileUriPath);
    // Opaque values have no segments to extend, so joining onto one is refused.
    auto onto_opaque = win(R"(\\?\Volume{x}\y)").join("z");
    ASSERT_FALSE(onto_opaque.has_value());
    EXPECT_EQ(onto_opaque.error().kind(), K::InvalidFileUriPath);
}

// join_descendant accepts text only when the result stays below the base after dot segments
// resolve, so c/../d works. Parent escapes, rooted, drive-relative and drive-absolute text are all
// refused, even C:\a\b\c, which names a place under the base.
TEST(PathUri, JoinDescendantStaysInside) {
    EXPECT_EQ(uri("file:///C:/a/b").join_descendant(R"(c\d)")->as_str(), "file:///C:/a/b/c/d");
    EXPECT_EQ(uri("file:///C:/a/b").join_descendant("c/../d")->as_str(), "file:///C:/a/b/d");
    for (const char* text : {"../x", R"(\x)", "/x", "c:d", R"(C:\a\b\c)"}) {
        SCOPED_TRACE(text);
        auto r = uri("file:///C:/a/b").join_descendant(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(),
                  std::string("path `") + text + "` must resolve to a relative descendant when joining a path URI");
    }
}

// ---- rendering and configuration paths --------------------------------------------

TEST(PathUri, RenderingNativeText) {
    // One URI rendered with a convention, giving either native text or the exact error message.
    struct Row {
        const char* uri;
        PathConvention convention;
        std::optional<std::string> expected;  // nullopt: the error below
        const char* error;
    };
    // A bare drive renders with its root backslash (C:\). A share cannot render as POSIX, and a
    // path without a drive cannot render as Windows.
    const Row rows[] = {
        {"file:///C:", kWin, R"(C:\)", ""},
        {"file:///C:/a%20b/", kWin, R"(C:\a b\)", ""},
        {"file://srv/share/x", kWin, R"(\\srv\share\x)", ""},
        {"file:///usr/x/", kPosix, "/usr/x/", ""},
        {"file:///", kPosix, "/", ""},
        {"file://srv/share", kPosix, std::nullopt, "path URI `file://srv/share` cannot be rendered using posix path syntax"},
        {"file:///usr/x", kWin, std::nullopt, "path URI `file:///usr/x` cannot be rendered using windows path syntax"},
        // Written out, these shares would be "" and "do" under other names.
        {"file://srv/%2Fdo/b", kWin, std::nullopt, "path URI `file://srv/%2Fdo/b` cannot be rendered using windows path syntax"},
        {"file://srv/a%5Cdo/b", kWin, std::nullopt, "path URI `file://srv/a%5Cdo/b` cannot be rendered using windows path syntax"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uri);
        auto r = LegacyAppPathString::from_path_uri(uri(row.uri), row.convention);
        ASSERT_EQ(r.has_value(), row.expected.has_value());
        if (r) EXPECT_EQ(r->as_str(), *row.expected);
        else EXPECT_EQ(r.error().to_string(), row.error);
    }
    // Opaque bytes built directly with a POSIX convention cannot be rendered back as a path; the
    // error names the URI text.
    const PathUri posix_opaque = PathUri::from_opaque_path_bytes("relative");
    auto r = LegacyAppPathString::from_path_uri(posix_opaque, kPosix);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "opaque fallback path URI `" + posix_opaque.as_str() + "` cannot be recovered as a native path");
    // With no native text recoverable, inferred_native_path_string falls back to the URI text
    // itself.
    EXPECT_EQ(posix_opaque.inferred_native_path_string(), posix_opaque.as_str());
}

TEST(PathUri, LegacyTextReadsBackWithAnInferredConvention) {
    EXPECT_EQ(LegacyAppPathString(R"(C:\x)").to_path_uri()->as_str(), "file:///C:/x");
    EXPECT_EQ(LegacyAppPathString("/x").to_path_uri()->as_str(), "file:///x");
    EXPECT_EQ(LegacyAppPathString(R"(\\srv\s)").to_path_uri()->as_str(), "file://srv/s");
    EXPECT_EQ(LegacyAppPathString("relative").to_path_uri().error().to_string(), "path `relative` is not absolute");
    EXPECT_EQ(LegacyAppPathString("/x").to_path_uri(kWin).error().to_string(),
              "path `/x` is not absolute using windows path syntax");
    EXPECT_EQ(LegacyAppPathString::from(uri("file:///C:/x")).as_str(), R"(C:\x)");
    // On the wire it is a plain string, relative text included.
    EXPECT_EQ(to_json(*legacy_app_path_from_json(json::Value("rel"))), json::Value("rel"));
    EXPECT_FALSE(legacy_app_path_from_json(json::Value(1)).has_value());
}

// Windows configuration paths are refused for a bare drive or any colon past the drive (stream
// syntax). Home-relative text mixing separators right after ~ is refused, while ~//x passes. POSIX
// accepts colons and backslashes as ordinary characters.
TEST(PathUri, ConfigurationPathValidation) {
    struct Row {
        const char* text;
        PathConvention convention;
        bool ok;
    };
    const Row rows[] = {
        {R"(C:\ok\path)", kWin, true},
        {"C:", kWin, false},
        {R"(\\?\C:)", kWin, false},  // no drive in the first segment: its colon is a stream colon
        {R"(C:\a:b)", kWin, false},
        {R"(C:\stream::$DATA)", kWin, false},
        {R"(~/\x)", kWin, false},
        {R"(~\\/x)", kWin, false},
        {"~//x", kWin, true},
        {"/a:b", kPosix, true},
        {"/a\\b", kPosix, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(validate_config_path_text(row.text, row.convention).has_value(), row.ok);
    }
    // The error message quotes the text in escaped form, showing the backslash, quotes and newline
    // as escapes.
    auto refused = validate_config_path_text("C:\\a:\"b\"\n", kWin);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              R"(unsupported configuration path "C:\\a:\"b\"\n" using windows path syntax)");
    // The length argument keeps the NUL inside the text, which must be refused under POSIX too.
    auto nul = validate_config_path_text(std::string("/a\0b", 4), kPosix);
    EXPECT_FALSE(nul.has_value());

    // validate_config_path renders the URI with the given convention, so it shares the rendering
    // errors and the windows message for an encoded slash.
    EXPECT_EQ(*validate_config_path(uri("file:///C:/x"), kWin), R"(C:\x)");
    EXPECT_EQ(validate_config_path(uri("file:///C:/x"), kPosix).error().to_string(),
              "path URI `file:///C:/x` cannot be rendered using posix path syntax");
    EXPECT_EQ(validate_config_path(uri("file:///C:/a%2Fb"), kWin).error().to_string(),
              "'file:///C:/a%2Fb' is invalid on 'windows'");

    EXPECT_TRUE(validate_glob_directory(uri("file:///C:/x"), kWin).has_value());
    // A glob directory must not hold glob characters: *, brackets or a brace are refused even when
    // percent-encoded.
    for (const char* text : {"file:///C:/a*", "file:///C:/%5Bx%5D", "file:///C:/%7Bx"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(validate_glob_directory(uri(text), kWin).error().kind(),
                  LegacyAppPathStringError::Kind::UnsupportedConfigPath);
    }
    // Under POSIX a backslash is also refused in a glob directory, although it is an ordinary path
    // character.
    EXPECT_FALSE(validate_glob_directory(uri("file:///a%5Cb"), kPosix).has_value());
}

TEST(PathConventionOps, SegmentsAndHomeSuffix) {
    // Windows splits on both slashes, POSIX only on '/'.
    EXPECT_EQ(path_segments(kWin, R"(a\b/c)"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_EQ(path_segments(kPosix, R"(a\b/c)"), (std::vector<std::string_view>{R"(a\b)", "c"}));
    // A bare ~ gives an empty suffix and ~\x keeps its separator in the suffix. POSIX does not
    // treat a backslash after ~ as a separator, and ~x is not home-relative.
    EXPECT_EQ(home_relative_suffix(kWin, "~"), std::optional<std::string_view>(""));
    EXPECT_EQ(home_relative_suffix(kWin, R"(~\x)"), std::optional<std::string_view>(R"(\x)"));
    EXPECT_FALSE(home_relative_suffix(kPosix, R"(~\x)").has_value());
    EXPECT_FALSE(home_relative_suffix(kWin, "~x").has_value());
    EXPECT_EQ(to_string(kWin), "windows");
    EXPECT_EQ(uri("file:///C:/x").debug_string(), "PathUri(file:///C:/x)");
}

// A UNC share named `.` or `..` would be a dot segment in a file URL, and
// re-reading the URL would drop it and name another place; such a path is
// held in the opaque form instead, which gives the path back exactly.
TEST(PathUriFromAbsPath, DotShareIsOpaqueAndReadsBackAsItself) {
    // Each dot share must become opaque, re-parse to the same URI text and convert back to the
    // original path.
    for (const char* text : {R"(\\srv\..\secret)", R"(\\srv\.\secret)"}) {
        SCOPED_TRACE(text);
        auto path = AbsolutePathBuf::from_absolute_path_checked(text);
        ASSERT_TRUE(path.has_value());
        const PathUri u = PathUri::from_abs_path(*path);
        EXPECT_TRUE(u.is_opaque()) << u.as_str();
        auto again = PathUri::parse(u.as_str());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->as_str(), u.as_str());
        auto back = u.to_abs_path();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, *path);
    }
}

// A first segment of a letter and `|` reads back from URL text as a drive
// (`file:///o|` is `file:///O:`): written from a path, the `|` is encoded, so
// the URI reads back as itself and still renders the path it came from.
TEST(PathUri, LetterAndBarFirstSegmentIsNotADrive) {
    // Each row holds a URI built during array setup, its expected text and convention, and the
    // native text it must render to.
    struct Row {
        const char* name;
        std::optional<PathUri> made;
        const char* uri_text;
        PathConvention convention;
        const char* native;
    };
    // A bar in the first segment is encoded as %7C whether it comes from POSIX text, a UNC share
    // or a join onto the root; in a later segment it stays literal. UNC input infers windows, and
    // the others infer posix.
    const Row rows[] = {
        {"posix text", PathUri::from_absolute_native_path("/o|", PathConvention::posix), "file:///o%7C",
         PathConvention::posix, "/o|"},
        {"posix text, deeper", PathUri::from_absolute_native_path("/o|/x", PathConvention::posix), "file:///o%7C/x",
         PathConvention::posix, "/o|/x"},
        {"UNC share", PathUri::from_absolute_native_path(R"(\\srv\o|\x)", PathConvention::windows),
         "file://srv/o%7C/x", PathConvention::windows, R"(\\srv\o|\x)"},
        {"joined onto the root", uri("file:///").join("o|").value(), "file:///o%7C", PathConvention::posix, "/o|"},
        {"a later segment keeps its bar", PathUri::from_absolute_native_path("/a/o|", PathConvention::posix),
         "file:///a/o|", PathConvention::posix, "/a/o|"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Construction happens in the array initializer, so a failed build shows up here as an
        // empty optional for that row.
        ASSERT_TRUE(row.made.has_value());
        EXPECT_EQ(row.made->as_str(), row.uri_text);
        EXPECT_EQ(row.made->infer_path_convention(), row.convention);
        // Re-parsing must give the same text, so the encoded bar is not read back as a drive.
        auto again = PathUri::parse(row.made->as_str());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->as_str(), row.made->as_str());
        auto native = LegacyAppPathString::from_path_uri(*row.made, row.convention);
        ASSERT_TRUE(native.has_value());
        EXPECT_EQ(native->as_str(), row.native);
    }
}

}  // namespace
}  // namespace pnl::permissions
