/*
 * Holds the recogniser's key record: normalises it, checks its completeness and lifetime, and
 * converts it to and from JSON. Completeness rests on missingFieldNames(), which isValid()
 * consults through isComplete() before it looks at the expiry. The date format is passed in as a
 * function, so the same field handling serves other date forms. Only the constructor with
 * arguments trims; fromJSON() fills the fields directly and keeps the strings as they were.
 */
#include "KestrovaCore/Recognition/TencentCloudASRCredentials.h"

#include <chrono>

#include "KestrovaCore/Recognition/TencentCloudASRDecodingError.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

TencentCloudASRCredentials::TencentCloudASRCredentials(std::string_view appID_, std::string_view secretID_,
                                                       std::string_view secretKey_, std::string_view token_,
                                                       std::optional<Date> expiresAt_)
    : appID(text::trimmed(appID_)),
      secretID(text::trimmed(secretID_)),
      secretKey(text::trimmed(secretKey_)),
      token(text::trimmed(token_)),
      expiresAt(expiresAt_) {}

// The token is not checked here, because long-term keys are complete without one.
std::vector<std::string> TencentCloudASRCredentials::missingFieldNames() const {
    std::vector<std::string> names;
    if (appID.empty()) names.emplace_back("AppID");
    if (secretID.empty()) names.emplace_back("SecretId");
    if (secretKey.empty()) names.emplace_back("SecretKey");
    return names;
}

bool TencentCloudASRCredentials::isValid(Date date, double minimumRemainingLifetime) const {
    if (!isComplete()) return false;
    // Without an expiry, neither the date nor the minimum lifetime matters.
    if (!expiresAt) return true;
    // In seconds as doubles: an expiry pinned to the clock's limits (a key file's year 1600 or 9999) minus `date`
    // overflows the clock's integer ticks.
    const double remaining = dates::secondsSince1970(*expiresAt) - dates::secondsSince1970(date);
    // Strictly greater: with a minimum of 60, keys with exactly 60 seconds left are already
    // invalid, while 61 seconds pass.
    return remaining > minimumRemainingLifetime;
}

nlohmann::json TencentCloudASRCredentials::toJSON(const DateEncoder& encodeDate) const {
    nlohmann::json object = nlohmann::json::object();
    object["appID"] = appID;
    object["secretID"] = secretID;
    object["secretKey"] = secretKey;
    // Written even when empty, because fromJSON() rejects a record without this key.
    object["token"] = token;
    if (expiresAt) object["expiresAt"] = encodeDate(*expiresAt);
    return object;
}

namespace {

std::string requiredCredentialString(const nlohmann::json& object, const char* key) {
    auto value = json::stringMember(object, key);
    if (!value) throw TencentCloudASRDecodingError(std::string("missing or non-string \"") + key + "\"");
    return *value;
}

} // namespace

TencentCloudASRCredentials TencentCloudASRCredentials::fromJSON(const nlohmann::json& object,
                                                                const DateDecoder& decodeDate) {
    if (!object.is_object()) throw TencentCloudASRDecodingError("credentials are not a JSON object");
    TencentCloudASRCredentials credentials;
    credentials.appID = requiredCredentialString(object, "appID");
    credentials.secretID = requiredCredentialString(object, "secretID");
    credentials.secretKey = requiredCredentialString(object, "secretKey");
    credentials.token = requiredCredentialString(object, "token");
    // Absent and null both mean no expiry. A present value that cannot be decoded throws, since
    // dropping it would turn expiring keys into ones that isValid() accepts at any date.
    if (auto found = object.find("expiresAt"); found != object.end() && !found->is_null()) {
        credentials.expiresAt = decodeDate(*found);
        if (!credentials.expiresAt) throw TencentCloudASRDecodingError("\"expiresAt\" is not a valid date");
    }
    return credentials;
}

TencentCloudASRCredentials::DateEncoder TencentCloudASRCredentials::iso8601DateEncoder() {
    return [](Date date) { return nlohmann::json(dates::iso8601(date)); };
}

TencentCloudASRCredentials::DateDecoder TencentCloudASRCredentials::iso8601DateDecoder() {
    // An empty result is not an error by itself; fromJSON() turns it into a
    // TencentCloudASRDecodingError.
    return [](const nlohmann::json& value) -> std::optional<Date> {
        auto text = json::string(value);
        // The internet date-time form without fractional seconds; a zone (Z or an offset) is required.
        if (!text || text->find('.') != std::string::npos) return std::nullopt;
        return dates::parseISO8601(*text);
    };
}

} // namespace kestrova
