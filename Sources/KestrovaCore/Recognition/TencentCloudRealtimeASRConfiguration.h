// The parameters of one connection to the cloud recogniser and its signed "wss" URL. Pure values: every member may
// run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KestrovaCore/Recognition/TencentCloudASRCredentials.h"

namespace kestrova {

struct TencentCloudRealtimeASRConfiguration {
    using QueryItem = std::pair<std::string, std::string>;
    using QueryItems = std::vector<QueryItem>;

    // The recogniser endpoint's host: used in the URL, in the string to sign and by the host-name probe.
    static constexpr const char* host = "asr.cloud.tencent.com";
    static constexpr const char* pathPrefix = "/asr/v2";
    static constexpr const char* engineModelType = "16k_zh_en";
    static constexpr int voiceFormat = 1;
    static constexpr bool needVAD = true;
    static constexpr int vadSilenceTime = 800;   // milliseconds
    static constexpr int maxSpeakTime = 90000;   // milliseconds
    static constexpr std::int64_t defaultSignatureLifetime = 600; // seconds

    TencentCloudASRCredentials credentials;
    std::string voiceID;
    std::int64_t timestamp = 0;
    std::int64_t expired = 0;
    std::int64_t nonce = 0;
    std::optional<std::string> hotwordList;
    bool wordInfo = false;

    // An absent `expired` means timestamp + 600.
    TencentCloudRealtimeASRConfiguration(TencentCloudASRCredentials credentials, std::string voiceID,
                                         std::int64_t timestamp, std::optional<std::int64_t> expired,
                                         std::int64_t nonce, std::optional<std::string> hotwordList, bool wordInfo);

    // The items sorted by key; "hotword_list" only when a non-empty list is given, "token" only when non-empty.
    QueryItems unsignedQueryItems() const;
    // key=value joined by "&" in the given order, nothing escaped.
    static std::string rawQueryString(const QueryItems& items);
    // Keys and values percent-encoded except ASCII letters, digits, "-", ".", "_" and "~".
    static std::string encodedQueryString(const QueryItems& items);
    static std::string percentEncoded(std::string_view text);

    // host + "/asr/v2/" + appID + "?" + the raw sorted query.
    std::string signaturePlaintext() const;
    // The connection URL, with "signature" as the last item. Throws TencentCloudRealtimeASRError:
    // missingCredentials when keys are missing, invalidSignedURL when the app id cannot be a path component.
    std::string signedWebSocketURL() const;

    friend bool operator==(const TencentCloudRealtimeASRConfiguration&,
                           const TencentCloudRealtimeASRConfiguration&) = default;
};

} // namespace kestrova
