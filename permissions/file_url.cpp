#include "permissions/file_url.hpp"

#include <array>
#include <cstdint>

#include "common/ascii.hpp"
#include "common/unicode_case.hpp"
#include "common/utf.hpp"

namespace pnl::permissions::url {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

int hex_value(char c) {
    if (ascii_is_digit(c)) return c - '0';
    return ascii_to_lower(c) - 'a' + 10;
}

pnl::unexpected<ParseError> failure(std::string message) { return pnl::unexpected(ParseError{std::move(message)}); }

// ---- Windows drive letters, as the file scheme treats them --------------

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && ascii_is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && ascii_is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string lower;
    for (char c : s) lower += ascii_to_lower(c);
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

void shorten_path(Url& url) {
    if (url.is_file() && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// ---- IPv4 and IPv6 --------------------------------------------------------

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// An IPv4 number in decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : s) {
        int digit;
        if (radix == 16 && ascii_is_hex_digit(c)) digit = hex_value(c);
        else if (radix == 10 && ascii_is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Anything this large already fails the range checks; stop before
        // the arithmetic wraps.
        if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
    }
    return value;
}

bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && ascii_is_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

pnl::expected<std::string, ParseError> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return failure("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return failure("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return failure("invalid IPv4 address");
    }
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return failure("invalid IPv4 address");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t factor = 1;
        for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
        ipv4 += numbers[i] * factor;
    }
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
        if (i > 0) out += '.';
    }
    return out;
}

