// One small image screened onto a layer at many places, each on whole pixels and under its own opacity: the
// waveform's glows, hundreds a frame, without building and walking a node for each.
#pragma once

#include <cmath>
#include <memory>
#include <span>

#include "KestrovaPlatform/Drawing/DrawingImage.h"

namespace kestrova::drawing {

struct SpritePlacement {
    int x = 0;  // the sprite's top-left pixel in the layer (device pixels)
    int y = 0;
    double opacity = 1;
};

// The whole pixel nearest a place `v` pixels from the origin, halves away from zero, as std::round gives it, without
// a call into the library for each of a frame's hundreds of placements (a double's fraction is exactly its
// difference from its truncation).
inline int nearestWholePixel(double v) {
    if (!(std::abs(v) < 1e9)) return static_cast<int>(std::round(v));
    const auto whole = static_cast<long long>(v);
    const double fraction = v - static_cast<double>(whole);
    return static_cast<int>(whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0));
}

// Screens `sprite` onto `layer` at each placement in turn. The pixels are those `render` gives for a group of
// `ImageNode`s with `BlendMode::screen`, one per placement, each framed on the sprite's own pixels at that place
// (the two images must have the same scale). Placements partly or wholly off the layer are cut to it.
// A small sprite's faded copies (one per 8-bit opacity) are kept for the last sprite screened on the thread, which
// must not change while it is drawn from; a larger one, and a small one where the layer's edge cuts it, is faded as
// it is screened.
void screenSprites(Image& layer, const std::shared_ptr<const Image>& sprite,
                   std::span<const SpritePlacement> placements);

}  // namespace kestrova::drawing
