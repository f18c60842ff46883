// Text that held a secret (a password) is overwritten before its memory
// goes back to the heap, so that no later allocation can show it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/utf.hpp"

namespace pnl {

// The writes go through a volatile pointer: a plain fill of memory about to
// be freed is a dead store the compiler may drop.
template <class Char>
void wipe(std::basic_string<Char>& secret) {
    volatile Char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = Char{};
    secret.clear();
}

// A string that holds a secret for the length of one call, wiped when it
// goes (on every path out, errors included).
template <class Char>
struct WipedString {
    std::basic_string<Char> text;
    WipedString() = default;
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { wipe(text); }
};

// A secret's UTF-16 form, strict like utf::to_utf16, but written straight
// into `out` (of char16_t or, on Windows, wchar_t units): its storage is reserved once for the longest
// possible result, so the text is never copied and no outgrown buffer goes
// back to the heap holding part of it. For secrets (passwords on their way
// to a system call); on ill-formed input `out` is wiped and emptied.
template <class Unit>
[[nodiscard]] Result<void> assign_utf16_in_place(std::string_view text, std::basic_string<Unit>& out) {
    static_assert(sizeof(Unit) >= sizeof(char16_t));
    out.clear();
    // Never more UTF-16 units than UTF-8 bytes; one more for the terminator.
    out.reserve(text.size() + 1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const auto cp = utf::decode_utf8(text, pos);
        if (!cp) {
            wipe(out);
            return fail("invalid UTF-8 at byte " + std::to_string(at));
        }
        if (*cp >= 0x10000) {
            const char32_t v = *cp - 0x10000;
            out.push_back(static_cast<Unit>(0xD800 + (v >> 10)));
            out.push_back(static_cast<Unit>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<Unit>(*cp));
        }
    }
    return {};
}

}  // namespace pnl
