// The few compositing operations the renderer does itself, bit for bit as Cairo and pixman do them: a screen
// blend and an over of pixels copied one to one (under a uniform opacity), and a solid colour drawn over through an
// 8-bit mask. Cairo spends most of a small composite setting it up; these run the same arithmetic in a plain loop.
// Pixels are premultiplied ARGB32 in native byte order; boxes are in device pixels and lie within the buffers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Drawing/Internal/VectorInstructions.h"

namespace kestrova::drawing::internal {

// A colour component or alpha given to Cairo as a double, as the 16 bits Cairo keeps of it.
inline std::uint16_t cairoShort(double value) {
    return static_cast<std::uint16_t>(std::clamp(value, 0.0, 1.0) * 65535.0 + 0.5);
}

// The premultiplied 8-bit pixel a Cairo solid source of these straight components becomes (worked out for every
// waveform dot, so defined here).
inline std::uint32_t cairoSolidPixel(double red, double green, double blue, double alpha) {
    alpha = std::clamp(alpha, 0.0, 1.0);
    // Cairo premultiplies in doubles, keeps 16 bits, and the 8-bit pixel takes their high byte.
    const auto byte = [alpha](double component) {
        return static_cast<std::uint32_t>(cairoShort(std::clamp(component, 0.0, 1.0) * alpha) >> 8);
    };
    return static_cast<std::uint32_t>(cairoShort(alpha) >> 8) << 24 | byte(red) << 16 | byte(green) << 8 | byte(blue);
}

// Cairo's 8-bit mask for a group or image opacity (an opacity that rounds to opaque draws without one); a number
// that is not finite counts as 0.
std::uint8_t opacityMask(double opacity);

// Source columns [from, to) of one row: outside them the row is transparent.
struct ColumnSpan {
    int from = 0;
    int to = 0;
};

// Screens the source pixels onto the destination over `box`, source pixel (x - dx, y - dy) onto destination pixel
// (x, y); each source pixel is first multiplied by `maskAlpha` (255 leaves it whole). Pixels the source does not
// cover must be left out of `box` by the caller (a transparent source changes nothing anyway). With `rowSpans`
// (one per source row, from the source's first), each row is screened only within its span.
void screenPixels(std::uint32_t* destination, int destinationStride, PixelBounds box, const std::uint32_t* source,
                  int sourceStride, int dx, int dy, std::uint8_t maskAlpha, const ColumnSpan* rowSpans = nullptr,
                  VectorInstructions instructions = VectorInstructions::widest);

// The span of each row of a source `width` x `height` pixels outside which the row is transparent (an empty span
// for a row transparent throughout), into `spans`.
void nonTransparentSpans(const std::uint32_t* source, int width, int height, std::vector<ColumnSpan>& spans);

// A source's rows as a screen reads them, one after another in one block: for each row not transparent throughout,
// its row, its first column that is not transparent and the number of pixels from there to its last such column,
// then those pixels. Appended to `runs` for a source `width` x `height` pixels.
void appendScreenedRuns(const std::uint32_t* source, int width, int height, std::vector<std::uint32_t>& runs);

// Screens a source kept as runs (`appendScreenedRuns`) onto the destination, its top-left pixel on destination pixel
// (dx, dy): every run must land within the destination. The pixels are those `screenPixels` gives for the whole
// source with its spans at full mask.
void screenRuns(std::uint32_t* destination, int destinationStride, int dx, int dy, std::span<const std::uint32_t> runs,
                VectorInstructions instructions = VectorInstructions::widest);

// Each byte of `count` source pixels multiplied by `maskAlpha`, rounded as `screenPixels` fades its source, into
// `destination`: screening the result whole gives what screening the source under that mask gives.
void fadePixels(std::uint32_t* destination, const std::uint32_t* source, std::size_t count, std::uint8_t maskAlpha);

// Each of `count` source pixels with every byte multiplied by its mask byte, rounded as pixman rounds it, into
// `destination`: what compositing the source through the mask over transparent pixels leaves.
void multiplyThroughMask(std::uint32_t* destination, const std::uint32_t* source, const std::uint8_t* mask,
                         int count);

// Draws `color` (premultiplied) over the destination through an 8-bit mask: `mask` is its value at the box's
// top-left pixel, and rows of it lie `maskStride` bytes apart.
void overThroughMask(std::uint32_t* destination, int destinationStride, PixelBounds box, std::uint32_t color,
                     const std::uint8_t* mask, int maskStride);

// Draws the source pixels over the destination (pixman's over) within `box`, source pixel (x - dx, y - dy) over
// destination pixel (x, y), each first multiplied by `maskAlpha` (255 leaves it whole): what Cairo gives painting
// the source placed on whole pixels with that opacity under a clip of whole pixels. The source must cover `box`.
void overPixels(std::uint32_t* destination, int destinationStride, PixelBounds box, const std::uint32_t* source,
                int sourceStride, int dx, int dy, std::uint8_t maskAlpha,
                VectorInstructions instructions = VectorInstructions::widest);

}  // namespace kestrova::drawing::internal
