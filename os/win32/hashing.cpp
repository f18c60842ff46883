/*
 * Computes SHA-256 through Windows CNG, either in one call from an opened provider or piece by
 * piece through a Sha256Stream created from it. Provider and hash handles live in Unique owners
 * that close them through the Sha256ProviderObject and Sha256StreamObject close functions. A
 * stream can be finished once; after that it has no handle.
 */
#include "os/win32/windows.hpp"

#include <bcrypt.h>

#include <cstdio>
#include <string>
#include <utility>

#include "os/hashing.hpp"

namespace pnl::os {
namespace {

BCRYPT_ALG_HANDLE alg_of(void* impl) { return static_cast<BCRYPT_ALG_HANDLE>(impl); }
BCRYPT_HASH_HANDLE hash_of(void* impl) { return static_cast<BCRYPT_HASH_HANDLE>(impl); }

// Any negative NTSTATUS is a failure; warnings and informational codes are not.
bool failed(NTSTATUS status) { return status < 0; }

Error status_error(std::string_view what, NTSTATUS status) {
    char code[16];
    // Formats the status as eight hex digits, so 0xC0000001 becomes "(status 0xc0000001)" after
    // the action.
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    return Error(std::string(what) + " (status " + code + ")");
}

// BCrypt counts bytes in 32-bit units; larger inputs go in several calls.
constexpr std::size_t kMaxCall = 0x80000000u;

}  // namespace

void Sha256ProviderObject::close(Raw raw) noexcept { ::BCryptCloseAlgorithmProvider(alg_of(raw), 0); }

void Sha256StreamObject::close(Raw raw) noexcept { ::BCryptDestroyHash(hash_of(raw)); }

Result<Sha256Provider> Sha256Provider::open() {
    Unique<Sha256ProviderObject> alg;
    // receive() hands the call alg's storage, so the handle is owned from the moment it is
    // written.
    const NTSTATUS status = ::BCryptOpenAlgorithmProvider(reinterpret_cast<BCRYPT_ALG_HANDLE*>(alg.receive()),
                                                          BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (failed(status)) return pnl::unexpected(status_error("open the SHA-256 provider", status));
    return Sha256Provider(std::move(alg));
}

Result<Sha256Digest> Sha256Provider::hash(std::string_view bytes) const {
    // One-shot hashing takes at most kMaxCall bytes; longer input is refused here and must go
    // through a stream.
    if (bytes.size() > kMaxCall) return fail("hash: input longer than one call takes");
    Sha256Digest digest{};
    // BCryptHash neither keeps nor writes the input; the cast only meets its
    // signature.
    auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    const NTSTATUS status = ::BCryptHash(alg_of(impl_.get()), nullptr, 0, input, static_cast<ULONG>(bytes.size()),
                                         digest.data(), static_cast<ULONG>(digest.size()));
    if (failed(status)) return pnl::unexpected(status_error("hash", status));
    return digest;
}

Result<Sha256Stream> Sha256Provider::stream() const {
    Unique<Sha256StreamObject> hash;
    // No object buffer: the provider allocates the hash state itself.
    const NTSTATUS status = ::BCryptCreateHash(alg_of(impl_.get()), reinterpret_cast<BCRYPT_HASH_HANDLE*>(hash.receive()),
                                               nullptr, 0, nullptr, 0, 0);
    if (failed(status)) return pnl::unexpected(status_error("create a hash", status));
    return Sha256Stream(std::move(hash));
}

Result<void> Sha256Stream::update(std::string_view bytes) {
    // A finished stream has no handle and is refused.
    if (!impl_) return fail("hash data: the hash is already finished");
    while (!bytes.empty()) {
        // Input goes in pieces of at most 2^31 bytes, so a 3 GiB view is hashed as 2 GiB and then
        // 1 GiB.
        const std::size_t n = bytes.size() < kMaxCall ? bytes.size() : kMaxCall;
        auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        const NTSTATUS status = ::BCryptHashData(hash_of(impl_.get()), input, static_cast<ULONG>(n), 0);
        if (failed(status)) return pnl::unexpected(status_error("hash data", status));
        bytes.remove_prefix(n);
    }
    return {};
}

Result<Sha256Digest> Sha256Stream::finish() {
    if (!impl_) return fail("finish a hash: the hash is already finished");
    Sha256Digest digest{};
    const NTSTATUS status = ::BCryptFinishHash(hash_of(impl_.get()), digest.data(), static_cast<ULONG>(digest.size()), 0);
    // The handle is dropped whether or not finishing succeeded, so any later update or finish
    // reports the hash as already finished.
    impl_.reset();
    if (failed(status)) return pnl::unexpected(status_error("finish a hash", status));
    return digest;
}

}  // namespace pnl::os
