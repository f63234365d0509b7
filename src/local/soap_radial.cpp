// Radial values of the Gaussian-type basis (through exp_array) and their sums: the weighted sums
// of harmonics times radial values over a block of neighbours, and their contraction with the
// radial weights. Every kernel with wider copies keeps each lane's sums in the order of the
// plain loop, so every copy gives the same bits.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/cpu_features.hpp"
#include "core/exp_array.hpp"
#include "local/soap.hpp"
#include "local/soap_kernels.hpp"
#include "local/soap_vec.hpp"

namespace orbiquant {
namespace soap_kernels {


// sums[(l^2 + i) N + n'] = sum over the block's slots j of wy[(l^2 + i) stride + j] R_j,lN+n',
// in slot order, wy being the weighted harmonics. Two orders at a time with their N running
// sums in registers, n' across the lanes of Vec (the last N % lanes in scalars): each lane adds
// its own terms in slot order, so the bits are those of the plain loop for every N and Vec.
template <class Vec, std::size_t NT>
[[gnu::always_inline]] inline void accumulate_fixed(std::size_t L, std::size_t stride, const double* wy,
                                                    const double* const* rows, std::size_t begin, std::size_t end,
                                                    double* sums) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    constexpr std::size_t V = NT / lanes;
    constexpr std::size_t T = NT % lanes;
    constexpr std::size_t head = V * lanes;
    // Loads and stores through memcpy, written out here: a helper returning Vec would be a
    // function of its own, compiled without the caller's wider registers.
    for (std::size_t l = 0; l < L; ++l) {
        const std::size_t i_end = (l + 1) * (l + 1);
        const std::size_t off = l * NT;
        std::size_t i = l * l;
        for (; i + 1 < i_end; i += 2) {
            Vec a0[V > 0 ? V : 1] = {}, a1[V > 0 ? V : 1] = {};
            double t0[T > 0 ? T : 1] = {}, t1[T > 0 ? T : 1] = {};
            const double* h0 = wy + i * stride;
            const double* h1 = h0 + stride;
            for (std::size_t j = begin; j < end; ++j) {
                const double* r = rows[j] + off;
                const double y0 = h0[j], y1 = h1[j];
                for (std::size_t v = 0; v < V; ++v) {
                    Vec rv;
                    __builtin_memcpy(&rv, r + lanes * v, sizeof rv);
                    a0[v] += y0 * rv;
                    a1[v] += y1 * rv;
                }
                for (std::size_t q = 0; q < T; ++q) {
                    t0[q] += y0 * r[head + q];
                    t1[q] += y1 * r[head + q];
                }
            }
            for (std::size_t v = 0; v < V; ++v) {
                __builtin_memcpy(sums + i * NT + lanes * v, &a0[v], sizeof(Vec));
                __builtin_memcpy(sums + (i + 1) * NT + lanes * v, &a1[v], sizeof(Vec));
            }
            for (std::size_t q = 0; q < T; ++q) {
                sums[i * NT + head + q] = t0[q];
                sums[(i + 1) * NT + head + q] = t1[q];
            }
        }
        if (i < i_end) {
            const double* h0 = wy + i * stride;
            soap_scaled_row_sum<Vec, NT>(
                begin, end, [h0](std::size_t j) { return h0[j]; }, [rows, off](std::size_t j) { return rows[j] + off; },
                sums + i * NT);
        }
    }
}

template <std::size_t NT>
void accumulate_sse(std::size_t L, std::size_t stride, const double* wy, const double* const* rows, std::size_t begin,
                    std::size_t end, double* sums) {
    accumulate_fixed<soap_v2, NT>(L, stride, wy, rows, begin, end, sums);
}

// The same lanes four wide where the processor has them (no fused multiply-add: the target
// adds only the wider registers, so the bits stay those of the two-wide form).
template <std::size_t NT>
[[gnu::target("avx")]] void accumulate_avx(std::size_t L, std::size_t stride, const double* wy,
                                           const double* const* rows, std::size_t begin, std::size_t end,
                                           double* sums) {
    accumulate_fixed<soap_v4, NT>(L, stride, wy, rows, begin, end, sums);
}

// G orders i .. i + G - 1 of one degree at once, all their N running sums in registers: the
// slot's N radial values are loaded once for the G orders. Each lane adds its own terms in
// slot order, so the bits are those of the plain loop. NT a multiple of the lanes of Vec.
template <class Vec, std::size_t NT, std::size_t G, bool Scaled>
[[gnu::always_inline]] inline void accumulate_orders(std::size_t stride, const double* wy, const double* const* rows,
                                                     std::size_t off, const double* scale, std::size_t begin,
                                                     std::size_t end, std::size_t i, double* sums) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    constexpr std::size_t V = NT / lanes;
    static_assert(V * lanes == NT, "whole vectors only");
    using At = typename soap_any_address<Vec>::type;
    Vec acc[G][V] = {};
    Vec av[V] = {};
    if constexpr (Scaled) {
        for (std::size_t v = 0; v < V; ++v) av[v] = *reinterpret_cast<const At*>(scale + lanes * v);
    }
    const double* h = wy + i * stride;
    for (std::size_t j = begin; j < end; ++j) {
        const double* r = rows[j] + off;
        Vec rv[V];
        for (std::size_t v = 0; v < V; ++v) {
            __builtin_memcpy(&rv[v], r + lanes * v, sizeof(Vec));
            if constexpr (Scaled) rv[v] = av[v] * rv[v];
        }
        for (std::size_t g = 0; g < G; ++g) {
            const double y = h[g * stride + j];
            for (std::size_t v = 0; v < V; ++v) acc[g][v] += y * rv[v];
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t v = 0; v < V; ++v) *reinterpret_cast<At*>(sums + (i + g) * NT + lanes * v) = acc[g][v];
    }
}

