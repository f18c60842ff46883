// The set of a request's declared payload paths, for validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace pnl::request {

// The declared payload paths as a set under Unicode lowercasing, without an
// allocation per file. An ASCII path (the usual case) stands for itself and
// is compared and hashed with its capitals folded; any other path is
// lowercased once and kept. Lowercased text is unchanged by folding, so both
// kinds meet in one comparison. The set borrows the text of the paths it is
// given: they must outlive it.
class DeclaredPaths {
public:
    explicit DeclaredPaths(std::size_t count);

    // Adds the path; false when it was declared already in some letter case.
    bool insert(std::string_view path);

    [[nodiscard]] bool contains(std::string_view path);

    // The most recently inserted path, lowercased as far as ASCII folding goes.
    [[nodiscard]] std::string_view last() const { return keys_.back(); }

private:
    enum class Keep { no, yes };
    struct Slot {
        std::uint32_t index = 0;  // 1 + index into keys_, 0 when empty
        std::uint32_t hash = 0;   // the high half of the key's hash
    };

    std::string_view key_of(std::string_view path, Keep keep);

    // The slot that holds `key`, or the empty slot where it would go. The
    // table has half as many slots again as there are paths, so a probe
    // always ends at an empty one.
    [[nodiscard]] std::size_t find(std::string_view key) const;

    std::vector<std::string_view> keys_;  // into the request's paths or lowered_
    std::deque<std::string> lowered_;     // a deque never moves what it holds
    std::string scratch_;
    std::vector<Slot> slots_;
};

}  // namespace pnl::request
