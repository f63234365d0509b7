/*
 * Builds the radial basis of one angular channel. It spreads Gaussian widths up to the radius,
 * takes the Gamma factors, and forms a transform from S^(-1/2) of the overlap and each function's
 * normalisation. Every Gamma value and computed entry is checked for finiteness, so overflow
 * becomes one "numerically singular" error. check_gto_basis_size refuses oversized sizes before
 * any channel is built. GtoBasisCache keeps one set of channels per (max_radial, max_angular,
 * radius) key, and capacity_bytes reports the heap it holds.
 */
#include "featomic/gto_basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/dense_symmetric.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

namespace {

[[noreturn]] void singular() { throw std::invalid_argument("Featomic radial basis is numerically singular"); }

// Arguments here are at least 1.5, so a non-finite result means overflow; Gamma(172.5) already
// exceeds the double range.
double checked_gamma(double x) {
    const double g = std::tgamma(x);
    if (!is_finite_value(g) || !(g > 0.0)) singular();
    return g;
}

void require_finite(const std::vector<double>& values) {
    for (const double v : values) {
        if (!is_finite_value(v)) singular();
    }
}

}  // namespace

GtoRadialBasis::GtoRadialBasis(int n_radial_, int l_, double radius_) : n_radial(n_radial_), radius(radius_), l(l_) {
    if (n_radial_ < 1 || l_ < 0) throw std::invalid_argument("invalid Featomic radial basis size");
    const std::size_t N = static_cast<std::size_t>(n_radial_);
    sigma.resize(N);
    alpha.resize(N);
    gamma_nl.resize(N);
    sigma_pow.resize(N);
    std::vector<double> norm(N);
    const double sqrt2 = std::sqrt(2.0);
    for (std::size_t n = 0; n < N; ++n) {
        const double dn = static_cast<double>(n);
        // Functions 0 and 1 share the width radius / n_radial; e.g. n_radial 7, radius 5 gives
        // sigma 5/7 for both and 5 sqrt(6) / 7 for n = 6.
        sigma[n] = std::max(1.0, std::sqrt(dn)) * radius / static_cast<double>(n_radial);
        alpha[n] = 1.0 / (2.0 * sigma[n] * sigma[n]);
        gamma_nl[n] = checked_gamma((dn + static_cast<double>(l) + 3.0) / 2.0);
        sigma_pow[n] = std::pow(sigma[n], dn + 3.0) * std::pow(sqrt2, dn);
        norm[n] = std::sqrt(2.0 / (std::pow(sigma[n], 2.0 * dn + 3.0) * checked_gamma(dn + 1.5)));
    }
    gamma_l = checked_gamma(static_cast<double>(l) + 1.5);

    // This is the overlap of the normalised functions, so each diagonal entry is 1; only j >= i is
    // computed, then mirrored.
    SquareMatrix overlap;
    overlap.n = n_radial;
    overlap.values.assign(N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i) {
        const double si = sigma[i];
        const double gi = checked_gamma(static_cast<double>(i) + 1.5);
        for (std::size_t j = i; j < N; ++j) {
            const double sj = sigma[j];
            const double v = static_cast<double>(i + j + 3) / 2.0;
            const double gv = checked_gamma(v);
            const double gj = checked_gamma(static_cast<double>(j) + 1.5);
            const double value =
                std::pow(1.0 / (2.0 * si * si) + 1.0 / (2.0 * sj * sj), -v) * gv /
                (std::pow(si, static_cast<double>(i)) * std::pow(sj, static_cast<double>(j)) *
                 std::pow(si * sj, 1.5) * std::sqrt(gi * gj));
            overlap.values[i * N + j] = value;
            overlap.values[j * N + i] = value;
        }
    }
    // Widths so extreme that the powers overflow give a matrix no eigensolver can use.
    require_finite(sigma);
    require_finite(alpha);
    require_finite(sigma_pow);
    require_finite(norm);
    require_finite(overlap.values);

    const SquareMatrix inverse_sqrt = inverse_sqrt_symmetric(overlap);
    transform.assign(N, std::vector<double>(N, 0.0));
    for (std::size_t m = 0; m < N; ++m) {
        // Row m is scaled by norm[m] because S was built for normalised functions, while R_n sums
        // the plain g_m.
        for (std::size_t n = 0; n < N; ++n) transform[m][n] = inverse_sqrt.values[m * N + n] * norm[m];
        require_finite(transform[m]);
    }
}

void check_gto_basis_size(std::int32_t max_radial, std::int32_t max_angular) {
    // Gamma grows from 3/2 on, so the largest argument of each kind decides whether any
    // channel's Gamma overflows: refused here before hundreds of channels are built.
    const double dr = static_cast<double>(max_radial), dl = static_cast<double>(max_angular);
    checked_gamma(dr + 1.5);
    checked_gamma(dl + 1.5);
    checked_gamma((dr + dl + 3.0) / 2.0);
}

const std::vector<GtoRadialBasis>& GtoBasisCache::bases_for(std::int32_t max_radial_, std::int32_t max_angular_,
                                                            double radius_) {
    // The radius is compared exactly, so any change in it rebuilds.
    if (valid && max_radial == max_radial_ && max_angular == max_angular_ && radius == radius_) return bases;
    valid = false;
    // Swapping releases the capacity as well as the elements, so a failing build leaves nothing
    // behind.
    std::vector<GtoRadialBasis>().swap(bases);
    check_gto_basis_size(max_radial_, max_angular_);
    // The channels are built aside and moved in only once all succeed.
    std::vector<GtoRadialBasis> built;
    built.reserve(static_cast<std::size_t>(max_angular_) + 1);
    for (std::int32_t l = 0; l <= max_angular_; ++l) built.emplace_back(max_radial_ + 1, l, radius_);
    bases = std::move(built);
    max_radial = max_radial_;
    max_angular = max_angular_;
    radius = radius_;
    valid = true;
    return bases;
}

// This counts capacities rather than sizes: the slots of bases, each basis's four vectors, and the
// transform's row headers plus rows.
std::size_t GtoBasisCache::capacity_bytes() const {
    std::size_t total = bases.capacity() * sizeof(GtoRadialBasis);
    for (const GtoRadialBasis& b : bases) {
        total += scratch_bytes(b.sigma, b.alpha, b.gamma_nl, b.sigma_pow) +
                 b.transform.capacity() * sizeof(std::vector<double>);
        for (const std::vector<double>& row : b.transform) total += scratch_bytes(row);
    }
    return total;
}

}  // namespace orbiquant