// Every degree's orders in near-equal groups of at most MaxGroup (so that 2 l + 1 = 9 makes 5 +
// 4, not 8 + 1, for groups of eight).
template <class Vec, std::size_t NT, bool Scaled, std::size_t MaxGroup>
[[gnu::always_inline]] inline void accumulate_grouped(std::size_t L, std::size_t stride, const double* wy,
                                                      const RadialSource& src, std::size_t begin, std::size_t end,
                                                      double* sums) {
    static_assert(MaxGroup >= 1 && MaxGroup <= 8, "groups of one to eight orders");
    constexpr std::size_t max_group = MaxGroup;
    const double* const* rows = src.rows;
    for (std::size_t l = 0; l < L; ++l) {
        const std::size_t off = l * src.l_stride;
        const double* scale = Scaled ? src.scale + l * NT : nullptr;
        std::size_t i = l * l;
        std::size_t left = 2 * l + 1;
        while (left > 0) {
            const std::size_t groups = (left + max_group - 1) / max_group;
            const std::size_t g = (left + groups - 1) / groups;
            switch (g) {
#define SOAP_ORDERS(G)                                                                                 \
    if constexpr (G <= MaxGroup) accumulate_orders<Vec, NT, G, Scaled>(stride, wy, rows, off, scale, begin, end, i, sums)
                case 1: SOAP_ORDERS(1); break;
                case 2: SOAP_ORDERS(2); break;
                case 3: SOAP_ORDERS(3); break;
                case 4: SOAP_ORDERS(4); break;
                case 5: SOAP_ORDERS(5); break;
                case 6: SOAP_ORDERS(6); break;
                case 7: SOAP_ORDERS(7); break;
                default: SOAP_ORDERS(8); break;
#undef SOAP_ORDERS
            }
            i += g;
            left -= g;
        }
    }
}

template <class Vec, std::size_t NT, std::size_t MaxGroup>
[[gnu::always_inline]] inline void accumulate_wide(std::size_t L, std::size_t stride, const double* wy,
                                                   const RadialSource& src, std::size_t begin, std::size_t end,
                                                   double* sums) {
    if (src.scale != nullptr) {
        accumulate_grouped<Vec, NT, true, MaxGroup>(L, stride, wy, src, begin, end, sums);
    } else {
        accumulate_grouped<Vec, NT, false, MaxGroup>(L, stride, wy, src, begin, end, sums);
    }
}

// Eight lanes where the processor has them (no fused multiply-add), for N a multiple of four.
template <std::size_t NT>
[[gnu::target("avx512f")]] void accumulate_avx512(std::size_t L, std::size_t stride, const double* wy,
                                                  const RadialSource& src, std::size_t begin, std::size_t end,
                                                  double* sums) {
    accumulate_wide<std::conditional_t<NT % 8 == 0, soap_v8, soap_v4>, NT, 8>(L, stride, wy, src, begin, end, sums);
}

