#include "KestrovaPlatform/Drawing/Internal/PixelCompositing.h"

#include <algorithm>

namespace kestrova::drawing::internal {

namespace {

// x * a / 255, rounded the way pixman rounds it (exact for every pair of bytes).
inline std::uint32_t multiply(std::uint32_t x, std::uint32_t a) {
    const std::uint32_t t = x * a + 0x80;
    return (t + (t >> 8)) >> 8;
}

inline std::uint32_t channel(std::uint32_t pixel, int shift) { return (pixel >> shift) & 0xff; }

}  // namespace

std::uint16_t cairoShort(double value) {
    return static_cast<std::uint16_t>(std::clamp(value, 0.0, 1.0) * 65535.0 + 0.5);
}

std::uint32_t cairoSolidPixel(double red, double green, double blue, double alpha) {
    alpha = std::clamp(alpha, 0.0, 1.0);
    // Cairo premultiplies in doubles, keeps 16 bits, and the 8-bit pixel takes their high byte.
    const auto byte = [alpha](double component) {
        return static_cast<std::uint32_t>(cairoShort(std::clamp(component, 0.0, 1.0) * alpha) >> 8);
    };
    return static_cast<std::uint32_t>(cairoShort(alpha) >> 8) << 24 | byte(red) << 16 | byte(green) << 8 | byte(blue);
}

void screenPixels(std::uint32_t* destination, int destinationStride, PixelBounds box, const std::uint32_t* source,
                  int sourceStride, int dx, int dy, std::uint8_t maskAlpha) {
    if (maskAlpha == 0) {
        return;
    }
    // Premultiplied screen is s + d - s·d in every channel, alpha included, so the channels are blended as a run
    // of bytes. In units of 255², 255(s + d) - s·d = 255² - (255 - s)(255 - d), and as 255 is odd no quotient
    // lies half-way, so rounding it is 255 minus the rounded (255 - s)(255 - d) / 255: all in 16 bits, which the
    // compiler vectorises.
    const std::size_t bytes = static_cast<std::size_t>(box.width) * 4;
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::uint32_t* row = destination + static_cast<std::ptrdiff_t>(y) * destinationStride + box.x;
        const std::uint32_t* sourceRow = source + static_cast<std::ptrdiff_t>(y - dy) * sourceStride + box.x - dx;
        auto* d = reinterpret_cast<std::uint8_t*>(row);
        const auto* s = reinterpret_cast<const std::uint8_t*>(sourceRow);
        if (maskAlpha == 0xff) {
            for (std::size_t i = 0; i < bytes; ++i) {
                const std::uint16_t t = static_cast<std::uint16_t>((255 - s[i]) * (255 - d[i]) + 0x80);
                d[i] = static_cast<std::uint8_t>(255 - ((t + (t >> 8)) >> 8));
            }
        } else {
            for (std::size_t i = 0; i < bytes; ++i) {
                const std::uint16_t m = static_cast<std::uint16_t>(s[i] * maskAlpha + 0x80);
                const std::uint16_t faded = static_cast<std::uint16_t>((m + (m >> 8)) >> 8);
                const std::uint16_t t = static_cast<std::uint16_t>((255 - faded) * (255 - d[i]) + 0x80);
                d[i] = static_cast<std::uint8_t>(255 - ((t + (t >> 8)) >> 8));
            }
        }
    }
}

void overThroughMask(std::uint32_t* destination, int destinationStride, PixelBounds box, std::uint32_t color,
                     const std::uint8_t* mask, int maskStride) {
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::uint32_t* d = destination + static_cast<std::ptrdiff_t>(y) * destinationStride;
        const std::uint8_t* m = mask + static_cast<std::ptrdiff_t>(y - box.y) * maskStride - box.x;
        for (int x = box.x; x < box.x + box.width; ++x) {
            const std::uint32_t coverage = m[x];
            if (coverage == 0) {
                continue;
            }
            const std::uint32_t sa = multiply(channel(color, 24), coverage);
            const std::uint32_t inverse = 255 - sa;
            const std::uint32_t dst = d[x];
            std::uint32_t result = std::min<std::uint32_t>(multiply(channel(dst, 24), inverse) + sa, 255) << 24;
            for (int shift = 0; shift < 24; shift += 8) {
                const std::uint32_t sc = multiply(channel(color, shift), coverage);
                result |= std::min<std::uint32_t>(multiply(channel(dst, shift), inverse) + sc, 255) << shift;
            }
            d[x] = result;
        }
    }
}

}  // namespace kestrova::drawing::internal
