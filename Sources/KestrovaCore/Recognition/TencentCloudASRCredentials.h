// The keys the cloud recogniser's URL is signed with. Long-term keys (from the local key store) carry no token and
// no expiry; temporary keys (from the control plane) carry both. secretKey and token are secrets: never log them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova {

struct TencentCloudASRCredentials {
    using Date = std::chrono::system_clock::time_point;
    // How "expiresAt" is written and read; the coder decides the date's text form.
    using DateEncoder = std::function<nlohmann::json(Date)>;
    using DateDecoder = std::function<std::optional<Date>(const nlohmann::json&)>;

    std::string appID;
    std::string secretID;
    std::string secretKey;
    std::string token;
    std::optional<Date> expiresAt;

    TencentCloudASRCredentials() = default;
    // Trims whitespace and newlines from both ends of the four strings; the expiry is stored unchanged.
    TencentCloudASRCredentials(std::string_view appID, std::string_view secretID, std::string_view secretKey,
                               std::string_view token = {}, std::optional<Date> expiresAt = std::nullopt);

    // "AppID", "SecretId", "SecretKey" for each empty field, in this order.
    std::vector<std::string> missingFieldNames() const;
    bool isComplete() const { return missingFieldNames().empty(); }
    bool isTemporary() const { return !token.empty() && expiresAt.has_value(); }
    // Complete and, when an expiry is known, more than `minimumRemainingLifetime` seconds of life left at `date`.
    bool isValid(Date date, double minimumRemainingLifetime) const;

    // The five keys; "expiresAt" only when present. Defaults to ISO 8601 whole seconds in UTC.
    nlohmann::json toJSON(const DateEncoder& encodeDate = iso8601DateEncoder()) const;
    // Requires the four strings, accepts "expiresAt" absent or null; does not trim. Throws
    // TencentCloudASRDecodingError. Defaults to ISO 8601 date-time text with a zone and no fraction.
    static TencentCloudASRCredentials fromJSON(const nlohmann::json& object,
                                               const DateDecoder& decodeDate = iso8601DateDecoder());

    static DateEncoder iso8601DateEncoder();
    static DateDecoder iso8601DateDecoder();

    friend bool operator==(const TencentCloudASRCredentials&, const TencentCloudASRCredentials&) = default;
};

} // namespace kestrova
