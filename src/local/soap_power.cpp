// Power spectrum of one coefficient set in the four feature layouts.

#include <algorithm>
#include <stdexcept>

#include "local/soap.hpp"

namespace orbiquant {

namespace {

[[noreturn]] void layout_mismatch() { throw std::logic_error("internal SOAP feature layout mismatch"); }

// Writes value after value, refusing to run past the row.
struct RowWriter {
    double* out;
    std::int64_t size;
    std::int64_t e = 0;
    void put(double v) {
        if (e >= size) layout_mismatch();
        out[e++] = v;
    }
};

// For q = q0..N-1: lp times the sum over i < count of x[i] yt[i N + q], each sum in i order.
// The q run side by side (element-wise, so a clone with wider registers gives the same bits);
// acc holds N doubles.
[[gnu::target_clones("avx", "default")]] void put_dots(RowWriter& row, double lp, const double* __restrict x,
                                                        const double* __restrict yt, std::size_t count,
                                                        std::size_t q0, std::size_t N, double* __restrict acc) {
    for (std::size_t q = q0; q < N; ++q) acc[q] = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double xi = x[i];
        const double* y = yt + i * N;
        for (std::size_t q = q0; q < N; ++q) acc[q] += xi * y[q];
    }
    for (std::size_t q = q0; q < N; ++q) row.put(lp * acc[q]);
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
            return 2 * NL2 + static_cast<std::size_t>(o.n_max);
        case soap_summed_species:
            return NL2 + static_cast<std::size_t>(o.n_max);
        default:
            return o.species.size() * NL2 + static_cast<std::size_t>(o.n_max);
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
    double* acc = scratch.data() + scratch.size() - N;
    if (!by_summed) transpose_blocks(c, o.compression == soap_summed_species ? 1 : S, N, L2, ct);
    switch (o.compression) {
        case soap_summed_species:
            for (std::size_t l = 0; l < L; ++l) {
                for (std::size_t n = 0; n < N; ++n) put_dots(row, lp[l], at(c, 0, n, l), ct + l * l * N, 2 * l + 1, n, N, acc);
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
                    for (std::size_t n = 0; n < N; ++n) {
                        put_dots(row, lp[l], at(c, w, n, l), ct + l * l * N, 2 * l + 1, 0, N, acc);
                    }
                }
            }
            break;
        }
        case soap_same_species:
            for (std::size_t w = 0; w < S; ++w) {
                for (std::size_t l = 0; l < L; ++l) {
                    for (std::size_t n = 0; n < N; ++n) {
                        put_dots(row, lp[l], at(c, w, n, l), ct + (w * L2 + l * l) * N, 2 * l + 1, n, N, acc);
                    }
                }
            }
            break;
        default:
            for (std::size_t a = 0; a < S; ++a) {
                for (std::size_t b = a; b < S; ++b) {
                    for (std::size_t l = 0; l < L; ++l) {
                        for (std::size_t n = 0; n < N; ++n) {
                            put_dots(row, lp[l], at(c, a, n, l), ct + (b * L2 + l * l) * N, 2 * l + 1,
                                     a == b ? n : 0, N, acc);
                        }
                    }
                }
            }
            break;
    }
    if (row.e != context.features) layout_mismatch();
}

}  // namespace orbiquant
