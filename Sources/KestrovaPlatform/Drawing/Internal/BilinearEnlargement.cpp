#include "KestrovaPlatform/Drawing/Internal/BilinearEnlargement.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "KestrovaPlatform/Drawing/Internal/PixelCompositing.h"
#include "KestrovaPlatform/Drawing/Internal/ScreenBlendWide.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrova::drawing::internal {

// pixman's bilinear filter (the SSE2 scaled paths Cairo's paint takes here, and its C interpolation alike) weighs
// the two rows of a sample by 128 - w and w, w being the top seven fraction bits of the sample's position, the two
// columns likewise, sums the four products of each channel in 32 bits and keeps the sum shifted right by 14: no
// rounding, and nothing rounded on the way. An enlargement by two or four on whole device pixels weighs by
// multiples of 32 or 16 only; divided by the power of two all of an axis's weights share, the sums stay within 16
// bits, and shifting a sum right by what is left of the 14 bits gives the same quotient.

namespace {

constexpr std::int64_t fixedOne = 65536;

std::int64_t sampleAt(const SampledAxis& axis, int pixel) {
    return axis.first + static_cast<std::int64_t>(pixel) * (fixedOne / axis.factor);
}

// The power of two (its exponent) every weight of the axis shares: the samples repeat after `factor` pixels.
int sharedWeightBits(const SampledAxis& axis) {
    int bits = 7;
    for (int phase = 0; phase < axis.factor; ++phase) {
        const int weight = bilinearWeight(sampleAt(axis, phase));
        if (weight != 0) bits = std::min(bits, std::countr_zero(static_cast<unsigned>(weight)));
    }
    return bits;
}

// A device pixel's sample along one axis: the image pixel before it and the two weights, divided by 2^bits.
struct Sample {
    std::int64_t index;
    std::uint16_t near;
    std::uint16_t far;
};

Sample sampleOf(const SampledAxis& axis, int bits, int pixel) {
    const std::int64_t sample = sampleAt(axis, pixel);
    const int weight = bilinearWeight(sample);
    return {sample >> 16, static_cast<std::uint16_t>((128 - weight) >> bits),
            static_cast<std::uint16_t>(weight >> bits)};
}

// One device row's sums of the two image rows it samples, near · top + far · bottom, byte by byte into 16 bits.
void sumRowsScalar(std::uint16_t* sums, const std::uint8_t* top, const std::uint8_t* bottom, int bytes,
                   std::uint16_t near, std::uint16_t far) {
    for (int i = 0; i < bytes; ++i) sums[i] = static_cast<std::uint16_t>(near * top[i] + far * bottom[i]);
}

#if defined(__SSE2__)
void sumRows(std::uint16_t* sums, const std::uint8_t* top, const std::uint8_t* bottom, int bytes, std::uint16_t near,
             std::uint16_t far) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i nearLanes = _mm_set1_epi16(static_cast<short>(near));
    const __m128i farLanes = _mm_set1_epi16(static_cast<short>(far));
    int i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + i));
        const __m128i low = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(t, zero), nearLanes),
                                          _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), farLanes));
        const __m128i high = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(t, zero), nearLanes),
                                           _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), farLanes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i + 8), high);
    }
    sumRowsScalar(sums + i, top + i, bottom + i, bytes - i, near, far);
}

