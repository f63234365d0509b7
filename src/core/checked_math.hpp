#pragma once
// Overflow-checked size arithmetic and range-checked float-to-integer conversion.
// Sizes that come from options, arrays or files go through these before anything
// is allocated; each caller chooses the exception its users should see.

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace orbiquant {

// a * b, or false when the product does not fit in int64.
inline bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

inline bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

// Size arithmetic of one quantity: a step whose result does not fit in int64 throws
// std::overflow_error with the quantity's message.
struct CheckedSize {
    const char* message;

    std::int64_t mul(std::int64_t a, std::int64_t b) const {
        std::int64_t r;
        if (!checked_mul(a, b, r)) throw std::overflow_error(message);
        return r;
    }
    std::int64_t add(std::int64_t a, std::int64_t b) const {
        std::int64_t r;
        if (!checked_add(a, b, r)) throw std::overflow_error(message);
        return r;
    }
};

// Checked int64 arithmetic that remembers whether any step overflowed, for a caller that
// reports one error after a whole computation of sizes.
struct CheckedCount {
    bool ok = true;
    std::int64_t mul(std::int64_t a, std::int64_t b) {
        std::int64_t r = 0;
        if (!checked_mul(a, b, r)) ok = false;
        return r;
    }
    std::int64_t add(std::int64_t a, std::int64_t b) {
        std::int64_t r = 0;
        if (!checked_add(a, b, r)) ok = false;
        return r;
    }
    // n (n + 1) / 2; n (n + 1) is even, so the division is exact.
    std::int64_t triangle(std::int64_t n) { return mul(n, add(n, 1)) / 2; }
};

// True when x is finite and lies in [lo, hi]; only then may it be cast.
inline bool double_fits(double x, double lo, double hi) {
    return std::isfinite(x) && x >= lo && x <= hi;
}

// Finite in the sense the batch rules use: |x| does not exceed the largest double.
inline bool is_finite_value(double x) {
    return std::fabs(x) <= std::numeric_limits<double>::max();
}

// One pass over a row just written, without a branch per value.
inline bool all_finite(const double* values, std::int64_t count) {
    bool finite = true;
    for (std::int64_t k = 0; k < count; ++k) finite &= is_finite_value(values[k]);
    return finite;
}

inline bool all_finite(const std::vector<double>& values) {
    for (const double v : values) {
        if (!is_finite_value(v)) return false;
    }
    return true;
}

// Sizes that options control are bounded far above any real use, checked before anything is
// allocated or any long table is built: past the bound the call is refused, naming the option.
inline void check_at_most(std::int64_t value, std::int64_t limit, const char* name) {
    if (value > limit) throw std::invalid_argument(std::string(name) + " must be at most " + std::to_string(limit));
}

// Whether check() passes without std::invalid_argument. An entry point sizes the result of a call
// whose options it will refuse as an empty placeholder: the refusal then comes in its place among
// the call's checks, and nothing large is allocated before it.
template <class Check>
bool passes(Check&& check) {
    try {
        check();
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

// A floating-point parameter that no rule gives a meaning when infinite or NaN.
inline void check_finite(double value, const char* name) {
    if (!is_finite_value(value)) throw std::invalid_argument(std::string(name) + " must be finite");
}

inline void check_finite(const std::vector<double>& values, const char* name) {
    if (!all_finite(values)) throw std::invalid_argument(std::string(name) + " must be finite");
}

}  // namespace orbiquant
