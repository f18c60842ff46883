// The host layer's SHA-256: OpenSSL's own SHA-256 routines (the same
// assembly, SHA extensions included, that its higher-level interface runs),
// called directly. That interface would bring its whole provider machinery
// into every program that hashes: megabytes more to load at each start, and
// to hash when the launcher verifies the programs themselves.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <utility>

#include "os/hashing.hpp"

namespace pnl::os {
namespace {

SHA256_CTX* ctx_of(void* impl) { return static_cast<SHA256_CTX*>(impl); }

// The routines need no provider object; the provider's handle names this.
char provider_marker = 0;

}  // namespace

void Sha256ProviderObject::close(Raw) noexcept {}

void Sha256StreamObject::close(Raw raw) noexcept {
    // The state holds a digest of whatever was hashed (a password, too).
    OPENSSL_cleanse(raw, sizeof(SHA256_CTX));
    delete ctx_of(raw);
}

Result<Sha256Provider> Sha256Provider::open() {
    return Sha256Provider(Unique<Sha256ProviderObject>(&provider_marker));
}

Result<Sha256Digest> Sha256Provider::hash(std::string_view bytes) const {
    TRY_ASSIGN(Sha256Stream stream, this->stream());
    TRY(stream.update(bytes));
    return stream.finish();
}

Result<Sha256Stream> Sha256Provider::stream() const {
    auto ctx = std::make_unique<SHA256_CTX>();
    if (::SHA256_Init(ctx.get()) != 1) return fail("create a hash");
    return Sha256Stream(Unique<Sha256StreamObject>(ctx.release()));
}

Result<void> Sha256Stream::update(std::string_view bytes) {
    if (!impl_) return fail("hash data: the hash is already finished");
    if (::SHA256_Update(ctx_of(impl_.get()), bytes.data(), bytes.size()) != 1) return fail("hash data");
    return {};
}

Result<Sha256Digest> Sha256Stream::finish() {
    if (!impl_) return fail("finish a hash: the hash is already finished");
    Sha256Digest digest{};
    const bool ok = ::SHA256_Final(digest.data(), ctx_of(impl_.get())) == 1;
    impl_.reset();
    if (!ok) return fail("finish a hash");
    return digest;
}

}  // namespace pnl::os
