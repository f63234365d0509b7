// Power spectrum of one coefficient set in the four feature layouts.

#include <algorithm>
#include <array>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/cpu_features.hpp"
#include "local/soap.hpp"
#include "local/soap_vec.hpp"

namespace orbiquant {

namespace {

[[noreturn]] void layout_mismatch() { throw std::logic_error("internal SOAP feature layout mismatch"); }

// The row being written: e values so far, never past size.
struct RowWriter {
    double* out;
    std::int64_t size;
    std::int64_t e = 0;
};

// m[n N + q] = the sum over i < count, in i order, of x[n stride + i] yt[i N + q], for all n, q
// < N. The q run side by side, element-wise, so every width of registers gives the same bits;
// NT is N when it is a compile-time constant, 0 otherwise.
template <class Vec, std::size_t NT>
[[gnu::always_inline]] inline void gram_body(const double* __restrict x, std::size_t stride,
                                             const double* __restrict yt, std::size_t count, std::size_t runtime_n,
                                             double* __restrict m) {
    if constexpr (NT != 0) {
        // One row of m at a time in registers.
        for (std::size_t n = 0; n < NT; ++n) {
            const double* xn = x + n * stride;
            soap_scaled_row_sum<Vec, NT>(
                0, count, [xn](std::size_t i) { return xn[i]; }, [yt](std::size_t i) { return yt + i * NT; },
                m + n * NT);
        }
        return;
    }
    const std::size_t N = runtime_n;
    for (std::size_t k = 0; k < N * N; ++k) m[k] = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double* y = yt + i * N;
        for (std::size_t n = 0; n < N; ++n) {
            const double xn = x[n * stride + i];
            double* mn = m + n * N;
            for (std::size_t q = 0; q < N; ++q) mn[q] += xn * y[q];
        }
    }
}

template <std::size_t NT>
void gram_default(const double* x, std::size_t stride, const double* yt, std::size_t count, std::size_t N, double* m) {
    gram_body<soap_v2, NT>(x, stride, yt, count, N, m);
}

template <std::size_t NT>
[[gnu::target("avx")]] void gram_avx(const double* x, std::size_t stride, const double* yt, std::size_t count,
                                     std::size_t N, double* m) {
    gram_body<soap_v4, NT>(x, stride, yt, count, N, m);
}

// R rows of m at a time, their sums in registers: each loaded row of yt serves them all.
// Each lane adds in i order as above. NT a multiple of the lanes of Vec and of R.
template <class Vec, std::size_t NT, std::size_t R>
[[gnu::always_inline]] inline void gram_rows(const double* __restrict x, std::size_t stride,
                                             const double* __restrict yt, std::size_t count, double* __restrict m) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    constexpr std::size_t V = NT / lanes;
    static_assert(V * lanes == NT && NT % R == 0, "whole vectors and row blocks only");
    // Loads and stores one vector at a time, in place: a copy of several at once goes through the
    // stack in narrower pieces, which the wide loads then wait for.
    using At = typename soap_any_address<Vec>::type;
    for (std::size_t n0 = 0; n0 < NT; n0 += R) {
        Vec acc[R][V] = {};
        for (std::size_t i = 0; i < count; ++i) {
            Vec y[V];
            for (std::size_t v = 0; v < V; ++v) y[v] = *reinterpret_cast<const At*>(yt + i * NT + lanes * v);
            for (std::size_t r = 0; r < R; ++r) {
                const double xr = x[(n0 + r) * stride + i];
                for (std::size_t v = 0; v < V; ++v) acc[r][v] += xr * y[v];
            }
        }
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t v = 0; v < V; ++v) *reinterpret_cast<At*>(m + (n0 + r) * NT + lanes * v) = acc[r][v];
        }
    }
}

// Eight (or four) rows at a time in eight lanes (or four).
template <std::size_t NT>
[[gnu::target("avx512f")]] void gram_avx512(const double* x, std::size_t stride, const double* yt, std::size_t count,
                                            std::size_t, double* m) {
    gram_rows<std::conditional_t<NT % 8 == 0, soap_v8, soap_v4>, NT, NT % 8 == 0 ? 8 : 4>(x, stride, yt, count, m);
}

// Four lanes with the sixteen registers of AVX2: rows enough for at most eight vectors of sums.
template <std::size_t NT>
[[gnu::target("avx2")]] void gram_avx2(const double* x, std::size_t stride, const double* yt, std::size_t count,
                                       std::size_t, double* m) {
    constexpr std::size_t V = NT / 4;
    constexpr std::size_t R = V <= 1 ? 4 : V == 2 ? 4 : 2;
    gram_rows<soap_v4, NT, R>(x, stride, yt, count, m);
}

using GramFunction = void (*)(const double*, std::size_t, const double*, std::size_t, std::size_t, double*);

// The copies for one N (0: any N): four wide, and rows of m at a time for multiples of four.
template <std::size_t NT>
constexpr SimdCopies<GramFunction> gram_copies() {
    if constexpr (NT != 0 && NT % 4 == 0) {
        return {gram_default<NT>, gram_avx<NT>, gram_avx2<NT>, gram_avx512<NT>};
    } else {
        return {gram_default<NT>, gram_avx<NT>};
    }
}

template <std::size_t... Ns>
constexpr std::array<SimdCopies<GramFunction>, sizeof...(Ns)> gram_table(std::index_sequence<Ns...>) {
    return {gram_copies<Ns>()...};
}

