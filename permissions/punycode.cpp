/*
 * Converts a label between Unicode code points and Punycode using RFC 3492's bootstring algorithm
 * with its standard parameters. Both directions keep a bias, which adapt recomputes after each
 * inserted code point; the bias sets the thresholds that split each delta into variable-length
 * base-36 digits. Encoding gives up when a delta no longer fits 32 bits. Decoding gives up on a
 * non-ASCII basic part, a bad digit, a cut-off number, an oversized value, or a result that is a
 * surrogate or lies past the largest code point.
 */
#include "permissions/punycode.hpp"

#include <cstdint>

namespace pnl::permissions::url {

namespace {
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

// Scales delta down (by kDamp after the first insertion, otherwise by half), then counts base-35
// divisions. For example, adapt(1000, 2, false) halves to 500 and adds 250 to reach 750, which is
// above 455, so it becomes 21 with k = 36, and the result is 36 + 36*21/59 = 48.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / num_points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}
// Values 0 to 25 become 'a' to 'z' and 26 to 35 become '0' to '9', so 27 gives '1'.
char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }
}  // namespace

std::optional<std::string> punycode_encode(const std::u32string& input) {
    // The counters are 32 bits wide, as in every decoder: a label whose
    // deltas do not fit has no encoding (RFC 3492's overflow rule), rather
    // than a wrapped one that decodes to another name.
    constexpr std::uint64_t kMaxCount = 0xFFFFFFFF;
    std::string out;
    for (char32_t c : input) {
        if (c < 0x80) out += static_cast<char>(c);
    }
    const auto basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    // The delimiter is written only when there is a basic part, so an all non-ASCII label starts
    // directly with digits.
    if (basic > 0) out += '-';
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (handled < input.size()) {
        std::uint32_t m = 0xFFFFFFFF;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        // Moving n up to the next code point m costs (m - n) for each handled position plus one.
        // The sum is taken in 64 bits so the overflow check sees the true value.
        const std::uint64_t wide = delta + std::uint64_t{m - n} * (handled + 1);
        if (wide > kMaxCount) return std::nullopt;
        delta = static_cast<std::uint32_t>(wide);
        n = m;
        for (char32_t c : input) {
            if (c < n) {
                if (delta == kMaxCount) return std::nullopt;
                ++delta;
            }
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = kBase;; k += kBase) {
                    // The threshold is clamped to [kTMin, kTMax]. With bias 72, k = 36 and k = 72
                    // give 1, while k = 108 gives 26.
                    const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
                    if (q < t) break;
                    out += encode_digit(t + (q - t) % (kBase - t));
                    q = (q - t) / (kBase - t);
                }
                out += encode_digit(q);
                // The first adaptation after the basic part uses the damped divisor.
                bias = adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        if (delta == kMaxCount) return std::nullopt;
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    // The basic code points are everything before the last hyphen; when there is no hyphen, the
    // whole input is deltas.
    std::size_t b = input.rfind('-');
    if (b == std::string_view::npos) b = 0;
    for (std::size_t i = 0; i < b; ++i) {
        if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
        out += static_cast<char32_t>(input[i]);
    }
    std::uint64_t n = kInitialN, i = 0, bias = kInitialBias;
    for (std::size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
        const std::uint64_t old_i = i;
        std::uint64_t w = 1;
        for (std::uint64_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            const char ch = input[in++];
            std::uint64_t digit;
            if (ch >= '0' && ch <= '9') digit = static_cast<std::uint64_t>(ch - '0' + 26);
            else if (ch >= 'a' && ch <= 'z') digit = static_cast<std::uint64_t>(ch - 'a');
            else if (ch >= 'A' && ch <= 'Z') digit = static_cast<std::uint64_t>(ch - 'A');
            else return std::nullopt;
            i += digit * w;
            // Bounds i so that i / len cannot move n beyond twice the largest code point; the
            // range check after the loop then rejects it.
            if (i > 0x10FFFFull * (out.size() + 1) * 2) return std::nullopt;
            const std::uint64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
            if (digit < t) break;
            w *= kBase - t;
            if (w > 0xFFFFFFFFull) return std::nullopt;
        }
        const auto len = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(static_cast<std::uint32_t>(i - old_i), len, old_i == 0);
        // i carries both the code point step and the insert position. With len 3 and i 7, n grows
        // by 2 and the code point is inserted at index 1.
        n += i / len;
        i %= len;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

}  // namespace pnl::permissions::url
