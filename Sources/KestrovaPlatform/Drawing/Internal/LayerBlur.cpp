#include "KestrovaPlatform/Drawing/Internal/LayerBlur.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The four channels of a pixel lie side by side in the planes below, in the order of the pixel's bytes in memory,
// so one step of a pass moves four sums at once. Each channel's sums are made by the same additions and
// subtractions in the same order as a pass over that channel alone, so the pixels are those of one plane per
// channel, bit for bit.
constexpr int channelCount = 4;
constexpr int alphaLane = std::endian::native == std::endian::little ? 3 : 0;

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Bytes4 = std::uint8_t __attribute__((vector_size(4)));

// The steps below are inlined into each compilation of the blur (always, also unoptimised: a vector handed to a
// function compiled for other instructions would not be passed where it expects it).
[[gnu::always_inline]] inline Floats4 load4(const float* at) {
    Floats4 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
[[gnu::always_inline]] inline void store4(float* at, Floats4 value) { std::memcpy(at, &value, sizeof value); }

// Where along a line of `length` values a pass of that radius adds a value entering the box (before
// `enteringEnd`) and takes one leaving it (from `leavingStart`): the line's steps fall into three runs, each
// with the same work at every step, and no step asks. Only the steps before `stop` are made: a value depends only
// on the steps before it, so those values are the line's whole pass's.
template <typename Steps>
[[gnu::always_inline]] inline void passRuns(int length, int radius, int stop, const Steps& steps) {
    const int enteringEnd = std::clamp(length - radius - 1, 0, length);
    const int leavingStart = std::clamp(radius, 0, length);
    const int end = std::clamp(stop, 0, length);
    const int firstEnd = std::min(std::min(enteringEnd, leavingStart), end);
    const int secondEnd = std::min(std::max(enteringEnd, leavingStart), end);
    steps.template operator()<true, false>(0, firstEnd);
    if (enteringEnd < leavingStart) {
        steps.template operator()<false, false>(firstEnd, secondEnd);
    } else {
        steps.template operator()<true, true>(firstEnd, secondEnd);
    }
    steps.template operator()<false, true>(secondEnd, end);
}

// The part of a pass that later passes read: its lines from `firstLine` to before `lineEnd`, each only up to
// `stop` along it (every line still starts at its beginning, so its sums run as over the whole line).
// Where a blur writes its pixels within the box it was asked for: the first of them, and the rows `stride` pixels
// apart (the image's own rows, or those of a buffer that takes them instead).
struct BlurredRows {
    std::uint32_t* first;
    std::size_t stride;
};

struct PassPart {
    int firstLine = 0;
    int lineEnd = 0;
    int stop = 0;
};

// What each of the three row passes and three column passes of a box `width` by `height` must work out for the
// pixels within `needed` (in the box's own coordinates) to come out of the last pass as from the whole passes, and
// the rows and columns of the box read into the planes first (from the first of each). Worked back from the last
// pass: a pass's value at a place along its line takes the values of the pass before up to its radius further on.
struct BlurParts {
    std::array<PassPart, 3> rowPasses;
    std::array<PassPart, 3> columnPasses;
    int rowsRead = 0;
    int columnsRead = 0;
};

BlurParts blurParts(int width, int height, const std::array<int, 3>& sizes, const PixelBounds& needed) {
    BlurParts parts;
    int columnsFrom = needed.x;
    int columnsTo = needed.x + needed.width;
    int rowsTo = needed.y + needed.height;
    for (int pass = 2; pass >= 0; --pass) {
        const int radius = (sizes[static_cast<std::size_t>(pass)] - 1) / 2;
        parts.columnPasses[static_cast<std::size_t>(pass)] = {columnsFrom, columnsTo, rowsTo};
        rowsTo = std::min(height, rowsTo + radius + 1);
        parts.rowPasses[static_cast<std::size_t>(pass)] = {0, rowsTo, columnsTo};
        columnsFrom = 0;
        columnsTo = std::min(width, columnsTo + radius + 1);
    }
    parts.rowsRead = rowsTo;
    parts.columnsRead = columnsTo;
    return parts;
}

// Rows whose sums move together in a row pass: four running sums, one pixel's four channels each, that do not wait
// on one another (a box's last rows repeat its last row, which writes the same values again). Each sum stays a
// pixel wide: packing two rows' pixels into one wider vector costs more in moving them there and back than it saves.
constexpr int rowsAtOnce = 4;

// One box pass along each row of `width` pixels, outside counted as 0, over the rows and up to the column `part`
// names.
[[gnu::always_inline]] inline void blurRowPass(const float* in, float* out, int width, const PassPart& part,
                                               int radius) {
    const float scale = 1.0f / static_cast<float>(2 * radius + 1);
    const std::size_t rowLength = static_cast<std::size_t>(width) * channelCount;
    for (int row = part.firstLine; row < part.lineEnd; row += rowsAtOnce) {
        std::array<const float*, rowsAtOnce> source{};
        std::array<float*, rowsAtOnce> target{};
        for (int k = 0; k < rowsAtOnce; ++k) {
            const std::size_t at = static_cast<std::size_t>(std::min(row + k, part.lineEnd - 1)) * rowLength;
            source[k] = in + at;
            target[k] = out + at;
        }
        std::array<Floats4, rowsAtOnce> sums{};
        for (int i = 0; i <= std::min(radius, width - 1); ++i) {
            const std::size_t at = static_cast<std::size_t>(i) * channelCount;
            for (int k = 0; k < rowsAtOnce; ++k) sums[k] += load4(source[k] + at);
        }
        passRuns(width, radius, part.stop, [&]<bool entering, bool leaving>(int from, int to) {
            for (int i = from; i < to; ++i) {
                const std::size_t at = static_cast<std::size_t>(i) * channelCount;
                const std::size_t enters = static_cast<std::size_t>(i + radius + 1) * channelCount;
                const std::size_t leaves = static_cast<std::size_t>(i - radius) * channelCount;
                for (int k = 0; k < rowsAtOnce; ++k) {
                    store4(target[k] + at, sums[k] * scale);
                    if constexpr (entering) sums[k] += load4(source[k] + enters);
                    if constexpr (leaving) sums[k] -= load4(source[k] + leaves);
                }
            }
        });
    }
}

// One step of a column pass over a row: its output from the sums, then the rows entering and leaving added to
// and taken from them, in that order.
template <bool entering, bool leaving>
[[gnu::always_inline]] inline void columnStep(float* __restrict sum, float* __restrict target,
                                              const float* __restrict enters, const float* __restrict leaves,
                                              std::size_t rowLength, float scale) {
    for (std::size_t j = 0; j < rowLength; ++j) {
        float value = sum[j];
        target[j] = value * scale;
        if constexpr (entering) value += enters[j];
        if constexpr (leaving) value -= leaves[j];
        sum[j] = value;
    }
}

// One box pass down each column of `height` rows of `rowLength` values (rows `stride` values apart), outside
// counted as 0, down to the row `stop`: the sums of all columns move a row at a time, so the pass reads and writes
// memory in order.
[[gnu::always_inline]] inline void blurLinesPass(const float* in, float* out, float* sum, std::size_t rowLength,
                                                 std::size_t stride, int height, int stop, int radius) {
    const float scale = 1.0f / static_cast<float>(2 * radius + 1);
    const auto rowOf = [&](const float* plane, int row) { return plane + static_cast<std::size_t>(row) * stride; };
    std::fill(sum, sum + rowLength, 0.0f);
    for (int i = 0; i <= std::min(radius, height - 1); ++i) {
        const float* __restrict source = rowOf(in, i);
        for (std::size_t j = 0; j < rowLength; ++j) sum[j] += source[j];
    }
    passRuns(height, radius, stop, [&]<bool entering, bool leaving>(int from, int to) {
        for (int i = from; i < to; ++i) {
            columnStep<entering, leaving>(sum, out + static_cast<std::size_t>(i) * stride,
                                          entering ? rowOf(in, i + radius + 1) : nullptr,
                                          leaving ? rowOf(in, i - radius) : nullptr, rowLength, scale);
        }
    });
}

// A row of premultiplied pixels into the plane, and back: clamped to 0...255, colour to its alpha (premultiplied
// colour never exceeds it), and rounded half away from zero, as lround does. The whole part of a float in 0...255
// and its fraction are exact, and the fraction is at least one half exactly when adding one half reaches the next
// integer, so rounding needs no wider type.
#if defined(__SSE2__)
[[gnu::always_inline]] inline void pixelsToPlane(const std::uint32_t* pixels, float* plane, int count) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 4 <= count; x += 4) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + x));
        const __m128i low = _mm_unpacklo_epi8(bytes, zero);
        const __m128i high = _mm_unpackhi_epi8(bytes, zero);
        float* out = plane + static_cast<std::size_t>(x) * channelCount;
        _mm_storeu_ps(out, _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)));
        _mm_storeu_ps(out + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)));
        _mm_storeu_ps(out + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)));
        _mm_storeu_ps(out + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero)));
    }
    for (; x < count; ++x) {
        const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(pixels[x]));
        const __m128i words = _mm_unpacklo_epi8(bytes, zero);
        _mm_storeu_ps(plane + static_cast<std::size_t>(x) * channelCount,
                      _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)));
    }
}

