/*
 * Keeps a set of payload paths in an open-addressing hash table whose slots index into keys_.
 * Hashing and comparison fold ASCII capitals, so paths that differ only in case meet in one slot.
 * insert and contains both turn a path into a key through key_of and probe with find. insert then
 * appends the key and fills the empty slot that find returned.
 */
#include "request/declared_paths.hpp"

#include <algorithm>
#include <cstring>

#include "common/ascii.hpp"
#include "common/unicode_case.hpp"

namespace pnl::request {
namespace {

// Folds ASCII capitals to small letters, eight bytes at a time. Bytes of
// multi-byte UTF-8 sequences are left as they are.
std::uint64_t fold8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t low7 = w & ~highs;
    // Each byte of low7 is at most 0x7F, so the addition never carries into the next byte; a
    // byte's high bit ends up set exactly when it is 'A' or above.
    const std::uint64_t at_least_a = low7 + ones * (0x80 - 'A');
    // Likewise the high bit ends up set exactly when the byte is above 'Z'.
    const std::uint64_t above_z = low7 + ones * (0x80 - 'Z' - 1);
    // The XOR keeps the high bit only for bytes from 'A' to 'Z'; masking with ~w drops bytes that
    // had their own high bit set.
    const std::uint64_t capitals = (at_least_a ^ above_z) & ~w & highs;
    // Shifting 0x80 right by two gives 0x20, which turns a capital into its small letter: 'A'
    // (0x41) becomes 'a' (0x61).
    return w | (capitals >> 2);
}

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint64_t hash_folded(std::string_view s) {
    // Mixing in the length keeps keys apart whose tail words would otherwise differ only by zero
    // bytes.
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    const auto mix = [&](std::uint64_t w) {
        h ^= w;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        mix(fold8(w));
    }
    std::uint64_t tail = 0;
    // Leftover bytes are lowered one at a time and packed first byte lowest; the tail is mixed
    // even when it is empty.
    for (std::size_t k = 0; i + k < s.size(); ++k) {
        tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(ascii_to_lower(s[i + k]))) << (8 * k);
    }
    mix(tail);
    return h;
}

}  // namespace

DeclaredPaths::DeclaredPaths(std::size_t count) {
    // Starting at 16 and doubling keeps the size a power of two for find's mask and at least one
    // and a half times count: 100 paths give 256 slots.
    std::size_t slots = 16;
    while (slots < count + count / 2) slots *= 2;
    slots_.assign(slots, Slot{});
    keys_.reserve(count);
}

bool DeclaredPaths::insert(std::string_view path) {
    const std::string_view key = key_of(path, Keep::yes);
    Slot& slot = slots_[find(key)];
    if (slot.index != 0) return false;
    keys_.push_back(key);
    // The stored index is one-based, so zero can mark an empty slot. The high hash half lets find
    // skip most string comparisons.
    slot = Slot{static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(hash_folded(key) >> 32)};
    return true;
}

bool DeclaredPaths::contains(std::string_view path) { return slots_[find(key_of(path, Keep::no))].index != 0; }

std::string_view DeclaredPaths::key_of(std::string_view path, Keep keep) {
    if (ascii(path)) return path;
    if (keep == Keep::no) {
        // scratch_ is reused on every lookup, so the returned view is valid only until the next
        // call.
        scratch_ = to_lowercase(path);
        return scratch_;
    }
    lowered_.push_back(to_lowercase(path));
    return lowered_.back();
}

std::size_t DeclaredPaths::find(std::string_view key) const {
    const std::uint64_t h = hash_folded(key);
    const auto high = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.index == 0) return i;
        // Probing is linear and wraps through the mask. A slot matches only when its hash half
        // agrees and the texts are equal with ASCII case ignored.
        if (slot.hash == high && ascii_iequal(keys_[slot.index - 1], key)) return i;
    }
}

}  // namespace pnl::request
