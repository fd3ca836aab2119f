/*
 * Wraps OpenSSL digests and AES-256-GCM, Base64 and the kernel's random source in functions over
 * byte vectors. Random bytes feed both the UUIDs and the nonce of each sealed message. Sealing and
 * opening share one layout, nonce then ciphertext then tag, so a change to either side or to the
 * two sizes makes existing sealed data unreadable. Failures of the machinery throw CryptoError,
 * whereas data that does not open yields nullopt.
 */
#include "KestrovaCore/Shared/Crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "KestrovaPlatform/Base/Base64.h"

namespace kestrova::crypto {
namespace {

Bytes hmac(const EVP_MD* digest, std::string_view key, std::string_view message) {
    // Sized for the largest digest, then cut to the length HMAC reports: 20 bytes for SHA-1, 32
    // for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (HMAC(digest, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), out.data(), &length) == nullptr) {
        throw CryptoError("HMAC failed");
    }
    out.resize(length);
    return out;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL's default IV length for GCM, which is why neither direction sets a length explicitly.
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;

} // namespace

Bytes hmacSHA1(std::string_view key, std::string_view message) { return hmac(EVP_sha1(), key, message); }
Bytes hmacSHA256(std::string_view key, std::string_view message) { return hmac(EVP_sha256(), key, message); }

Bytes sha256(std::string_view data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        // High half first: 0xAF becomes "af".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::string base64Encode(std::string_view data) { return base64::encode(data); }

std::string base64Encode(const Bytes& data) {
    return base64::encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<Bytes> base64Decode(std::string_view text) { return base64::decode(text); }

// The kernel's generator: identifiers made at launch (the overlay's session id) then need no OpenSSL, whose
// initialisation alone keeps megabytes of its pages resident.
Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom may deliver fewer bytes than asked, so the loop continues from what is already
        // filled. With flags 0 it can block until the kernel's pool is initialised.
        const ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
        if (got < 0) {
            // A signal arriving before any bytes were delivered is no failure; the same request is
            // repeated.
            if (errno == EINTR) continue;
            throw CryptoError("random generator failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

std::string makeUUID() {
    Bytes bytes = randomBytes(16);
    // Puts version 4 in the high half: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // Sets the top two bits to the standard variant, 10: 0xFF becomes 0xBF, so this group starts
    // with 8, 9, A or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give the usual 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

Bytes aes256GCMSeal(const Bytes& key, std::string_view plaintext) {
    if (key.size() != 32) throw CryptoError("AES-256-GCM needs a 32-byte key");
    // Drawn anew for each message, because repeating a nonce under the same key breaks GCM's
    // secrecy and authentication.
    Bytes nonce = randomBytes(nonceSize);
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) throw CryptoError("cannot create cipher context");
    Bytes out(nonce);
    // GCM ciphertext is as long as the plaintext, so 5 bytes seal to 12 + 5 + 16 = 33.
    out.resize(nonceSize + plaintext.size() + tagSize);
    int length = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data() + nonceSize, &length,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
        throw CryptoError("encryption failed");
    }
    int finalLength = 0;
    // The final call adds no bytes in GCM but completes the tag, so it must come before the tag is
    // fetched.
    if (EVP_EncryptFinal_ex(context.get(), out.data() + nonceSize + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                            out.data() + nonceSize + plaintext.size()) != 1) {
        throw CryptoError("encryption failed");
    }
    return out;
}

// The key size is the caller's duty and throws; input that is too short, altered or sealed under
// another key returns nullopt.
std::optional<std::string> aes256GCMOpen(const Bytes& key, const Bytes& combined) {
    if (key.size() != 32) throw CryptoError("AES-256-GCM needs a 32-byte key");
    // The minimum is 28 bytes, which leaves an empty ciphertext. The check also keeps the
    // subtraction below from wrapping.
    if (combined.size() < nonceSize + tagSize) return std::nullopt;
    const std::size_t cipherSize = combined.size() - nonceSize - tagSize;
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) throw CryptoError("cannot create cipher context");
    std::string out(cipherSize, '\0');
    int length = 0;
    // The nonce is read from the front of `combined`; the cipher takes its first 12 bytes.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), combined.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                          combined.data() + nonceSize, static_cast<int>(cipherSize)) != 1) {
        return std::nullopt;
    }
    // Copied because the control call takes a non-const pointer.
    Bytes tag(combined.end() - static_cast<long>(tagSize), combined.end());
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) != 1) {
        return std::nullopt;
    }
    int finalLength = 0;
    // The tag is verified here, so it has to be set beforehand. Until this succeeds `out` holds
    // unauthenticated plaintext, which must not leave the function.
    if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()) + length, &finalLength) != 1) {
        return std::nullopt;
    }
    return out;
}

} // namespace kestrova::crypto
