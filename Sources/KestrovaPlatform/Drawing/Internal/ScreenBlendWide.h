// The screen blend's arithmetic on AVX2, sixteen 16-bit channels at once, shared by the renderer's loops that
// screen whole pixels (PixelCompositing, BilinearEnlargement). Callers compile these within functions of the same
// target and call them only where `hasWideVectors()`.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

namespace kestrova::drawing::internal {

// x / 255 rounded as pixman rounds it, for every x below 65536: the high half of (x + 0x80) · 257.
[[gnu::target("avx2")]] inline __m256i roundedWide(__m256i t) {
    return _mm256_mulhi_epu16(_mm256_add_epi16(t, _mm256_set1_epi16(0x80)), _mm256_set1_epi16(0x0101));
}

// Each channel of `s` screened onto the same channel of `d` (bytes widened to 16 bits); faded: `s` first
// multiplied by `alpha`.
template <bool faded>
[[gnu::target("avx2")]] inline __m256i screenWide(__m256i s, __m256i d, __m256i alpha) {
    const __m256i full = _mm256_set1_epi16(255);
    if constexpr (faded) s = roundedWide(_mm256_mullo_epi16(s, alpha));
    return _mm256_sub_epi16(full,
                            roundedWide(_mm256_mullo_epi16(_mm256_sub_epi16(full, s), _mm256_sub_epi16(full, d))));
}

// The mask of a run's first `count` pixels (0 to 8), for masked loads and stores, which leave the others alone.
[[gnu::target("avx2")]] inline __m256i firstPixels(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace kestrova::drawing::internal
#endif
