#include "KestrovaPlatform/Drawing/Internal/LayerBlur.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova::drawing {

namespace {

// Box widths whose three passes approximate a Gaussian of the given sigma.
std::array<int, 3> blurBoxSizes(double sigma) {
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0) {
        --lower;
    }
    const int upper = lower + 2;
    const double m = std::round((12 * sigma * sigma - 3.0 * lower * lower - 4.0 * 3 * lower - 3 * 3) /
                                (-4.0 * lower - 4));
    std::array<int, 3> sizes{};
    for (int i = 0; i < 3; ++i) {
        sizes[static_cast<std::size_t>(i)] = i < m ? lower : upper;
    }
    return sizes;
}

// One box pass along rows (stride 1) or columns (stride width) of one channel plane, outside counted as 0.
void blurBoxPass(const std::vector<float>& in, std::vector<float>& out, int length, int lines, int step, int lineStep,
                 int radius) {
    const float scale = 1.0f / static_cast<float>(2 * radius + 1);
    for (int line = 0; line < lines; ++line) {
        const int base = line * lineStep;
        float sum = 0;
        for (int i = 0; i <= std::min(radius, length - 1); ++i) {
            sum += in[static_cast<std::size_t>(base + i * step)];
        }
        for (int i = 0; i < length; ++i) {
            out[static_cast<std::size_t>(base + i * step)] = sum * scale;
            const int entering = i + radius + 1;
            const int leaving = i - radius;
            if (entering < length) {
                sum += in[static_cast<std::size_t>(base + entering * step)];
            }
            if (leaving >= 0) {
                sum -= in[static_cast<std::size_t>(base + leaving * step)];
            }
        }
    }
}

} // namespace

namespace internal {

std::optional<PixelBounds> opaqueBounds(const Image& image) {
    const int width = image.pixelWidth();
    const int height = image.pixelHeight();
    const std::uint32_t* pixels = image.data();
    int left = width, right = -1, top = height, bottom = -1;
    for (int y = 0; y < height; ++y) {
        const std::uint32_t* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        int first = 0;
        while (first < width && row[first] == 0) ++first;
        if (first == width) continue;
        int last = width - 1;
        while (row[last] == 0) --last;
        left = std::min(left, first);
        right = std::max(right, last);
        top = std::min(top, y);
        bottom = y;
    }
    if (right < 0) return std::nullopt;
    return PixelBounds{left, top, right - left + 1, bottom - top + 1};
}

std::optional<PixelBounds> blurLayer(Image& image, double sigmaPixels) {
    if (image.isEmpty()) return std::nullopt;
    const std::optional<PixelBounds> content = opaqueBounds(image);
    if (!content || !(sigmaPixels > 0.2) || !std::isfinite(sigmaPixels)) return content;
    const int width = image.pixelWidth();
    const int height = image.pixelHeight();
    const std::array<int, 3> sizes = blurBoxSizes(sigmaPixels);
    // How far the passes carry a pixel, plus one: a line that starts further than this before the content sums
    // only zeros up to it, exactly as the line from the image's edge does.
    int reach = 1;
    for (int size : sizes) reach += (size - 1) / 2;
    const int left = std::max(content->x - reach, 0);
    const int top = std::max(content->y - reach, 0);
    const int right = std::min(content->x + content->width + reach, width);
    const int bottom = std::min(content->y + content->height + reach, height);
    const int boxWidth = right - left;
    const int boxHeight = bottom - top;
    const std::size_t count = static_cast<std::size_t>(boxWidth) * static_cast<std::size_t>(boxHeight);
    const auto pixelAt = [&](int x, int y) -> std::uint32_t& {
        return image.data()[static_cast<std::size_t>(top + y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(left + x)];
    };

    std::vector<float> plane(count);
    std::vector<float> scratch(count);
    std::array<std::vector<float>, 4> channels;
    for (int c = 0; c < 4; ++c) {
        const int shift = 24 - 8 * c;
        for (int y = 0; y < boxHeight; ++y) {
            for (int x = 0; x < boxWidth; ++x) {
                plane[static_cast<std::size_t>(y * boxWidth + x)] = static_cast<float>((pixelAt(x, y) >> shift) & 0xff);
            }
        }
        for (int size : sizes) {
            const int radius = (size - 1) / 2;
            blurBoxPass(plane, scratch, boxWidth, boxHeight, 1, boxWidth, radius);
            blurBoxPass(scratch, plane, boxHeight, boxWidth, boxWidth, 1, radius);
        }
        channels[static_cast<std::size_t>(c)] = plane;
    }
    for (int y = 0; y < boxHeight; ++y) {
        for (int x = 0; x < boxWidth; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * boxWidth + x);
            std::uint32_t value = 0;
            const float alpha = std::clamp(channels[0][i], 0.0f, 255.0f);
            for (int c = 0; c < 4; ++c) {
                // Premultiplied colour never exceeds its alpha.
                float channel = std::clamp(channels[static_cast<std::size_t>(c)][i], 0.0f, 255.0f);
                if (c > 0) {
                    channel = std::min(channel, alpha);
                }
                value |= static_cast<std::uint32_t>(std::lround(channel)) << (24 - 8 * c);
            }
            pixelAt(x, y) = value;
        }
    }
    return PixelBounds{left, top, boxWidth, boxHeight};
}

} // namespace internal

void gaussianBlur(Image& image, double sigmaPixels) { (void)internal::blurLayer(image, sigmaPixels); }

} // namespace kestrova::drawing
