/*
 * Computes the connection URL's signature; crypto::hmacSHA1 takes the key first, unlike the method
 * here.
 */
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRSigner.h"

#include "KestrovaCore/Shared/Crypto.h"

namespace kestrova {

std::string TencentCloudRealtimeASRSigner::hmacSHA1Base64(std::string_view message, std::string_view key) {
    return crypto::base64Encode(crypto::hmacSHA1(key, message));
}

} // namespace kestrova
