// A soft layer enlarged by two or four and screened over the target (the waveform's glow layer), computed by the
// renderer itself, bit for bit as Cairo gives it by painting the layer with its bilinear filter and screening that.
#pragma once

#include <cstdint>
#include <optional>

#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Drawing/Internal/VectorInstructions.h"

namespace kestrova::drawing::internal {

// Where device pixels sample an image, along one axis, as pixman's bilinear filter does when Cairo hands it the
// transformation unrounded: device pixel p (its centre at p + 0.5) samples the image at `first` + p · 65536 /
// `factor`, in 16.16 fixed point of image pixels, the filter's half a pixel already taken off, so that the sample
// takes in image pixels floor(s) and floor(s) + 1 with the weights of s's top seven fraction bits.
// The weight pixman's bilinear filter gives the second of a sample's two pixels along an axis (of 128), for a
// sample `sample` in 16.16 fixed point with the filter's half pixel taken off: the top seven bits of its fraction.
inline int bilinearWeight(std::int64_t sample) { return static_cast<int>((sample & 0xffff) >> 9); }

struct SampledAxis {
    int factor = 2;          // device pixels per image pixel
    std::int64_t first = 0;  // the sample of device pixel 0
};

// The axis of an image `scale` device pixels per image pixel whose first pixel starts at device coordinate
// `origin`; none unless the factor is 2 or 4 and the samples lie on pixman's grid (see `screensEnlargedExactly`).
std::optional<SampledAxis> sampledAxis(double scale, double origin);

// Whether `screenEnlargedPixels` gives exactly Cairo's pixels for these axes: pixman sums the four samples' products
// with weights of seven bits each (so up to 14 bits of weight) and drops the sum's low 14 bits; here the weights
// are first divided by the power of two they all share, which must leave the sums within 16 bits.
bool screensEnlargedExactly(const SampledAxis& x, const SampledAxis& y);

// Screens the image (`width` x `height` pixels, rows `width` apart; transparent outside) enlarged as the axes
// sample it onto the destination over `box`, each enlarged pixel first multiplied by `maskAlpha` as `screenPixels`
// fades its source. Requires `screensEnlargedExactly(x, y)`.
void screenEnlargedPixels(std::uint32_t* destination, int destinationStride, PixelBounds box,
                          const std::uint32_t* source, int width, int height, const SampledAxis& x,
                          const SampledAxis& y, std::uint8_t maskAlpha,
                          VectorInstructions instructions = VectorInstructions::widest);

}  // namespace kestrova::drawing::internal