// The enlarged row, `groups` x F pixels from the box's first, each a group's phase: phase r of group k is
// near[r] · sums[at[r] + k] + far[r] · sums[at[r] + k + 1] (pixels of four channels), shifted right. Two groups
// a step; `groups` is even.
template <int F>
void enlargeRow(std::uint32_t* enlarged, const std::uint16_t* sums, const int* at, const std::uint16_t* near,
                const std::uint16_t* far, int groups, int shift) {
    __m128i nearLanes[F];
    __m128i farLanes[F];
    for (int r = 0; r < F; ++r) {
        nearLanes[r] = _mm_set1_epi16(static_cast<short>(near[r]));
        farLanes[r] = _mm_set1_epi16(static_cast<short>(far[r]));
    }
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (int k = 0; k < groups; k += 2) {
        __m128i phase[F];
        for (int r = 0; r < F; ++r) {
            const std::uint16_t* s = sums + static_cast<std::ptrdiff_t>(at[r] + k) * 4;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
            phase[r] = _mm_add_epi16(_mm_mullo_epi16(a, nearLanes[r]), _mm_mullo_epi16(b, farLanes[r]));
        }
        // phase[r] holds groups k and k + 1 of phase r; the pixels go group by group, phase by phase.
        auto* out = reinterpret_cast<__m128i*>(enlarged + static_cast<std::ptrdiff_t>(k) * F);
        if constexpr (F == 2) {
            const __m128i first = _mm_srl_epi16(_mm_unpacklo_epi64(phase[0], phase[1]), count);
            const __m128i second = _mm_srl_epi16(_mm_unpackhi_epi64(phase[0], phase[1]), count);
            _mm_storeu_si128(out, _mm_packus_epi16(first, second));
        } else {
            const __m128i first01 = _mm_srl_epi16(_mm_unpacklo_epi64(phase[0], phase[1]), count);
            const __m128i first23 = _mm_srl_epi16(_mm_unpacklo_epi64(phase[2], phase[3]), count);
            const __m128i second01 = _mm_srl_epi16(_mm_unpackhi_epi64(phase[0], phase[1]), count);
            const __m128i second23 = _mm_srl_epi16(_mm_unpackhi_epi64(phase[2], phase[3]), count);
            _mm_storeu_si128(out, _mm_packus_epi16(first01, first23));
            _mm_storeu_si128(out + 1, _mm_packus_epi16(second01, second23));
        }
    }
}
#endif

#if defined(__x86_64__)
[[gnu::target("avx2")]] void sumRowsWide(std::uint16_t* sums, const std::uint8_t* top, const std::uint8_t* bottom,
                                         int bytes, std::uint16_t near, std::uint16_t far) {
    const __m256i nearLanes = _mm256_set1_epi16(static_cast<short>(near));
    const __m256i farLanes = _mm256_set1_epi16(static_cast<short>(far));
    int i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m256i t = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top + i)));
        const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i),
                            _mm256_add_epi16(_mm256_mullo_epi16(t, nearLanes), _mm256_mullo_epi16(b, farLanes)));
    }
    sumRowsScalar(sums + i, top + i, bottom + i, bytes - i, near, far);
}

// (Helpers, not lambdas: a lambda does not take its function's target.)
template <bool faded>
[[gnu::target("avx2")]] inline __m256i screenedEight(__m256i low, __m256i high, __m256i target, __m256i alpha) {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_packus_epi16(screenWide<faded>(low, _mm256_unpacklo_epi8(target, zero), alpha),
                               screenWide<faded>(high, _mm256_unpackhi_epi8(target, zero), alpha));
}

// Eight enlarged pixels screened onto the destination's next eight, or its first `count` of them; pixman gives
// `low` and `high` as a run's bytes unpack: pixels 0, 1, 4, 5 and 2, 3, 6, 7. A run enlarged to nothing (between
// the glows) leaves the destination as it is, so it is not read.
template <bool faded>
[[gnu::target("avx2")]] inline void screenEightWide(std::uint8_t* d, __m256i low, __m256i high, int count,
                                                    __m256i alpha) {
    const __m256i any = _mm256_or_si256(low, high);
    if (_mm256_testz_si256(any, any)) return;
    if (count >= 8) {
        auto* pixels = reinterpret_cast<__m256i*>(d);
        _mm256_storeu_si256(pixels, screenedEight<faded>(low, high, _mm256_loadu_si256(pixels), alpha));
    } else {
        auto* pixels = reinterpret_cast<int*>(d);
        const __m256i mask = firstPixels(count);
        _mm256_maskstore_epi32(pixels, mask,
                               screenedEight<faded>(low, high, _mm256_maskload_epi32(pixels, mask), alpha));
    }
}

