// The one door to <windows.h>, and the owners of what it hands out.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace pnl::os::win32 {

// A kernel handle owner. Both INVALID_HANDLE_VALUE and NULL mean "none":
// CreateFileW returns the first on failure, most other calls the second.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE release() { return std::exchange(h_, nullptr); }
    void reset() {
        if (valid()) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// The last error of the call just made; call it on the very next line.
[[nodiscard]] inline Error last_error(std::string_view what) {
    return Error::from_os(what, static_cast<std::uint32_t>(::GetLastError()));
}

[[nodiscard]] Result<std::wstring> widen(std::string_view utf8);
[[nodiscard]] std::string narrow_lossy(std::wstring_view utf16);

}  // namespace pnl::os::win32
