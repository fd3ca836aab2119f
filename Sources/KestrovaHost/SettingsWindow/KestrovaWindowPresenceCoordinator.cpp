/*
 * Turns reports of shown and hidden windows into changes of the activation policy, and works out
 * where a window is centred. The set of visible kinds gives the wanted policy, and the setter is
 * called only when that differs from the policy last accepted. Placement keeps no state and shares
 * nothing with the coordinator.
 */
#include "KestrovaHost/SettingsWindow/KestrovaWindowPresenceCoordinator.h"

#include <cmath>

namespace kestrova {

KestrovaWindowPresenceCoordinator::KestrovaWindowPresenceCoordinator(ApplicationActivationPolicy initialPolicy,
                                                                     PolicySetter setActivationPolicy)
    : appliedPolicy_(initialPolicy), setActivationPolicy_(std::move(setActivationPolicy)) {}

KestrovaWindowPresenceCoordinator::PolicySetter
KestrovaWindowPresenceCoordinator::applicationPolicySetter(ApplicationObject& application) {
    // The setter holds a reference, so the application object must outlive it.
    return [&application](ApplicationActivationPolicy policy) {
        application.setActivationPolicy(policy);
        return application.activationPolicy() == policy;
    };
}

void KestrovaWindowPresenceCoordinator::setVisible(bool visible, WindowKind kind) {
    // A set, not a counter: showing the same kind twice still needs only one hide.
    if (visible) {
        visibleWindows_.insert(kind);
    } else {
        visibleWindows_.erase(kind);
    }
    const ApplicationActivationPolicy wanted =
        visibleWindows_.empty() ? ApplicationActivationPolicy::accessory : ApplicationActivationPolicy::regular;
    if (wanted == appliedPolicy_) return;
    // Without a setter nothing is recorded as applied.
    if (setActivationPolicy_ && setActivationPolicy_(wanted)) appliedPolicy_ = wanted;
}

void KestrovaWindowPlacement::centerOnPointerScreen(PlatformWindow& window, ScreenPoint pointerLocation,
                                                    const std::vector<ScreenInfo>& screens,
                                                    const std::optional<ScreenInfo>& mainScreen) {
    std::optional<ScreenInfo> chosen;
    for (const ScreenInfo& screen : screens) {
        if (screen.frame.contains(pointerLocation)) {
            chosen = screen;
            break;
        }
    }
    // A pointer in a gap between screens, or an empty list, leads through these fallbacks in turn.
    if (!chosen) chosen = window.screen();
    if (!chosen) chosen = mainScreen;
    if (!chosen && !screens.empty()) chosen = screens.front();
    if (!chosen) return;
    const ScreenRect visible = chosen->visibleFrame;
    // Half the window's size is taken off the middle of the visible frame: a middle x of 720 and a
    // width of 801 give 720 - 400.5 = 319.5, rounded to 320.
    const ScreenRect frame = window.frame();
    // std::round takes halves away from zero.
    window.setFrameOrigin({std::round(visible.midX() - frame.width * 0.5),
                           std::round(visible.midY() - frame.height * 0.5)});
}

void KestrovaWindowPlacement::centerOnPointerScreen(PlatformWindow& window, const WindowPlatform& platform) {
    centerOnPointerScreen(window, platform.mouseLocation(), platform.screens(), platform.mainScreen());
}

} // namespace kestrova
