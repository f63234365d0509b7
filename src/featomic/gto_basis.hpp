#pragma once
// The orthonormalised Gaussian-type radial basis of one angular channel, and the
// thread-local cache that keeps one set of channels between calls.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orbiquant {

// g_n(r) = r^n exp(-alpha_n r^2), n = 0 .. n_radial - 1, orthonormalised with weight r^2
// on the half line: R_n = sum over m of transform[m][n] g_m.
struct GtoRadialBasis {
    std::int32_t n_radial = 0;
    double radius = 0.0;
    std::int32_t l = 0;
    std::vector<double> sigma;      // Gaussian widths
    std::vector<double> alpha;      // 1 / (2 sigma^2)
    std::vector<double> gamma_nl;   // Gamma((n + l + 3) / 2)
    std::vector<double> sigma_pow;  // sigma^(n + 3) sqrt(2)^n
    double gamma_l = 0.0;           // Gamma(l + 3/2)
    std::vector<std::vector<double>> transform;  // normalisation times S^(-1/2), by row m

    // std::invalid_argument "Featomic radial basis is numerically singular" for a Gamma
    // value or an entry that is not finite; the overlap's singularity error propagates.
    GtoRadialBasis(int n_radial, int l, double radius);
};

// Bases of the channels l = 0 .. max_angular for one (max_radial, max_angular, radius).
// "Featomic radial basis is numerically singular" for sizes whose Gamma values overflow (from
// max_radial or max_angular 171 on), before any channel is built.
void check_gto_basis_size(std::int32_t max_radial, std::int32_t max_angular);

struct GtoBasisCache {
    bool valid = false;
    std::int32_t max_radial = -1;
    std::int32_t max_angular = -1;
    double radius = 0.0;
    std::vector<GtoRadialBasis> bases;

    // The bases for this key, rebuilt when the key differs. A failed build leaves the cache
    // empty and invalid, so the next call builds again.
    const std::vector<GtoRadialBasis>& bases_for(std::int32_t max_radial, std::int32_t max_angular, double radius);

    std::size_t capacity_bytes() const;
};

// The calling thread's instance for the real-space kinds (held through a ScratchLease; the
// long-range kind keeps an instance of its own type).
struct RealSpaceGtoCache : GtoBasisCache {};

// Bases larger than this are not kept after a call (lease budget of the caches).
constexpr std::size_t gto_cache_keep_bytes = std::size_t(16) << 20;

}  // namespace orbiquant
