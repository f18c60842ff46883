// Which build a test runs in: some cases only mean something on one platform.
#pragma once

namespace pnl::test {

inline constexpr bool kWindows =
#ifdef _WIN32
    true;
#else
    false;
#endif

}  // namespace pnl::test
