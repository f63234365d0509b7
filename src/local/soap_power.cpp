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

inline double dot(const double* a, const double* b, std::size_t count) {
    double s = 0.0;
    for (std::size_t i = 0; i < count; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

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
    switch (o.compression) {
        case soap_summed_species:
            for (std::size_t l = 0; l < L; ++l) {
                for (std::size_t n = 0; n < N; ++n) {
                    for (std::size_t q = n; q < N; ++q) row.put(lp[l] * dot(at(c, 0, n, l), at(c, 0, q, l), 2 * l + 1));
                }
            }
            break;
        case soap_species_by_summed: {
            scratch.assign(N * L2, 0.0);
            for (std::size_t w = 0; w < S; ++w) {
                const double* block = c + w * N * L2;
                for (std::size_t k = 0; k < N * L2; ++k) scratch[k] += block[k];
            }
            const double* cs = scratch.data();
            for (std::size_t w = 0; w < S; ++w) {
                for (std::size_t l = 0; l < L; ++l) {
                    for (std::size_t n = 0; n < N; ++n) {
                        for (std::size_t q = 0; q < N; ++q) {
                            row.put(lp[l] * dot(at(cs, 0, q, l), at(c, w, n, l), 2 * l + 1));
                        }
                    }
                }
            }
            break;
        }
        case soap_same_species:
            for (std::size_t w = 0; w < S; ++w) {
                for (std::size_t l = 0; l < L; ++l) {
                    for (std::size_t n = 0; n < N; ++n) {
                        for (std::size_t q = n; q < N; ++q) row.put(lp[l] * dot(at(c, w, n, l), at(c, w, q, l), 2 * l + 1));
                    }
                }
            }
            break;
        default:
            for (std::size_t a = 0; a < S; ++a) {
                for (std::size_t b = a; b < S; ++b) {
                    for (std::size_t l = 0; l < L; ++l) {
                        for (std::size_t n = 0; n < N; ++n) {
                            for (std::size_t q = (a == b ? n : 0); q < N; ++q) {
                                row.put(lp[l] * dot(at(c, a, n, l), at(c, b, q, l), 2 * l + 1));
                            }
                        }
                    }
                }
            }
            break;
    }
    if (row.e != context.features) layout_mismatch();
}

}  // namespace orbiquant
