#include "KestrovaCore/Overlay/Internal/WaveformArrayMaths.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

// libmvec's entry points, by the names of the x86-64 vector function ABI ("b": SSE, two lanes; "d": AVX2, four).
extern "C" {
__m128d _ZGVbN2v_sin(__m128d);
#pragma GCC push_options
#pragma GCC target("avx2")
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4vv_pow(__m256d, __m256d);
#pragma GCC pop_options
}
#endif

namespace kestrova::waveform_maths {

double unitPower(double x, double e) {
    if (x == 0) return 0;
    if (x == 1) return 1;
    return std::pow(x, e);
}

namespace {

void sinesOneByOne(double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) values[i] = std::sin(values[i]);
}
void unitPowersOneByOne(const double* bases, double* powers, std::size_t count, double exponent) {
    for (std::size_t i = 0; i < count; ++i) powers[i] = unitPower(bases[i], exponent);
}

#if defined(__x86_64__)
// `lanes` over the values of `from` a vector at a time into `to`: the whole vectors, then the last values with zeros
// in the lanes past them (never memory past the array).
template <typename Vector, typename Lanes>
[[gnu::always_inline]] inline void throughVectors(const double* from, double* to, std::size_t count, Lanes lanes) {
    constexpr std::size_t width = sizeof(Vector) / sizeof(double);
    std::size_t i = 0;
    for (; i + width <= count; i += width) {
        Vector values;
        std::memcpy(&values, from + i, sizeof values);
        values = lanes(values);
        std::memcpy(to + i, &values, sizeof values);
    }
    if (i < count) {
        Vector values{};
        std::memcpy(&values, from + i, (count - i) * sizeof(double));
        values = lanes(values);
        std::memcpy(to + i, &values, (count - i) * sizeof(double));
    }
}

// The lanes' steps as objects whose calls are always inlined, so that they run on the instructions of the function
// they are inlined into: the library's vectors are passed in registers of those instructions.
struct FourSines {
    [[gnu::always_inline]] __m256d operator()(__m256d x) const { return _ZGVdN4v_sin(x); }
};
struct FourUnitPowers {
    __m256d exponents;
    [[gnu::always_inline]] __m256d operator()(__m256d x) const {
        const __m256d zeros{0, 0, 0, 0};
        const __m256d ones{1, 1, 1, 1};
        // The library takes a base of 0 down its slow path for special values, a scalar call a lane; a dark cell's
        // intensity is 0, so such lanes are given 1 and their 0 put back after.
        const __m256d powers = _ZGVdN4vv_pow(x == zeros ? ones : x, exponents);
        return x == zeros ? zeros : (x == ones ? ones : powers);
    }
};
struct TwoSines {
    [[gnu::always_inline]] __m128d operator()(__m128d x) const { return _ZGVbN2v_sin(x); }
};

[[gnu::target("avx2")]] void sinesFourLanes(double* values, std::size_t count) {
    throughVectors<__m256d>(values, values, count, FourSines{});
}
[[gnu::target("avx2")]] void unitPowersFourLanes(const double* bases, double* powers, std::size_t count,
                                                  double exponent) {
    throughVectors<__m256d>(bases, powers, count, FourUnitPowers{{exponent, exponent, exponent, exponent}});
}
void sinesTwoLanes(double* values, std::size_t count) { throughVectors<__m128d>(values, values, count, TwoSines{}); }
#endif

} // namespace

ArrayMaths oneByOneArrayMaths() { return {sinesOneByOne, unitPowersOneByOne}; }
#if defined(__x86_64__)
ArrayMaths fourLaneArrayMaths() { return {sinesFourLanes, unitPowersFourLanes}; }
ArrayMaths twoLaneArrayMaths() { return {sinesTwoLanes, unitPowersOneByOne}; }
#endif

} // namespace kestrova::waveform_maths
