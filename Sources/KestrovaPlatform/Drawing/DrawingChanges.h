// Where one drawing can differ from another drawn on the same target, so that frame after frame only the part of
// the target that changed is compared and sent.
#pragma once

#include <span>

#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova::drawing {

// The pixels of a target `pixelWidth` x `pixelHeight` at `scale` pixels per point outside which `after` draws
// exactly what `before` draws: empty when the drawings are the same, the whole target when that cannot be told.
// Groups alike but for some children are followed into those children (unless blurred), and runs of one mask in as
// many places into the placements that changed; a node that changed otherwise reaches, before and after, no further
// than its rectangle (fills, images), its placements' frames (mask runs) or its group's clip; a text changed in
// place reaches no further than its lines that are not drawn alike; other texts and strokes are not told.
PixelBounds changedPixels(const Node& before, const Node& after, double scale, int pixelWidth, int pixelHeight);

// The same for nodes drawn in turn, the first of `before` against the first of `after` and so on, under a
// transformation without rotation (device = scale * user + translation on each axis): the whole target when their
// counts differ.
PixelBounds changedPixels(std::span<const Node> before, std::span<const Node> after, double scaleX, double scaleY,
                          double translateX, double translateY, int pixelWidth, int pixelHeight);

// The pixels of such a target that drawing `node` can change, under a transformation without rotation (device =
// scale * user + translation on each axis): empty when it draws nothing, the whole target when that cannot be told.
PixelBounds reachedPixels(const Node& node, double scaleX, double scaleY, double translateX, double translateY,
                          int pixelWidth, int pixelHeight);

// The same for nodes drawn in turn: the box all of them reach.
PixelBounds reachedPixels(std::span<const Node> nodes, double scaleX, double scaleY, double translateX,
                          double translateY, int pixelWidth, int pixelHeight);

}  // namespace kestrova::drawing
