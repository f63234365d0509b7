#pragma once
// Overflow-checked size arithmetic and range-checked float-to-integer conversion.
// Sizes that come from options, arrays or files go through these before anything
// is allocated; each caller chooses the exception its users should see.

#include <cmath>
#include <cstdint>
#include <limits>

namespace orbiquant {

// a * b, or false when the product does not fit in int64.
inline bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

inline bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

// True when x is finite and trunc(x) lies in [lo, hi]; only then may it be cast.
inline bool double_fits(double x, double lo, double hi) {
    return std::isfinite(x) && x >= lo && x <= hi;
}

inline bool double_fits_int32(double x) {
    return double_fits(x, -2147483648.0, 2147483647.0);
}

// 2^63 itself is not representable, so the upper test is strict.
inline bool double_fits_int64(double x) {
    return std::isfinite(x) && x >= -9223372036854775808.0 && x < 9223372036854775808.0;
}

// Finite in the sense the batch rules use: |x| does not exceed the largest double.
inline bool is_finite_value(double x) {
    return std::fabs(x) <= std::numeric_limits<double>::max();
}

}  // namespace orbiquant
