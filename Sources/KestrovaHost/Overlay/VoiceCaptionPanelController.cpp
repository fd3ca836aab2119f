/*
 * Decides once, at construction, which overlay implementation serves the application, and keeps it
 * behind the common interface. Environment switches are read first, then stored user defaults, and
 * the hosted overlay is the fallback when nothing is set. Calls that belong to the interface go
 * straight through to the chosen object; starting the frame drawing is not part of that interface,
 * so it finds the concrete type by casting.
 */
#include "KestrovaHost/Overlay/VoiceCaptionPanelController.h"

#include "KestrovaCore/Shared/Quality/Internal/QualitySettingResolution.h"
#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"

namespace kestrova {

std::optional<bool> VoiceCaptionPanelController::FeatureFlags::environmentBoolValue(const std::string& name,
                                                                                   const Environment& environment) {
    // The same reading as the quality switches: one home for what an environment switch means.
    return quality_internal::environmentSwitch(environment, name);
}

bool VoiceCaptionPanelController::FeatureFlags::usesHostedOverlay(const UserDefaults& userDefaults,
                                                                  const Environment& environment) {
    // The first switch with a readable value decides, and the two legacy switches are inverted.
    // With the hosted switch set to "maybe" and KESTROVA_LEGACY_OVERLAY_ENABLED set to "yes", the
    // first gives no value and the second returns false, so the legacy panel is built whatever the
    // defaults hold.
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
                                                         std::shared_ptr<ConsoleSink>) {
    // Read from the environment passed in, so both branches follow the same answer.
    const bool showsSystemWindows = VoiceOverlayHostController::defaultShowsSystemWindows(environment);
    if (FeatureFlags::usesHostedOverlay(userDefaults, environment)) {
        implementation_ = VoiceOverlayHostController::create(std::move(services), {}, {}, {}, {}, showsSystemWindows);
    } else {
        implementation_ = LegacyVoiceCaptionPanelController::create(std::move(services), showsSystemWindows);
    }
}

bool VoiceCaptionPanelController::startDrawingFrames(double scale) {
    if (const auto hosted = std::dynamic_pointer_cast<VoiceOverlayHostController>(implementation_)) {
        hosted->startDrawingFrames(scale);
        return true;
    }
    if (const auto legacy = std::dynamic_pointer_cast<LegacyVoiceCaptionPanelController>(implementation_)) {
        legacy->startDrawingFrames(scale);
        return true;
    }
    // Reached only when implementation_ is neither of the two concrete types.
    return false;
}

} // namespace kestrova