// As enlargeRow, four groups a step, each enlarged pixel screened straight onto the destination row `d` (`count`
// pixels from the first group's first). Unpacking works within each 128-bit half: the low half holds groups k and
// k + 1, the high half k + 2 and k + 3.
template <int F, bool faded>
[[gnu::target("avx2")]] void screenEnlargedRowWide(std::uint8_t* d, int count, const std::uint16_t* sums,
                                                   const int* at, const std::uint16_t* near,
                                                   const std::uint16_t* far, int shift, std::uint8_t maskAlpha) {
    __m256i nearLanes[F];
    __m256i farLanes[F];
    for (int r = 0; r < F; ++r) {
        nearLanes[r] = _mm256_set1_epi16(static_cast<short>(near[r]));
        farLanes[r] = _mm256_set1_epi16(static_cast<short>(far[r]));
    }
    const __m256i alpha = _mm256_set1_epi16(static_cast<short>(maskAlpha));
    const __m128i bits = _mm_cvtsi32_si128(shift);
    for (int k = 0, i = 0; i < count; k += 4) {
        __m256i phase[F];
        for (int r = 0; r < F; ++r) {
            const std::uint16_t* s = sums + static_cast<std::ptrdiff_t>(at[r] + k) * 4;
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4));
            phase[r] = _mm256_add_epi16(_mm256_mullo_epi16(a, nearLanes[r]), _mm256_mullo_epi16(b, farLanes[r]));
        }
        if constexpr (F == 2) {
            // Pixels 0, 1, 4, 5 and 2, 3, 6, 7 of the run already.
            screenEightWide<faded>(d + i * 4, _mm256_srl_epi16(_mm256_unpacklo_epi64(phase[0], phase[1]), bits),
                                   _mm256_srl_epi16(_mm256_unpackhi_epi64(phase[0], phase[1]), bits), count - i,
                                   alpha);
            i += 8;
        } else {
            // Pixels 0, 1, 8, 9; 2, 3, 10, 11; 4, 5, 12, 13; 6, 7, 14, 15.
            const __m256i first01 = _mm256_srl_epi16(_mm256_unpacklo_epi64(phase[0], phase[1]), bits);
            const __m256i first23 = _mm256_srl_epi16(_mm256_unpacklo_epi64(phase[2], phase[3]), bits);
            const __m256i second01 = _mm256_srl_epi16(_mm256_unpackhi_epi64(phase[0], phase[1]), bits);
            const __m256i second23 = _mm256_srl_epi16(_mm256_unpackhi_epi64(phase[2], phase[3]), bits);
            screenEightWide<faded>(d + i * 4, _mm256_permute2x128_si256(first01, second01, 0x20),
                                   _mm256_permute2x128_si256(first23, second23, 0x20), count - i, alpha);
            i += 8;
            if (i >= count) break;
            screenEightWide<faded>(d + i * 4, _mm256_permute2x128_si256(first01, second01, 0x31),
                                   _mm256_permute2x128_si256(first23, second23, 0x31), count - i, alpha);
            i += 8;
        }
    }
}
#endif

[[maybe_unused]] void enlargeRowScalar(std::uint32_t* enlarged, const std::uint16_t* sums, const int* at, const std::uint16_t* near,
                      const std::uint16_t* far, int factor, int groups, int shift) {
    for (int k = 0; k < groups; ++k) {
        for (int r = 0; r < factor; ++r) {
            const std::uint16_t* s = sums + static_cast<std::ptrdiff_t>(at[r] + k) * 4;
            std::uint32_t pixel = 0;
            for (int c = 0; c < 4; ++c) {
                const std::uint32_t sum = static_cast<std::uint16_t>(near[r] * s[c] + far[r] * s[c + 4]);
                pixel |= (sum >> shift) << (8 * c);
            }
            enlarged[k * factor + r] = pixel;
        }
    }
}

}  // namespace

std::optional<SampledAxis> sampledAxis(double scale, double origin) {
    if (scale != 2 && scale != 4) return std::nullopt;
    // The device pixel's centre taken back into the image, less the filter's half pixel.
    const double first = std::ldexp((0.5 - origin) / scale - 0.5, 16);
    if (!(std::floor(first) == first && std::abs(first) < 2147483648.0)) return std::nullopt;
    return SampledAxis{static_cast<int>(scale), static_cast<std::int64_t>(first)};
}

bool screensEnlargedExactly(const SampledAxis& x, const SampledAxis& y) {
    const auto factorKept = [](int factor) { return factor == 2 || factor == 4; };
    return factorKept(x.factor) && factorKept(y.factor) && 14 - sharedWeightBits(x) - sharedWeightBits(y) <= 8;
}