// Four lanes with the sixteen registers of AVX2: at most eight vectors of running sums, so that
// the slot's radial values and their scales stay in registers beside them.
template <std::size_t NT>
[[gnu::target("avx2")]] void accumulate_avx2(std::size_t L, std::size_t stride, const double* wy,
                                             const RadialSource& src, std::size_t begin, std::size_t end,
                                             double* sums) {
    constexpr std::size_t V = NT / 4;
    accumulate_wide<soap_v4, NT, (8 / V > 0 ? 8 / V : 1)>(L, stride, wy, src, begin, end, sums);
}

// The wide accumulation for this N, or null (no such copy for this processor, or N not a
// multiple of four up to 16).
WideAccumulateFunction wide_accumulator(std::size_t N) {
    using Copies = SimdCopies<WideAccumulateFunction>;
    static constexpr Copies by_n[17] = {
        {}, {}, {}, {}, Copies{nullptr, nullptr, accumulate_avx2<4>, accumulate_avx512<4>},
        {}, {}, {}, Copies{nullptr, nullptr, accumulate_avx2<8>, accumulate_avx512<8>},
        {}, {}, {}, Copies{nullptr, nullptr, accumulate_avx2<12>, accumulate_avx512<12>},
        {}, {}, {}, Copies{nullptr, nullptr, accumulate_avx2<16>, accumulate_avx512<16>}};
    return N <= 16 ? by_n[N].best() : nullptr;
}

void accumulate_any(std::size_t L, std::size_t stride, std::size_t N, const double* wy, const double* const* rows,
                    std::size_t begin, std::size_t end, double* sums) {
    std::fill(sums, sums + L * L * N, 0.0);
    for (std::size_t j = begin; j < end; ++j) {
        for (std::size_t l = 0; l < L; ++l) {
            const double* rl = rows[j] + l * N;
            for (std::size_t i = l * l; i < (l + 1) * (l + 1); ++i) {
                const double yw = wy[i * stride + j];
                double* acc = sums + i * N;
                for (std::size_t q = 0; q < N; ++q) acc[q] += yw * rl[q];
            }
        }
    }
}

using AccumulateFunction = void (*)(std::size_t, std::size_t, std::size_t, const double*, const double* const*,
                                    std::size_t, std::size_t, double*);

// The wide accumulation over rows of L N radial values.
template <std::size_t NT>
void accumulate_wide_rows(std::size_t L, std::size_t stride, std::size_t, const double* wy, const double* const* rows,
                          std::size_t begin, std::size_t end, double* sums) {
    accumulate_avx512<NT>(L, stride, wy, RadialSource{rows, NT, nullptr}, begin, end, sums);
}
template <std::size_t NT>
void accumulate_sse_rows(std::size_t L, std::size_t stride, std::size_t, const double* wy, const double* const* rows,
                         std::size_t begin, std::size_t end, double* sums) {
    accumulate_sse<NT>(L, stride, wy, rows, begin, end, sums);
}
template <std::size_t NT>
void accumulate_avx_rows(std::size_t L, std::size_t stride, std::size_t, const double* wy, const double* const* rows,
                         std::size_t begin, std::size_t end, double* sums) {
    accumulate_avx<NT>(L, stride, wy, rows, begin, end, sums);
}

// The copies for one N: fixed N up to 16 (four wide from N = 4, eight wide for multiples of
// four), any other N by the plain loop. (Where wide_accumulator has a copy, the expansion takes
// it instead.)
template <std::size_t NT>
constexpr SimdCopies<AccumulateFunction> accumulate_copies() {
    if constexpr (NT == 0) {
        return {accumulate_any};
    } else if constexpr (NT % 4 == 0) {
        return {accumulate_sse_rows<NT>, accumulate_avx_rows<NT>, nullptr, accumulate_wide_rows<NT>};
    } else if constexpr (NT >= 4) {
        return {accumulate_sse_rows<NT>, accumulate_avx_rows<NT>};
    } else {
        return {accumulate_sse_rows<NT>};
    }
}

template <std::size_t... Ns>
constexpr std::array<SimdCopies<AccumulateFunction>, sizeof...(Ns)> accumulate_table(std::index_sequence<Ns...>) {
    return {accumulate_copies<Ns>()...};
}

