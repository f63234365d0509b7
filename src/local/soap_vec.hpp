#pragma once
// Two doubles side by side for the SOAP kernels: each lane does exactly the scalar
// arithmetic of its own output, so vectorising over outputs never changes a sum's order.

#include <cstddef>

namespace orbiquant {

typedef double soap_v2 __attribute__((vector_size(16)));
// Four wide, only inside functions compiled for the "avx" target (no fused multiply-add: the
// target adds only the wider registers); loaded and stored there through memcpy written in place.
typedef double soap_v4 __attribute__((vector_size(32)));
// Eight wide, only inside functions compiled for the "avx512f" target, the same way.
typedef double soap_v8 __attribute__((vector_size(64)));
// The two-wide type, loadable from any double address.
typedef double soap_v2u __attribute__((vector_size(16), aligned(8), may_alias));

// The wider types at any double address, for loads and stores written in place inside functions
// of their targets: unlike a memcpy from or to a local vector, which goes through the stack in
// narrower pieces, they keep the vector in its register.
typedef double soap_v4u __attribute__((vector_size(32), aligned(8), may_alias));
typedef double soap_v8u __attribute__((vector_size(64), aligned(8), may_alias));
template <class Vec>
struct soap_any_address;
template <>
struct soap_any_address<soap_v2> {
    typedef soap_v2u type;
};
template <>
struct soap_any_address<soap_v4> {
    typedef soap_v4u type;
};
template <>
struct soap_any_address<soap_v8> {
    typedef soap_v8u type;
};

inline soap_v2 soap_load(const double* p) { return *reinterpret_cast<const soap_v2u*>(p); }
inline void soap_store(double* p, soap_v2 v) { *reinterpret_cast<soap_v2u*>(p) = v; }
inline soap_v2 soap_splat(double v) { return soap_v2{v, v}; }

// out[q] = the sum over k = begin..end-1, in k order, of scale(k) row(k)[q], for q < NT: q
// across the lanes of Vec, the last NT % lanes in scalars. Loads and stores through memcpy,
// written out here, so that no helper returning Vec is compiled without the caller's target.
template <class Vec, std::size_t NT, class Scale, class Row>
[[gnu::always_inline]] inline void soap_scaled_row_sum(std::size_t begin, std::size_t end, Scale scale, Row row,
                                                       double* out) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    constexpr std::size_t V = NT / lanes;
    constexpr std::size_t T = NT % lanes;
    constexpr std::size_t head = V * lanes;
    Vec acc[V > 0 ? V : 1] = {};
    double tail[T > 0 ? T : 1] = {};
    for (std::size_t k = begin; k < end; ++k) {
        const double* r = row(k);
        const double f = scale(k);
        for (std::size_t v = 0; v < V; ++v) {
            Vec rv;
            __builtin_memcpy(&rv, r + lanes * v, sizeof rv);
            acc[v] += f * rv;
        }
        for (std::size_t q = 0; q < T; ++q) tail[q] += f * r[head + q];
    }
    for (std::size_t v = 0; v < V; ++v) __builtin_memcpy(out + lanes * v, &acc[v], sizeof(Vec));
    for (std::size_t q = 0; q < T; ++q) out[head + q] = tail[q];
}

}  // namespace orbiquant
