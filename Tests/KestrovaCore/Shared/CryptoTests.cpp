/*
 * Checks the hashing, encoding, UUID and encryption helpers against published vectors and against
 * properties that random output must keep. Digests are turned into hex text before comparison, and
 * sealed bytes are opened again, so each helper is judged by its result. Bad input shows up in two
 * ways: decoding and opening return an empty optional, while sealing with a wrong key length
 * throws.
 */
#include <gtest/gtest.h>

#include <set>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Regex.h"

namespace kestrova::crypto {
namespace {

TEST(Crypto, HMACSHA1MatchesRFC2202) {
    struct Case {
        std::string key;
        std::string data;
        const char* expected;
    };
    // The last key has 80 bytes, more than SHA-1's 64-byte block, so HMAC must hash it before
    // padding.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(hex(hmacSHA1(c.key, c.data)), c.expected);
    }
}

TEST(Crypto, SHA256AndBase64) {
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base64Encode(std::string_view("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64Encode(std::string_view("fo")), "Zm8=");
    auto decoded = base64Decode("Zm8=");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "fo");
    // Decoding is strict: missing padding, padding in the middle and a foreign character each give
    // no value, whereas empty text decodes successfully.
    EXPECT_FALSE(base64Decode("Zm8"));
    EXPECT_FALSE(base64Decode("Z=m8"));
    EXPECT_FALSE(base64Decode("Zm8*"));
    EXPECT_TRUE(base64Decode("").has_value());
}

TEST(Crypto, UUIDsAreUpperCaseVersion4AndDistinct) {
    Regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto uuid = makeUUID();
        EXPECT_TRUE(shape.fullyMatches(uuid)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Crypto, AESGCMRoundTripAndTamperDetection) {
    const Bytes key = randomBytes(32);
    const std::string message = "本地质量样本 sample";
    Bytes sealed = aes256GCMSeal(key, message);
    // GCM adds a 12-byte nonce and a 16-byte tag, so the 25-byte UTF-8 message seals to 53 bytes.
    EXPECT_EQ(sealed.size(), 12 + message.size() + 16);
    EXPECT_EQ(aes256GCMOpen(key, sealed), message);

    Bytes tampered = sealed;
    tampered[14] ^= 1;
    EXPECT_EQ(aes256GCMOpen(key, tampered), std::nullopt);
    EXPECT_EQ(aes256GCMOpen(randomBytes(32), sealed), std::nullopt);
    // 27 bytes is one short of nonce plus tag, so the input must be refused before it is split.
    EXPECT_EQ(aes256GCMOpen(key, Bytes(27)), std::nullopt);
    EXPECT_THROW(aes256GCMSeal(Bytes(16), "x"), CryptoError);
    EXPECT_NE(aes256GCMSeal(key, message), sealed) << "every seal uses a fresh nonce";
}

} // namespace
} // namespace kestrova::crypto