// One pixel's channels as whole numbers, clamped and rounded.
[[gnu::always_inline]] inline __m128i roundedChannels(const float* channels) {
    const __m128 value = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(channels), _mm_setzero_ps()), _mm_set1_ps(255));
    const __m128 limited = _mm_min_ps(value, _mm_shuffle_ps(value, value, _MM_SHUFFLE(alphaLane, alphaLane, alphaLane, alphaLane)));
    const __m128i whole = _mm_cvttps_epi32(limited);
    const __m128 fraction = _mm_sub_ps(limited, _mm_cvtepi32_ps(whole));
    return _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f))));
}

[[gnu::always_inline]] inline void planeToPixels(const float* plane, std::uint32_t* pixels, int count) {
    int x = 0;
    for (; x + 4 <= count; x += 4) {
        const float* in = plane + static_cast<std::size_t>(x) * channelCount;
        const __m128i low = _mm_packs_epi32(roundedChannels(in), roundedChannels(in + 4));
        const __m128i high = _mm_packs_epi32(roundedChannels(in + 8), roundedChannels(in + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + x), _mm_packus_epi16(low, high));
    }
    for (; x < count; ++x) {
        const __m128i words = _mm_packs_epi32(roundedChannels(plane + static_cast<std::size_t>(x) * channelCount), _mm_setzero_si128());
        pixels[x] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
    }
}
#else
[[gnu::always_inline]] inline void pixelsToPlane(const std::uint32_t* pixels, float* plane, int count) {
    for (int x = 0; x < count; ++x) {
        Bytes4 bytes;
        std::memcpy(&bytes, pixels + x, sizeof bytes);
        store4(plane + static_cast<std::size_t>(x) * channelCount, __builtin_convertvector(bytes, Floats4));
    }
}

