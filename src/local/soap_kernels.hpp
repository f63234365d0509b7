#pragma once
// The kernels of one atom's SOAP expansion (soap_expansion.cpp): harmonics (soap_harmonics.cpp),
// radial values and their sums (soap_radial.cpp). Each with wider copies takes, at each call, its
// copy for the path in force (core/cpu_features.hpp); all copies give the same bits.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "local/soap.hpp"

namespace orbiquant {
namespace soap_kernels {

// The radial caches' index: an empty slot, and the mix of a key's bits into a slot.
constexpr std::uint32_t kEmpty = 0xffffffffu;
inline std::uint64_t mix_bits(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The key of a distance in a radial cache: its bits.
inline std::uint64_t key_bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The L squared solid harmonics of n vectors, slot-major (out[lm n + j]), each times w[j]
// unless w is null.
void harmonics_of(const SoapTables& t, int l_max, std::size_t n, const double* x, const double* y, const double* z,
                  const double* w, double* out);

// Where the radial values of slot j at degree l are: rows[j] + l l_stride, times scale + l N
// when scale is not null (the products gto_a e, formed in registers as a row would hold them).
struct RadialSource {
    const double* const* rows;
    std::size_t l_stride;
    const double* scale;
};

// sums[(l^2 + i) N + n'] = the sum over slots j in [begin, end), in slot order, of
// wy[(l^2 + i) stride + j] times the radial value (l, n') of slot j: from a source
// (wide_accumulator, null where there is no such copy or N is not 4, 8, 12 or 16), or from rows
// of L N values (accumulate_block, any N).
using WideAccumulateFunction = void (*)(std::size_t L, std::size_t stride, const double* wy, const RadialSource& src,
                                        std::size_t begin, std::size_t end, double* sums);
WideAccumulateFunction wide_accumulator(std::size_t N);
void accumulate_block(std::size_t L, std::size_t stride, std::size_t N, const double* wy, const double* const* rows,
                      std::size_t begin, std::size_t end, double* sums);

// One exponential per (l, n) (true), or one per distinct exponent; how many per distance.
bool gto_exp_per_value(const SoapTables& t);
std::size_t gto_exponent_count(const SoapTables& t);
// exp(-gto_b d2[j]) for the count distances, gto_exponent_count(t) per distance, into args.
void gto_exponentials(const SoapTables& t, const double* d2, std::size_t count, double* args);
// Radial values gto_a[k] exp(-gto_b[k] d2[j]) for k < L N into rows[j]; args as above.
void gto_rows(const SoapTables& t, const double* d2, std::size_t count, double* const* rows, double* args);

// Coefficients c (n, l^2 + i) += pi_1_5 times the sum over n' of betas(n, n') sums(l^2 + i, n'):
// bt the betas transposed per l (l N N + n' N + n), c the block's N L squared coefficients,
// dots N doubles of scratch.
void contract_block(const double* bt, const double* sums, double* c, std::size_t L, std::size_t N, double pi_1_5,
                    double* dots);

}  // namespace soap_kernels
}  // namespace orbiquant
