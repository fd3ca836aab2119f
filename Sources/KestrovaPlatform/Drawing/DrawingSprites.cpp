#include "KestrovaPlatform/Drawing/DrawingSprites.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

#include "KestrovaPlatform/Drawing/Internal/PixelCompositing.h"

namespace kestrova::drawing {

namespace {

// Sprites up to this many pixels keep their faded copies: at most 256 of 16 KiB each.
constexpr int largestKeptSpritePixels = 4096;

// The faded copies of the last sprite screened on the thread, made as opacities first ask for them: a sprite
// screened hundreds of times a frame at a few dozen opacities is faded once per opacity instead of at every place.
// A copy keeps only each row's stretch between its transparent ends (a round glow's corners, and more of a faint
// copy's edge, whose faintest pixels fade to nothing), since screening leaves what lies below such pixels as it is;
// the stretches follow one another in one block, each after its place in the sprite, in the order they are screened.
struct FadedSprites {
    std::shared_ptr<const Image> sprite;
    std::array<std::vector<std::uint32_t>, 256> copies;  // by mask; 255 is the sprite unfaded
    std::bitset<256> made;                               // (a copy may be transparent throughout)
    std::vector<std::uint32_t> fading;                   // a copy faded whole, before its stretches are taken

    std::span<const std::uint32_t> copy(const std::shared_ptr<const Image>& image, std::uint8_t mask) {
        if (sprite != image) {
            sprite = image;
            for (std::vector<std::uint32_t>& copy : copies) copy.clear();
            made.reset();
        }
        std::vector<std::uint32_t>& copy = copies[mask];
        if (!made[mask]) {
            const auto count = static_cast<std::size_t>(image->pixelWidth()) * image->pixelHeight();
            fading.resize(count);
            internal::fadePixels(fading.data(), image->data(), count, mask);
            internal::appendScreenedRuns(fading.data(), image->pixelWidth(), image->pixelHeight(), copy);
            made[mask] = true;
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
        // A kept copy is screened where the whole sprite lands on the layer, as nearly every glow does; one the
        // layer's edge cuts is faded as it is screened, which gives the same pixels.
        const bool whole = box.width == sprite->pixelWidth() && box.height == sprite->pixelHeight();
        if (keepsFadings && whole) {
            internal::screenRuns(layer.data(), layer.pixelWidth(), placement.x, placement.y, faded.copy(sprite, mask));
        } else {
            internal::screenPixels(layer.data(), layer.pixelWidth(), box, sprite->data(), sprite->pixelWidth(),
                                   placement.x, placement.y, mask);
        }
    }
}

}  // namespace kestrova::drawing
