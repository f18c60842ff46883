// A file opened for appending, created when missing. Each write goes to the
// end of the file as one piece, so that lines appended by several processes
// interleave only whole.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace pnl::os {

class AppendFile {
public:
    AppendFile(AppendFile&& other) noexcept : raw_(std::exchange(other.raw_, kNone)) {}
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // `path` is Windows path text; its directory must exist.
    [[nodiscard]] static Result<AppendFile> open(std::string_view path);
    [[nodiscard]] Result<void> append(std::string_view bytes);

private:
    static constexpr std::intptr_t kNone = -1;
    explicit AppendFile(std::intptr_t raw) : raw_(raw) {}
    void close();
    std::intptr_t raw_ = kNone;
};

}  // namespace pnl::os
