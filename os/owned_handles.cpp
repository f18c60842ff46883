// Moving and dropping the owners of operating-system handles is the same on
// every platform; only closing differs, and each platform's close() does that.
#include <utility>

#include "os/append_file.hpp"
#include "os/files.hpp"
#include "os/pipes.hpp"

namespace pnl::os {

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        raw_ = std::exchange(other.raw_, kNone);
    }
    return *this;
}

AppendFile::~AppendFile() { close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept : raw_(std::exchange(other.raw_, kNone)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        raw_ = std::exchange(other.raw_, kNone);
    }
    return *this;
}

FileHandle::~FileHandle() { close(); }

Pipe::Pipe(Pipe&& other) noexcept : raw_(std::exchange(other.raw_, kNone)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        close();
        raw_ = std::exchange(other.raw_, kNone);
    }
    return *this;
}

Pipe::~Pipe() { close(); }

}  // namespace pnl::os
