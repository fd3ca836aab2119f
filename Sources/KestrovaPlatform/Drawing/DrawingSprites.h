// One small image screened onto a layer at many places, each on whole pixels and under its own opacity: the
// waveform's glows, hundreds a frame, without building and walking a node for each.
#pragma once

#include <span>

#include "KestrovaPlatform/Drawing/DrawingImage.h"

namespace kestrova::drawing {

struct SpritePlacement {
    int x = 0;  // the sprite's top-left pixel in the layer (device pixels)
    int y = 0;
    double opacity = 1;
};

// Screens `sprite` onto `layer` at each placement in turn. The pixels are those `render` gives for a group of
// `ImageNode`s with `BlendMode::screen`, one per placement, each framed on the sprite's own pixels at that place
// (the two images must have the same scale). Placements partly or wholly off the layer are cut to it.
void screenSprites(Image& layer, const Image& sprite, std::span<const SpritePlacement> placements);

}  // namespace kestrova::drawing
