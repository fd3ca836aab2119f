#include "KestrovaPlatform/Drawing/Internal/HalfSizeFilter.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <vector>

#include "KestrovaPlatform/Drawing/Internal/BilinearEnlargement.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova::drawing::internal {

// At exactly half the size, Cairo's good filter takes one of two of pixman's filters. Where the translation along
// both axes is a whole image pixel in Cairo's 24.8 fixed point, pixman's bilinear filter: each sample weighs the two
// rows and two columns around it by the top seven bits of its fraction, and the four products' sum drops its low 14
// bits. Elsewhere a separable convolution with a box kernel of radius two image pixels: three taps each way, in 128
// phases of an image pixel, its weights worked out by Cairo at every call; pixman moves each sample to the middle of
// its phase, weighs each of the nine pixels by the product of its row's and its column's weights rounded to 16
// bits, sums each channel and rounds the sum. Every step here is Cairo's or pixman's, in the same order, on the
// same numbers.

namespace {

constexpr int kernelPhaseBits = 7;
constexpr int kernelPhaseShift = 16 - kernelPhaseBits;
constexpr int kernelTaps = 3;
constexpr std::int64_t fixedPointOne = 65536;
constexpr int bilinearWeightBits = 7;
constexpr int largestFilteredCoordinate = 4096;

// Cairo's box kernel of radius r: the overlap of a box r wide with a pixel.
double boxKernel(double x, double r) {
    return std::max(0.0, std::min(std::min(r, 1.0), std::min((r + 1) / 2 - x, (r + 1) / 2 + x)));
}

// Cairo's weights for each phase: the kernel at the taps' centres, each truncated to 16.16, scaled so they sum to
// one (truncated again), and what the truncations lost put on the middle tap.
struct HalfSizeKernel {
    std::array<std::array<std::int32_t, kernelTaps>, 1 << kernelPhaseBits> phases{};

    HalfSizeKernel() {
        constexpr double radius = 2;
        const double step = 1.0 / (1 << kernelPhaseBits);
        for (int i = 0; i < (1 << kernelPhaseBits); ++i) {
            std::array<std::int32_t, kernelTaps>& p = phases[static_cast<std::size_t>(i)];
            const double frac = (i + .5) * step;
            const double x1 = std::ceil(frac - kernelTaps / 2.0 - 0.5) - frac + 0.5;
            double total = 0;
            for (int j = 0; j < kernelTaps; ++j) {
                const double v = boxKernel(x1 + j, radius);
                total += v;
                p[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(v * 65536.0);
            }
            total = 1 / total;
            std::int32_t newTotal = 0;
            for (std::int32_t& weight : p) {
                weight = static_cast<std::int32_t>(weight * total);
                newTotal += weight;
            }
            p[kernelTaps / 2] += static_cast<std::int32_t>(fixedPointOne) - newTotal;
        }
    }
};

const HalfSizeKernel& halfSizeKernel() {
    static const HalfSizeKernel kept;
    return kept;
}

// Cairo's conversions of a double to fixed point (16.16, or 24.8 for geometry): added to 1.5 · 2^(52 - fraction
// bits), whose low 32 bits are then the number rounded to the fraction's last bit, ties to even.
std::int32_t cairoFixed(double value, int fractionBits) {
    const double magic = std::ldexp(1.5, 52 - fractionBits);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(value + magic)));
}

// Whether Cairo draws with the bilinear filter along an axis of the pattern's matrix (x, y its row, t its
// translation): at half the size (the row's length about two), along the axis, with a translation that is whole in
// 24.8 fixed point.
bool cairoUsesBilinear(double x, double y, double t) {
    const double h = x * x + y * y;
    if (h < 1.0 / (0.75 * 0.75)) return true;
    return h > 3.99 && h < 4.01 && cairoFixed(x * y, 8) == 0 && (cairoFixed(t, 8) & 0xff) == 0;
}

// The taps of an axis for the sample at `sample` (16.16, a pixel's centre transformed): the first image pixel
// taken in, and the weights of it and the next ones.
struct TapsAlong {
    std::int64_t first;
    std::array<std::int32_t, kernelTaps> weights;
};

TapsAlong tapsAlong(std::int64_t sample, bool bilinear) {
    if (bilinear) {
        // From the pixel's centre to its corner, and the two pixels around that.
        const std::int64_t corner = sample - fixedPointOne / 2;
        const std::int32_t weight = bilinearWeight(corner);
        return {corner >> 16, {(1 << bilinearWeightBits) - weight, weight, 0}};
    }
    // Moved to the middle of its phase; the first tap is the pixel before the one holding it.
    const std::int64_t middle = ((sample >> kernelPhaseShift) << kernelPhaseShift) + ((1 << kernelPhaseShift) >> 1);
    const int phase = static_cast<int>((middle & 0xffff) >> kernelPhaseShift);
    const std::int64_t offset = ((kernelTaps << 16) - fixedPointOne) >> 1;
    return {(middle - 1 - offset) >> 16, halfSizeKernel().phases[static_cast<std::size_t>(phase)]};
}

}  // namespace

