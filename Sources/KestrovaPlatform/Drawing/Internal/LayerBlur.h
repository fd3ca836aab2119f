// The renderer's blur of a layer: three box passes each way standing in for a Gaussian, run only over the part of
// the layer the blur can reach (the box around its non-transparent pixels, grown by the passes' reach), which gives
// the pixels a blur of the whole layer gives, bit for bit: outside that part every pass only adds and subtracts
// zeros. A layer whose pixels are all its alpha times one colour of channels 0 or 1 (a white mask) has its alpha
// alone blurred, which gives each of its channels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Drawing/Internal/VectorInstructions.h"

namespace kestrova::drawing::internal {

// Blurs in place (sigma in pixels; outside the image counts as transparent) and answers the box outside which
// every pixel is transparent afterwards; none when the whole image is. A sigma of 0.2 pixels or less, or one that is
// not finite, leaves the image as it is (the box then bounds what it holds). With `within`, the image is known to be
// transparent outside that box, and only the box is looked through for its pixels. With `needed`, only the pixels
// inside that box are blurred, the same bits as blurring them all gives, and the box answered is the same: its other
// pixels may hold anything afterwards (the passes work out only what those inside take from them).
std::optional<PixelBounds> blurLayer(Image& image, double sigmaPixels,
                                     const std::optional<PixelBounds>& within = std::nullopt,
                                     VectorInstructions instructions = VectorInstructions::widest,
                                     const std::optional<PixelBounds>& needed = std::nullopt);
// The same for an image known to be transparent outside `content`, which is not looked through: the box answered
// is then grown from `content` itself (the pixels are the same; a tighter `content` gives a tighter box).
std::optional<PixelBounds> blurLayerAround(Image& image, double sigmaPixels, const PixelBounds& content,
                                           VectorInstructions instructions = VectorInstructions::widest,
                                           const std::optional<PixelBounds>& needed = std::nullopt);

// Where a blur that leaves its image as it is writes its pixels: asked once, with the box of pixels it will write
// (the box it answers, within `needed` when given), for where that box's rows go, one after another.
using BlurDestination = std::function<std::uint32_t*(const PixelBounds& written)>;
// The same blur with the image only read and the blurred pixels written where `destination` says (a layer kept by
// its box alone, which then needs no copy of them); without a blur (sigma too small) the pixels go as they are. The
// destination is not asked when no pixel is written.
std::optional<PixelBounds> blurLayerAroundInto(const Image& image, double sigmaPixels, const PixelBounds& content,
                                               const BlurDestination& destination,
                                               VectorInstructions instructions = VectorInstructions::widest,
                                               const std::optional<PixelBounds>& needed = std::nullopt);

// The box around the image's pixels that are not fully transparent (all four bytes zero); none when there is none.
// With `within`, only that box is looked through (the image being transparent outside it).
std::optional<PixelBounds> opaqueBounds(const Image& image, const std::optional<PixelBounds>& within = std::nullopt);
// The same over premultiplied pixels in rows `stride` pixels apart, looked through within `within` (which must lie
// inside them) only.
std::optional<PixelBounds> opaqueBounds(const std::uint32_t* pixels, int stride, const PixelBounds& within);

}  // namespace kestrova::drawing::internal
