// SHA-256 from the system's cryptography provider (BCrypt on Windows,
// OpenSSL's libcrypto in the host layer). Failures carry the provider's
// status in their text only: it is neither an errno nor a Win32 code.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "os/unique.hpp"

namespace pnl::os {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256Stream;

// The provider's objects, held as opaque pointers so that this header needs
// neither <bcrypt.h> nor OpenSSL; each platform closes its own.
struct Sha256ProviderObject {
    using Raw = void*;
    static constexpr Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept;
};
struct Sha256StreamObject {
    using Raw = void*;
    static constexpr Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept;
};

// The SHA-256 algorithm provider, open for as long as this lives. Move-only.
class Sha256Provider {
public:
    [[nodiscard]] static Result<Sha256Provider> open();

    // The digest of the whole input in one call.
    [[nodiscard]] Result<Sha256Digest> hash(std::string_view bytes) const;
    // A digest fed piece by piece; valid while this provider lives.
    [[nodiscard]] Result<Sha256Stream> stream() const;

private:
    explicit Sha256Provider(Unique<Sha256ProviderObject> impl) : impl_(std::move(impl)) {}
    Unique<Sha256ProviderObject> impl_;
};

// Move-only; the hash state is freed when dropped or finished.
class Sha256Stream {
public:
    [[nodiscard]] Result<void> update(std::string_view bytes);
    // The digest of everything fed so far; the stream is spent afterwards.
    [[nodiscard]] Result<Sha256Digest> finish();

private:
    friend class Sha256Provider;
    explicit Sha256Stream(Unique<Sha256StreamObject> impl) : impl_(std::move(impl)) {}
    Unique<Sha256StreamObject> impl_;
};

}  // namespace pnl::os
