/*
 * Lowercases text code point by code point through sorted mapping tables, and uppercases single
 * code points the same way. Plain ASCII text takes a fast path. Other text is first decoded into
 * units, with each ill-formed byte kept as a raw unit, and then each unit is lowered, so the
 * final-sigma rule can look at its neighbours on both sides. in_ranges and the map lookups are
 * binary searches, so every table must be sorted by its starting code point, and the range tables
 * must not overlap.
 */
#include "common/unicode_case.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "common/ascii.hpp"
#include "common/utf.hpp"

namespace pnl {
namespace {

struct CaseMap {
    char32_t from;
    char32_t to;
};
struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "common/unicode_case_table.inc"

// Finds the last range whose first is at most cp, then checks cp against that range's last. With
// ranges [0x41,0x5A] and [0x61,0x7A], cp 0x60 lands on the first range and fails because 0x60 is
// above 0x5A.
bool in_ranges(std::span<const CodeRange> ranges, char32_t cp) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->last;
}

// A code point missing from the map lowers to itself.
char32_t simple_lower(char32_t cp) {
    auto it = std::lower_bound(std::begin(kLowerMap), std::end(kLowerMap), cp,
                               [](const CaseMap& m, char32_t v) { return m.from < v; });
    return (it != std::end(kLowerMap) && it->from == cp) ? it->to : cp;
}

char32_t simple_upper(char32_t cp) {
    auto it = std::lower_bound(std::begin(kUpperMap), std::end(kUpperMap), cp,
                               [](const CaseMap& m, char32_t v) { return m.from < v; });
    return (it != std::end(kUpperMap) && it->from == cp) ? it->to : cp;
}

// A code point or, for an ill-formed byte, the raw byte kept as it was.
struct Unit {
    char32_t cp;
    bool raw_byte;
};

// Skips case-ignorable code points and reports whether the first other one is cased. A raw byte or
// reaching the end gives false.
template <class It>
bool case_ignorable_then_cased(It first, It last) {
    for (; first != last; ++first) {
        if (first->raw_byte) return false;
        if (!in_ranges(kCaseIgnorable, first->cp)) return in_ranges(kCased, first->cp);
    }
    return false;
}

}  // namespace

std::string to_lowercase(std::string_view text) {
    // Paths are nearly always ASCII; only text with other characters needs
    // the code-point walk that the final-sigma rule looks around in.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return ascii_lowercase(text);
    }
    std::vector<Unit> units;
    units.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        if (auto cp = utf::decode_utf8(text, pos)) {
            units.push_back({*cp, false});
        } else {
            // A failed decode leaves pos where it was, so stepping one byte here keeps the loop
            // moving and makes each ill-formed byte its own raw unit.
            pos = at + 1;
            units.push_back({static_cast<unsigned char>(text[at]), true});
        }
    }

    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Unit u = units[i];
        if (u.raw_byte) {
            out += static_cast<char>(u.cp);
        } else if (u.cp < 0x80) {
            out += ascii_to_lower(static_cast<char>(u.cp));
        } else if (u.cp == 0x0130) {
            utf::append_utf8(out, U'i');
            utf::append_utf8(out, 0x0307);
        } else if (u.cp == 0x03A3) {
            // units.rbegin() + (size - i) is the unit just before the sigma: with 5 units and i =
            // 2 it is units[1]. The sigma takes its final form only when a cased letter comes
            // before it and none comes after.
            const bool word_final =
                case_ignorable_then_cased(units.rbegin() + static_cast<std::ptrdiff_t>(units.size() - i),
                                          units.rend()) &&
                !case_ignorable_then_cased(units.begin() + static_cast<std::ptrdiff_t>(i + 1), units.end());
            utf::append_utf8(out, word_final ? 0x03C2 : 0x03C3);
        } else {
            utf::append_utf8(out, simple_lower(u.cp));
        }
    }
    return out;
}

char32_t simple_uppercase(char32_t cp) { return simple_upper(cp); }

}  // namespace pnl