void accumulate_block(std::size_t L, std::size_t stride, std::size_t N, const double* wy, const double* const* rows,
                      std::size_t begin, std::size_t end, double* sums) {
    static constexpr std::array<SimdCopies<AccumulateFunction>, 17> by_n =
        accumulate_table(std::make_index_sequence<17>{});
    by_n[N <= 16 ? N : 0].best()(L, stride, N, wy, rows, begin, end, sums);
}

// out[k] = a[k] e[index[k]] (index null: e[k]) for k < count; unaliased, so the caller's
// registers serve.
[[gnu::always_inline]] inline void scale_into(double* __restrict out, const double* __restrict a,
                                              const double* __restrict e, const std::uint32_t* __restrict index,
                                              std::size_t count) {
    if (index == nullptr) {
        for (std::size_t k = 0; k < count; ++k) out[k] = a[k] * e[k];
    } else {
        for (std::size_t k = 0; k < count; ++k) out[k] = a[k] * e[index[k]];
    }
}

// One exponential per (l, n) when at most a quarter of them repeat: recomputing a repeated
// one gives the same bits and costs less than gathering the rows from the distinct ones.
bool gto_exp_per_value(const SoapTables& t) {
    return t.gto_b_each || (!t.gto_b_by_n && 4 * t.gto_distinct_b.size() >= 3 * t.gto_a.size());
}

// Exponentials per distance: every exponent its own, or the distinct ones.
std::size_t gto_exponent_count(const SoapTables& t) {
    return gto_exp_per_value(t) ? t.gto_a.size() : t.gto_distinct_b.size();
}

// exp(-gto_b d2[j]) for the count distances d2, gto_exponent_count of them per distance, all
// in one exp_array call over args. Element-wise, so every copy gives the same bits.
[[gnu::always_inline]] inline void gto_exponentials_body(const SoapTables& t, const double* d2, std::size_t count,
                                                         double* args) {
    const double* b = gto_exp_per_value(t) ? t.gto_b.data() : t.gto_distinct_b.data();
    const std::size_t D = gto_exponent_count(t);
    for (std::size_t j = 0; j < count; ++j) {
        const double d = d2[j];
        double* arg = args + j * D;
        for (std::size_t k = 0; k < D; ++k) arg[k] = -b[k] * d;
    }
    exp_array(args, args, count * D);
}

// Radial values gto_a[k] exp(-gto_b[k] d2[j]) for k < L N into rows[j].
[[gnu::always_inline]] inline void gto_rows_body(const SoapTables& t, const double* d2, std::size_t count,
                                                 double* const* rows, double* args) {
    const std::size_t LN = t.gto_a.size();
    const double* a = t.gto_a.data();
    const std::size_t D = gto_exponent_count(t);
    gto_exponentials_body(t, d2, count, args);
    if (t.gto_b_by_n) {
        // Exponents that repeat over l: the exponentials of one l serve every l.
        for (std::size_t j = 0; j < count; ++j) {
            for (std::size_t k = 0; k < LN; k += D) scale_into(rows[j] + k, a + k, args + j * D, nullptr, D);
        }
        return;
    }
    const std::uint32_t* index = gto_exp_per_value(t) ? nullptr : t.gto_b_index.data();
    for (std::size_t j = 0; j < count; ++j) scale_into(rows[j], a, args + j * D, index, LN);
}

using ExponentialsFunction = void (*)(const SoapTables&, const double*, std::size_t, double*);
using RowsFunction = void (*)(const SoapTables&, const double*, std::size_t, double* const*, double*);

void gto_exponentials_generic(const SoapTables& t, const double* d2, std::size_t count, double* args) {
    gto_exponentials_body(t, d2, count, args);
}
[[gnu::target("avx")]] void gto_exponentials_avx(const SoapTables& t, const double* d2, std::size_t count,
                                                 double* args) {
    gto_exponentials_body(t, d2, count, args);
}
[[gnu::target("avx512f")]] void gto_exponentials_avx512(const SoapTables& t, const double* d2, std::size_t count,
                                                        double* args) {
    gto_exponentials_body(t, d2, count, args);
}
void gto_rows_generic(const SoapTables& t, const double* d2, std::size_t count, double* const* rows, double* args) {
    gto_rows_body(t, d2, count, rows, args);
}
[[gnu::target("avx")]] void gto_rows_avx(const SoapTables& t, const double* d2, std::size_t count,
                                         double* const* rows, double* args) {
    gto_rows_body(t, d2, count, rows, args);
}
[[gnu::target("avx512f")]] void gto_rows_avx512(const SoapTables& t, const double* d2, std::size_t count,
                                                double* const* rows, double* args) {
    gto_rows_body(t, d2, count, rows, args);
}