[[gnu::always_inline]] inline void planeToPixels(const float* plane, std::uint32_t* pixels, int count) {
    const Floats4 zero{};
    const Floats4 full{255, 255, 255, 255};
    const Floats4 half{0.5f, 0.5f, 0.5f, 0.5f};
    for (int x = 0; x < count; ++x) {
        Floats4 value = load4(plane + static_cast<std::size_t>(x) * channelCount);
        value = value < zero ? zero : value;
        value = full < value ? full : value;
        const Floats4 alpha = __builtin_shufflevector(value, value, alphaLane, alphaLane, alphaLane, alphaLane);
        value = alpha < value ? alpha : value;
        Ints4 whole = __builtin_convertvector(value, Ints4);
        whole -= value - __builtin_convertvector(whole, Floats4) >= half;
        const Bytes4 bytes = __builtin_convertvector(whole, Bytes4);
        std::memcpy(pixels + x, &bytes, sizeof bytes);
    }
}
#endif

#if defined(__x86_64__)
// The same two conversions on AVX2, two pixels to a vector (eight at a step), with the same clamping and rounding; a
// row's last pixels that do not fill a step go as above.
[[gnu::target("avx2")]] inline void pixelsToPlaneWide(const std::uint32_t* pixels, float* plane, int count) {
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m256i eight = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + x));
        const __m128i low = _mm256_castsi256_si128(eight);
        const __m128i high = _mm256_extracti128_si256(eight, 1);
        float* out = plane + static_cast<std::size_t>(x) * channelCount;
        _mm256_storeu_ps(out, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(low)));
        _mm256_storeu_ps(out + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(low, low))));
        _mm256_storeu_ps(out + 16, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(high)));
        _mm256_storeu_ps(out + 24, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(high, high))));
    }
    for (; x + 2 <= count; x += 2) {
        const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + x));
        _mm256_storeu_ps(plane + static_cast<std::size_t>(x) * channelCount,
                         _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(two)));
    }
    pixelsToPlane(pixels + x, plane + static_cast<std::size_t>(x) * channelCount, count - x);
}

