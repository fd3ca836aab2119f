#include "KestrovaPlatform/Drawing/Internal/PixelCompositing.h"

#include <algorithm>

namespace kestrova::drawing::internal {

namespace {

// x * a / 255, rounded the way pixman rounds it (exact for every pair of bytes).
inline std::uint32_t multiply(std::uint32_t x, std::uint32_t a) {
    const std::uint32_t t = x * a + 0x80;
    return (t + (t >> 8)) >> 8;
}

// v / 255 for 0 <= v <= 255 * 255, rounded the same way.
inline std::uint32_t divide(std::uint32_t v) { return (v + 0x80 + ((v + 0x80) >> 8)) >> 8; }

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
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::uint32_t* d = destination + static_cast<std::ptrdiff_t>(y) * destinationStride;
        const std::uint32_t* s = source + static_cast<std::ptrdiff_t>(y - dy) * sourceStride - dx;
        for (int x = box.x; x < box.x + box.width; ++x) {
            std::uint32_t src = s[x];
            if (src == 0) {
                continue;  // screening nothing leaves the destination as it is
            }
            if (maskAlpha != 0xff) {
                src = multiply(channel(src, 24), maskAlpha) << 24 | multiply(channel(src, 16), maskAlpha) << 16 |
                      multiply(channel(src, 8), maskAlpha) << 8 | multiply(channel(src, 0), maskAlpha);
            }
            const std::uint32_t dst = d[x];
            // Premultiplied screen, s + d - s·d, for alpha and colour alike, in units of 255².
            std::uint32_t result = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                const std::uint32_t sc = channel(src, shift);
                const std::uint32_t dc = channel(dst, shift);
                result |= divide(255 * (sc + dc) - sc * dc) << shift;
            }
            d[x] = result;
        }
    }
}

void overThroughMask(std::uint32_t* destination, int destinationStride, PixelBounds box, std::uint32_t color,
                     const std::uint8_t* mask) {
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::uint32_t* d = destination + static_cast<std::ptrdiff_t>(y) * destinationStride;
        const std::uint8_t* m = mask + static_cast<std::ptrdiff_t>(y - box.y) * box.width - box.x;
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
