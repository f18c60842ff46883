// The one owner of everything the operating system hands out: kernel handles,
// descriptors, SIDs, LocalAlloc buffers, security descriptors, find handles,
// BCrypt objects, desktops, tokens. What differs between them is three facts,
// kept in a small traits type:
//
//   struct KernelHandle {
//       using Raw = HANDLE;
//       static Raw none() noexcept { return nullptr; }
//       static bool valid(Raw raw) noexcept { return raw != nullptr && raw != INVALID_HANDLE_VALUE; }
//       static void close(Raw raw) noexcept { ::CloseHandle(raw); }
//   };
//   using UniqueHandle = Unique<KernelHandle>;
//
// Moving and dropping are written once, here; nothing releases by hand.
#pragma once

#include <utility>

namespace pnl::os {

template <class Traits>
class Unique {
public:
    using Raw = typename Traits::Raw;

    Unique() noexcept : raw_(Traits::none()) {}
    explicit Unique(Raw raw) noexcept : raw_(raw) {}
    Unique(Unique&& other) noexcept : raw_(std::exchange(other.raw_, Traits::none())) {}
    Unique& operator=(Unique&& other) noexcept {
        if (this != &other) reset(std::exchange(other.raw_, Traits::none()));
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    ~Unique() { reset(); }

    // Borrowed: valid while this owner lives.
    [[nodiscard]] Raw get() const noexcept { return raw_; }
    [[nodiscard]] bool valid() const noexcept { return Traits::valid(raw_); }
    explicit operator bool() const noexcept { return valid(); }

    // Hands ownership to the caller, who must close it.
    [[nodiscard]] Raw release() noexcept { return std::exchange(raw_, Traits::none()); }

    // For a call that hands out what it made through an out-parameter
    // (OpenProcessToken, ConvertStringSecurityDescriptorToSecurityDescriptorW,
    // BCryptOpenAlgorithmProvider): closes what is held and gives the place
    // the call writes to, so that the result is owned from the moment it exists.
    [[nodiscard]] Raw* receive() noexcept {
        reset();
        return &raw_;
    }

    // Closes what is held (if anything) and takes `raw` instead.
    void reset(Raw raw = Traits::none()) noexcept {
        const Raw old = std::exchange(raw_, raw);
        if (Traits::valid(old)) Traits::close(old);
    }

private:
    Raw raw_;
};

}  // namespace pnl::os
