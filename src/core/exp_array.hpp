#pragma once
// Exponentials of a whole array, each bit for bit the C library's std::exp of that value:
// kernels whose fixed formulas call exp on many values at once use it for speed.
#include <cstddef>

namespace orbiquant {

// y[i] = std::exp(x[i]) for i < n (bitwise). x and y may be the same array.
void exp_array(const double* x, double* y, std::size_t n);

}  // namespace orbiquant
