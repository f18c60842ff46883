// The launcher under a memory cap, for the end-to-end tests: the same driver
// as production-native-launch, with an operator new that counts the bytes
// it holds and refuses, by throwing std::bad_alloc as the library does when
// the system has no memory left, any allocation that would take the total
// past LAUNCH_TEST_MEMORY_CAP bytes. An address-space limit (prlimit --as)
// would do the same to the plain program, but AddressSanitizer needs far
// more address space than any such limit leaves, and this cap works the
// same under Wine.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "launcher/main.hpp"

namespace {

// Room in front of each block for its size, keeping the block aligned as
// malloc's own blocks are.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::atomic<std::size_t> g_held{0};

std::size_t cap() {
    static const std::size_t value = [] {
        const char* text = std::getenv("LAUNCH_TEST_MEMORY_CAP");
        return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : SIZE_MAX;
    }();
    return value;
}

void* allocate(std::size_t n) noexcept {
    if (g_held.fetch_add(n) + n > cap()) {
        g_held.fetch_sub(n);
        return nullptr;
    }
    void* block = std::malloc(n + kHeader);
    if (block == nullptr) {
        g_held.fetch_sub(n);
        return nullptr;
    }
    *static_cast<std::size_t*>(block) = n;
    return static_cast<char*>(block) + kHeader;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    g_held.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

int main(int argc, char** argv) { pnl::launcher::main(argc, argv); }