// Two pixels' channels as whole numbers, clamped and rounded as `roundedChannels` does.
[[gnu::target("avx2")]] inline __m256i roundedChannelsWide(const float* channels) {
    const __m256 value =
        _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(channels), _mm256_setzero_ps()), _mm256_set1_ps(255));
    const __m256 limited =
        _mm256_min_ps(value, _mm256_permute_ps(value, _MM_SHUFFLE(alphaLane, alphaLane, alphaLane, alphaLane)));
    const __m256i whole = _mm256_cvttps_epi32(limited);
    const __m256 fraction = _mm256_sub_ps(limited, _mm256_cvtepi32_ps(whole));
    return _mm256_sub_epi32(whole, _mm256_castps_si256(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OS)));
}

[[gnu::target("avx2")]] inline void planeToPixelsWide(const float* plane, std::uint32_t* pixels, int count) {
    // The packs work within each half of a vector: the eight pixels come out as 0, 2, 4, 6 | 1, 3, 5, 7.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        const float* in = plane + static_cast<std::size_t>(x) * channelCount;
        const __m256i low = _mm256_packs_epi32(roundedChannelsWide(in), roundedChannelsWide(in + 8));
        const __m256i high = _mm256_packs_epi32(roundedChannelsWide(in + 16), roundedChannelsWide(in + 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels + x),
                            _mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order));
    }
    planeToPixels(plane + static_cast<std::size_t>(x) * channelCount, pixels + x, count - x);
}
#endif

// A layer whose every pixel is its alpha times one colour whose channels are each 0 or 1 (a white shape's mask, a
// black shadow): the colour's channels are each the alpha channel or zero throughout, so the passes over them give
// the alpha's values or zeros (a pass over zeros adds and takes only zeros), and blurring the alpha alone gives every
// channel, bit for bit. The answer is that colour at alpha 1 (`alpha * colour` is then the pixel), none when the
// box's pixels are not all such.
std::optional<std::uint32_t> alphaTimesOneColour(const std::uint32_t* pixels, std::size_t stride,
                                                 const PixelBounds& content) {
    const auto rowAt = [&](int y) { return pixels + static_cast<std::size_t>(content.y + y) * stride + content.x; };
    std::uint32_t first = 0;
    for (int y = 0; y < content.height && first == 0; ++y) {
        const std::uint32_t* row = rowAt(y);
        for (int x = 0; x < content.width && first == 0; ++x) first = row[x];
    }
    const std::uint32_t alpha = first >> 24;
    if (alpha == 0) return std::nullopt;
    std::uint32_t colour = 1u << 24;
    for (const int shift : {16, 8, 0}) {
        const std::uint32_t channel = (first >> shift) & 0xff;
        if (channel == alpha) {
            colour |= 1u << shift;
        } else if (channel != 0) {
            return std::nullopt;
        }
    }
    const std::uint32_t channels = colour * 0xffu;
    for (int y = 0; y < content.height; ++y) {
        const std::uint32_t* row = rowAt(y);
        bool alike = true;
        for (int x = 0; x < content.width; ++x) {
            const std::uint32_t alphaInEveryByte = (row[x] >> 24) * 0x01010101u;
            alike &= row[x] == (alphaInEveryByte & channels);
        }
        if (!alike) return std::nullopt;
    }
    return colour;
}

