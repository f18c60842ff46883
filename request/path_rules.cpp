/*
 * Checks the text of request paths and fails with a B_LAUNCH code that names the rule broken.
 * absolute and relative split their text at their own separator and pass every piece to component.
 * absolute also returns the path lowercased. contains compares paths by whole components.
 */
#include "request/path_rules.hpp"

#include <algorithm>
#include <array>

#include "common/ascii.hpp"
#include "common/unicode_case.hpp"

namespace pnl::request {
namespace {

// Bytes that no path component may hold: controls and the eight characters
// that Windows reserves or expands ("%" would name an environment variable).
constexpr std::array<bool, 256> kForbiddenInComponent = [] {
    std::array<bool, 256> table{};
    // All bytes below 0x20 are marked, and so are the eight listed characters; every other byte,
    // non-ASCII included, is allowed.
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    for (const char c : std::string_view("<>:\"|?*%")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// Whether `text` equals `upper` with ASCII letters compared case-insensitively.
bool equals_ascii_upper(std::string_view text, std::string_view upper) {
    // Only text is uppercased, so upper must already be written in capitals.
    return text.size() == upper.size() && std::equal(text.begin(), text.end(), upper.begin(), [](char a, char b) {
               return ascii_to_upper(a) == b;
           });
}

}  // namespace

Result<void> component(std::string_view text) {
    // Empty pieces come from doubled or trailing separators. A trailing space or dot is refused as
    // well as "." and "..".
    if (text.empty() || text == "." || text == ".." || text.back() == ' ' || text.back() == '.') {
        return fail("B_LAUNCH_PATH_COMPONENT");
    }
    for (const char c : text) {
        if (kForbiddenInComponent[static_cast<unsigned char>(c)]) return fail("B_LAUNCH_PATH_COMPONENT");
    }
    // Device names, whatever follows their first dot: CON, PRN, AUX, NUL, and
    // COM or LPT with one digit.
    const std::string_view stem = text.substr(0, text.find('.'));
    // Only the stem before the first dot is compared, so "nul.txt" and "Con.a.b" are refused while
    // "console" is not.
    for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
        if (equals_ascii_upper(stem, device)) return fail("B_LAUNCH_PATH_DEVICE");
    }
    // Any single digit counts, so "COM0" through "COM9" and "lpt5.log" are refused.
    if (stem.size() == 4 && (equals_ascii_upper(stem.substr(0, 3), "COM") || equals_ascii_upper(stem.substr(0, 3), "LPT")) &&
        stem[3] >= '0' && stem[3] <= '9') {
        return fail("B_LAUNCH_PATH_DEVICE");
    }
    return {};
}

Result<std::string> absolute(std::string_view text) {
    // A drive letter, a colon and a backslash must come first, followed by at least one more byte,
    // so a bare "C:\" fails.
    if (text.size() <= 3 || !ascii_is_alpha(text[0]) || text[1] != ':' || text[2] != '\\') {
        return fail("B_LAUNCH_LOCAL_PATH");
    }
    // The colon search starts at index 2, past the drive's own colon, so any later colon is
    // refused as an alias.
    if (text.size() > kMaxPathBytes || text.find('/') != std::string_view::npos ||
        text.find('%') != std::string_view::npos || text.find(':', 2) != std::string_view::npos) {
        return fail("B_LAUNCH_PATH_ALIAS");
    }
    // The text after the drive is split at each backslash, and every piece, the last included,
    // must pass component.
    std::string_view rest = text.substr(3);
    for (;;) {
        const auto sep = rest.find('\\');
        TRY(component(rest.substr(0, sep)));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    std::string lower = to_lowercase(text);
    // The markers are found as substrings of the lowercased path, so "C:\Work\Test-Fixtures2" is
    // refused as well.
    for (std::string_view marker : {"\\artifacts\\qa", "\\test-fixtures", "\\.tolva-autonomous"}) {
        if (lower.find(marker) != std::string::npos) return fail("B_LAUNCH_TEST_ROOT");
    }
    return lower;
}

Result<void> relative(std::string_view text) {
    // Only forward slashes separate pieces. Empty text reaches component and fails there as an
    // empty piece.
    if (text.find('\\') != std::string_view::npos || text.starts_with('/') || text.ends_with('/') ||
        text.size() > kMaxPathBytes) {
        return fail("B_LAUNCH_RELATIVE_PATH");
    }
    for (;;) {
        const auto sep = text.find('/');
        TRY(component(text.substr(0, sep)));
        if (sep == std::string_view::npos) return {};
        text.remove_prefix(sep + 1);
    }
}

bool contains(std::string_view parent, std::string_view child) {
    // Bytes are compared exactly, so case matters. The separator check keeps "c:\ab" out of
    // "c:\a", while "c:\a\b" is inside it.
    return child == parent ||
           (child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '\\');
}

}  // namespace pnl::request