// Specialised for n_max up to 16.
GramFunction gram_for(std::size_t N) {
    static constexpr std::array<SimdCopies<GramFunction>, 17> by_n = gram_table(std::make_index_sequence<17>{});
    return by_n[N <= 16 ? N : 0].best();
}

// lp m[n N + q] for n = 0..N-1 and q from n (upper) or 0 to N-1.
void put_gram(RowWriter& row, double lp, const double* m, std::size_t N, bool upper) {
    const std::int64_t count = static_cast<std::int64_t>(upper ? N * (N + 1) / 2 : N * N);
    if (count > row.size - row.e) layout_mismatch();
    double* out = row.out + row.e;
    for (std::size_t n = 0; n < N; ++n) {
        for (std::size_t q = upper ? n : 0; q < N; ++q) *out++ = lp * m[n * N + q];
    }
    row.e += count;
}

// blocks coefficient sets of N L squared values, each transposed to index lm N + n.
void transpose_blocks(const double* c, std::size_t blocks, std::size_t N, std::size_t L2, double* out) {
    for (std::size_t w = 0; w < blocks; ++w) {
        for (std::size_t n = 0; n < N; ++n) {
            const double* src = c + (w * N + n) * L2;
            double* dst = out + w * N * L2 + n;
            for (std::size_t lm = 0; lm < L2; ++lm) dst[lm * N] = src[lm];
        }
    }
}

}  // namespace

std::size_t soap_spectrum_scratch_size(const SoapOptions& o) {
    const std::size_t NL2 = static_cast<std::size_t>(o.n_max) * (static_cast<std::size_t>(o.l_max) + 1) *
                            (static_cast<std::size_t>(o.l_max) + 1);
    switch (o.compression) {
        case soap_species_by_summed:
            return 2 * NL2 + static_cast<std::size_t>(o.n_max) * static_cast<std::size_t>(o.n_max);
        case soap_summed_species:
            return NL2 + static_cast<std::size_t>(o.n_max) * static_cast<std::size_t>(o.n_max);
        default:
            return o.species.size() * NL2 + static_cast<std::size_t>(o.n_max) * static_cast<std::size_t>(o.n_max);
    }
}

void soap_power_spectrum(const SoapSpectrumContext& context, const double* c, double* out,
                         std::vector<double>& scratch) {
    const SoapOptions& o = context.options;
    const std::size_t L = static_cast<std::size_t>(context.L);
    const std::size_t L2 = L * L;
    const std::size_t N = static_cast<std::size_t>(o.n_max);
    const std::size_t S = o.species.size();
    const double* lp = context.tables.l_prefactors.data();
    RowWriter row{out, context.features};
    // Coefficients of (block, radial index) at degree l: 2 l + 1 contiguous slots.
    auto at = [&](const double* base, std::size_t w, std::size_t n, std::size_t l) {
        return base + (w * N + n) * L2 + l * l;
    };
    // scratch: the species sum (species_by_summed) and the blocks whose sums pair n' with n'
    // + 1, transposed so that those sit side by side.
    const bool by_summed = o.compression == soap_species_by_summed;
    const std::size_t summed = by_summed ? N * L2 : 0;
    scratch.resize(soap_spectrum_scratch_size(o));
    double* ct = scratch.data() + summed;
    double* m = scratch.data() + scratch.size() - N * N;
    const GramFunction gram = gram_for(N);
    if (!by_summed) transpose_blocks(c, o.compression == soap_summed_species ? 1 : S, N, L2, ct);
    switch (o.compression) {
        case soap_summed_species:
            for (std::size_t l = 0; l < L; ++l) {
                gram(at(c, 0, 0, l), L2, ct + l * l * N, 2 * l + 1, N, m);
                put_gram(row, lp[l], m, N, true);
            }
            break;
        case soap_species_by_summed: {
            double* cs = scratch.data();
            std::fill(cs, cs + N * L2, 0.0);
            for (std::size_t w = 0; w < S; ++w) {
                const double* block = c + w * N * L2;
                for (std::size_t k = 0; k < N * L2; ++k) cs[k] += block[k];
            }
            transpose_blocks(cs, 1, N, L2, ct);
            for (std::size_t w = 0; w < S; ++w) {
                for (std::size_t l = 0; l < L; ++l) {
                    gram(at(c, w, 0, l), L2, ct + l * l * N, 2 * l + 1, N, m);
                    put_gram(row, lp[l], m, N, false);
                }
            }
            break;
        }
        case soap_same_species:
            for (std::size_t w = 0; w < S; ++w) {
                for (std::size_t l = 0; l < L; ++l) {
                    gram(at(c, w, 0, l), L2, ct + (w * L2 + l * l) * N, 2 * l + 1, N, m);
                    put_gram(row, lp[l], m, N, true);
                }
            }
            break;
        default:
            for (std::size_t a = 0; a < S; ++a) {
                for (std::size_t b = a; b < S; ++b) {
                    for (std::size_t l = 0; l < L; ++l) {
                        gram(at(c, a, 0, l), L2, ct + (b * L2 + l * l) * N, 2 * l + 1, N, m);
                        put_gram(row, lp[l], m, N, a == b);
                    }
                }
            }
            break;
    }
    if (row.e != context.features) layout_mismatch();
}

}  // namespace orbiquant
