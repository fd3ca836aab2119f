#include "KestrovaPlatform/Drawing/Internal/PixelCompositing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "KestrovaPlatform/Drawing/Internal/ScreenBlendWide.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrova::drawing::internal {

namespace {

// x * a / 255, rounded the way pixman rounds it (exact for every pair of bytes).
inline std::uint32_t multiply(std::uint32_t x, std::uint32_t a) {
    const std::uint32_t t = x * a + 0x80;
    return (t + (t >> 8)) >> 8;
}

inline std::uint32_t channel(std::uint32_t pixel, int shift) { return (pixel >> shift) & 0xff; }

// The rows of a box screened by screenPixels: row y's destination and source bytes, none where its span is empty.
struct ScreenedRows {
    std::uint32_t* destination;
    int destinationStride;
    PixelBounds box;
    const std::uint32_t* source;
    int sourceStride;
    int dx;
    int dy;
    const ColumnSpan* rowSpans;

    bool at(int y, std::uint8_t*& d, const std::uint8_t*& s, std::size_t& bytes) const {
        int left = box.x;
        int right = box.x + box.width;
        if (rowSpans) {
            const ColumnSpan& span = rowSpans[y - dy];
            left = std::max(left, dx + span.from);
            right = std::min(right, dx + span.to);
            if (left >= right) return false;
        }
        bytes = static_cast<std::size_t>(right - left) * 4;
        d = reinterpret_cast<std::uint8_t*>(destination + static_cast<std::ptrdiff_t>(y) * destinationStride + left);
        s = reinterpret_cast<const std::uint8_t*>(source + static_cast<std::ptrdiff_t>(y - dy) * sourceStride + left -
                                                  dx);
        return true;
    }
};

}  // namespace

std::uint8_t opacityMask(double opacity) {
    return static_cast<std::uint8_t>(cairoShort(std::isfinite(opacity) ? opacity : 0.0) >> 8);
}

#if defined(__SSE2__)
namespace {

// The same arithmetic on eight bytes at once, each widened to 16 bits: (t + (t >> 8)) >> 8 is the high half of
// t · 257 for every t below 65536, and every product here stays below that.
struct ScreenLanes {
    __m128i zero = _mm_setzero_si128();
    __m128i full = _mm_set1_epi16(255);
    __m128i half = _mm_set1_epi16(0x80);
    __m128i by257 = _mm_set1_epi16(0x0101);
    __m128i alpha;

    explicit ScreenLanes(std::uint8_t maskAlpha) : alpha(_mm_set1_epi16(static_cast<short>(maskAlpha))) {}

    __m128i rounded(__m128i t) const { return _mm_mulhi_epu16(_mm_add_epi16(t, half), by257); }

    // Faded: each source byte is first multiplied by the mask's alpha.
    template <bool faded>
    __m128i screen(__m128i s, __m128i d) const {
        if constexpr (faded) s = rounded(_mm_mullo_epi16(s, alpha));
        return _mm_sub_epi16(full, rounded(_mm_mullo_epi16(_mm_sub_epi16(full, s), _mm_sub_epi16(full, d))));
    }

    // Sixteen bytes.
    template <bool faded>
    __m128i screen16(__m128i s, __m128i d) const {
        const __m128i low = screen<faded>(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
        const __m128i high = screen<faded>(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero));
        return _mm_packus_epi16(low, high);
    }

    // The low eight bytes.
    template <bool faded>
    __m128i screen8(__m128i s, __m128i d) const {
        const __m128i low = screen<faded>(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
        return _mm_packus_epi16(low, low);
    }

    template <bool faded>
    void row(std::uint8_t* d, const std::uint8_t* s, std::size_t bytes) const {
        std::size_t i = 0;
        for (; i + 16 <= bytes; i += 16) {
            const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i target = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), screen16<faded>(source, target));
        }
        // The last one to three pixels: two, then one, through the low half of a register.
        if (i + 8 <= bytes) {
            const __m128i source = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i));
            const __m128i target = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + i));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), screen8<faded>(source, target));
            i += 8;
        }
        if (i < bytes) {
            std::int32_t source;
            std::int32_t target;
            std::memcpy(&source, s + i, 4);
            std::memcpy(&target, d + i, 4);
            const std::int32_t blended =
                _mm_cvtsi128_si32(screen8<faded>(_mm_cvtsi32_si128(source), _mm_cvtsi32_si128(target)));
            std::memcpy(d + i, &blended, 4);
        }
    }
};

}  // namespace
#endif

