// The overlay's desktop on X11: screens from RandR monitors (the visible frame leaves out what _NET_WORKAREA leaves
// out: panels and docks), read again when RandR or the work area reports a change and answered from that reading
// without asking the server, the pointer as last read on the display's thread (kept current from raw motion while
// a panel shows or it was asked for lately), panels as override-redirect 32-bit ARGB windows that never take the
// focus, mouse-down monitors from XInput2 raw button presses, and reduced motion from the desktop's animation setting.
// Global points are the interface's: origin at the bottom left of the primary monitor, y upwards, one point per
// pixel. One X connection of its own, served by its own thread; every call is made on the main queue, where mouse
// events and monitors are delivered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Display/DisplayPlatform.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class X11Display final : public DisplayPlatform {
public:
    // None when no X server answers or it lacks RandR 1.5, XFixes 2, the Shape extension, XInput 2.2 or a 32-bit
    // visual; `reason` then says which. `mainQueue` must outlive the display and its panels.
    static std::unique_ptr<X11Display> connect(MainQueue& mainQueue, std::string* reason = nullptr,
                                               const char* displayName = nullptr);
    ~X11Display() override;
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    std::vector<ScreenInfo> screens() const override;
    // Never waits on the display's thread. The reading answered is current unless the mouse moved while the pointer
    // was not watched and no key press or click came after; asking starts the watch, so the next answers are.
    ScreenPoint mouseLocation() const override;
    std::shared_ptr<DisplayPanel> makePanel(const ScreenRect& contentRect) override;
    MonitorToken addMouseDownMonitor(MouseMonitorScope scope, MouseDownHandler handler) override;
    void removeMouseDownMonitor(MonitorToken token) override;
    bool prefersReducedMotion() const override;

    // For the screen capture, which must leave our panels out of its images. Safe from any thread.
    // The level of our panel with this window number; none for any other window.
    std::optional<PanelLevel> panelLevel(std::uint32_t windowNumber) const;
    struct HiddenPanel {
        std::uint32_t windowNumber = 0;
        std::uint64_t generation = 0; // of the panel's last show or hide when it was taken off
    };
    // Takes those of the given windows that are our panels and on the screen off it, and returns once the server
    // has done so (at most `seconds`; nothing is taken off after that).
    std::vector<HiddenPanel> hidePanelsForCapture(const std::vector<std::uint32_t>& windowNumbers, double seconds);
    // Puts them back where they were, except those the application has shown or hidden since.
    void restorePanelsAfterCapture(const std::vector<HiddenPanel>& hidden);

    struct Shared;

private:
    explicit X11Display(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

} // namespace kestrova
