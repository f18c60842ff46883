// Operating-system failures as errors, with the code read before anything
// else runs. Building a message allocates, and an allocation (like any other
// call, closing a handle included) may change GetLastError() or errno; a code
// read after the message was built can be some other call's. So the code is
// read first, by the helpers below, never by the caller in an argument:
//
//   if (!::DeleteFileW(wide.c_str())) return pnl::unexpected(os_error("delete", path));
//
//   const LastError failure;  // the line right after the failed call
//   if (failure.code() == kErrorNoMoreFiles) return names;
//   return pnl::unexpected(failure.error("list directory", path));
//
// `os_error` takes views of text that already exists (literals, paths the
// caller holds): a std::string made in its arguments would be built before
// the code is read, so a temporary string there does not compile. Words are
// joined with one space: os_error("open", path, "for appending").
//
// The codes are Windows error numbers on both platforms: the host layer maps
// errno to the number Windows gives for the same failure (one function,
// os/host/errno.hpp), so that a diagnostic line means the same on both.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {

// The failure of the operating-system call just made, read when this is
// constructed. Make it on the line right after the call.
class LastError {
public:
    LastError() noexcept;
    // A value the caller had to save itself before running something else
    // (errno in the host layer, the Win32 code on Windows).
    explicit LastError(int saved) noexcept;
    // A failure whose Windows number the caller knows better than the
    // system's own code tells (the host layer's missing folder on the way).
    [[nodiscard]] static LastError with_code(std::uint32_t code, int native) noexcept {
        LastError failure(native);
        failure.code_ = code;
        return failure;
    }

    // The Windows error number.
    [[nodiscard]] std::uint32_t code() const noexcept { return code_; }
    // What the system said in its own terms: errno in the host layer (for
    // decisions such as retrying after EINTR), the same code on Windows.
    [[nodiscard]] int native() const noexcept { return native_; }

    // An error of `words` joined by spaces, carrying the code.
    template <class... Words>
    [[nodiscard]] Error error(const Words&... words) const {
        return with_message(join_words({std::string_view(words)...}));
    }

private:
    [[nodiscard]] static std::string join_words(std::initializer_list<std::string_view> words);
    [[nodiscard]] Error with_message(std::string message) const;

    std::uint32_t code_;
    int native_;
};

// Text that already exists when the call fails: a literal, a view, a string
// the caller holds. A std::string made in the arguments is not: it would be
// built before the code is read.
template <class Word>
concept ExistingText =
    !std::is_same_v<std::remove_cv_t<Word>, std::string> && std::is_convertible_v<Word, std::string_view>;

// The failure of the call just made as an error of `words` joined by spaces.
// The code is read before the words are touched.
template <class... Words>
    requires(ExistingText<Words> && ...)
[[nodiscard]] Error os_error(Words&&... words) {
    const LastError failure;
    return failure.error(words...);
}

}  // namespace pnl::os
