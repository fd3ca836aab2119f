/*
 * Takes still images of a screen region or a single window through the platform's capture calls.
 * Both captures look up their target in the current shareable content, size the output in pixels
 * by the display's scale, and wait for the image under the same deadline. A target that cannot be
 * found gives a null image, not an exception.
 */
#include "KestrovaHost/ScreenContext/ScreenCaptureShim.h"

#include <algorithm>
#include <cmath>

#include "KestrovaHost/ScreenContext/Internal/ScreenContextAwaits.h"

namespace kestrova {

// Pixels per point, for instance 2880 / 1440 = 2. A missing or zero size falls back to 2, which
// also avoids dividing by zero.
double ScreenCaptureShim::displayScaleFactor(const ShareableDisplay& display) {
    if (display.width < 1) return 2;
    if (!display.modePixelWidth || *display.modePixelWidth < 1) return 2;
    return static_cast<double>(*display.modePixelWidth) / static_cast<double>(display.width);
}

std::int64_t ScreenCaptureShim::outputLength(double scale, double points) {
    const double length = std::round(scale * points);
    // NaN, infinite and too small lengths become 1, and the cap below keeps the cast within range.
    // At scale 1.5, 101 points give 151.5, rounded to 152.
    if (!std::isfinite(length) || length < 1) return 1;
    return static_cast<std::int64_t>(std::min(length, 1.0e9));
}

namespace {

bool containsCentre(const QuartzRect& frame, const QuartzRect& rect) {
    return frame.contains({rect.midX(), rect.midY()});
}

} // namespace

Task<std::shared_ptr<const drawing::Image>> ScreenCaptureShim::captureRegion(
    ScreenCapturePlatform& platform, QuartzRect quartzRect, std::optional<std::int64_t> excludingWindowNumber) {
    // The negated comparisons reject NaN sides as well as zero and negative ones.
    if (!(quartzRect.width > 0) || !(quartzRect.height > 0)) co_return nullptr;
    const auto content = platform.shareableContent();
    if (!content || content->displays.empty()) co_return nullptr;
    // One display serves the whole region, chosen by the region's centre; if none holds it, the
    // first display is used.
    auto display = std::find_if(content->displays.begin(), content->displays.end(),
                                [&](const ShareableDisplay& d) { return containsCentre(d.frame, quartzRect); });
    if (display == content->displays.end()) display = content->displays.begin();

    DisplayCaptureRequest request;
    request.displayID = display->displayID;
    // Numbers below 1 exclude nothing, and so does a number that matches no listed window.
    if (excludingWindowNumber && *excludingWindowNumber >= 1) {
        for (const ShareableWindow& window : content->windows) {
            if (static_cast<std::int64_t>(window.windowID) == *excludingWindowNumber) {
                request.excludedWindowIDs.push_back(window.windowID);
            }
        }
    }
    // The source rectangle is relative to its display: x 1500 on a display that starts at 1440
    // becomes 60.
    request.sourceRect = {quartzRect.x - display->frame.minX(), quartzRect.y - display->frame.minY(), quartzRect.width,
                          quartzRect.height};
    const double scale = displayScaleFactor(*display);
    request.outputWidth = outputLength(scale, quartzRect.width);
    request.outputHeight = outputLength(scale, quartzRect.height);
    request.showsCursor = false;
    // The request is copied into the closure but the platform is held by reference, so the
    // platform must outlive the capture.
    auto begin = [&platform, request](ScreenCapturePlatform::ImageCompletion done) {
        platform.beginDisplayCapture(request, std::move(done));
    };
    auto image = screencontext::awaitImage(std::move(begin), imageDeadlineSeconds);
    co_return co_await std::move(image);
}

Task<std::shared_ptr<const drawing::Image>> ScreenCaptureShim::captureWindow(ScreenCapturePlatform& platform,
                                                                             std::uint32_t windowID) {
    const auto content = platform.shareableContent();
    if (!content) co_return nullptr;
    const auto window = std::find_if(content->windows.begin(), content->windows.end(),
                                     [&](const ShareableWindow& w) { return w.windowID == windowID; });
    if (window == content->windows.end()) co_return nullptr;
    // Without displays a window is still captured, at scale 2, whereas captureRegion gives up
    // because it needs a display to read from.
    double scale = 2;
    if (!content->displays.empty()) {
        auto display = std::find_if(content->displays.begin(), content->displays.end(),
                                    [&](const ShareableDisplay& d) { return containsCentre(d.frame, window->frame); });
        if (display == content->displays.end()) display = content->displays.begin();
        scale = displayScaleFactor(*display);
    }
    WindowCaptureRequest request;
    request.windowID = windowID;
    request.outputWidth = outputLength(scale, window->frame.width);
    request.outputHeight = outputLength(scale, window->frame.height);
    request.showsCursor = false;
    request.ignoresShadow = true;
    auto begin = [&platform, request](ScreenCapturePlatform::ImageCompletion done) {
        platform.beginWindowCapture(request, std::move(done));
    };
    auto image = screencontext::awaitImage(std::move(begin), imageDeadlineSeconds);
    co_return co_await std::move(image);
}

} // namespace kestrova
