// Dock presence of the two ordinary windows: the application uses the regular activation policy while the settings
// or the welcome window is visible and the accessory policy when neither is. Placement centres either window on the
// screen under the pointer. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "KestrovaPlatform/Application/ApplicationPlatform.h"
#include "KestrovaPlatform/Windows/WindowPlatform.h"

namespace kestrova {

class KestrovaWindowPresenceCoordinator {
public:
    enum class WindowKind { settings, welcome };
    // Applies a policy; answers whether the platform accepted it.
    using PolicySetter = std::function<bool(ApplicationActivationPolicy)>;

    KestrovaWindowPresenceCoordinator(ApplicationActivationPolicy initialPolicy, PolicySetter setActivationPolicy);
    // The setter that asks the application object and checks that the policy took.
    static PolicySetter applicationPolicySetter(ApplicationObject& application);

    // A refused change leaves the applied policy as it was, so the next change that wants it tries again.
    void setVisible(bool visible, WindowKind kind);

    const std::set<WindowKind>& visibleWindows() const { return visibleWindows_; }
    ApplicationActivationPolicy appliedPolicy() const { return appliedPolicy_; }

private:
    std::set<WindowKind> visibleWindows_;
    ApplicationActivationPolicy appliedPolicy_;
    PolicySetter setActivationPolicy_;
};

struct KestrovaWindowPlacement {
    // Centres the window in the visible frame of the first screen whose full frame holds the pointer (minimum edges
    // in, maximum edges out); else the window's screen, the main screen, the first screen; with none of them the
    // window stays. Whole points, halves away from zero; no clamping.
    static void centerOnPointerScreen(PlatformWindow& window, ScreenPoint pointerLocation,
                                      const std::vector<ScreenInfo>& screens,
                                      const std::optional<ScreenInfo>& mainScreen);
    // The same with the platform's pointer, screens and main screen.
    static void centerOnPointerScreen(PlatformWindow& window, const WindowPlatform& platform);
};

} // namespace kestrova
