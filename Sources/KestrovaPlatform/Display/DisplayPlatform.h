// What the desktop gives an overlay: the screens, the pointer, floating panels, mouse-down monitors and the
// reduce-motion setting. The simulated implementation is SimulatedDisplay; every call is made on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KestrovaPlatform/Display/ScreenGeometry.h"
#include "KestrovaPlatform/Display/TimingCurve.h"
#include "KestrovaPlatform/Drawing/DrawingImage.h"

namespace kestrova {

struct ScreenInfo {
    std::optional<std::uint32_t> displayNumber; // none: the system gave the screen no number
    std::string name;
    ScreenRect frame;
    ScreenRect visibleFrame; // without menu bar and Dock
    // Device pixels per point; 0 when the system reports no display mode for the screen.
    double pixelScale = 1;
    bool operator==(const ScreenInfo&) const = default;
};

// Window levels from low to high; mainMenu (24) lies just below statusWindow (25).
enum class PanelLevel { normal, floating, mainMenu, statusWindow };

// A button press, drag or release over a panel that takes the mouse, at a point in global screen points.
struct PanelMouseEvent {
    enum class Kind { down, dragged, up };
    Kind kind = Kind::down;
    ScreenPoint location;
    bool operator==(const PanelMouseEvent&) const = default;
};

// A borderless, non-activating floating window.
class DisplayPanel {
public:
    virtual ~DisplayPanel() = default;
    virtual ScreenRect frame() const = 0;
    // `animationDuration` > 0 moves the window over that time along `curve` (the frame reads as the target at
    // once); a move already under way goes on from where it has got to. Zero or less moves it at once.
    virtual void setFrame(const ScreenRect& frame, double animationDuration, TimingCurve curve) = 0;
    void setFrame(const ScreenRect& frame, double animationDuration) {
        setFrame(frame, animationDuration, TimingCurve::easeInEaseOut());
    }
    virtual void setLevel(PanelLevel level) = 0;
    virtual void orderFrontWithoutActivating() = 0;
    virtual void orderOut() = 0;
    virtual bool isOnScreen() const = 0;
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    virtual bool ignoresMouseEvents() const = 0;
    // Opacity of the hosted content (0...1).
    virtual void setContentAlpha(double alpha) = 0;
    virtual double contentAlpha() const = 0;
    // The hosted content's newest drawing (the whole panel, at the image's scale).
    // A frame must not change once given: the panel may keep it to compare the next one with.
    virtual void displayFrame(std::shared_ptr<const drawing::Image> frame) = 0;
    // The same, for a drawing that differs from the one displayed before it only inside `changed` (pixels of the
    // image; empty when nothing differs): the panel may compare and send only that part.
    virtual void displayFrameChangedWithin(std::shared_ptr<const drawing::Image> frame,
                                           const drawing::PixelBounds& changed) {
        (void)changed;
        displayFrame(std::move(frame));
    }
    // The number the window system knows the panel by (what a screen capture leaves out); never 0.
    virtual std::uint32_t windowNumber() const = 0;

    // Mouse presses, drags and releases that reach this panel (it does not ignore mouse events) are handed to the
    // handler; implementations call deliverMouseEvent. An empty handler drops them.
    using MouseEventHandler = std::function<void(const PanelMouseEvent&)>;
    void setMouseEventHandler(MouseEventHandler handler) { mouseEventHandler_ = std::move(handler); }
    void deliverMouseEvent(const PanelMouseEvent& event) {
        // A handler may replace itself (or drop the panel's last owner elsewhere): call a copy.
        if (auto handler = mouseEventHandler_) handler(event);
    }

private:
    MouseEventHandler mouseEventHandler_;
};

enum class MouseMonitorScope {
    global, // clicks delivered to other applications
    local,  // clicks delivered to this application (seen, never swallowed)
};

class DisplayPlatform {
public:
    using MonitorToken = std::uint64_t;
    using MouseDownHandler = std::function<void(ScreenPoint)>;

    virtual ~DisplayPlatform() = default;
    virtual std::vector<ScreenInfo> screens() const = 0;
    virtual ScreenPoint mouseLocation() const = 0;
    virtual std::shared_ptr<DisplayPanel> makePanel(const ScreenRect& contentRect) = 0;
    // Left, right and other button presses; the token removes the monitor.
    virtual MonitorToken addMouseDownMonitor(MouseMonitorScope scope, MouseDownHandler handler) = 0;
    virtual void removeMouseDownMonitor(MonitorToken token) = 0;
    // The accessibility setting to reduce motion.
    virtual bool prefersReducedMotion() const = 0;
};

} // namespace kestrova