std::optional<HalfSizeSampling> halfSizeSampling(const std::array<double, 6>& transformation, double frameX,
                                                 double frameY, double scaleX, double scaleY, const PixelBounds& box) {
    if (box.x < 0 || box.y < 0 || box.x + box.width > largestFilteredCoordinate ||
        box.y + box.height > largestFilteredCoordinate) {
        return std::nullopt;
    }
    const auto [xx, yx, xy, yy, x0, y0] = transformation;
    if (xy != 0 || yx != 0 || xx == 0 || yy == 0) return std::nullopt;
    if (!(std::isfinite(frameX) && std::isfinite(frameY) && std::isfinite(scaleX) && std::isfinite(scaleY)) ||
        scaleX == 0 || scaleY == 0) {
        return std::nullopt;
    }
    // Cairo's inverse (cairo_matrix_invert's shortcut for a scale and translation), then the frame's translation
    // and the image's scale, each multiplied onto it as Cairo's gstate does: the pattern's matrix.
    double inverseXX = 1, inverseYY = 1, inverseX0 = -x0, inverseY0 = -y0;
    if (xx != 1) {
        inverseXX = 1. / xx;
        inverseX0 *= inverseXX;
    }
    if (yy != 1) {
        inverseYY = 1. / yy;
        inverseY0 *= inverseYY;
    }
    const double translatedX0 = inverseX0 * 1 + inverseY0 * 0 + -frameX;
    const double translatedY0 = inverseX0 * 0 + inverseY0 * 1 + -frameY;
    const double patternXX = inverseXX * (1 / scaleX);
    const double patternYY = inverseYY * (1 / scaleY);
    double patternX0 = translatedX0 * (1 / scaleX) + translatedY0 * 0 + 0;
    double patternY0 = translatedX0 * 0 + translatedY0 * (1 / scaleY) + 0;
    if (patternXX != 2 || patternYY != 2) return std::nullopt;
    // Within 16.16 with room to spare, as are the samples of every pixel of the box.
    if (!(std::abs(patternX0) < largestFilteredCoordinate && std::abs(patternY0) < largestFilteredCoordinate)) {
        return std::nullopt;
    }
    const bool bilinear =
        cairoUsesBilinear(patternXX, 0.0, patternX0) && cairoUsesBilinear(0.0, patternYY, patternY0);

    // Cairo moves whole pixels of the translation into the composite's source offset, so that the translation it
    // hands pixman is about as small as the offset: of the four candidates it weighs, the smallest.
    int offsetX = 0;
    int offsetY = 0;
    if (patternX0 != 0.0 || patternY0 != 0.0) {
        double tx = patternX0;
        double ty = patternY0;
        double norm = std::abs(tx) > std::abs(ty) ? std::abs(tx) : std::abs(ty);
        for (int i = -1; i < 2; i += 2) {
            for (int j = -1; j < 2; j += 2) {
                double den = (patternXX + i) * (patternYY + j) - 0.0 * 0.0;
                if (std::abs(den) < DBL_EPSILON) continue;
                double x = patternY0 * 0.0 - patternX0 * (patternYY + j);
                double y = patternX0 * 0.0 - patternY0 * (patternXX + i);
                den = 1 / den;
                x *= den;
                y *= den;
                const double newNorm = std::abs(x) > std::abs(y) ? std::abs(x) : std::abs(y);
                if (norm > newNorm) {
                    norm = newNorm;
                    tx = x;
                    ty = y;
                }
            }
        }
        tx = std::floor(tx);
        ty = std::floor(ty);
        offsetX = static_cast<int>(-tx);
        offsetY = static_cast<int>(-ty);
        patternX0 = tx * patternXX + ty * 0.0 + patternX0;
        patternY0 = tx * 0.0 + ty * patternYY + patternY0;
    }
    const std::int32_t fixedX0 = cairoFixed(patternX0, 16);
    const std::int32_t fixedY0 = cairoFixed(patternY0, 16);
    // Cairo then checks pixman's rounded translation against its own at the drawn box's centre and corrects it by
    // the difference rounded to 16.16: at a scale of two that difference is the rounding itself, within half a step
    // and rounded to nothing, unless it lies at about half a step, where the box would decide.
    if (std::abs(patternX0 * 65536.0 - fixedX0) > 0.499 || std::abs(patternY0 * 65536.0 - fixedY0) > 0.499) {
        return std::nullopt;
    }
    // Device pixel x is the source offset's pixel x + offsetX, its centre transformed by pixman exactly (a scale of
    // two in 16.16 needs no rounding).
    return HalfSizeSampling{2 * fixedPointOne * offsetX + fixedPointOne + fixedX0,
                            2 * fixedPointOne * offsetY + fixedPointOne + fixedY0, bilinear};
}