// `rows` rows of `length` values (`inStride` apart) written as `length` rows of `rows` values (`outStride` apart),
// four by four where the vector instructions allow.
[[gnu::always_inline]] inline void transpose(const float* __restrict in, int inStride, float* __restrict out,
                                             int outStride, int rows, int length) {
    const auto at = [](int row, int column, int rowLength) {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(rowLength) + static_cast<std::size_t>(column);
    };
    int row = 0;
#if defined(__SSE2__)
    for (; row + 4 <= rows; row += 4) {
        int column = 0;
        for (; column + 4 <= length; column += 4) {
            __m128 a = _mm_loadu_ps(in + at(row, column, inStride));
            __m128 b = _mm_loadu_ps(in + at(row + 1, column, inStride));
            __m128 c = _mm_loadu_ps(in + at(row + 2, column, inStride));
            __m128 d = _mm_loadu_ps(in + at(row + 3, column, inStride));
            _MM_TRANSPOSE4_PS(a, b, c, d);
            _mm_storeu_ps(out + at(column, row, outStride), a);
            _mm_storeu_ps(out + at(column + 1, row, outStride), b);
            _mm_storeu_ps(out + at(column + 2, row, outStride), c);
            _mm_storeu_ps(out + at(column + 3, row, outStride), d);
        }
        for (; column < length; ++column) {
            for (int k = 0; k < 4; ++k) out[at(column, row + k, outStride)] = in[at(row + k, column, inStride)];
        }
    }
#endif
    for (; row < rows; ++row) {
        for (int column = 0; column < length; ++column) out[at(column, row, outStride)] = in[at(row, column, inStride)];
    }
}

// The alpha of a row of pixels into the plane, and back: the value clamped to 0...255 and rounded half away from
// zero as the four channels' are, then given to the colour's channels (the bytes of `channels` are 0xff or 0).
[[gnu::always_inline]] inline void alphasToPlane(const std::uint32_t* pixels, float* plane, int count) {
    int x = 0;
#if defined(__SSE2__)
    for (; x + 4 <= count; x += 4) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + x));
        _mm_storeu_ps(plane + x, _mm_cvtepi32_ps(_mm_srli_epi32(words, 24)));
    }
#endif
    for (; x < count; ++x) plane[x] = static_cast<float>(pixels[x] >> 24);
}

[[gnu::always_inline]] inline void planeToAlphas(const float* plane, std::uint32_t* pixels, int count,
                                                 std::uint32_t channels) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi32(static_cast<int>(channels));
    for (; x + 4 <= count; x += 4) {
        const __m128 value = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(plane + x), _mm_setzero_ps()), _mm_set1_ps(255));
        const __m128i whole = _mm_cvttps_epi32(value);
        const __m128 fraction = _mm_sub_ps(value, _mm_cvtepi32_ps(whole));
        const __m128i rounded = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f))));
        const __m128i twice = _mm_or_si128(rounded, _mm_slli_epi32(rounded, 8));
        const __m128i everyByte = _mm_or_si128(twice, _mm_slli_epi32(twice, 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + x), _mm_and_si128(everyByte, mask));
    }
#endif
    for (; x < count; ++x) {
        const float value = std::min(plane[x] > 0.0f ? plane[x] : 0.0f, 255.0f);
        const auto whole = static_cast<std::uint32_t>(value);
        const std::uint32_t rounded = whole + (value - static_cast<float>(whole) >= 0.5f ? 1u : 0u);
        pixels[x] = rounded * 0x01010101u & channels;
    }
}

