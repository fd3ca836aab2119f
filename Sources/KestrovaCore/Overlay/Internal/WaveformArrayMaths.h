// Sines and powers of the waveform's arrays, a whole array a call, for the grid's and the dots' steps: through
// glibc's vector maths library (libmvec) a few values at a time where the processor has the lanes, else one by one.
#pragma once

#include <cstddef>

namespace kestrova::waveform_maths {

// x^e for x in [0, 1] and an exponent above 0. 0 and 1 are their own powers exactly (a dark dot stays dark), and
// a clamped value often lands on them, so those skip the library's call; not a number gives not a number.
double unitPower(double x, double e);

struct ArrayMaths {
    // The sines of `values`, in place.
    void (*sines)(double* values, std::size_t count);
    // unitPower(bases[i], exponent) into powers[i]; `powers` may be `bases`.
    void (*unitPowers)(const double* bases, double* powers, std::size_t count, double exponent);
};

// std::sin and unitPower value by value: their very bits.
ArrayMaths oneByOneArrayMaths();
#if defined(__x86_64__)
// The library's four lanes of AVX2 (the processor must have it): within a few units in the last place of the
// scalar calls, and each value's result its own alone, wherever it lies in an array and whatever the array's length.
// 0 and 1 stay their own powers exactly.
ArrayMaths fourLaneArrayMaths();
// Every x86-64 processor's instructions: the library's two-lane sines (about four times as fast as std::sin; SSE4.1
// kernels where the processor has them, std::sin twice otherwise), and the powers one by one (the two-lane powers
// are barely faster than std::pow, and the one-by-one form skips the many 0s and 1s).
ArrayMaths twoLaneArrayMaths();
#endif

} // namespace kestrova::waveform_maths
