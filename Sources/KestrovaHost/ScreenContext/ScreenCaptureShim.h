// Single still images for the screen context captures: a rectangle of one display with given windows left out,
// or one whole window. Both answer an image or nothing, never an error; the image is the captured area in points
// times the pixel scale of the display involved, at least 1 x 1 pixel. Rectangles are Quartz global display
// coordinates. Stateless; main thread. The image is taken off the main thread where the platform can, and waited
// for at most `imageDeadlineSeconds` (then there is none).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "KestrovaPlatform/Runtime/Task.h"
#include "KestrovaPlatform/ScreenCapture/ScreenCapturePlatform.h"

namespace kestrova {

struct ScreenCaptureShim {
    // Nothing, without asking the platform, for a rectangle not wider and higher than 0. `excludingWindowNumber`
    // of 1 or more leaves out every on-screen window with that number.
    // `platform` must outlive the task.
    static Task<std::shared_ptr<const drawing::Image>> captureRegion(ScreenCapturePlatform& platform,
                                                                     QuartzRect quartzRect,
                                                                     std::optional<std::int64_t> excludingWindowNumber);
    static Task<std::shared_ptr<const drawing::Image>> captureWindow(ScreenCapturePlatform& platform,
                                                                     std::uint32_t windowID);

    static constexpr double imageDeadlineSeconds = 5;

    // Pixels per point of a display: its mode's pixel width over its point width, or 2 when either is unknown or
    // below 1.
    static double displayScaleFactor(const ShareableDisplay& display);
    // max(1, round(scale x points)), halves away from zero.
    static std::int64_t outputLength(double scale, double points);
};

} // namespace kestrova
