// An image drawn at exactly half its size both ways with Cairo's good filter (a braille cell of the transcript,
// made at twice the size a 1x panel shows it at), filtered by the renderer itself, bit for bit as Cairo 1.16 and
// pixman filter it: Cairo sets up the filter anew on every call (for most placements building a convolution
// kernel), which costs far more than the few pixels a cell covers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "KestrovaPlatform/Drawing/DrawingImage.h"

namespace kestrova::drawing::internal {

// How pixman samples the image, as Cairo sets it up: device pixel (x, y) samples it at (`firstX` + x · 131072,
// `firstY` + y · 131072), in 16.16 fixed point of image pixels (the pixel's centre transformed), with the bilinear
// filter where Cairo chooses that one, else with a separable convolution.
struct HalfSizeSampling {
    std::int64_t firstX = 0;
    std::int64_t firstY = 0;
    bool bilinear = false;
};

// The sampling of an image drawn with Cairo's good filter into a frame at `frameX`, `frameY` (user space) scaled by
// `scaleX`, `scaleY` (the frame's size over the image's pixels), under Cairo's transformation `transformation`
// (xx, yx, xy, yy, x0, y0), for filtering the device pixels of `box`: Cairo's inverse of the transformation, the
// translation and the scale applied to that inverse as Cairo applies them, the whole pixels Cairo moves into the
// composite's offset, and the translation rounded to 16.16. None unless the image's pixels come out at exactly half
// their size both ways, unturned, the translation is far enough from a half of pixman's 1/65536 that Cairo's
// correction of it towards the drawn box's centre cannot move it (which would make the pixels depend on the box),
// and the box lies within the first 4096 pixels either way (samples pixman can hold).
std::optional<HalfSizeSampling> halfSizeSampling(const std::array<double, 6>& transformation, double frameX,
                                                 double frameY, double scaleX, double scaleY, const PixelBounds& box);

// The pixels the good filter gives the image (`width` x `height` premultiplied pixels, rows `width` apart,
// transparent outside) sampled so, over `box` (device pixels), into `destination` (the pixels of the device, rows
// `destinationStride` apart): what Cairo leaves drawing the image over transparent pixels there, unclipped, where
// the box lies within the pixels Cairo draws the image into.
void filterAtHalfSize(const std::uint32_t* source, int width, int height, const HalfSizeSampling& sampling,
                      const PixelBounds& box, std::uint32_t* destination, int destinationStride);

}  // namespace kestrova::drawing::internal
