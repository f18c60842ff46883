// SHA-256 from the system's cryptography provider (BCrypt on Windows,
// OpenSSL's libcrypto in the host layer). Failures carry the provider's
// status in their text only: it is neither an errno nor a Win32 code.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace pnl::os {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256Stream;

// The SHA-256 algorithm provider, open for as long as this lives. Move-only.
class Sha256Provider {
public:
    [[nodiscard]] static Result<Sha256Provider> open();

    Sha256Provider(Sha256Provider&& other) noexcept;
    Sha256Provider& operator=(Sha256Provider&& other) noexcept;
    Sha256Provider(const Sha256Provider&) = delete;
    Sha256Provider& operator=(const Sha256Provider&) = delete;
    ~Sha256Provider();

    // The digest of the whole input in one call.
    [[nodiscard]] Result<Sha256Digest> hash(std::string_view bytes) const;
    // A digest fed piece by piece; valid while this provider lives.
    [[nodiscard]] Result<Sha256Stream> stream() const;

private:
    explicit Sha256Provider(void* impl) : impl_(impl) {}
    void* impl_ = nullptr;
};

class Sha256Stream {
public:
    Sha256Stream(Sha256Stream&& other) noexcept;
    Sha256Stream& operator=(Sha256Stream&& other) noexcept;
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    ~Sha256Stream();

    [[nodiscard]] Result<void> update(std::string_view bytes);
    // The digest of everything fed so far; the stream is spent afterwards.
    [[nodiscard]] Result<Sha256Digest> finish();

private:
    friend class Sha256Provider;
    explicit Sha256Stream(void* impl) : impl_(impl) {}
    void* impl_ = nullptr;
};

}  // namespace pnl::os
