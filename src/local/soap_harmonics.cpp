// Real solid harmonics of many neighbour vectors at once, optionally weighted, by the Legendre
// recurrence in z and r^2 across the lanes of a vector.

#include <cstddef>

#include "core/cpu_features.hpp"
#include "local/soap.hpp"
#include "local/soap_kernels.hpp"
#include "local/soap_vec.hpp"

namespace orbiquant {

namespace {

// Lanes of v into out: all of them, or the first `count` (the last chunk of neighbours).
template <class Vec, bool Full>
[[gnu::always_inline]] inline void store_lanes(double* out, const Vec& v, std::size_t count) {
    if constexpr (Full) {
        __builtin_memcpy(out, &v, sizeof(Vec));
    } else {
        double lanes[sizeof(Vec) / sizeof(double)];
        __builtin_memcpy(lanes, &v, sizeof(Vec));
        for (std::size_t q = 0; q < count; ++q) out[q] = lanes[q];
    }
}

// r^l P_l^m(cos theta) (cos, sin)(m phi) = (-1)^m Pi_l^m(z, r^2) (Re, Im)(x + i y)^m, with
// Pi the Legendre recurrence in z and r^2; the sign sits in the slot factors. One chunk of
// neighbours across the lanes of Vec, the whole recurrence in registers, slot-major stores
// (out[slot n + q]). Each lane evaluates the scalar expressions in the same order, so every
// width gives the same bits; the lanes past `count` of a last chunk hold zeros and are not
// stored. Weighted: every value times its neighbour's weight w, as a product of its own.
template <class Vec, bool Full, bool Weighted>
[[gnu::always_inline]] inline void harmonics_chunk(const SoapTables& t, int l_max, std::size_t n, const double* x,
                                                   const double* y, const double* z, const double* w,
                                                   std::size_t count, double* out) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    const int L = l_max + 1;
    const double* f = t.harmonic_factors.data();
    Vec X = {}, Y = {}, Z = {}, Wt = {};
    if constexpr (Full) {
        __builtin_memcpy(&X, x, sizeof(Vec));
        __builtin_memcpy(&Y, y, sizeof(Vec));
        __builtin_memcpy(&Z, z, sizeof(Vec));
        if constexpr (Weighted) __builtin_memcpy(&Wt, w, sizeof(Vec));
    } else {
        double bx[lanes] = {}, by[lanes] = {}, bz[lanes] = {}, bw[lanes] = {};
        for (std::size_t q = 0; q < count; ++q) bx[q] = x[q], by[q] = y[q], bz[q] = z[q];
        if constexpr (Weighted) {
            for (std::size_t q = 0; q < count; ++q) bw[q] = w[q];
        }
        __builtin_memcpy(&X, bx, sizeof(Vec));
        __builtin_memcpy(&Y, by, sizeof(Vec));
        __builtin_memcpy(&Z, bz, sizeof(Vec));
        __builtin_memcpy(&Wt, bw, sizeof(Vec));
    }
    auto put = [&](std::size_t slot, const Vec& v) __attribute__((always_inline)) {
        if constexpr (Weighted) {
            store_lanes<Vec, Full>(out + slot * n, v * Wt, count);
        } else {
            store_lanes<Vec, Full>(out + slot * n, v, count);
        }
    };
    const Vec r2 = (X * X + Y * Y) + Z * Z;
    Vec re = Vec{} + 1.0, im = {};
    double pmm = 1.0;
    for (int m = 0; m <= l_max; ++m) {
        if (m > 0) {
            const Vec re_next = re * X - im * Y;
            im = re * Y + im * X;
            re = re_next;
            pmm *= double(2 * m - 1);
        }
        auto store = [&](int l, const Vec& p) __attribute__((always_inline)) {
            const int centre = l * l + l;
            if (m == 0) {
                put(std::size_t(centre), f[centre] * p);
            } else {
                put(std::size_t(centre - m), (f[centre - m] * p) * re);
                put(std::size_t(centre + m), (f[centre + m] * p) * im);
            }
        };
        Vec cur = Vec{} + pmm;  // degree l
        store(m, cur);
        if (m + 1 > l_max) continue;
        Vec prev = cur;  // degree l - 1
        cur = (double(2 * m + 1) * Z) * pmm;
        store(m + 1, cur);
        for (int l = m + 2; l <= l_max; ++l) {
            const Vec prev2 = prev;
            prev = cur;
            const double c1 = t.legendre_c1[l * L + m], c2 = t.legendre_c2[l * L + m];
            cur = (c1 * Z) * prev - (c2 * r2) * prev2;
            store(l, cur);
        }
    }
}

template <class Vec, bool Weighted>
[[gnu::always_inline]] inline void harmonics_pass(const SoapTables& t, int l_max, std::size_t n, const double* x,
                                                  const double* y, const double* z, const double* w, double* out) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes) {
        harmonics_chunk<Vec, true, Weighted>(t, l_max, n, x + j, y + j, z + j, w + (Weighted ? j : 0), lanes, out + j);
    }
    if (j < n) {
        harmonics_chunk<Vec, false, Weighted>(t, l_max, n, x + j, y + j, z + j, w + (Weighted ? j : 0), n - j,
                                              out + j);
    }
}

template <class Vec>
[[gnu::always_inline]] inline void harmonics_body(const SoapTables& t, int l_max, std::size_t n, const double* x,
                                                  const double* y, const double* z, const double* w, double* out) {
    if (w != nullptr) {
        harmonics_pass<Vec, true>(t, l_max, n, x, y, z, w, out);
    } else {
        harmonics_pass<Vec, false>(t, l_max, n, x, y, z, w, out);
    }
}

void harmonics_sse(const SoapTables& t, int l_max, std::size_t n, const double* x, const double* y, const double* z,
                   const double* w, double* out) {
    harmonics_body<soap_v2>(t, l_max, n, x, y, z, w, out);
}

[[gnu::target("avx")]] void harmonics_avx(const SoapTables& t, int l_max, std::size_t n, const double* x,
                                          const double* y, const double* z, const double* w, double* out) {
    harmonics_body<soap_v4>(t, l_max, n, x, y, z, w, out);
}

[[gnu::target("avx512f")]] void harmonics_avx512(const SoapTables& t, int l_max, std::size_t n, const double* x,
                                                 const double* y, const double* z, const double* w, double* out) {
    harmonics_body<soap_v8>(t, l_max, n, x, y, z, w, out);
}

using HarmonicsFunction = void (*)(const SoapTables&, int, std::size_t, const double*, const double*,
                                   const double*, const double*, double*);
constexpr SimdCopies<HarmonicsFunction> kHarmonics{harmonics_sse, harmonics_avx, nullptr, harmonics_avx512};

}  // namespace

namespace soap_kernels {

void harmonics_of(const SoapTables& t, int l_max, std::size_t n, const double* x, const double* y, const double* z,
                  const double* w, double* out) {
    kHarmonics.best()(t, l_max, n, x, y, z, w, out);
}

}  // namespace soap_kernels

void soap_solid_harmonics_block(const SoapTables& t, int l_max, std::size_t n, const double* x, const double* y,
                                const double* z, double* out) {
    soap_kernels::harmonics_of(t, l_max, n, x, y, z, nullptr, out);
}

void soap_solid_harmonics(const SoapTables& t, int l_max, double x, double y, double z, double* out) {
    soap_solid_harmonics_block(t, l_max, 1, &x, &y, &z, out);
}

}  // namespace orbiquant
