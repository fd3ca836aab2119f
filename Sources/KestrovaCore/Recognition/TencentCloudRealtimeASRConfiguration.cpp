/*
 * Builds the signed connection address from two renderings of one sorted item list.
 * signaturePlaintext() joins host, path and raw query without a scheme, and that text is signed
 * with the secret key; signedWebSocketURL() then writes the same items percent-encoded and adds
 * the signature. Both take their items from unsignedQueryItems(), so a parameter added there
 * reaches the signed text and the address together. Nothing is cached: the result follows the
 * members' values at the time of the call.
 */
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRConfiguration.h"

#include <algorithm>

#include "KestrovaCore/Recognition/TencentCloudRealtimeASRError.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRSigner.h"

namespace kestrova {

// With a timestamp of 1000 and no expiry given, expired becomes 1600; a given expiry is stored as
// it is, even when it lies before the timestamp.
TencentCloudRealtimeASRConfiguration::TencentCloudRealtimeASRConfiguration(
    TencentCloudASRCredentials credentials_, std::string voiceID_, std::int64_t timestamp_,
    std::optional<std::int64_t> expired_, std::int64_t nonce_, std::optional<std::string> hotwordList_,
    bool wordInfo_)
    : credentials(std::move(credentials_)),
      voiceID(std::move(voiceID_)),
      timestamp(timestamp_),
      // Unsigned arithmetic: wraps like the rest of the 64-bit values instead of overflowing.
      expired(expired_.value_or(static_cast<std::int64_t>(static_cast<std::uint64_t>(timestamp_) +
                                                          static_cast<std::uint64_t>(defaultSignatureLifetime)))),
      nonce(nonce_),
      hotwordList(std::move(hotwordList_)),
      wordInfo(wordInfo_) {}

TencentCloudRealtimeASRConfiguration::QueryItems TencentCloudRealtimeASRConfiguration::unsignedQueryItems() const {
    QueryItems items = {
        {"convert_num_mode", "1"},
        {"engine_model_type", engineModelType},
        {"expired", std::to_string(expired)},
        {"filter_dirty", "0"},
        {"filter_empty_result", "1"},
        {"filter_modal", "0"},
        {"filter_punc", "0"},
        {"max_speak_time", std::to_string(maxSpeakTime)},
        {"needvad", needVAD ? "1" : "0"},
        {"nonce", std::to_string(nonce)},
        {"secretid", credentials.secretID},
        {"timestamp", std::to_string(timestamp)},
        {"vad_silence_time", std::to_string(vadSilenceTime)},
        {"voice_format", std::to_string(voiceFormat)},
        {"voice_id", voiceID},
        {"word_info", wordInfo ? "1" : "0"},
    };
    if (hotwordList && !hotwordList->empty()) items.emplace_back("hotword_list", *hotwordList);
    if (!credentials.token.empty()) items.emplace_back("token", credentials.token);
    // The optional items were appended at the end, so sorting moves them into place:
    // "hotword_list" lands between "filter_punc" and "max_speak_time", "token" between "timestamp"
    // and "vad_silence_time". The signature depends on this order.
    std::stable_sort(items.begin(), items.end(),
                     [](const QueryItem& a, const QueryItem& b) { return a.first < b.first; });
    return items;
}

// For the items a=1 and b="x y" this gives a=1&b=x y, where encodedQueryString() gives
// a=1&b=x%20y.
std::string TencentCloudRealtimeASRConfiguration::rawQueryString(const QueryItems& items) {
    std::string query;
    for (const auto& [key, value] : items) {
        if (!query.empty()) query += '&';
        query += key;
        query += '=';
        query += value;
    }
    return query;
}

// Works on bytes, not characters, so UTF-8 text yields one escape per byte: "中" (E4 B8 AD) becomes
// %E4%B8%AD.
std::string TencentCloudRealtimeASRConfiguration::percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F would be negative and the shift below would
        // index outside digits.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            // High four bits first: the "+" that a Base64 signature may contain is 0x2B and
            // becomes %2B.
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        }
    }
    return encoded;
}

std::string TencentCloudRealtimeASRConfiguration::encodedQueryString(const QueryItems& items) {
    std::string query;
    for (const auto& [key, value] : items) {
        if (!query.empty()) query += '&';
        query += percentEncoded(key);
        query += '=';
        query += percentEncoded(value);
    }
    return query;
}

std::string TencentCloudRealtimeASRConfiguration::signaturePlaintext() const {
    return std::string(host) + pathPrefix + "/" + credentials.appID + "?" + rawQueryString(unsignedQueryItems());
}

namespace {

// The app id enters the path and the signed text unescaped, so only characters that cannot change what the URL
// addresses are accepted; anything else is refused rather than rewritten.
bool isPlainPathComponent(std::string_view text) {
    // all_of is true for an empty range, so emptiness needs its own test.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

} // namespace

std::string TencentCloudRealtimeASRConfiguration::signedWebSocketURL() const {
    // Checked before the app id's characters, so an empty app id is reported as a missing
    // credential and not as an invalid URL.
    if (auto missing = credentials.missingFieldNames(); !missing.empty()) {
        throw TencentCloudRealtimeASRError::missingCredentials(std::move(missing));
    }
    if (!isPlainPathComponent(credentials.appID)) throw TencentCloudRealtimeASRError::invalidSignedURL();
    auto items = unsignedQueryItems();
    const std::string signature =
        TencentCloudRealtimeASRSigner::hmacSHA1Base64(signaturePlaintext(), credentials.secretKey);
    // Added after signing and not sorted in, since the signature cannot be part of the text it
    // signs.
    items.emplace_back("signature", signature);
    return std::string("wss://") + host + pathPrefix + "/" + credentials.appID + "?" + encodedQueryString(items);
}

} // namespace kestrova
