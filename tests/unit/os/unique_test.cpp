// The one owner of operating-system handles: each handle it takes is closed
// exactly once, whatever moves, resets and releases happen on the way.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "os/unique.hpp"

namespace pnl::os {
namespace {

// Handles are small integers; -1 and 0 are both "none", as INVALID_HANDLE_VALUE
// and NULL are for kernel handles.
std::map<int, int>& closes() {
    // Maps each raw handle to how many times it has been closed, so that the test can see a double
    // close or a missed close.
    static std::map<int, int> counts;
    return counts;
}

// Both -1 and 0 fail valid, so neither is closed; close only counts, so any value can be tracked.
struct CountingHandle {
    using Raw = int;
    static Raw none() noexcept { return -1; }
    static bool valid(Raw raw) noexcept { return raw > 0; }
    static void close(Raw raw) noexcept { ++closes()[raw]; }
};
using Owned = Unique<CountingHandle>;

class UniqueOwner : public testing::Test {
protected:
    void SetUp() override { closes().clear(); }
    // contains is checked before indexing because operator[] would insert a zero entry, and that
    // entry would break the exact map comparison at the end of each row.
    static int closed(int raw) { return closes().contains(raw) ? closes()[raw] : 0; }
};

TEST_F(UniqueOwner, EveryHandleTakenIsClosedOnceWhateverHappensToItsOwners) {
    struct Row {
        const char* name;
        void (*run)();
        std::map<int, int> closed;  // handle -> times closed, checked once every owner is gone
    };
    const Row rows[] = {
        {"dropped", [] { Owned a(1); }, {{1, 1}}},
        {"moved into a new owner",
         [] {
             Owned a(1);
             Owned b(std::move(a));
             EXPECT_FALSE(a.valid());
             EXPECT_EQ(b.get(), 1);
         },
         {{1, 1}}},
        {"moved over an owner that holds another",
         [] {
             Owned a(1);
             Owned b(2);
             b = std::move(a);
             // Move assignment closes the handle it replaces straight away, not when the owner is
             // later destroyed.
             EXPECT_EQ(closed(2), 1) << "the replaced handle closes at once";
             EXPECT_EQ(closed(1), 0);
         },
         {{1, 1}, {2, 1}}},
        {"moved onto itself",
         [] {
             Owned a(1);
             Owned& same = a;
             // A self-move must keep the handle and must not close it.
             a = std::move(same);
             EXPECT_EQ(a.get(), 1);
             EXPECT_EQ(closed(1), 0);
         },
         {{1, 1}}},
        {"reset to another",
         [] {
             Owned a(1);
             a.reset(2);
             EXPECT_EQ(closed(1), 1);
         },
         {{1, 1}, {2, 1}}},
        {"released to the caller", [] { EXPECT_EQ(Owned(1).release(), 1); }, {}},
        {"written through receive, twice",
         [] {
             Owned a(1);
             *a.receive() = 2;
             EXPECT_EQ(closed(1), 1) << "receive drops what was held before the call writes";
             *a.receive() = 3;
         },
         {{1, 1}, {2, 1}, {3, 1}}},
        {"holding either invalid value",
         [] {
             Owned none;
             Owned zero(0);
             EXPECT_FALSE(none.valid());
             EXPECT_FALSE(zero);
         },
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // SetUp runs once per test, not per row, so the counts are cleared here to keep each row's
        // expected map separate.
        closes().clear();
        row.run();
        // This runs after row.run has returned, so every owner in the row has been destroyed and
        // each handle has had its only chance to close.
        EXPECT_EQ(closes(), row.closed);
    }
}

}  // namespace
}  // namespace pnl::os
