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

// OpenSSL's AES and GCM routines, called directly: its higher-level cipher
// interface would bring its whole provider machinery into every program
// (see os/host/hashing.cpp). The blobs are the same AES-256-GCM either way.
// These routines are OpenSSL's table-based AES, not the processor's AES
// instructions; that is acceptable for the host layer, which stands in for
// the system's DPAPI in tests and never ships.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

#include "os/host/handles.hpp"
#include "os/host/machine.hpp"
#include "os/random.hpp"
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

struct GcmContext {
    using Raw = GCM128_CONTEXT*;
    static Raw none() noexcept { return nullptr; }
    static bool valid(Raw raw) noexcept { return raw != nullptr; }
    static void close(Raw raw) noexcept { CRYPTO_gcm128_release(raw); }
};

// AES-256-GCM under one key and nonce, the magic bytes already taken in as
// associated data. The expanded key is wiped when this goes.
class Gcm {
public:
    Gcm(const unsigned char* key, const unsigned char* nonce) {
        if (AES_set_encrypt_key(key, static_cast<int>(kKeyBytes * 8), &key_) != 0) return;
        ctx_ = Unique<GcmContext>(CRYPTO_gcm128_new(&key_, reinterpret_cast<block128_f>(AES_encrypt)));
        if (!ctx_) return;
        CRYPTO_gcm128_setiv(ctx_.get(), nonce, kNonceBytes);
        ready_ = CRYPTO_gcm128_aad(ctx_.get(), reinterpret_cast<const unsigned char*>(kMagic.data()), kMagic.size()) == 0;
    }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;
    ~Gcm() {
        ctx_.reset();
        OPENSSL_cleanse(&key_, sizeof key_);
    }

    [[nodiscard]] bool encrypt(const unsigned char* in, unsigned char* out, std::size_t size, unsigned char* tag) {
        if (!ready_ || CRYPTO_gcm128_encrypt(ctx_.get(), in, out, size) != 0) return false;
        CRYPTO_gcm128_tag(ctx_.get(), tag, kTagBytes);
        return true;
    }
    // True only when the tag matches.
    [[nodiscard]] bool decrypt(const unsigned char* in, unsigned char* out, std::size_t size, const unsigned char* tag) {
        return ready_ && CRYPTO_gcm128_decrypt(ctx_.get(), in, out, size) == 0 &&
               CRYPTO_gcm128_finish(ctx_.get(), tag, kTagBytes) == 0;
    }

private:
    AES_KEY key_{};
    Unique<GcmContext> ctx_;
    bool ready_ = false;
};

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
    if (!fill_random(fresh.bytes)) {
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
    if (!fill_random(std::span<std::uint8_t>(nonce, kNonceBytes))) {
        return pnl::unexpected(Error::from_os("CryptProtectData: no random nonce", kErrorInvalidData));
    }
    Gcm gcm(key.bytes.data(), nonce);
    if (!gcm.encrypt(reinterpret_cast<const unsigned char*>(clear.data()), body, clear.size(), tag)) {
        return pnl::unexpected(Error::from_os("CryptProtectData: encryption failed", kErrorInvalidData));
    }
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
    Gcm gcm(key.bytes.data(), nonce);
    // The tag is checked after the decryption; before it passes, `clear`
    // holds bytes that nobody may see, so they are wiped on refusal.
    if (!gcm.decrypt(body, out, body_size, tag.data())) {
        OPENSSL_cleanse(clear.data(), clear.size());
        return pnl::unexpected(blob_refused());
    }
    return clear;
}

}  // namespace pnl::os
