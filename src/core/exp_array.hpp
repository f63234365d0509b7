#pragma once
// Exponentials of a whole array, each bit for bit the C library's std::exp of that value:
// kernels whose fixed formulas call exp on many values at once use it for speed.
//
// Precondition of the vector copies: the C library's exp is within 0.52 ulp of the exact value
// (measured 0.5084 for the library this is built with; see exp_array.cpp). Then it returns the
// nearest double wherever exp(x) is not very close to a midpoint between doubles, which is where
// the vector copies keep their own result. exp_array checks this at the first use of each path in
// force: its copy must give std::exp's bits on stored arguments near such midpoints, else every
// call takes the library's loop (std::exp per element). So another C library gives its own exp's
// bits, never others.
#include <cstddef>

#include "core/cpu_features.hpp"

namespace orbiquant {

// y[i] = std::exp(x[i]) for i < n (bitwise). x and y may be the same array (y == x), but must
// not overlap otherwise.
void exp_array(const double* x, double* y, std::size_t n);

// The path exp_array takes: its widest copy at or below the path in force (generic, the std::exp
// loop; avx2; avx512) when that copy passes the check, else generic. Checked at the first use of
// each path in force.
SimdPath exp_array_path();

// For tests of the check: while alive, `library` stands in for std::exp in the check and in the
// generic loop, and every path is checked again at its next use (also after the scope). Not
// while other threads call exp_array.
class ScopedExpLibrary {
public:
    explicit ScopedExpLibrary(double (*library)(double));
    ~ScopedExpLibrary();
    ScopedExpLibrary(const ScopedExpLibrary&) = delete;
    ScopedExpLibrary& operator=(const ScopedExpLibrary&) = delete;

private:
    double (*previous_)(double);
};

// The check itself, for tests: the path of the copy for `path` when that copy gives `library`'s
// bits on every stored argument, else generic. exp_array uses it with std::exp.
SimdPath exp_array_checked_path(SimdPath path, double (*library)(double));
// The stored arguments of the check (count of them in `count`).
const double* exp_array_check_arguments(std::size_t& count);

// exp_array through the copy for `path`, which the processor must support (tests, benchmarks).
void exp_array_with_path(SimdPath path, const double* x, double* y, std::size_t n);

// For measuring the vector copies' own error: for every x[i] whose lane took the vector result,
// hi[i] + lo[i] is the copy's extended-precision value of exp(x[i]) before its final rounding
// (hi[i] that rounding); lanes handed to std::exp get hi[i] = std::exp(x[i]) and lo[i] = NaN.
// Only for x in [-700, 700], where lo is not scaled below the normal range.
void exp_array_parts_with_path(SimdPath path, const double* x, double* hi, double* lo, std::size_t n);

}  // namespace orbiquant
