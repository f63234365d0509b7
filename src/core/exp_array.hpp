#pragma once
// Exponentials of a whole array, each bit for bit the C library's std::exp of that value:
// kernels whose fixed formulas call exp on many values at once use it for speed.
#include <cstddef>

namespace orbiquant {

// y[i] = std::exp(x[i]) for i < n (bitwise). x and y may be the same array (y == x), but must
// not overlap otherwise.
void exp_array(const double* x, double* y, std::size_t n);

// The code paths behind exp_array, for tests and benchmarks. `scalar` is the plain std::exp loop;
// the others are the vector forms, usable only where the processor has their instructions.
enum class ExpArrayPath { scalar, sse2, avx2, avx512 };

// The path exp_array takes on this processor (chosen once): the widest vector form it has, or
// the plain loop where only `sse2` would be left.
ExpArrayPath exp_array_best_path();
bool exp_array_path_supported(ExpArrayPath path);
const char* exp_array_path_name(ExpArrayPath path);

// exp_array through the given path, which must be supported.
void exp_array_with_path(ExpArrayPath path, const double* x, double* y, std::size_t n);

// For measuring the vector paths' own error: for every x[i] whose lane took the vector result,
// hi[i] + lo[i] is the path's extended-precision value of exp(x[i]) before its final rounding
// (hi[i] that rounding); lanes handed to std::exp get hi[i] = std::exp(x[i]) and lo[i] = NaN.
// Only for x in [-700, 700], where lo is not scaled below the normal range.
void exp_array_parts_with_path(ExpArrayPath path, const double* x, double* hi, double* lo, std::size_t n);

}  // namespace orbiquant