#if defined(__x86_64__)
namespace {

// Eight pixels (thirty-two bytes) blended at once on AVX2, four at a time widened to 16-bit lanes by `blend`
// (source, target, alpha). Unpacking and packing work within each 128-bit half, so the bytes come back where they
// were. (Helpers, not lambdas: a lambda does not take its function's target.)
template <__m256i (*blend)(__m256i, __m256i, __m256i)>
[[gnu::target("avx2")]] inline __m256i blendEightPixels(__m256i source, __m256i target, __m256i alpha) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = blend(_mm256_unpacklo_epi8(source, zero), _mm256_unpacklo_epi8(target, zero), alpha);
    const __m256i high = blend(_mm256_unpackhi_epi8(source, zero), _mm256_unpackhi_epi8(target, zero), alpha);
    return _mm256_packus_epi16(low, high);
}

// The screen blend, eight pixels at once.
template <bool faded>
[[gnu::target("avx2")]] inline __m256i screenEightPixels(__m256i source, __m256i target, __m256i alpha) {
    return blendEightPixels<screenWide<faded>>(source, target, alpha);
}

// A row of `bytes` (whole pixels): runs of eight pixels, and the last one to seven through a mask, whose pixels
// left out are neither read nor written (a glow's rows are often shorter than a run).
template <bool faded>
[[gnu::target("avx2")]] inline void screenRowWide(std::uint8_t* d, const std::uint8_t* s, std::size_t bytes,
                                                  __m256i alpha) {
    std::size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i source = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i target = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), screenEightPixels<faded>(source, target, alpha));
    }
    if (i < bytes) {
        const __m256i left = firstPixels(static_cast<int>((bytes - i) / 4));
        const __m256i source = _mm256_maskload_epi32(reinterpret_cast<const int*>(s + i), left);
        const __m256i target = _mm256_maskload_epi32(reinterpret_cast<const int*>(d + i), left);
        _mm256_maskstore_epi32(reinterpret_cast<int*>(d + i), left, screenEightPixels<faded>(source, target, alpha));
    }
}

// Every row of the box in one function, so that a small sprite's few short rows cost little more than their pixels.
// The rows are taken by value: the pixels are written through byte pointers, which could alias a referenced
// struct, and its fields would be read again for every row.
template <bool faded>
[[gnu::target("avx2")]] void screenBoxWide(const ScreenedRows rows, std::uint8_t maskAlpha) {
    const __m256i alpha = _mm256_set1_epi16(static_cast<short>(maskAlpha));
    for (int y = rows.box.y; y < rows.box.y + rows.box.height; ++y) {
        std::uint8_t* d;
        const std::uint8_t* s;
        std::size_t bytes;
        if (rows.at(y, d, s, bytes)) screenRowWide<faded>(d, s, bytes, alpha);
    }
}

// The runs of a sprite's rows (see `appendScreenedRuns`), each screened whole where it lands.
[[gnu::target("avx2")]] void screenRunsWide(std::uint32_t* destination, int destinationStride, int dx, int dy,
                                            const std::uint32_t* runs, const std::uint32_t* end) {
    const __m256i alpha = _mm256_set1_epi16(0xff);
    while (runs < end) {
        const auto row = static_cast<std::ptrdiff_t>(runs[0]);
        const auto from = static_cast<std::ptrdiff_t>(runs[1]);
        const std::size_t count = runs[2];
        std::uint32_t* d = destination + (dy + row) * destinationStride + dx + from;
        screenRowWide<false>(reinterpret_cast<std::uint8_t*>(d), reinterpret_cast<const std::uint8_t*>(runs + 3),
                             count * 4, alpha);
        runs += 3 + count;
    }
}

}  // namespace
#endif