// The box blurred as above when its pixels are all its alpha times one colour (see alphaTimesOneColour): the alpha
// alone, one value per pixel. A pass along the rows is made as a pass down the columns of the plane turned over,
// so both move whole rows of sums at a time; each value gets the additions and subtractions, in the same order, of
// the pass over that channel of the four, and so the same bits.
[[gnu::always_inline]] inline void blurAlphaBox(std::uint32_t* pixels, std::size_t stride, const PixelBounds& box,
                                                const std::array<int, 3>& sizes, const BlurParts& parts,
                                                const PixelBounds& needed, std::uint32_t colour,
                                                const BlurredRows& out) {
    const int width = box.width;
    const int height = box.height;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const auto rowAt = [&](int y) { return pixels + static_cast<std::size_t>(box.y + y) * stride + box.x; };
    // `plane` holds a row of the box per row (a column per row between a row pass and its turning back), `turned`
    // a column per row.
    const std::unique_ptr<float[]> plane = std::make_unique_for_overwrite<float[]>(count);
    const std::unique_ptr<float[]> turned = std::make_unique_for_overwrite<float[]>(count);
    const std::unique_ptr<float[]> sums =
        std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(std::max(width, height)));
    for (int y = 0; y < parts.rowsRead; ++y) {
        alphasToPlane(rowAt(y), plane.get() + static_cast<std::size_t>(y) * width, parts.columnsRead);
    }
    int columnsRead = parts.columnsRead;
    for (std::size_t pass = 0; pass < sizes.size(); ++pass) {
        const int radius = (sizes[pass] - 1) / 2;
        const PassPart& rows = parts.rowPasses[pass];
        const PassPart& columns = parts.columnPasses[pass];
        transpose(plane.get(), width, turned.get(), height, rows.lineEnd, columnsRead);
        blurLinesPass(turned.get(), plane.get(), sums.get(), static_cast<std::size_t>(rows.lineEnd),
                      static_cast<std::size_t>(height), width, rows.stop, radius);
        transpose(plane.get(), height, turned.get(), width, rows.stop, rows.lineEnd);
        blurLinesPass(turned.get() + columns.firstLine, plane.get() + columns.firstLine, sums.get(),
                      static_cast<std::size_t>(columns.lineEnd - columns.firstLine), static_cast<std::size_t>(width),
                      height, columns.stop, radius);
        columnsRead = columns.lineEnd;
    }
    for (int y = needed.y; y < needed.y + needed.height; ++y) {
        planeToAlphas(plane.get() + static_cast<std::size_t>(y) * width + needed.x,
                      out.first + static_cast<std::size_t>(y - needed.y) * out.stride, needed.width, colour * 0xffu);
    }
}

// The box of the image (`stride` pixels a row) blurred in place by the three passes each way; `toPlane` and
// `toPixels` convert a row (`pixelsToPlane` and `planeToPixels`, or their wider forms).
template <auto toPlane, auto toPixels>
[[gnu::always_inline]] inline void blurBox(std::uint32_t* pixels, std::size_t stride, const PixelBounds& box,
                                           const std::array<int, 3>& sizes, const BlurParts& parts,
                                           const PixelBounds& needed, const BlurredRows& out) {
    const std::size_t count = static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height);
    const std::size_t rowLength = static_cast<std::size_t>(box.width) * channelCount;
    const auto rowAt = [&](int y) { return pixels + static_cast<std::size_t>(box.y + y) * stride + box.x; };
    // Every value of both planes a pass reads is written before it: they need no zeros first.
    const std::unique_ptr<float[]> plane = std::make_unique_for_overwrite<float[]>(count * channelCount);
    const std::unique_ptr<float[]> scratch = std::make_unique_for_overwrite<float[]>(count * channelCount);
    const std::unique_ptr<float[]> sums = std::make_unique_for_overwrite<float[]>(rowLength);
    for (int y = 0; y < parts.rowsRead; ++y) {
        toPlane(rowAt(y), plane.get() + static_cast<std::size_t>(y) * rowLength, parts.columnsRead);
    }
    for (std::size_t pass = 0; pass < sizes.size(); ++pass) {
        const int radius = (sizes[pass] - 1) / 2;
        const PassPart& columns = parts.columnPasses[pass];
        const std::size_t firstValue = static_cast<std::size_t>(columns.firstLine) * channelCount;
        blurRowPass(plane.get(), scratch.get(), box.width, parts.rowPasses[pass], radius);
        blurLinesPass(scratch.get() + firstValue, plane.get() + firstValue, sums.get(),
                      static_cast<std::size_t>(columns.lineEnd - columns.firstLine) * channelCount, rowLength,
                      box.height, columns.stop, radius);
    }
    for (int y = needed.y; y < needed.y + needed.height; ++y) {
        toPixels(plane.get() + static_cast<std::size_t>(y) * rowLength + static_cast<std::size_t>(needed.x) * channelCount,
                 out.first + static_cast<std::size_t>(y - needed.y) * out.stride, needed.width);
    }
}