void gto_exponentials(const SoapTables& t, const double* d2, std::size_t count, double* args) {
    constexpr SimdCopies<ExponentialsFunction> copies{gto_exponentials_generic, gto_exponentials_avx, nullptr,
                                                      gto_exponentials_avx512};
    copies.best()(t, d2, count, args);
}

void gto_rows(const SoapTables& t, const double* d2, std::size_t count, double* const* rows, double* args) {
    constexpr SimdCopies<RowsFunction> copies{gto_rows_generic, gto_rows_avx, nullptr, gto_rows_avx512};
    copies.best()(t, d2, count, rows, args);
}

// Contraction of one block's sums with the radial weights betas, per degree: coefficient
// (n, l^2 + i) += pi_1_5 times the sum over n' in order of betas(n, n') s(l^2 + i, n'), the n
// side by side (element-wise, so every copy gives the same bits). bt is betas transposed per
// l (index l N N + n' N + n); dots holds N doubles.
[[gnu::always_inline]] inline void contract_betas(const double* __restrict bt, const double* __restrict sums,
                                                  double* __restrict c, std::size_t L, std::size_t N, double pi_1_5,
                                                  double* __restrict dots) {
    const std::size_t L2 = L * L;
    for (std::size_t l = 0; l < L; ++l) {
        const double* bl = bt + l * N * N;
        for (std::size_t i = l * l; i < (l + 1) * (l + 1); ++i) {
            const double* sv = sums + i * N;
            for (std::size_t nn = 0; nn < N; ++nn) dots[nn] = 0.0;
            for (std::size_t q = 0; q < N; ++q) {
                const double s = sv[q];
                const double* b = bl + q * N;
                for (std::size_t nn = 0; nn < N; ++nn) dots[nn] += b[nn] * s;
            }
            for (std::size_t nn = 0; nn < N; ++nn) c[nn * L2 + i] += pi_1_5 * dots[nn];
        }
    }
}

// The same contraction with the degree's betas held in registers and G orders at a time (G
// independent chains of additions), eight lanes of n; each lane adds in the same order.
template <class Vec, std::size_t NT, std::size_t G>
[[gnu::always_inline]] inline void contract_orders(const Vec (&b)[NT][NT / (sizeof(Vec) / sizeof(double))],
                                                   const double* sums, double* c, std::size_t L2, double pi_1_5,
                                                   std::size_t i) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    constexpr std::size_t V = NT / lanes;
    Vec d[G][V] = {};
    for (std::size_t q = 0; q < NT; ++q) {
        for (std::size_t g = 0; g < G; ++g) {
            const double s = sums[(i + g) * NT + q];
            for (std::size_t v = 0; v < V; ++v) d[g][v] += b[q][v] * s;
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        double dots[NT];
        __builtin_memcpy(dots, d[g], sizeof dots);
        for (std::size_t nn = 0; nn < NT; ++nn) c[nn * L2 + i + g] += pi_1_5 * dots[nn];
    }
}

template <std::size_t NT>
[[gnu::target("avx512f")]] void contract_betas_avx512(const double* bt, const double* sums, double* c, std::size_t L,
                                                      double pi_1_5) {
    using Vec = soap_v8;
    constexpr std::size_t V = NT / 8;
    static_assert(V * 8 == NT, "whole vectors only");
    const std::size_t L2 = L * L;
    for (std::size_t l = 0; l < L; ++l) {
        Vec b[NT][V];
        __builtin_memcpy(b, bt + l * NT * NT, sizeof b);
        std::size_t i = l * l;
        const std::size_t end = (l + 1) * (l + 1);
        for (; i + 4 <= end; i += 4) contract_orders<Vec, NT, 4>(b, sums, c, L2, pi_1_5, i);
        switch (end - i) {
            case 3: contract_orders<Vec, NT, 3>(b, sums, c, L2, pi_1_5, i); break;
            case 2: contract_orders<Vec, NT, 2>(b, sums, c, L2, pi_1_5, i); break;
            case 1: contract_orders<Vec, NT, 1>(b, sums, c, L2, pi_1_5, i); break;
            default: break;
        }
    }
}