bool hasWideVectors() {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

void screenPixels(std::uint32_t* destination, int destinationStride, PixelBounds box, const std::uint32_t* source,
                  int sourceStride, int dx, int dy, std::uint8_t maskAlpha, const ColumnSpan* rowSpans,
                  VectorInstructions instructions) {
    if (maskAlpha == 0) {
        return;
    }
    // Premultiplied screen is s + d - s·d in every channel, alpha included, so the channels are blended as a run
    // of bytes. In units of 255², 255(s + d) - s·d = 255² - (255 - s)(255 - d), and as 255 is odd no quotient
    // lies half-way, so rounding it is 255 minus the rounded (255 - s)(255 - d) / 255: all in 16 bits.
#if defined(__x86_64__)
    const bool wide = instructions == VectorInstructions::widest && hasWideVectors();
#else
    (void)instructions;
#endif
    const ScreenedRows rows{destination, destinationStride, box, source, sourceStride, dx, dy, rowSpans};
#if defined(__x86_64__)
    if (wide) {
        if (maskAlpha == 0xff) {
            screenBoxWide<false>(rows, maskAlpha);
        } else {
            screenBoxWide<true>(rows, maskAlpha);
        }
        return;
    }
#endif
#if defined(__SSE2__)
    const ScreenLanes lanes(maskAlpha);
#endif
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::uint8_t* d;
        const std::uint8_t* s;
        std::size_t bytes;
        if (!rows.at(y, d, s, bytes)) continue;
#if defined(__SSE2__)
        if (maskAlpha == 0xff) {
            lanes.row<false>(d, s, bytes);
        } else {
            lanes.row<true>(d, s, bytes);
        }
#else
        for (std::size_t i = 0; i < bytes; ++i) {
            std::uint16_t faded = s[i];
            if (maskAlpha != 0xff) {
                const std::uint16_t m = static_cast<std::uint16_t>(s[i] * maskAlpha + 0x80);
                faded = static_cast<std::uint16_t>((m + (m >> 8)) >> 8);
            }
            const std::uint16_t t = static_cast<std::uint16_t>((255 - faded) * (255 - d[i]) + 0x80);
            d[i] = static_cast<std::uint8_t>(255 - ((t + (t >> 8)) >> 8));
        }
#endif
    }
}

void appendScreenedRuns(const std::uint32_t* source, int width, int height, std::vector<std::uint32_t>& runs) {
    std::vector<ColumnSpan> spans;
    nonTransparentSpans(source, width, height, spans);
    for (int y = 0; y < height; ++y) {
        const auto [from, to] = spans[static_cast<std::size_t>(y)];
        if (from == to) continue;
        const std::uint32_t* row = source + static_cast<std::ptrdiff_t>(y) * width;
        runs.insert(runs.end(), {static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(from),
                                 static_cast<std::uint32_t>(to - from)});
        runs.insert(runs.end(), row + from, row + to);
    }
}

void screenRuns(std::uint32_t* destination, int destinationStride, int dx, int dy, std::span<const std::uint32_t> runs,
                VectorInstructions instructions) {
    const std::uint32_t* run = runs.data();
    const std::uint32_t* end = run + runs.size();
#if defined(__x86_64__)
    if (instructions == VectorInstructions::widest && hasWideVectors()) {
        screenRunsWide(destination, destinationStride, dx, dy, run, end);
        return;
    }
#else
    (void)instructions;
#endif
    // Whole rows of a box one pixel high, through the one loop the other instructions take.
    while (run < end) {
        const auto row = static_cast<int>(run[0]);
        const auto from = static_cast<int>(run[1]);
        const auto count = static_cast<int>(run[2]);
        screenPixels(destination, destinationStride, {dx + from, dy + row, count, 1}, run + 3, count, dx + from,
                     dy + row, 0xff, nullptr, VectorInstructions::baseline);
        run += 3 + count;
    }
}

void nonTransparentSpans(const std::uint32_t* source, int width, int height, std::vector<ColumnSpan>& spans) {
    spans.assign(static_cast<std::size_t>(std::max(height, 0)), ColumnSpan{});
    for (int y = 0; y < height; ++y) {
        const std::uint32_t* row = source + static_cast<std::ptrdiff_t>(y) * width;
        int from = 0;
        while (from < width && row[from] == 0) ++from;
        int to = width;
        while (to > from && row[to - 1] == 0) --to;
        spans[static_cast<std::size_t>(y)] = {from, to};
    }
}

void fadePixels(std::uint32_t* destination, const std::uint32_t* source, std::size_t count, std::uint8_t maskAlpha) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pixel = source[i];
        destination[i] = multiply(channel(pixel, 24), maskAlpha) << 24 | multiply(channel(pixel, 16), maskAlpha) << 16 |
                         multiply(channel(pixel, 8), maskAlpha) << 8 | multiply(channel(pixel, 0), maskAlpha);
    }
}

