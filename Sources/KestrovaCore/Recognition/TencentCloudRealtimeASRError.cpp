/*
 * Words the two failures of building the signed address. describe() serves both the constructor,
 * which fixes the English text for what(), and errorDescription(), which builds the text again for
 * the requested language; the error keeps the missing field names for that second use.
 */
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRError.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

constexpr const char* ideographicComma = "\u3001";

std::string describe(TencentCloudRealtimeASRError::Kind kind, const std::vector<std::string>& names,
                     std::optional<VoiceInterfaceLanguage> language) {
    if (kind == TencentCloudRealtimeASRError::Kind::invalidSignedURL) {
        return VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorTencentInvalidSignedURL, language);
    }
    // The names become one argument of the text: "AppID" and "SecretKey" are passed as
    // "AppID、SecretKey", with the same separator in every language.
    return VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorTencentMissingCredentials, language,
                                       text::join(names, ideographicComma));
}

} // namespace

// The base class is initialised first, so describe() reads names before the last initialiser moves
// them away.
TencentCloudRealtimeASRError::TencentCloudRealtimeASRError(Kind kind, std::vector<std::string> names)
    : std::runtime_error(describe(kind, names, VoiceInterfaceLanguage::english)),
      kind_(kind),
      missingFieldNames_(std::move(names)) {}

TencentCloudRealtimeASRError TencentCloudRealtimeASRError::missingCredentials(std::vector<std::string> names) {
    return TencentCloudRealtimeASRError(Kind::missingCredentials, std::move(names));
}

TencentCloudRealtimeASRError TencentCloudRealtimeASRError::invalidSignedURL() {
    return TencentCloudRealtimeASRError(Kind::invalidSignedURL, {});
}

std::string TencentCloudRealtimeASRError::errorDescription(std::optional<VoiceInterfaceLanguage> language) const {
    return describe(kind_, missingFieldNames_, language);
}

} // namespace kestrova
