// Ed25519 signatures over whole downloaded packages: the feed carries the signature in base64, the package carries
// the publisher's public key (32 bytes, base64, in a file of its resources).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kestrova::updateSignature {

inline constexpr std::size_t publicKeySize = 32;
inline constexpr std::size_t signatureSize = 64;

// The raw key from the key file's text (base64, surrounding white space ignored); none when it is not a key.
std::optional<std::vector<unsigned char>> parsePublicKey(std::string_view text);

// Whether `signatureBase64` is a valid Ed25519 signature of `data` by `publicKey`. Malformed input answers false.
bool verify(std::string_view data, std::string_view signatureBase64, const std::vector<unsigned char>& publicKey);

} // namespace kestrova::updateSignature
