// Feeds arbitrary bytes to the readers of recogniser keys: the key file through the local key store (from a file,
// as the store reads it) and the record's own JSON form, and the whole input as an expiry text to the ISO 8601
// rule both use. Keys that decode must be trimmed where the form says so and come back unchanged from their
// written form; a date that parses must print and parse back to itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "KestrovaCore/Recognition/TencentCloudASRCredentialStore.h"
#include "KestrovaCore/Recognition/TencentCloudASRCredentials.h"
#include "KestrovaCore/Recognition/TencentCloudASRDecodingError.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"

namespace {

using namespace kestrova;
using fuzz::check;

void checkRoundTrip(const TencentCloudASRCredentials& credentials) {
    const auto reread = TencentCloudASRCredentials::fromJSON(credentials.toJSON());
    check(reread == credentials);
    check(TencentCloudASRCredentialStore::decodeKeyFile(json::compact(credentials.toJSON())) ==
          TencentCloudASRCredentials(credentials.appID, credentials.secretID, credentials.secretKey, credentials.token,
                                     credentials.expiresAt));
    check(credentials.isComplete() ==
          (!credentials.appID.empty() && !credentials.secretID.empty() && !credentials.secretKey.empty()));
    check(credentials.isTemporary() == (!credentials.token.empty() && credentials.expiresAt.has_value()));
    // Keys are judged at any date the clock can hold, the expiry pinned to its limits included.
    for (const auto date : {dates::Date::min(), dates::Date{}, dates::Date::max()}) {
        const bool valid = credentials.isValid(date, 60);
        if (!credentials.expiresAt) check(valid == credentials.isComplete());
        if (valid) check(credentials.isComplete());
    }
}

void fuzzKeyFile(std::string_view input) {
    std::optional<TencentCloudASRCredentials> decoded;
    try {
        decoded = TencentCloudASRCredentialStore::decodeKeyFile(input);
    } catch (const TencentCloudASRDecodingError&) {
    }
    // The store reads the same bytes from a file and must agree with the decoder.
    const auto file = fuzz::writePrivateFile("TencentCloudASR.json", input);
    std::optional<TencentCloudASRCredentials> loaded;
    try {
        loaded = TencentCloudASRCredentialStore::load(Environment{}, file, std::nullopt);
    } catch (const TencentCloudASRDecodingError&) {
    }
    check(loaded == decoded);
    if (!decoded) return;
    for (const auto* field : {&decoded->appID, &decoded->secretID, &decoded->secretKey, &decoded->token}) {
        check(*field == text::trimmed(*field));
    }
    checkRoundTrip(*decoded);
}

void fuzzRecordForm(std::string_view input) {
    const auto parsed = json::parse(input);
    if (!parsed) return;
    try {
        checkRoundTrip(TencentCloudASRCredentials::fromJSON(*parsed));
    } catch (const TencentCloudASRDecodingError&) {
    }
}

void fuzzDateText(std::string_view input) {
    const auto date = dates::parseISO8601(input);
    if (!date) return;
    const std::string printed = dates::iso8601(*date);
    const auto reparsed = dates::parseISO8601WholeSeconds(printed);
    check(reparsed.has_value());
    check(dates::iso8601(*reparsed) == printed);
    // Whole seconds print exactly; a fraction is dropped and never moves the date by a second or more.
    const auto difference = *date - *reparsed;
    check(difference >= decltype(difference)::zero() && difference < std::chrono::seconds(1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzzKeyFile(input);
    fuzzRecordForm(input);
    fuzzDateText(input);
    return 0;
}
