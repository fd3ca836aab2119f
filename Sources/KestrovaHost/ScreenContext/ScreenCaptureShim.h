// Single still images for the screen context captures: a rectangle of one display with given windows left out,
// or one whole window. Both answer an image or nothing, never an error; the image is the captured area in points
// times the pixel scale of the display involved, at least 1 x 1 pixel. Rectangles are Quartz global display
// coordinates. Stateless; main thread (the platform calls block while the image is taken).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "KestrovaPlatform/ScreenCapture/ScreenCapturePlatform.h"

namespace kestrova {

struct ScreenCaptureShim {
    // Nothing, without asking the platform, for a rectangle not wider and higher than 0. `excludingWindowNumber`
    // of 1 or more leaves out every on-screen window with that number.
    static std::shared_ptr<const drawing::Image> captureRegion(ScreenCapturePlatform& platform,
                                                               const QuartzRect& quartzRect,
                                                               std::optional<std::int64_t> excludingWindowNumber);
    static std::shared_ptr<const drawing::Image> captureWindow(ScreenCapturePlatform& platform, std::uint32_t windowID);

    // Pixels per point of a display: its mode's pixel width over its point width, or 2 when either is unknown or
    // below 1.
    static double displayScaleFactor(const ShareableDisplay& display);
    // max(1, round(scale x points)), halves away from zero.
    static std::int64_t outputLength(double scale, double points);
};

} // namespace kestrova
