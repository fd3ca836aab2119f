// The signature of the recogniser's connection URL: Base64 (standard alphabet, padded) of HMAC-SHA1.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

struct TencentCloudRealtimeASRSigner {
    // Always 28 characters: the 20-byte MAC of `message` under `key` (both taken as their UTF-8 bytes).
    static std::string hmacSHA1Base64(std::string_view message, std::string_view key);
};

} // namespace kestrova