// The same sums four lanes wide with the sixteen registers of AVX2: the degree's betas do not
// fit beside the running sums, so each is read where it lies as the operand of its product
// (a copy of them to the stack costs more than the products). Each lane adds in q order.
template <std::size_t NT, std::size_t G>
[[gnu::always_inline]] inline void contract_orders_avx2(const double* bl, const double* sums, double* c,
                                                        std::size_t L2, double pi_1_5, std::size_t i) {
    using Vec = soap_v4;
    constexpr std::size_t V = NT / 4;
    Vec d[G][V] = {};
    for (std::size_t q = 0; q < NT; ++q) {
        for (std::size_t g = 0; g < G; ++g) {
            const double s = sums[(i + g) * NT + q];
            for (std::size_t v = 0; v < V; ++v) {
                Vec b;
                __builtin_memcpy(&b, bl + q * NT + 4 * v, sizeof b);
                d[g][v] += b * s;
            }
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        double dots[NT];
        for (std::size_t v = 0; v < V; ++v) __builtin_memcpy(dots + 4 * v, &d[g][v], sizeof(Vec));
        for (std::size_t nn = 0; nn < NT; ++nn) c[nn * L2 + i + g] += pi_1_5 * dots[nn];
    }
}

template <std::size_t NT>
[[gnu::target("avx2")]] void contract_betas_avx2(const double* bt, const double* sums, double* c, std::size_t L,
                                                 double pi_1_5) {
    static_assert(NT % 4 == 0, "whole vectors only");
    const std::size_t L2 = L * L;
    for (std::size_t l = 0; l < L; ++l) {
        const double* bl = bt + l * NT * NT;
        std::size_t i = l * l;
        const std::size_t end = (l + 1) * (l + 1);
        for (; i + 4 <= end; i += 4) contract_orders_avx2<NT, 4>(bl, sums, c, L2, pi_1_5, i);
        switch (end - i) {
            case 3: contract_orders_avx2<NT, 3>(bl, sums, c, L2, pi_1_5, i); break;
            case 2: contract_orders_avx2<NT, 2>(bl, sums, c, L2, pi_1_5, i); break;
            case 1: contract_orders_avx2<NT, 1>(bl, sums, c, L2, pi_1_5, i); break;
            default: break;
        }
    }
}

using ContractFunction = void (*)(const double*, const double*, double*, std::size_t, std::size_t, double, double*);

void contract_generic(const double* bt, const double* sums, double* c, std::size_t L, std::size_t N, double pi_1_5,
                      double* dots) {
    contract_betas(bt, sums, c, L, N, pi_1_5, dots);
}
[[gnu::target("avx")]] void contract_avx(const double* bt, const double* sums, double* c, std::size_t L,
                                         std::size_t N, double pi_1_5, double* dots) {
    contract_betas(bt, sums, c, L, N, pi_1_5, dots);
}
template <std::size_t NT>
void contract_wide(const double* bt, const double* sums, double* c, std::size_t L, std::size_t, double pi_1_5,
                   double*) {
    contract_betas_avx512<NT>(bt, sums, c, L, pi_1_5);
}
template <std::size_t NT>
void contract_avx2(const double* bt, const double* sums, double* c, std::size_t L, std::size_t, double pi_1_5,
                   double*) {
    contract_betas_avx2<NT>(bt, sums, c, L, pi_1_5);
}

void contract_block(const double* bt, const double* sums, double* c, std::size_t L, std::size_t N, double pi_1_5,
                    double* dots) {
    using Copies = SimdCopies<ContractFunction>;
    constexpr Copies any{contract_generic, contract_avx};
    constexpr Copies n8{contract_generic, contract_avx, contract_avx2<8>, contract_wide<8>};
    constexpr Copies n16{contract_generic, contract_avx, contract_avx2<16>, contract_wide<16>};
    (N == 8 ? n8 : N == 16 ? n16 : any).best()(bt, sums, c, L, N, pi_1_5, dots);
}

}  // namespace soap_kernels
}  // namespace orbiquant
