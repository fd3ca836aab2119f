// Cryptographic primitives, all from OpenSSL: hashes, HMAC, Base64, random bytes, AES-256-GCM.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::crypto {

using Bytes = std::vector<std::uint8_t>;

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Bytes hmacSHA1(std::string_view key, std::string_view message);
Bytes hmacSHA256(std::string_view key, std::string_view message);
Bytes sha256(std::string_view data);
std::string hex(const Bytes& bytes); // lower-case

std::string base64Encode(std::string_view data);
std::string base64Encode(const Bytes& data);
// Standard alphabet with padding; none for malformed input.
std::optional<Bytes> base64Decode(std::string_view text);

// Cryptographically strong random bytes. Throws CryptoError when the generator fails.
Bytes randomBytes(std::size_t count);
// A random UUID (version 4) in upper case, e.g. "0F8FAD5B-D9CB-469F-A165-70867728950E".
std::string makeUUID();

// AES-256-GCM. "combined" = 12-byte nonce || ciphertext || 16-byte tag. Throws CryptoError on a wrong key size;
// open returns none when the data is too short or does not authenticate.
Bytes aes256GCMSeal(const Bytes& key, std::string_view plaintext);
std::optional<std::string> aes256GCMOpen(const Bytes& key, const Bytes& combined);

} // namespace kestrova::crypto
