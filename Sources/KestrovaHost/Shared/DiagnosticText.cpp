/*
 * Answers whether user text may be logged and shortens it for a record. Consent is looked up on
 * each call and nothing is cached here, so a changed setting affects the next record built.
 */
#include "KestrovaHost/Shared/DiagnosticText.h"

#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova::diagnostics {

bool plaintextAllowed(const UserDefaults& userDefaults, const Environment& environment) {
    return VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::plaintextDiagnostics, userDefaults,
                                                  environment);
}

bool plaintextAllowed() {
    return plaintextAllowed(*standardUserDefaults(), processEnvironment());
}

std::string cut(std::string_view text, std::size_t limit, std::string_view marker) {
    // The limit is measured on the normalised text: "ab\r\ncd" with limit 3 and marker "..." gives
    // "ab\n...".
    return text::truncated(text::normalizedLineBreaks(text), limit, marker);
}

std::optional<std::string> gatedCut(bool plaintextAllowed, const std::optional<std::string>& text, std::size_t limit,
                                    std::string_view marker) {
    if (!plaintextAllowed || !text) return std::nullopt;
    return cut(*text, limit, marker);
}

} // namespace kestrova::diagnostics
