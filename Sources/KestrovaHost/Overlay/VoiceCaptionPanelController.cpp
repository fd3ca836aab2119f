#include "KestrovaHost/Overlay/VoiceCaptionPanelController.h"

#include <atomic>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

std::optional<bool> VoiceCaptionPanelController::FeatureFlags::environmentBoolValue(const std::string& name,
                                                                                   const Environment& environment) {
    const auto value = environmentValue(environment, name);
    if (!value) return std::nullopt;
    const std::string word = text::lowercased(text::trimmed(*value));
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word == "0" || word == "false" || word == "no" || word == "off") return false;
    return std::nullopt;
}

bool VoiceCaptionPanelController::FeatureFlags::usesHostedOverlay(const UserDefaults& userDefaults,
                                                                  const Environment& environment) {
    if (const auto hosted = environmentBoolValue("KESTROVA_HOSTED_OVERLAY_ENABLED", environment)) return *hosted;
    if (const auto legacy = environmentBoolValue("KESTROVA_LEGACY_OVERLAY_ENABLED", environment)) return !*legacy;
    if (const auto legacy = environmentBoolValue("KESTROVA_USE_LEGACY_OVERLAY", environment)) return !*legacy;
    // A key decides as soon as any value is stored under it.
    if (userDefaults.hasObject("Kestrova.HostedOverlayEnabled")) {
        return userDefaults.boolForKey("Kestrova.HostedOverlayEnabled");
    }
    if (userDefaults.hasObject("Kestrova.LegacyOverlayEnabled")) {
        return !userDefaults.boolForKey("Kestrova.LegacyOverlayEnabled");
    }
    if (userDefaults.hasObject("Kestrova.UseLegacyOverlay")) return !userDefaults.boolForKey("Kestrova.UseLegacyOverlay");
    return true;
}

VoiceCaptionPanelController::VoiceCaptionPanelController(const UserDefaults& userDefaults,
                                                         const Environment& environment,
                                                         VoiceOverlayHostServices services,
                                                         std::shared_ptr<ConsoleSink> consoleSink) {
    if (!FeatureFlags::usesHostedOverlay(userDefaults, environment)) {
        static std::atomic<bool> didExplain{false};
        if (!didExplain.exchange(true) && consoleSink) {
            consoleSink->writeOutputLine(
                "[Overlay] the legacy caption panel is not available in this build; using the hosted overlay");
        }
    }
    implementation_ = VoiceOverlayHostController::create(std::move(services), {}, {}, {}, {},
                                                         VoiceOverlayHostController::defaultShowsSystemWindows(
                                                             environment));
}

} // namespace kestrova
