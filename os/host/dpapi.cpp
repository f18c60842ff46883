// The host layer's stand-in for DPAPI: AES-256-GCM (OpenSSL) under one random
// 256-bit key per machine folder. A blob is
//
//   "PNLDP1" | nonce (12 bytes) | cipher text | tag (16 bytes)
//
// with the six magic bytes as associated data, so that a blob of another key,
// any changed byte and any cut are refused by the tag check. The key file is
// accepted only as a regular file of this user that nobody else may read or
// write: a key others can read protects nothing, and one others can write
// could be swapped for theirs.
#include "os/host/errno.hpp"
#include "os/dpapi.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "os/host/handles.hpp"
#include "os/host/machine.hpp"
#include "os/unique.hpp"
#include "os/win32_errors.hpp"

namespace pnl::os {
namespace {

constexpr std::string_view kKeyFileName = "dpapi-machine-key";
constexpr std::string_view kMagic = "PNLDP1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using host::UniqueFd;

struct CipherContext {
    using Raw = EVP_CIPHER_CTX*;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept { EVP_CIPHER_CTX_free(raw); }
};
using UniqueCipher = Unique<CipherContext>;

// The key, wiped when dropped.
struct MachineKey {
    std::array<unsigned char, kKeyBytes> bytes{};
    MachineKey() = default;
    MachineKey(const MachineKey&) = delete;
    MachineKey& operator=(const MachineKey&) = delete;
    ~MachineKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<std::string> key_path(std::string_view operation) {
    const auto dir = host::machine_dir();
    if (!dir) return pnl::unexpected(Error::from_os(std::string(operation) + ": no machine folder", kErrorFileNotFound));
    return *dir + "/" + std::string(kKeyFileName);
}

Result<void> read_key(std::string_view operation, const std::string& path, MachineKey& key) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        return pnl::unexpected(LastError(err).error(std::string(operation) + ": open the machine key"));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        return pnl::unexpected(LastError(err).error(std::string(operation) + ": inspect the machine key"));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return pnl::unexpected(
            Error::from_os(std::string(operation) + ": the machine key is open to other users", kErrorAccessDenied));
    }
    if (st.st_size != static_cast<off_t>(kKeyBytes)) {
        return pnl::unexpected(Error::from_os(std::string(operation) + ": the machine key is damaged", kErrorInvalidData));
    }
    std::size_t got = 0;
    while (got < kKeyBytes) {
        const ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeyBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            return pnl::unexpected(LastError(err).error(std::string(operation) + ": read the machine key"));
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// The first protection on a machine makes its key. The key is written whole
// to a private temporary file and then linked into place, so that a second
// process never reads half a key: whoever links first wins, and everyone
// then reads that one.
Result<void> create_key_if_missing(const std::string& path) {
    const std::string temp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    MachineKey fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
        return pnl::unexpected(Error::from_os("CryptProtectData: no random key", kErrorInvalidData));
    }
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            const int err = errno;
            return pnl::unexpected(LastError(err).error("CryptProtectData: create the machine key"));
        }
        const ssize_t n = ::write(fd.get(), fresh.bytes.data(), fresh.bytes.size());
        if (n != static_cast<ssize_t>(fresh.bytes.size())) {
            const int err = n < 0 ? errno : EIO;
            ::unlink(temp.c_str());
            return pnl::unexpected(LastError(err).error("CryptProtectData: write the machine key"));
        }
        if (::fsync(fd.get()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            return pnl::unexpected(LastError(err).error("CryptProtectData: write the machine key"));
        }
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    const int link_err = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && link_err != EEXIST) {
        return pnl::unexpected(LastError(link_err).error("CryptProtectData: store the machine key"));
    }
    return {};
}

Error blob_refused() { return Error::from_os("CryptUnprotectData", kErrorInvalidData); }

}  // namespace

Result<std::string> dpapi_protect(std::string_view clear) {
    TRY_ASSIGN(const std::string path, key_path("CryptProtectData"));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT) return pnl::unexpected(LastError(err).error("CryptProtectData: inspect the machine key"));
        TRY(create_key_if_missing(path));
    }
    MachineKey key;
    TRY(read_key("CryptProtectData", path, key));
    if (clear.size() > static_cast<std::size_t>(INT_MAX) - 64) {
        return pnl::unexpected(Error::from_os("CryptProtectData: input too large", kErrorInvalidData));
    }

    std::string blob(kMagic);
    blob.resize(kMagic.size() + kNonceBytes + clear.size() + kTagBytes);
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    unsigned char* nonce = out + kMagic.size();
    unsigned char* body = nonce + kNonceBytes;
    unsigned char* tag = body + clear.size();
    if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) {
        return pnl::unexpected(Error::from_os("CryptProtectData: no random nonce", kErrorInvalidData));
    }
    UniqueCipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                          static_cast<int>(kMagic.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
    if (!ok) return pnl::unexpected(Error::from_os("CryptProtectData: encryption failed", kErrorInvalidData));
    return blob;
}

Result<std::string> dpapi_unprotect(std::string_view blob) {
    if (blob.size() < kMagic.size() + kNonceBytes + kTagBytes || !blob.starts_with(kMagic) ||
        blob.size() > static_cast<std::size_t>(INT_MAX)) {
        return pnl::unexpected(blob_refused());
    }
    TRY_ASSIGN(const std::string path, key_path("CryptUnprotectData"));
    MachineKey key;
    TRY(read_key("CryptUnprotectData", path, key));

    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = in + kMagic.size();
    const unsigned char* body = nonce + kNonceBytes;
    const std::size_t body_size = blob.size() - kMagic.size() - kNonceBytes - kTagBytes;
    std::array<unsigned char, kTagBytes> tag{};
    std::memcpy(tag.data(), body + body_size, kTagBytes);

    std::string clear(body_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(clear.data());
    UniqueCipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                          static_cast<int>(kMagic.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
        // The tag is checked here; before it passes, `clear` holds bytes
        // that nobody may see, so they are wiped on refusal.
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(clear.data(), clear.size());
        return pnl::unexpected(blob_refused());
    }
    return clear;
}

}  // namespace pnl::os
