// Draws a node tree into an image at the image's scale (pixels per point).
#pragma once

#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova::drawing {

// Draws over what the image holds (source-over). Non-finite numbers in the tree draw as 0.
void render(const Node& node, Image& target);

// Gaussian blur of premultiplied ARGB pixels in place (three box passes each way); sigma in pixels. Pixels
// outside the image count as transparent. Exposed for the renderer's tests.
void gaussianBlur(Image& image, double sigmaPixels);

}  // namespace kestrova::drawing
