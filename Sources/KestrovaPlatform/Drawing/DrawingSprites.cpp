#include "KestrovaPlatform/Drawing/DrawingSprites.h"

#include <algorithm>

#include "KestrovaPlatform/Drawing/Internal/PixelCompositing.h"

namespace kestrova::drawing {

void screenSprites(Image& layer, const Image& sprite, std::span<const SpritePlacement> placements) {
    if (layer.isEmpty() || sprite.isEmpty()) return;
    for (const SpritePlacement& placement : placements) {
        const int left = std::max(placement.x, 0);
        const int top = std::max(placement.y, 0);
        const int right = std::min(placement.x + sprite.pixelWidth(), layer.pixelWidth());
        const int bottom = std::min(placement.y + sprite.pixelHeight(), layer.pixelHeight());
        if (left >= right || top >= bottom) continue;
        internal::screenPixels(layer.data(), layer.pixelWidth(), {left, top, right - left, bottom - top},
                               sprite.data(), sprite.pixelWidth(), placement.x, placement.y,
                               internal::opacityMask(placement.opacity));
    }
}

}  // namespace kestrova::drawing