void filterAtHalfSize(const std::uint32_t* source, int width, int height, const HalfSizeSampling& sampling,
                      const PixelBounds& box, std::uint32_t* destination, int destinationStride) {
    // A pixel moves the sample by two whole image pixels, which changes neither the phase nor the weights.
    const TapsAlong columns = tapsAlong(sampling.firstX + 2 * fixedPointOne * box.x, sampling.bilinear);
    const TapsAlong rows = tapsAlong(sampling.firstY + 2 * fixedPointOne * box.y, sampling.bilinear);
    const int taps = sampling.bilinear ? 2 : kernelTaps;
    // The separable convolution rounds each product of weights to 16 bits and the sums likewise; the bilinear
    // filter keeps the products whole and truncates the sums by their 14 bits. Either way a product stays below
    // 2^15 (each weight is at most about a half, or 2^7).
    std::array<std::int32_t, kernelTaps * kernelTaps> weight{};
    for (int i = 0; i < taps; ++i) {
        for (int j = 0; j < taps; ++j) {
            const std::int64_t product = static_cast<std::int64_t>(columns.weights[static_cast<std::size_t>(j)]) *
                                         rows.weights[static_cast<std::size_t>(i)];
            weight[static_cast<std::size_t>(i * kernelTaps + j)] =
                static_cast<std::int32_t>(sampling.bilinear ? product : (product + 0x8000) >> 16);
        }
    }
    const std::int32_t rounding = sampling.bilinear ? 0 : 0x8000;
    const int shift = sampling.bilinear ? 2 * bilinearWeightBits : 16;

    // The image pixels the box's taps read, transparent outside the image, so that no tap needs a test.
    const std::int64_t left = columns.first;
    const std::int64_t top = rows.first;
    const int spanWidth = 2 * box.width + taps;
    const int spanHeight = 2 * box.height + taps;
    thread_local std::vector<std::uint32_t> span;
    span.assign(static_cast<std::size_t>(spanWidth) * static_cast<std::size_t>(spanHeight), 0u);
    const std::int64_t fromX = std::max<std::int64_t>(left, 0);
    const std::int64_t toX = std::min<std::int64_t>(left + spanWidth, width);
    for (std::int64_t y = std::max<std::int64_t>(top, 0); y < std::min<std::int64_t>(top + spanHeight, height);
         ++y) {
        if (fromX >= toX) break;
        std::copy(source + y * width + fromX, source + y * width + toX,
                  span.begin() + (y - top) * spanWidth + (fromX - left));
    }

    for (int y = 0; y < box.height; ++y) {
        std::uint32_t* out = destination + static_cast<std::ptrdiff_t>(box.y + y) * destinationStride + box.x;
        const std::uint32_t* firstRow = span.data() + static_cast<std::ptrdiff_t>(2 * y) * spanWidth;
        for (int x = 0; x < box.width; ++x) {
            const std::uint32_t* corner = firstRow + 2 * x;
#if defined(__SSE2__)
            // The four channels at once, in 32-bit lanes: each tap's bytes widened to 16 bits and multiplied by its
            // weight, two taps of a row to a multiply-add.
            const __m128i zero = _mm_setzero_si128();
            __m128i sums = zero;
            for (int i = 0; i < taps; ++i) {
                const std::uint32_t* row = corner + static_cast<std::ptrdiff_t>(i) * spanWidth;
                const std::int32_t* w = &weight[static_cast<std::size_t>(i * kernelTaps)];
                const __m128i pair = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
                const __m128i interleaved = _mm_unpacklo_epi16(pair, _mm_unpackhi_epi64(pair, pair));
                const __m128i pairWeights = _mm_set1_epi32((w[1] << 16) | (w[0] & 0xffff));
                sums = _mm_add_epi32(sums, _mm_madd_epi16(interleaved, pairWeights));
                if (taps == kernelTaps) {
                    const __m128i third = _mm_unpacklo_epi16(
                        _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(row[2])), zero), zero);
                    sums = _mm_add_epi32(sums, _mm_madd_epi16(third, _mm_set1_epi32(w[2])));
                }
            }
            const __m128i shifted =
                _mm_sra_epi32(_mm_add_epi32(sums, _mm_set1_epi32(rounding)), _mm_cvtsi32_si128(shift));
            const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(shifted, zero), zero);
            out[x] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
#else
            std::int32_t alpha = 0, red = 0, green = 0, blue = 0;
            for (int i = 0; i < taps; ++i) {
                for (int j = 0; j < taps; ++j) {
                    const std::uint32_t pixel = corner[static_cast<std::ptrdiff_t>(i) * spanWidth + j];
                    const std::int32_t f = weight[static_cast<std::size_t>(i * kernelTaps + j)];
                    alpha += static_cast<std::int32_t>(pixel >> 24) * f;
                    red += static_cast<std::int32_t>(pixel >> 16 & 0xff) * f;
                    green += static_cast<std::int32_t>(pixel >> 8 & 0xff) * f;
                    blue += static_cast<std::int32_t>(pixel & 0xff) * f;
                }
            }
            const auto channel = [rounding, shift](std::int32_t sum) {
                return static_cast<std::uint32_t>(std::clamp((sum + rounding) >> shift, 0, 0xff));
            };
            out[x] = channel(alpha) << 24 | channel(red) << 16 | channel(green) << 8 | channel(blue);
#endif
        }
    }
}

}  // namespace kestrova::drawing::internal
