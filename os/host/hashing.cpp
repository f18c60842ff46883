#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <utility>

#include "os/hashing.hpp"

namespace pnl::os {
namespace {

EVP_MD* md_of(void* impl) { return static_cast<EVP_MD*>(impl); }
EVP_MD_CTX* ctx_of(void* impl) { return static_cast<EVP_MD_CTX*>(impl); }

// OpenSSL's own error code, for the message only.
Error openssl_error(std::string_view what) {
    const unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    return Error(std::string(what) + " (openssl error " + std::to_string(code) + ")");
}

}  // namespace

void Sha256ProviderObject::close(Raw raw) noexcept { ::EVP_MD_free(md_of(raw)); }

void Sha256StreamObject::close(Raw raw) noexcept { ::EVP_MD_CTX_free(ctx_of(raw)); }

Result<Sha256Provider> Sha256Provider::open() {
    Unique<Sha256ProviderObject> md(::EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md) return pnl::unexpected(openssl_error("open the SHA-256 provider"));
    return Sha256Provider(std::move(md));
}

Result<Sha256Digest> Sha256Provider::hash(std::string_view bytes) const {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (::EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md_of(impl_.get()), nullptr) != 1 ||
        length != digest.size()) {
        return pnl::unexpected(openssl_error("hash"));
    }
    return digest;
}

Result<Sha256Stream> Sha256Provider::stream() const {
    Unique<Sha256StreamObject> ctx(::EVP_MD_CTX_new());
    if (!ctx) return pnl::unexpected(openssl_error("create a hash"));
    if (::EVP_DigestInit_ex(ctx_of(ctx.get()), md_of(impl_.get()), nullptr) != 1) {
        return pnl::unexpected(openssl_error("create a hash"));
    }
    return Sha256Stream(std::move(ctx));
}

Result<void> Sha256Stream::update(std::string_view bytes) {
    if (!impl_) return fail("hash data: the hash is already finished");
    if (::EVP_DigestUpdate(ctx_of(impl_.get()), bytes.data(), bytes.size()) != 1) {
        return pnl::unexpected(openssl_error("hash data"));
    }
    return {};
}

Result<Sha256Digest> Sha256Stream::finish() {
    if (!impl_) return fail("finish a hash: the hash is already finished");
    Sha256Digest digest{};
    unsigned int length = 0;
    const bool ok = ::EVP_DigestFinal_ex(ctx_of(impl_.get()), digest.data(), &length) == 1 && length == digest.size();
    Result<Sha256Digest> result = ok ? Result<Sha256Digest>(digest) : pnl::unexpected(openssl_error("finish a hash"));
    impl_.reset();
    return result;
}

}  // namespace pnl::os