pnl::expected<std::string, ParseError> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    const auto bad = [] { return failure("invalid IPv6 address"); };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        compress = ++piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return bad();
        if (at(p) == ':') {
            if (compress != -1) return bad();
            ++p;
            compress = ++piece_index;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && at(p) != -1 && ascii_is_hex_digit(static_cast<char>(at(p)))) {
            value = value * 16 + hex_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6) return bad();
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return bad();
                }
                if (at(p) == -1 || !ascii_is_digit(static_cast<char>(at(p)))) return bad();
                while (at(p) != -1 && ascii_is_digit(static_cast<char>(at(p)))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return bad();
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return bad();
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return bad();
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return bad();
        } else if (at(p) != -1) {
            return bad();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return bad();
    }
    // Serialise, compressing the first longest run of two or more zeros.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = (j == i) ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        static constexpr char kLowerHex[] = "0123456789abcdef";
        std::string piece;
        std::uint16_t v = address[i];
        do {
            piece.insert(piece.begin(), kLowerHex[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- Domains --------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ignored(char32_t cp) {
    return cp == 0x00AD || cp == 0x034F || (cp >= 0x180B && cp <= 0x180D) || cp == 0x180F || cp == 0x200B ||
           cp == 0x2060 || cp == 0x2064 || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF ||
           (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0xE0100 && cp <= 0xE01EF);
}
bool is_disallowed(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xFFFD || (cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
           (cp >= 0xE000 && cp <= 0xF8FF);
}

// The reduced UTS #46 mapping of one code point: appended to `out`, or
// false when the code point is disallowed.
bool map_code_point(char32_t cp, std::u32string& out) {
    if (cp < 0x80) {
        out += static_cast<char32_t>(ascii_to_lower(static_cast<char>(cp)));
        return true;
    }
    if (is_ignored(cp)) return true;
    if (is_disallowed(cp)) return false;
    if (cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) {
        out += U'.';
        return true;
    }
    if (cp >= 0xFF01 && cp <= 0xFF5E) {
        out += static_cast<char32_t>(ascii_to_lower(static_cast<char>(cp - 0xFEE0)));
        return true;
    }
    // Mathematical alphanumeric symbols: styled Latin letters in runs of 52
    // (A-Z, a-z) and styled digits in runs of 10.
    if (cp >= 0x1D400 && cp <= 0x1D6A3) {
        const char32_t k = (cp - 0x1D400) % 52;
        out += static_cast<char32_t>(U'a' + (k % 26));
        return true;
    }
    if (cp >= 0x1D7CE && cp <= 0x1D7FF) {
        out += static_cast<char32_t>(U'0' + (cp - 0x1D7CE) % 10);
        return true;
    }
    std::string one;
    utf::append_utf8(one, cp);
    const std::string lower = to_lowercase(one);
    std::size_t pos = 0;
    while (pos < lower.size()) {
        auto c = utf::decode_utf8(lower, pos);
        if (!c) return false;
        out += *c;
    }
    return true;
}

pnl::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
    std::u32string mapped;
    std::size_t pos = 0;
    while (pos < domain.size()) {
        auto cp = utf::decode_utf8(domain, pos);
        if (!cp || !map_code_point(*cp, mapped)) return failure("invalid international domain name");
    }
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= mapped.size(); ++i) {
        if (i != mapped.size() && mapped[i] != U'.') continue;
        const std::u32string label = mapped.substr(start, i - start);
        start = i + 1;
        bool ascii = true;
        for (char32_t c : label) ascii = ascii && c < 0x80;
        if (ascii) {
            std::string text(label.begin(), label.end());
            if (text.size() >= 4 && text.substr(0, 4) == "xn--") {
                auto decoded = punycode_decode(text.substr(4));
                if (text.size() == 4 || !decoded || decoded->empty()) return failure("invalid international domain name");
            }
            out += text;
        } else {
            auto encoded = punycode_encode(label);
            if (!encoded) return failure("invalid international domain name");
            out += "xn--" + *encoded;
        }
        if (i != mapped.size()) out += '.';
    }
    if (out.empty()) return failure("invalid international domain name");
    return out;
}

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
    FileParser(std::string_view input, const Url* base) : in_(input), base_(base) {
        url_.scheme = "file";
        url_.host = "";
    }

    pnl::expected<Url, ParseError> run() {
        if (auto r = file_state(); !r) return pnl::unexpected(r.error());
        return std::move(url_);
    }

private:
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
            url_.host = (*host == "localhost") ? "" : *host;
        }
        // Path start state: one leading slash belongs to the path syntax.
        if (c() == '/' || c() == '\\') ++p_;
        path_state();
        return {};
    }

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
            buffer += percent_encode(std::string_view(&in_[p_], 1), EncodeSet::path);
            ++p_;
        }
    }

    void query_state() {
        std::string q;
        while (c() != -1 && c() != '#') {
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
        if (text[i] == '%' && i + 2 < text.size() && ascii_is_hex_digit(text[i + 1]) && ascii_is_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Url::pathname() const {
    if (path.empty()) return "/";
    std::string out;
    for (const auto& seg : path) out += "/" + seg;
    return out;
}

std::string Url::href() const {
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

pnl::expected<std::string, ParseError> parse_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return failure("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    const std::string domain = percent_decode(input);
    if (!utf::valid_utf8(domain)) return failure("invalid international domain name");
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return pnl::unexpected(ascii.error());
    for (char ch : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return failure("invalid domain character");
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return *ascii;
}

pnl::expected<Url, ParseError> parse(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go
    // wherever they are.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char ch : raw) {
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
        return FileParser(std::string_view(input).substr(after), base).run();
    }
    if (base == nullptr) return failure("relative URL without a base");
    if (!base->is_file()) return failure("relative URL against a base other than a file URL is not supported");
    return FileParser(input, base).run();
}

// ---- Punycode ---------------------------------------------------------------

namespace {
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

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
    if (basic > 0) out += '-';
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (handled < input.size()) {
        std::uint32_t m = 0xFFFFFFFF;
        for (char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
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
                    const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
                    if (q < t) break;
                    out += encode_digit(t + (q - t) % (kBase - t));
                    q = (q - t) / (kBase - t);
                }
                out += encode_digit(q);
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
            if (i > 0x10FFFFull * (out.size() + 1) * 2) return std::nullopt;
            const std::uint64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
            if (digit < t) break;
            w *= kBase - t;
            if (w > 0xFFFFFFFFull) return std::nullopt;
        }
        const auto len = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(static_cast<std::uint32_t>(i - old_i), len, old_i == 0);
        n += i / len;
        i %= len;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

}  // namespace pnl::permissions::url
