#include "KestrovaPlatform/Drawing/DrawingSprites.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "KestrovaPlatform/Drawing/Internal/PixelCompositing.h"

namespace kestrova::drawing {

namespace {

// Sprites up to this many pixels keep their faded copies: at most 256 of 16 KiB each.
constexpr int largestKeptSpritePixels = 4096;

// The faded copies of the last sprite screened on the thread, made as opacities first ask for them: a sprite
// screened hundreds of times a frame at a few dozen opacities is faded once per opacity instead of at every place.
// With each copy, the span of each of its rows outside which it is transparent (a round glow's corners, and more
// of a faint copy's edge, whose faintest pixels fade to nothing), since screening leaves what lies below such
// pixels as it is.
struct FadedSprites {
    struct Copy {
        std::vector<std::uint32_t> pixels;
        std::vector<internal::ColumnSpan> spans;
    };
    std::shared_ptr<const Image> sprite;
    std::array<Copy, 256> copies;  // by mask; 255 is the sprite unfaded

    const Copy& copy(const std::shared_ptr<const Image>& image, std::uint8_t mask) {
        if (sprite != image) {
            sprite = image;
            for (Copy& copy : copies) copy.pixels.clear();
        }
        Copy& copy = copies[mask];
        if (copy.pixels.empty()) {
            const auto count = static_cast<std::size_t>(image->pixelWidth()) * image->pixelHeight();
            copy.pixels.resize(count);
            internal::fadePixels(copy.pixels.data(), image->data(), count, mask);
            internal::nonTransparentSpans(copy.pixels.data(), image->pixelWidth(), image->pixelHeight(), copy.spans);
        }
        return copy;
    }
};

}  // namespace

void screenSprites(Image& layer, const std::shared_ptr<const Image>& sprite,
                   std::span<const SpritePlacement> placements) {
    if (layer.isEmpty() || !sprite || sprite->isEmpty()) return;
    thread_local FadedSprites faded;
    const bool keepsFadings = sprite->pixelWidth() * sprite->pixelHeight() <= largestKeptSpritePixels;
    for (const SpritePlacement& placement : placements) {
        const int left = std::max(placement.x, 0);
        const int top = std::max(placement.y, 0);
        const int right = std::min(placement.x + sprite->pixelWidth(), layer.pixelWidth());
        const int bottom = std::min(placement.y + sprite->pixelHeight(), layer.pixelHeight());
        const std::uint8_t mask = internal::opacityMask(placement.opacity);
        if (left >= right || top >= bottom || mask == 0) continue;
        const PixelBounds box{left, top, right - left, bottom - top};
        if (keepsFadings) {
            const FadedSprites::Copy& copy = faded.copy(sprite, mask);
            internal::screenPixels(layer.data(), layer.pixelWidth(), box, copy.pixels.data(), sprite->pixelWidth(),
                                   placement.x, placement.y, 0xff, copy.spans.data());
        } else {
            internal::screenPixels(layer.data(), layer.pixelWidth(), box, sprite->data(), sprite->pixelWidth(),
                                   placement.x, placement.y, mask);
        }
    }
}

}  // namespace kestrova::drawing
