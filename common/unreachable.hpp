// The end of a path that the code's own invariants rule out. It says which
// one broke and stops the program: going on would act on a state nobody
// wrote the program for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pnl {

[[noreturn]] inline void unreachable(std::string_view what) {
    std::fputs("internal error: entered unreachable code: ", stderr);
    std::fwrite(what.data(), 1, what.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace pnl
