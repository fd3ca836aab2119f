/*
 * Decodes base64 keys and signatures and checks a package against them with OpenSSL. Both
 * functions test the decoded sizes before any bytes reach the library, and a failure at any stage
 * gives the same plain refusal, with no reason attached.
 */
#include "KestrovaPlatform/SoftwareUpdate/UpdateSignature.h"

#include <openssl/evp.h>

#include <memory>

#include "KestrovaPlatform/Base/ASCII.h"
#include "KestrovaPlatform/Base/Base64.h"

namespace kestrova::updateSignature {

std::optional<std::vector<unsigned char>> parsePublicKey(std::string_view text) {
    const auto bytes = base64::decode(ascii::trimmed(text));
    // Tests the length alone; OpenSSL sees the bytes later, in verify.
    if (!bytes || bytes->size() != publicKeySize) return std::nullopt;
    return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

bool verify(std::string_view data, std::string_view signatureBase64, const std::vector<unsigned char>& publicKey) {
    if (publicKey.size() != publicKeySize) return false;
    const auto signature = base64::decode(ascii::trimmed(signatureBase64));
    if (!signature || signature->size() != signatureSize) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 has its hash built in and OpenSSL rejects a
    // separate one.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Ed25519 signs the message whole (no streaming digest), so the package is verified in one call.
    return EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

} // namespace kestrova::updateSignature
