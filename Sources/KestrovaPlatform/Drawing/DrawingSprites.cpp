#include "KestrovaPlatform/Drawing/DrawingSprites.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "KestrovaPlatform/Drawing/Internal/PixelCompositing.h"

namespace kestrova::drawing {

namespace {

// Sprites up to this many pixels keep their faded copies: at most 255 of 16 KiB each.
constexpr int largestKeptSpritePixels = 4096;

// The faded copies of the last sprite screened on the thread, made as opacities first ask for them: a sprite
// screened hundreds of times a frame at a few dozen opacities is faded once per opacity instead of at every place.
struct FadedSprites {
    std::shared_ptr<const Image> sprite;
    std::array<std::vector<std::uint32_t>, 255> copies;  // by mask - 1 (255, unfaded, is the sprite itself)

    const std::uint32_t* pixels(const std::shared_ptr<const Image>& image, std::uint8_t mask) {
        if (mask == 0xff) return image->data();
        if (sprite != image) {
            sprite = image;
            for (std::vector<std::uint32_t>& copy : copies) copy.clear();
        }
        std::vector<std::uint32_t>& copy = copies[mask - 1U];
        if (copy.empty()) {
            const auto count = static_cast<std::size_t>(image->pixelWidth()) * image->pixelHeight();
            copy.resize(count);
            internal::fadePixels(copy.data(), image->data(), count, mask);
        }
        return copy.data();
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
            internal::screenPixels(layer.data(), layer.pixelWidth(), box, faded.pixels(sprite, mask),
                                   sprite->pixelWidth(), placement.x, placement.y, 0xff);
        } else {
            internal::screenPixels(layer.data(), layer.pixelWidth(), box, sprite->data(), sprite->pixelWidth(),
                                   placement.x, placement.y, mask);
        }
    }
}

}  // namespace kestrova::drawing