void multiplyThroughMask(std::uint32_t* destination, const std::uint32_t* source, const std::uint8_t* mask,
                         int count) {
    for (int i = 0; i < count; ++i) {
        const std::uint32_t pixel = source[i];
        const std::uint32_t m = mask[i];
        destination[i] = multiply(channel(pixel, 24), m) << 24 | multiply(channel(pixel, 16), m) << 16 |
                         multiply(channel(pixel, 8), m) << 8 | multiply(channel(pixel, 0), m);
    }
}

#if defined(__SSE2__)
namespace {

// x / 255 rounded as pixman rounds it, in each 16-bit lane (x below 65536).
inline __m128i roundedLanes(__m128i t) {
    return _mm_mulhi_epu16(_mm_add_epi16(t, _mm_set1_epi16(0x80)), _mm_set1_epi16(0x0101));
}

// Two premultiplied source pixels (16-bit lanes) over two target pixels (bytes widened likewise): each channel
// multiply(d, 255 - a) + s, at most 255, where a is the source pixel's alpha.
inline __m128i overWidened(__m128i source, __m128i target) {
    // The source's alpha (lane 3 of each pixel) in every lane of its pixel.
    const __m128i alpha =
        _mm_shufflehi_epi16(_mm_shufflelo_epi16(source, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    const __m128i kept = roundedLanes(_mm_mullo_epi16(target, _mm_sub_epi16(_mm_set1_epi16(255), alpha)));
    return _mm_add_epi16(kept, source);
}

// One or two pixels drawn over: `pixels` holds them in its low eight bytes, `coverage` their two mask bytes in its
// low sixteen bits, `color` the colour's channels in the 16-bit lanes of both pixels. Each channel is
// multiply(d, 255 - multiply(a, m)) + multiply(c, m), at most 255, as the loop below works it out; a pixel with
// no coverage comes out as it went in.
inline __m128i overLanes(__m128i pixels, __m128i coverage, __m128i color) {
    const __m128i zero = _mm_setzero_si128();
    // m m m m of the first pixel, then of the second.
    coverage = _mm_unpacklo_epi8(coverage, coverage);
    coverage = _mm_unpacklo_epi16(coverage, coverage);
    coverage = _mm_unpacklo_epi8(coverage, zero);
    const __m128i source = roundedLanes(_mm_mullo_epi16(color, coverage));
    const __m128i sum = overWidened(source, _mm_unpacklo_epi8(pixels, zero));
    return _mm_packus_epi16(sum, sum);
}

}  // namespace
#endif

void overThroughMask(std::uint32_t* destination, int destinationStride, PixelBounds box, std::uint32_t color,
                     const std::uint8_t* mask, int maskStride) {
#if defined(__SSE2__)
    const __m128i colorLanes = _mm_unpacklo_epi8(
        _mm_set1_epi32(static_cast<int>(color)), _mm_setzero_si128());
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::uint32_t* d = destination + static_cast<std::ptrdiff_t>(y) * destinationStride;
        const std::uint8_t* m = mask + static_cast<std::ptrdiff_t>(y - box.y) * maskStride - box.x;
        int x = box.x;
        for (; x + 2 <= box.x + box.width; x += 2) {
            std::uint16_t coverage;
            std::memcpy(&coverage, m + x, 2);
            if (coverage == 0) continue;
            const __m128i pixels = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + x));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x),
                             overLanes(pixels, _mm_cvtsi32_si128(coverage), colorLanes));
        }
        if (x < box.x + box.width && m[x] != 0) {
            const __m128i blended =
                overLanes(_mm_cvtsi32_si128(static_cast<int>(d[x])), _mm_cvtsi32_si128(m[x]), colorLanes);
            d[x] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(blended));
        }
    }
#else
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
#endif
}

