// One small image screened onto a layer at many places, each on whole pixels and under its own opacity: the
// waveform's glows, hundreds a frame, without building and walking a node for each.
#pragma once

#include <memory>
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
// A small sprite's faded copies (one per 8-bit opacity) are kept for the last sprite screened on the thread, which
// must not change while it is drawn from; a larger one, and a small one where the layer's edge cuts it, is faded as
// it is screened.
void screenSprites(Image& layer, const std::shared_ptr<const Image>& sprite,
                   std::span<const SpritePlacement> placements);

}  // namespace kestrova::drawing
