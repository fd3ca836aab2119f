// An ARGB image that the renderer draws into: device pixels at a scale of pixels per point, premultiplied
// 32-bit pixels in native byte order (Cairo's ARGB32). Not thread-safe; one owner at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingGeometry.h"

namespace kestrova::drawing {

struct PixelBounds {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelBounds&, const PixelBounds&) = default;
};

// The smallest box holding both boxes (none when neither is given).
inline std::optional<PixelBounds> unite(const std::optional<PixelBounds>& a, const std::optional<PixelBounds>& b) {
    if (!a) return b;
    if (!b) return a;
    const int left = std::min(a->x, b->x);
    const int top = std::min(a->y, b->y);
    const int right = std::max(a->x + a->width, b->x + b->width);
    const int bottom = std::max(a->y + a->height, b->y + b->height);
    return PixelBounds{left, top, right - left, bottom - top};
}

class Image {
public:
    // A transparent image of size × scale pixels (rounded up); a size that is not finite or not positive gives an
    // empty image, which draws nothing.
    Image(Size pointSize, double scale);
    Image(int pixelWidth, int pixelHeight, double scale);
    // The pixels an image of that size and scale has, from the origin (none for an empty one).
    static PixelBounds pixelBounds(Size pointSize, double scale);

    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    double scale() const { return scale_; }
    bool isEmpty() const { return width_ == 0 || height_ == 0; }

    // The colour at a device pixel, with straight alpha; transparent outside the image.
    Color pixel(int x, int y) const;
    // The smallest rectangle of pixels whose alpha exceeds the threshold, within an optional region (pixels).
    std::optional<PixelBounds> drawnBounds(double alphaThreshold = 0.02,
                                           std::optional<PixelBounds> region = std::nullopt) const;
    // Pixels inside the region whose alpha exceeds the threshold.
    int countDrawnPixels(PixelBounds region, double alphaThreshold = 0.02) const;

    void clear();
    // Copies a box of pixels (clipped to both images) from an image of the same pixel size.
    void copyPixels(const Image& source, const PixelBounds& box);
    // Writes the image as a PNG file atomically; throws std::system_error or std::runtime_error on failure.
    void writePNG(const std::filesystem::path& path) const;
    std::string pngData() const;
    // The PNG file decoded at `scale` pixels per point; none when it is missing or does not decode as a PNG.
    static std::shared_ptr<Image> readPNG(const std::filesystem::path& path, double scale = 1);

    std::uint32_t* data() { return pixels_.data(); }
    const std::uint32_t* data() const { return pixels_.data(); }
    int strideBytes() const { return width_ * 4; }

private:
    int width_ = 0;
    int height_ = 0;
    double scale_ = 1;
    std::vector<std::uint32_t> pixels_;
};

}  // namespace kestrova::drawing