#if defined(__x86_64__)
namespace {

// Four source pixels (16-bit lanes) over four target pixels, each source first multiplied by `mask` (in every lane)
// when `faded`, as overWidened works out two.
template <bool faded>
[[gnu::target("avx2")]] inline __m256i overFourPixels(__m256i s, __m256i d, __m256i mask) {
    if constexpr (faded) s = roundedWide(_mm256_mullo_epi16(s, mask));
    const __m256i alpha =
        _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(s, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    return _mm256_add_epi16(roundedWide(_mm256_mullo_epi16(d, _mm256_sub_epi16(_mm256_set1_epi16(255), alpha))), s);
}

// Pixels over, eight at once.
template <bool faded>
[[gnu::target("avx2")]] inline __m256i overEightPixels(__m256i source, __m256i target, __m256i mask) {
    return blendEightPixels<overFourPixels<faded>>(source, target, mask);
}

// Every row of the box, eight pixels at a time and the last one to seven through a mask; eight transparent source
// pixels leave the target as it is.
template <bool faded>
[[gnu::target("avx2")]] void overBoxWide(std::uint32_t* destination, int destinationStride, PixelBounds box,
                                         const std::uint32_t* source, int sourceStride, int dx, int dy,
                                         std::uint8_t maskAlpha) {
    const __m256i mask = _mm256_set1_epi16(static_cast<short>(maskAlpha));
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::uint32_t* d = destination + static_cast<std::ptrdiff_t>(y) * destinationStride + box.x;
        const std::uint32_t* s = source + static_cast<std::ptrdiff_t>(y - dy) * sourceStride + box.x - dx;
        int x = 0;
        for (; x + 8 <= box.width; x += 8) {
            const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x));
            if (_mm256_testz_si256(in, in)) continue;
            const __m256i target = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + x));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), overEightPixels<faded>(in, target, mask));
        }
        if (x < box.width) {
            const __m256i left = firstPixels(box.width - x);
            const __m256i in = _mm256_maskload_epi32(reinterpret_cast<const int*>(s + x), left);
            const __m256i target = _mm256_maskload_epi32(reinterpret_cast<const int*>(d + x), left);
            _mm256_maskstore_epi32(reinterpret_cast<int*>(d + x), left, overEightPixels<faded>(in, target, mask));
        }
    }
}

}  // namespace
#endif

void overPixels(std::uint32_t* destination, int destinationStride, PixelBounds box, const std::uint32_t* source,
                int sourceStride, int dx, int dy, std::uint8_t maskAlpha, VectorInstructions instructions) {
    if (maskAlpha == 0) {
        return;
    }
#if defined(__x86_64__)
    if (instructions == VectorInstructions::widest && hasWideVectors()) {
        if (maskAlpha == 0xff) {
            overBoxWide<false>(destination, destinationStride, box, source, sourceStride, dx, dy, maskAlpha);
        } else {
            overBoxWide<true>(destination, destinationStride, box, source, sourceStride, dx, dy, maskAlpha);
        }
        return;
    }
#else
    (void)instructions;
#endif
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::uint32_t* d = destination + static_cast<std::ptrdiff_t>(y) * destinationStride + box.x;
        const std::uint32_t* s = source + static_cast<std::ptrdiff_t>(y - dy) * sourceStride + box.x - dx;
        int x = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        const __m128i mask = _mm_set1_epi16(static_cast<short>(maskAlpha));
        const auto faded = [&](__m128i widened) {
            return maskAlpha == 0xff ? widened : roundedLanes(_mm_mullo_epi16(widened, mask));
        };
        // Four pixels at a time; a run of transparent source pixels leaves the target as it is.
        for (; x + 4 <= box.width; x += 4) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(in, zero)) == 0xffff) continue;
            const __m128i target = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + x));
            const __m128i low = overWidened(faded(_mm_unpacklo_epi8(in, zero)), _mm_unpacklo_epi8(target, zero));
            const __m128i high = overWidened(faded(_mm_unpackhi_epi8(in, zero)), _mm_unpackhi_epi8(target, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(low, high));
        }
        for (; x < box.width; ++x) {
            if (s[x] == 0) continue;
            const __m128i in = _mm_cvtsi32_si128(static_cast<int>(s[x]));
            const __m128i target = _mm_cvtsi32_si128(static_cast<int>(d[x]));
            const __m128i sum = overWidened(faded(_mm_unpacklo_epi8(in, zero)), _mm_unpacklo_epi8(target, zero));
            d[x] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)));
        }
#else
        for (; x < box.width; ++x) {
            const std::uint32_t pixel = s[x];
            if (pixel == 0) continue;
            const std::uint32_t inverse = 255 - multiply(channel(pixel, 24), maskAlpha);
            const std::uint32_t dst = d[x];
            std::uint32_t result = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                const std::uint32_t sc = multiply(channel(pixel, shift), maskAlpha);
                result |= std::min<std::uint32_t>(multiply(channel(dst, shift), inverse) + sc, 255) << shift;
            }
            d[x] = result;
        }
#endif
    }
}

}  // namespace kestrova::drawing::internal
