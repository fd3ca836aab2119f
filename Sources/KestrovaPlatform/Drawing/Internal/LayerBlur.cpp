#include "KestrovaPlatform/Drawing/Internal/LayerBlur.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The four channels of a pixel lie side by side in the planes below, so one step of a pass moves four sums at
// once. Each channel's sums are made by the same additions and subtractions in the same order as a pass over
// that channel alone, so the pixels are those of one plane per channel, bit for bit.
constexpr int channelCount = 4;

// One box pass along each row (`width` pixels, `height` rows), outside counted as 0.
void blurRowPass(const float* in, float* out, int width, int height, int radius) {
    const float scale = 1.0f / static_cast<float>(2 * radius + 1);
    for (int row = 0; row < height; ++row) {
        const float* __restrict source = in + static_cast<std::size_t>(row) * width * channelCount;
        float* __restrict target = out + static_cast<std::size_t>(row) * width * channelCount;
        std::array<float, channelCount> sum{};
        for (int i = 0; i <= std::min(radius, width - 1); ++i) {
            for (int c = 0; c < channelCount; ++c) sum[c] += source[i * channelCount + c];
        }
        for (int i = 0; i < width; ++i) {
            for (int c = 0; c < channelCount; ++c) target[i * channelCount + c] = sum[c] * scale;
            const int entering = i + radius + 1;
            const int leaving = i - radius;
            if (entering < width) {
                for (int c = 0; c < channelCount; ++c) sum[c] += source[entering * channelCount + c];
            }
            if (leaving >= 0) {
                for (int c = 0; c < channelCount; ++c) sum[c] -= source[leaving * channelCount + c];
            }
        }
    }
}

// One box pass down each column, outside counted as 0: the sums of all columns move a row at a time, so the
// pass reads and writes memory in order.
void blurColumnPass(const float* in, float* out, std::vector<float>& sums, int width, int height, int radius) {
    const float scale = 1.0f / static_cast<float>(2 * radius + 1);
    const std::size_t rowLength = static_cast<std::size_t>(width) * channelCount;
    const auto rowOf = [&](const float* plane, int row) { return plane + static_cast<std::size_t>(row) * rowLength; };
    sums.assign(rowLength, 0.0f);
    float* __restrict sum = sums.data();
    for (int i = 0; i <= std::min(radius, height - 1); ++i) {
        const float* __restrict source = rowOf(in, i);
        for (std::size_t j = 0; j < rowLength; ++j) sum[j] += source[j];
    }
    for (int i = 0; i < height; ++i) {
        float* __restrict target = out + static_cast<std::size_t>(i) * rowLength;
        for (std::size_t j = 0; j < rowLength; ++j) target[j] = sum[j] * scale;
        const int entering = i + radius + 1;
        const int leaving = i - radius;
        if (entering < height) {
            const float* __restrict source = rowOf(in, entering);
            for (std::size_t j = 0; j < rowLength; ++j) sum[j] += source[j];
        }
        if (leaving >= 0) {
            const float* __restrict source = rowOf(in, leaving);
            for (std::size_t j = 0; j < rowLength; ++j) sum[j] -= source[j];
        }
    }
}

} // namespace

namespace internal {

std::optional<PixelBounds> opaqueBounds(const Image& image, const std::optional<PixelBounds>& within) {
    const int width = image.pixelWidth();
    const int height = image.pixelHeight();
    PixelBounds searched{0, 0, width, height};
    if (within) {
        const int searchedLeft = std::max(within->x, 0);
        const int searchedTop = std::max(within->y, 0);
        searched = {searchedLeft, searchedTop, std::min(within->x + within->width, width) - searchedLeft,
                    std::min(within->y + within->height, height) - searchedTop};
    }
    return opaqueBounds(image.data(), width, searched);
}

std::optional<PixelBounds> opaqueBounds(const std::uint32_t* pixels, int stride, const PixelBounds& within) {
    if (within.width <= 0 || within.height <= 0) return std::nullopt;
    int left = within.x + within.width, right = -1, top = within.y + within.height, bottom = -1;
    // Most rows of a layer are empty: a whole row is compared at once before its ends are looked for.
    const std::vector<std::uint32_t> emptyRow(static_cast<std::size_t>(within.width), 0u);
    for (int y = within.y; y < within.y + within.height; ++y) {
        const std::uint32_t* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        if (std::memcmp(row + within.x, emptyRow.data(), static_cast<std::size_t>(within.width) * sizeof(std::uint32_t)) ==
            0) {
            continue;
        }
        int first = within.x;
        while (row[first] == 0) ++first;
        int last = within.x + within.width - 1;
        while (row[last] == 0) --last;
        left = std::min(left, first);
        right = std::max(right, last);
        top = std::min(top, y);
        bottom = y;
    }
    if (right < 0) return std::nullopt;
    return PixelBounds{left, top, right - left + 1, bottom - top + 1};
}

std::optional<PixelBounds> blurLayer(Image& image, double sigmaPixels, const std::optional<PixelBounds>& within) {
    if (image.isEmpty()) return std::nullopt;
    const std::optional<PixelBounds> content = opaqueBounds(image, within);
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

    // Channel c of a pixel holds the byte at bit 24 - 8c: alpha first.
    // Every value of both planes is written before it is read: they need no zeros first.
    const std::unique_ptr<float[]> plane = std::make_unique_for_overwrite<float[]>(count * channelCount);
    const std::unique_ptr<float[]> scratch = std::make_unique_for_overwrite<float[]>(count * channelCount);
    std::vector<float> sums;
    for (int y = 0; y < boxHeight; ++y) {
        for (int x = 0; x < boxWidth; ++x) {
            const std::uint32_t pixel = pixelAt(x, y);
            float* out = plane.get() + static_cast<std::size_t>(y * boxWidth + x) * channelCount;
            for (int c = 0; c < channelCount; ++c) out[c] = static_cast<float>((pixel >> (24 - 8 * c)) & 0xff);
        }
    }
    for (int size : sizes) {
        const int radius = (size - 1) / 2;
        blurRowPass(plane.get(), scratch.get(), boxWidth, boxHeight, radius);
        blurColumnPass(scratch.get(), plane.get(), sums, boxWidth, boxHeight, radius);
    }
    for (int y = 0; y < boxHeight; ++y) {
        for (int x = 0; x < boxWidth; ++x) {
            const float* in = plane.get() + static_cast<std::size_t>(y * boxWidth + x) * channelCount;
            std::uint32_t value = 0;
            const float alpha = std::clamp(in[0], 0.0f, 255.0f);
            for (int c = 0; c < channelCount; ++c) {
                // Premultiplied colour never exceeds its alpha.
                float channel = std::clamp(in[c], 0.0f, 255.0f);
                if (c > 0) {
                    channel = std::min(channel, alpha);
                }
                // Rounds half away from zero, as lround does: a float in 0...255 plus one half is exact in double.
                value |= static_cast<std::uint32_t>(static_cast<double>(channel) + 0.5) << (24 - 8 * c);
            }
            pixelAt(x, y) = value;
        }
    }
    return PixelBounds{left, top, boxWidth, boxHeight};
}

} // namespace internal

void gaussianBlur(Image& image, double sigmaPixels) { (void)internal::blurLayer(image, sigmaPixels); }

} // namespace kestrova::drawing