// The blur on the vector instructions every x86-64 processor has, and on AVX2 (a column pass's step moves two
// pixels' sums in one instruction, and rows go to and from the planes two pixels at a time); neither fuses a multiplication with an addition, so both give the same bits. With a colour, the
// box's pixels are all its multiples (see alphaTimesOneColour) and the alpha alone is blurred.
void blurBoxBaseline(std::uint32_t* pixels, std::size_t stride, const PixelBounds& box,
                     const std::array<int, 3>& sizes, const PixelBounds& needed, std::optional<std::uint32_t> colour,
                     const BlurredRows& out) {
    const BlurParts parts = blurParts(box.width, box.height, sizes, needed);
    if (colour) {
        blurAlphaBox(pixels, stride, box, sizes, parts, needed, *colour, out);
    } else {
        blurBox<pixelsToPlane, planeToPixels>(pixels, stride, box, sizes, parts, needed, out);
    }
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] void blurBoxWide(std::uint32_t* pixels, std::size_t stride, const PixelBounds& box,
                                         const std::array<int, 3>& sizes, const PixelBounds& needed,
                                         std::optional<std::uint32_t> colour, const BlurredRows& out) {
    const BlurParts parts = blurParts(box.width, box.height, sizes, needed);
    if (colour) {
        blurAlphaBox(pixels, stride, box, sizes, parts, needed, *colour, out);
    } else {
        blurBox<pixelsToPlaneWide, planeToPixelsWide>(pixels, stride, box, sizes, parts, needed, out);
    }
}
#endif

// The first pixel from `x` on, before `end`, that is not transparent, in a row known to hold one there; eight pixels
// are looked at at once while they are all transparent (a glow's rows are mostly transparent beside it).
int firstNotTransparent(const std::uint32_t* row, int x, int end) {
    for (; x + 8 <= end; x += 8) {
        std::uint64_t words[4];
        std::memcpy(words, row + x, sizeof words);
        if ((words[0] | words[1] | words[2] | words[3]) != 0) break;
    }
    while (row[x] == 0) ++x;
    return x;
}

// The last pixel up to `x`, from `start` on, that is not transparent, in a row known to hold one there.
int lastNotTransparent(const std::uint32_t* row, int x, int start) {
    for (; x - 7 >= start; x -= 8) {
        std::uint64_t words[4];
        std::memcpy(words, row + x - 7, sizeof words);
        if ((words[0] | words[1] | words[2] | words[3]) != 0) break;
    }
    while (row[x] == 0) --x;
    return x;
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
        const int first = firstNotTransparent(row, within.x, within.x + within.width);
        const int last = lastNotTransparent(row, within.x + within.width - 1, within.x);
        left = std::min(left, first);
        right = std::max(right, last);
        top = std::min(top, y);
        bottom = y;
    }
    if (right < 0) return std::nullopt;
    return PixelBounds{left, top, right - left + 1, bottom - top + 1};
}

std::optional<PixelBounds> blurLayer(Image& image, double sigmaPixels, const std::optional<PixelBounds>& within,
                                     VectorInstructions instructions, const std::optional<PixelBounds>& needed) {
    if (image.isEmpty()) return std::nullopt;
    const std::optional<PixelBounds> content = opaqueBounds(image, within);
    if (!content) return std::nullopt;
    return blurLayerAround(image, sigmaPixels, *content, instructions, needed);
}

