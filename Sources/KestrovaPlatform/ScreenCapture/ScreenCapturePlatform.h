// What the window server and the screen-capture service give: the Screen Recording access check and prompt, the
// list of on-screen windows, the displays and windows that can be captured, and one still image of a display
// rectangle (some windows left out) or of one window. Rectangles here are Quartz global display coordinates: points,
// origin at the top-left corner of the primary display, y growing downward. Implementations: SimulatedScreenCapture
// and, on an X11 desktop, X11ScreenCapture. The synchronous calls answer at once or within a short deadline; the
// begin... calls take the image where the implementation can without holding up the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Display/ScreenGeometry.h"
#include "KestrovaPlatform/Drawing/DrawingImage.h"

namespace kestrova {

// A rectangle in Quartz global display coordinates (same fields as a screen rectangle, y measured downward).
using QuartzRect = ScreenRect;

// One entry of the window server's list. Each value may be missing, as the server's dictionaries may lack a key.
struct WindowListEntry {
    std::optional<std::uint32_t> windowNumber;
    std::optional<std::int32_t> ownerProcessIdentifier;
    std::optional<std::int64_t> layer;
    std::optional<bool> isOnScreen;
    std::optional<QuartzRect> bounds;
    std::optional<std::string> title;
};

struct ShareableDisplay {
    std::uint32_t displayID = 0;
    QuartzRect frame;
    // The display's width in whole points.
    std::int64_t width = 0;
    // The pixel width of the display's current mode; none when the system has no mode for it.
    std::optional<std::int64_t> modePixelWidth;
};

struct ShareableWindow {
    std::uint32_t windowID = 0;
    QuartzRect frame;
};

struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableWindow> windows; // front to back
};

struct DisplayCaptureRequest {
    std::uint32_t displayID = 0;
    std::vector<std::uint32_t> excludedWindowIDs;
    // In the display's own points (origin at its top-left corner).
    QuartzRect sourceRect;
    std::int64_t outputWidth = 1;
    std::int64_t outputHeight = 1;
    bool showsCursor = false;
};

struct WindowCaptureRequest {
    std::uint32_t windowID = 0;
    std::int64_t outputWidth = 1;
    std::int64_t outputHeight = 1;
    bool showsCursor = false;
    bool ignoresShadow = true;
};

class ScreenCapturePlatform {
public:
    virtual ~ScreenCapturePlatform() = default;

    // Whether this process may read the screen; never prompts.
    virtual bool preflightScreenCaptureAccess() const = 0;
    // Asks the user for access when it was never asked (the answer may come later); true when access is granted now.
    virtual bool requestScreenCaptureAccess() = 0;

    // The on-screen windows without desktop elements, front to back; none when the server gives no list.
    virtual std::optional<std::vector<WindowListEntry>> onScreenWindowList() const = 0;
    // The displays and the on-screen windows that can be captured; none when the query fails.
    virtual std::optional<ShareableContent> shareableContent() = 0;
    // One still image of exactly the requested output size, or null when the capture fails.
    virtual std::shared_ptr<const drawing::Image> captureDisplay(const DisplayCaptureRequest& request) = 0;
    virtual std::shared_ptr<const drawing::Image> captureWindow(const WindowCaptureRequest& request) = 0;

    // The same captures, answered through `completion`, once, from any thread: an implementation that takes images
    // on a thread of its own calls it from there. By default the image is taken at once, on the calling thread.
    using ImageCompletion = std::function<void(std::shared_ptr<const drawing::Image>)>;
    virtual void beginDisplayCapture(const DisplayCaptureRequest& request, ImageCompletion completion) {
        completion(captureDisplay(request));
    }
    virtual void beginWindowCapture(const WindowCaptureRequest& request, ImageCompletion completion) {
        completion(captureWindow(request));
    }
};

} // namespace kestrova