void screenEnlargedPixels(std::uint32_t* destination, int destinationStride, PixelBounds box,
                          const std::uint32_t* source, int width, int height, const SampledAxis& x,
                          const SampledAxis& y, std::uint8_t maskAlpha, VectorInstructions instructions) {
    if (maskAlpha == 0 || box.width <= 0 || box.height <= 0 || width <= 0 || height <= 0) return;
    const int columnBits = sharedWeightBits(x);
    const int rowBits = sharedWeightBits(y);
    const int shift = 14 - columnBits - rowBits;
    const int factor = x.factor;
#if defined(__x86_64__)
    const bool wide = instructions == VectorInstructions::widest && hasWideVectors();
#else
    (void)instructions;
#endif
    // The box's columns in groups of `factor`, one pixel of each phase from the box's first: phase r of group k
    // samples the image column firstColumn + at[r] + k and the next.
    int at[4];
    std::uint16_t near[4];
    std::uint16_t far[4];
    const std::int64_t firstColumn = sampleOf(x, columnBits, box.x).index;
    for (int r = 0; r < factor; ++r) {
        const Sample sample = sampleOf(x, columnBits, box.x + r);
        at[r] = static_cast<int>(sample.index - firstColumn);
        near[r] = sample.near;
        far[r] = sample.far;
    }
    const int groups = (box.width + factor - 1) / factor;
    // Runs of four groups, and the sums the last run's last vector reads.
    const int columns = at[factor - 1] + groups + 4 + 2;
    thread_local std::vector<std::uint16_t> sums;
    thread_local std::vector<std::uint32_t> enlarged;
    sums.assign(static_cast<std::size_t>(columns) * 4, 0);
    enlarged.resize(static_cast<std::size_t>(groups + 4) * factor);
    // The columns of `sums` (from firstColumn) within the image; the others stay 0.
    const int from = static_cast<int>(std::clamp<std::int64_t>(-firstColumn, 0, columns));
    const int to = static_cast<int>(std::clamp<std::int64_t>(width - firstColumn, from, columns));
    if (from == to) return;
    for (int deviceY = box.y; deviceY < box.y + box.height; ++deviceY) {
        const Sample row = sampleOf(y, rowBits, deviceY);
        const std::uint32_t* top = row.index >= 0 && row.index < height ? source + row.index * width : nullptr;
        const std::uint32_t* bottom =
            row.index + 1 >= 0 && row.index + 1 < height ? source + (row.index + 1) * width : nullptr;
        if (!top && !bottom) continue;
        const std::uint16_t rowNear = top ? row.near : 0;
        const std::uint16_t rowFar = bottom ? row.far : 0;
        // A row outside the image is read as the other, weighed 0.
        const auto* t = reinterpret_cast<const std::uint8_t*>((top ? top : bottom) + firstColumn + from);
        const auto* b = reinterpret_cast<const std::uint8_t*>((bottom ? bottom : top) + firstColumn + from);
        std::uint16_t* rowSums = sums.data() + static_cast<std::ptrdiff_t>(from) * 4;
        const int bytes = (to - from) * 4;
#if defined(__x86_64__)
        if (wide) {
            sumRowsWide(rowSums, t, b, bytes, rowNear, rowFar);
        } else
#endif
        {
#if defined(__SSE2__)
            sumRows(rowSums, t, b, bytes, rowNear, rowFar);
#else
            sumRowsScalar(rowSums, t, b, bytes, rowNear, rowFar);
#endif
        }
#if defined(__x86_64__)
        if (wide) {
            auto* d = reinterpret_cast<std::uint8_t*>(destination + static_cast<std::ptrdiff_t>(deviceY) *
                                                                        destinationStride + box.x);
            const bool opaque = maskAlpha == 0xff;
            if (factor == 2) {
                (opaque ? screenEnlargedRowWide<2, false> : screenEnlargedRowWide<2, true>)(
                    d, box.width, sums.data(), at, near, far, shift, maskAlpha);
            } else {
                (opaque ? screenEnlargedRowWide<4, false> : screenEnlargedRowWide<4, true>)(
                    d, box.width, sums.data(), at, near, far, shift, maskAlpha);
            }
            continue;
        }
#endif
        // Four groups a run, into the enlarged row, which is then screened.
        const int runs = (groups + 3) / 4 * 4;
#if defined(__SSE2__)
        if (factor == 2) {
            enlargeRow<2>(enlarged.data(), sums.data(), at, near, far, runs, shift);
        } else {
            enlargeRow<4>(enlarged.data(), sums.data(), at, near, far, runs, shift);
        }
#else
        enlargeRowScalar(enlarged.data(), sums.data(), at, near, far, factor, runs, shift);
#endif
        screenPixels(destination, destinationStride, {box.x, deviceY, box.width, 1}, enlarged.data(), 0, box.x,
                     deviceY, maskAlpha, nullptr, VectorInstructions::baseline);
    }
}

}  // namespace kestrova::drawing::internal
