// Why the cloud recogniser's connection URL could not be built. what() is the English description; the user sees
// errorDescription(), in the interface language.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"

namespace kestrova {

class TencentCloudRealtimeASRError : public std::runtime_error {
public:
    enum class Kind { missingCredentials, invalidSignedURL };

    // `names` are the display names of the missing fields ("AppID", "SecretId", "SecretKey").
    static TencentCloudRealtimeASRError missingCredentials(std::vector<std::string> names);
    static TencentCloudRealtimeASRError invalidSignedURL();

    Kind kind() const { return kind_; }
    const std::vector<std::string>& missingFieldNames() const { return missingFieldNames_; }

    // Without a language, the interface language stored at the moment of the call. The missing names are joined
    // with the ideographic comma in both languages.
    std::string errorDescription(std::optional<VoiceInterfaceLanguage> language = std::nullopt) const;

    friend bool operator==(const TencentCloudRealtimeASRError& a, const TencentCloudRealtimeASRError& b) {
        return a.kind_ == b.kind_ && a.missingFieldNames_ == b.missingFieldNames_;
    }

private:
    TencentCloudRealtimeASRError(Kind kind, std::vector<std::string> names);

    Kind kind_;
    std::vector<std::string> missingFieldNames_;
};

} // namespace kestrova
