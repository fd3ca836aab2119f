/*
 * Checks how the signed WebSocket URL for Tencent Cloud realtime speech recognition is built.
 * Expected signatures come straight from OpenSSL through the helpers at the top, and
 * fixedConfiguration pins the timestamp, nonce and voice id so that whole URLs can be compared as
 * text. The tests follow the data along its path: sorted query items, the raw query, the plaintext
 * that gets signed, then the percent-encoded URL with the signature appended. The remaining tests
 * cover the errors thrown for unusable credentials and the wording of those errors.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "KestrovaCore/Recognition/TencentCloudRealtimeASRConfiguration.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRError.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRSigner.h"

namespace kestrova {
namespace {

using RealtimeConfiguration = TencentCloudRealtimeASRConfiguration;

// Straight from OpenSSL's one-shot calls, so the expectations do not go through the code under test.
std::string referenceBase64(const unsigned char* bytes, int length) {
    // Base64 turns each started group of 3 bytes into 4 characters, so a 20-byte SHA-1 digest
    // needs 4 * ((20 + 2) / 3) = 28.
    std::string out(4 * ((length + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a terminating NUL but leaves it out of the returned count, so
    // the resize keeps just the Base64 characters.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, length);
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string referenceSignature(const std::string& message, const std::string& key) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC stores the real digest size in length, 20 for SHA-1, and only that part of the larger
    // buffer is encoded.
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &length);
    return referenceBase64(mac, static_cast<int>(length));
}

// Base64 text contains just three characters that are not unreserved in a URL. They are replaced
// by hand here so that the expected URL does not depend on percentEncoded, which is itself under
// test.
std::string encodeBase64Characters(const std::string& base64) {
    std::string out;
    for (char c : base64) {
        if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else if (c == '=') out += "%3D";
        else out += c;
    }
    return out;
}

// Takes two digits per byte, so "0b10" gives the bytes 11 and 16. A leftover odd digit is ignored,
// and a pair without hex digits makes std::stoi throw.
std::string bytesFromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// The expiry is left as nullopt so that the configuration has to derive it from the timestamp. An
// empty token stands for no token, and the key contains '/', '+' and '=' to show that it enters
// the HMAC unescaped.
RealtimeConfiguration fixedConfiguration(std::optional<std::string> hotwords, std::string token) {
    return RealtimeConfiguration(TencentCloudASRCredentials("1259228442", "AKIDexample", "s3cr/t+Key=", token),
                         "6F1C1D3E-8C1B-4E0A-9C1B-2B0F4E4C8A11", 1700000000, std::nullopt, 4242424242,
                         std::move(hotwords), false);
}

std::vector<std::string> keysOf(const RealtimeConfiguration::QueryItems& items) {
    std::vector<std::string> keys;
    for (const auto& item : items) keys.push_back(item.first);
    return keys;
}

TEST(TencentCloudRealtimeASRSigner, MatchesTheRFC2202Vectors) {
    struct Case {
        const char* name;
        std::string key;
        std::string message;
        const char* digestHex;
    };
    const Case cases[] = {
        {"1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"3", std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"4", bytesFromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"5", std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"6", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"7", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string digest = bytesFromHex(c.digestHex);
        const std::string expected =
            referenceBase64(reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
        const std::string signature = TencentCloudRealtimeASRSigner::hmacSHA1Base64(c.message, c.key);
        EXPECT_EQ(signature, expected);
        // Twenty digest bytes make six full groups and one of two bytes, hence 7 * 4 = 28
        // characters including one '='.
        EXPECT_EQ(signature.size(), 28u);
    }
}

// The order matters beyond looks, because the signature covers the query text exactly as the items
// are listed.
TEST(TencentCloudRealtimeASRConfiguration, QueryItemsAreSortedWithOptionalItemsInTheirPlace) {
    const auto bare = fixedConfiguration(std::nullopt, "").unsignedQueryItems();
    EXPECT_EQ(keysOf(bare), (std::vector<std::string>{"convert_num_mode", "engine_model_type", "expired",
                                                      "filter_dirty", "filter_empty_result", "filter_modal",
                                                      "filter_punc", "max_speak_time", "needvad", "nonce", "secretid",
                                                      "timestamp", "vad_silence_time", "voice_format", "voice_id",
                                                      "word_info"}));
    // An empty hotword string must be left out just like nullopt, not sent as an empty item.
    EXPECT_EQ(keysOf(fixedConfiguration(std::string(), "").unsignedQueryItems()), keysOf(bare));

    const auto full = fixedConfiguration("a|1", "tok").unsignedQueryItems();
    // Sixteen fixed items plus hotword_list and token. The assertion is fatal so that the indexing
    // below cannot run past the end.
    ASSERT_EQ(full.size(), 18u);
    EXPECT_EQ(full[7], (RealtimeConfiguration::QueryItem{"hotword_list", "a|1"}));
    EXPECT_EQ(full[6].first, "filter_punc");
    EXPECT_EQ(full[8].first, "max_speak_time");
    // Inserting hotword_list at 7 moves each later item up by one, so timestamp is at 12 instead
    // of 11 and token follows it.
    EXPECT_EQ(full[13], (RealtimeConfiguration::QueryItem{"token", "tok"}));
    EXPECT_EQ(full[12].first, "timestamp");
    EXPECT_EQ(full[14].first, "vad_silence_time");
}

TEST(TencentCloudRealtimeASRConfiguration, ExpiryDefaultsToTenMinutesAfterSigning) {
    const auto configuration = fixedConfiguration(std::nullopt, "");
    // 1700000000 + 600 seconds.
    EXPECT_EQ(configuration.expired, 1700000600);
    EXPECT_EQ(configuration.unsignedQueryItems()[2], (RealtimeConfiguration::QueryItem{"expired", "1700000600"}));
    // An explicit expiry is passed through as given: -5 is neither added to the timestamp 10 nor
    // clamped. The last argument drives word_info, which the fixed configuration leaves at 0.
    const RealtimeConfiguration explicitExpiry(TencentCloudASRCredentials("a", "b", "c"), "v", 10, -5, 1, std::nullopt, true);
    EXPECT_EQ(explicitExpiry.unsignedQueryItems()[2].second, "-5");
    EXPECT_EQ(explicitExpiry.unsignedQueryItems().back(), (RealtimeConfiguration::QueryItem{"word_info", "1"}));
}

TEST(TencentCloudRealtimeASRConfiguration, SignedURLEqualsAnIndependentComputation) {
    const auto configuration = fixedConfiguration("Kestrova|11,腾讯云|10,hot word|8", "tok en");
    // Values stay unescaped here, including the spaces, '|', commas and Chinese text, because the
    // signature is computed over the raw query and escaping happens only for the URL.
    const std::string rawQuery =
        "convert_num_mode=1&engine_model_type=16k_zh_en&expired=1700000600&filter_dirty=0&filter_empty_result=1"
        "&filter_modal=0&filter_punc=0&hotword_list=Kestrova|11,腾讯云|10,hot word|8&max_speak_time=90000"
        "&needvad=1&nonce=4242424242&secretid=AKIDexample&timestamp=1700000000&token=tok en"
        "&vad_silence_time=800&voice_format=1&voice_id=6F1C1D3E-8C1B-4E0A-9C1B-2B0F4E4C8A11&word_info=0";
    const std::string plaintext = std::string(RealtimeConfiguration::host) + "/asr/v2/1259228442?" + rawQuery;
    EXPECT_EQ(RealtimeConfiguration::rawQueryString(configuration.unsignedQueryItems()), rawQuery);
    EXPECT_EQ(configuration.signaturePlaintext(), plaintext);

    const std::string signature = referenceSignature(plaintext, "s3cr/t+Key=");
    const std::string expected =
        std::string("wss://") + RealtimeConfiguration::host +
        "/asr/v2/1259228442?convert_num_mode=1&engine_model_type=16k_zh_en&expired=1700000600&filter_dirty=0"
        "&filter_empty_result=1&filter_modal=0&filter_punc=0"
        "&hotword_list=Kestrova%7C11%2C%E8%85%BE%E8%AE%AF%E4%BA%91%7C10%2Chot%20word%7C8&max_speak_time=90000"
        "&needvad=1&nonce=4242424242&secretid=AKIDexample&timestamp=1700000000&token=tok%20en"
        "&vad_silence_time=800&voice_format=1&voice_id=6F1C1D3E-8C1B-4E0A-9C1B-2B0F4E4C8A11&word_info=0"
        "&signature=" + encodeBase64Characters(signature);
    EXPECT_EQ(configuration.signedWebSocketURL(), expected);
}

TEST(TencentCloudRealtimeASRConfiguration, PercentEncodingKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(RealtimeConfiguration::percentEncoded("AZaz09-._~"), "AZaz09-._~");
    // '%' is escaped too, so encoding a value twice gives a different result from encoding it
    // once.
    EXPECT_EQ(RealtimeConfiguration::percentEncoded(":#[]@!$&'()*+,;=/?| %"),
              "%3A%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%2F%3F%7C%20%25");
    // Text outside ASCII is escaped byte by byte in its UTF-8 form, so this single character
    // becomes three escapes.
    EXPECT_EQ(RealtimeConfiguration::percentEncoded("云"), "%E4%BA%91");
    // Names and values are both encoded, while the separating '=' and '&' stay literal. An empty
    // value keeps its '='.
    EXPECT_EQ(RealtimeConfiguration::encodedQueryString({{"a b", "c=d"}, {"e", ""}}), "a%20b=c%3Dd&e=");
}

TEST(TencentCloudRealtimeASRConfiguration, EveryInputChangesTheSignature) {
    const auto base = fixedConfiguration("a|1", "");
    // Compares only the signature part. Whole URLs would differ anyway for a new nonce, app ID or
    // hotword list, and a changed secret key shows up nowhere else.
    const auto signatureOf = [](const RealtimeConfiguration& configuration) {
        const std::string url = configuration.signedWebSocketURL();
        return url.substr(url.rfind("&signature="));
    };
    // Fields are changed on copies after construction, so signing has to use their current values
    // rather than anything computed earlier.
    auto otherNonce = base;
    otherNonce.nonce += 1;
    auto otherApp = base;
    otherApp.credentials.appID = "1259228443";
    auto otherHotwords = base;
    otherHotwords.hotwordList = "a|2";
    auto otherKey = base;
    otherKey.credentials.secretKey = "other";
    for (const auto* changed : {&otherNonce, &otherApp, &otherHotwords, &otherKey}) {
        EXPECT_NE(signatureOf(*changed), signatureOf(base));
    }
    auto items = base.unsignedQueryItems();
    // rawQueryString must keep the order it is given. If it sorted the items itself, the swap
    // would go unnoticed and both strings would be equal.
    std::swap(items.front(), items.back());
    EXPECT_NE(RealtimeConfiguration::rawQueryString(items), RealtimeConfiguration::rawQueryString(base.unsignedQueryItems()));
}

TEST(TencentCloudRealtimeASRConfiguration, URLBuildingFailures) {
    struct Case {
        const char* name;
        TencentCloudASRCredentials keys;
        TencentCloudRealtimeASRError expected;
    };
    // Missing credentials are listed in the order AppID, SecretId, SecretKey, and a blank value
    // counts as missing. The app ID becomes part of the URL path, so characters that would alter
    // the path or need escaping are refused instead of encoded.
    const Case cases[] = {
        {"all missing", {"", "", ""},
         TencentCloudRealtimeASRError::missingCredentials({"AppID", "SecretId", "SecretKey"})},
        {"key missing", {"app", "id", " "}, TencentCloudRealtimeASRError::missingCredentials({"SecretKey"})},
        {"slash in app id", {"12/../x", "id", "key"}, TencentCloudRealtimeASRError::invalidSignedURL()},
        {"query in app id", {"12?a=b", "id", "key"}, TencentCloudRealtimeASRError::invalidSignedURL()},
        {"space in app id", {"12 34", "id", "key"}, TencentCloudRealtimeASRError::invalidSignedURL()},
        {"non-ASCII app id", {"应用", "id", "key"}, TencentCloudRealtimeASRError::invalidSignedURL()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RealtimeConfiguration configuration(c.keys, "v", 1, std::nullopt, 1, std::nullopt, false);
        try {
            (void)configuration.signedWebSocketURL();
            // Reached only when no exception was thrown; without it a case that wrongly succeeds
            // would pass unnoticed.
            ADD_FAILURE() << "no error thrown";
        } catch (const TencentCloudRealtimeASRError& error) {
            EXPECT_EQ(error, c.expected);
        }
    }
    const RealtimeConfiguration plainApp(TencentCloudASRCredentials("app-ID_9", "id", "key"), "v", 1, std::nullopt, 1,
                                 std::nullopt, false);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    // Letters, digits, '-' and '_' are accepted in the app ID.
    EXPECT_EQ(plainApp.signedWebSocketURL().rfind(std::string("wss://") + RealtimeConfiguration::host + "/asr/v2/app-ID_9?", 0),
              0u);
}

TEST(TencentCloudRealtimeASRError, DescriptionsInBothLanguages) {
    const auto missing = TencentCloudRealtimeASRError::missingCredentials({"SecretId", "SecretKey"});
    // The names are joined with the ideographic comma U+3001 in the English text as well, and
    // what() returns the English wording.
    EXPECT_EQ(missing.errorDescription(VoiceInterfaceLanguage::english),
              "Tencent Cloud ASR is missing: SecretId\u3001SecretKey.");
    EXPECT_EQ(std::string(missing.what()), "Tencent Cloud ASR is missing: SecretId\u3001SecretKey.");
    const auto allMissing = TencentCloudRealtimeASRError::missingCredentials({"AppID", "SecretId", "SecretKey"});
    EXPECT_EQ(allMissing.errorDescription(VoiceInterfaceLanguage::simplifiedChinese),
              "腾讯云 ASR 配置缺少：AppID、SecretId、SecretKey。");
    EXPECT_EQ(TencentCloudRealtimeASRError::invalidSignedURL().errorDescription(VoiceInterfaceLanguage::english),
              "Failed to generate the Tencent Cloud ASR URL.");
    // Equality takes the list of missing names into account, not just the kind of error; the
    // comparison in URLBuildingFailures relies on this.
    EXPECT_NE(TencentCloudRealtimeASRError::missingCredentials({"AppID"}),
              TencentCloudRealtimeASRError::missingCredentials({"SecretId"}));
}

} // namespace
} // namespace kestrova