namespace {

// The blur of the image around `bounds` (see blurLayerAround), its pixels within `needed` written where
// `destination` answers for the box of them, or into the image itself without one.
std::optional<PixelBounds> blurAround(Image& image, double sigmaPixels, const PixelBounds& bounds,
                                      VectorInstructions instructions, const std::optional<PixelBounds>& needed,
                                      const BlurDestination* destination) {
    const int width = image.pixelWidth();
    const int height = image.pixelHeight();
    const int contentLeft = std::max(bounds.x, 0);
    const int contentTop = std::max(bounds.y, 0);
    const PixelBounds content{contentLeft, contentTop, std::min(bounds.x + bounds.width, width) - contentLeft,
                              std::min(bounds.y + bounds.height, height) - contentTop};
    if (content.width <= 0 || content.height <= 0) return std::nullopt;
    if (!(sigmaPixels > 0.2) || !std::isfinite(sigmaPixels)) {
        if (destination) {
            // Nothing is blurred: the pixels the box and `needed` share go as they are.
            const int left = needed ? std::clamp(needed->x, content.x, content.x + content.width) : content.x;
            const int top = needed ? std::clamp(needed->y, content.y, content.y + content.height) : content.y;
            const int right = needed ? std::clamp(needed->x + std::max(needed->width, 0), left,
                                                  content.x + content.width)
                                     : content.x + content.width;
            const int bottom = needed ? std::clamp(needed->y + std::max(needed->height, 0), top,
                                                   content.y + content.height)
                                      : content.y + content.height;
            if (right > left && bottom > top) {
                const PixelBounds written{left, top, right - left, bottom - top};
                std::uint32_t* out = (*destination)(written);
                for (int y = top; y < bottom; ++y) {
                    std::copy_n(image.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + left,
                                written.width, out + static_cast<std::size_t>(y - top) * written.width);
                }
            }
        }
        return content;
    }
    const std::array<int, 3> sizes = blurBoxSizes(sigmaPixels);
    // How far the passes carry a pixel, plus one: a line that starts further than this before the content sums
    // only zeros up to it, exactly as the line from the image's edge does.
    int reach = 1;
    for (int size : sizes) reach += (size - 1) / 2;
    const int left = std::max(content.x - reach, 0);
    const int top = std::max(content.y - reach, 0);
    const int right = std::min(content.x + content.width + reach, width);
    const int bottom = std::min(content.y + content.height + reach, height);
    const int boxWidth = right - left;
    const int boxHeight = bottom - top;
    const PixelBounds box{left, top, boxWidth, boxHeight};
    // The box's pixels to blur, in its own coordinates.
    PixelBounds inBox{0, 0, boxWidth, boxHeight};
    if (needed) {
        const int neededLeft = std::clamp(needed->x, left, right);
        const int neededTop = std::clamp(needed->y, top, bottom);
        const int neededRight = std::clamp(needed->x + std::max(needed->width, 0), neededLeft, right);
        const int neededBottom = std::clamp(needed->y + std::max(needed->height, 0), neededTop, bottom);
        inBox = {neededLeft - left, neededTop - top, neededRight - neededLeft, neededBottom - neededTop};
        if (inBox.width == 0 || inBox.height == 0) return box;
    }
    // The rows the blur writes: the image's own, or the destination's for the box it writes.
    BlurredRows out{image.data() + static_cast<std::size_t>(top + inBox.y) * static_cast<std::size_t>(width) + left +
                        inBox.x,
                    static_cast<std::size_t>(width)};
    if (destination) {
        out = {(*destination)(PixelBounds{left + inBox.x, top + inBox.y, inBox.width, inBox.height}),
               static_cast<std::size_t>(inBox.width)};
    }
    // Outside the content every pixel is transparent, which is every colour's multiple.
    const std::optional<std::uint32_t> colour =
        alphaTimesOneColour(image.data(), static_cast<std::size_t>(width), content);
#if defined(__x86_64__)
    if (instructions == VectorInstructions::widest && internal::hasWideVectors()) {
        blurBoxWide(image.data(), static_cast<std::size_t>(width), box, sizes, inBox, colour, out);
        return box;
    }
#endif
    blurBoxBaseline(image.data(), static_cast<std::size_t>(width), box, sizes, inBox, colour, out);
    return box;
}

} // namespace

std::optional<PixelBounds> blurLayerAround(Image& image, double sigmaPixels, const PixelBounds& bounds,
                                           VectorInstructions instructions, const std::optional<PixelBounds>& needed) {
    return blurAround(image, sigmaPixels, bounds, instructions, needed, nullptr);
}

std::optional<PixelBounds> blurLayerAroundInto(const Image& image, double sigmaPixels, const PixelBounds& bounds,
                                               const BlurDestination& destination, VectorInstructions instructions,
                                               const std::optional<PixelBounds>& needed) {
    // Read only: every pixel the blur writes goes to the destination.
    return blurAround(const_cast<Image&>(image), sigmaPixels, bounds, instructions, needed, &destination);
}

} // namespace internal

void gaussianBlur(Image& image, double sigmaPixels) { (void)internal::blurLayer(image, sigmaPixels); }

} // namespace kestrova::drawing
