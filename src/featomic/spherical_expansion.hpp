#pragma once
// The real-space spherical expansion of the neighbour density on the GTO radial basis
// times real spherical harmonics, its radial and power spectra, and the routines these
// share with the pair-resolved and long-range forms.

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/compute_control.hpp"
#include "core/result_clearing.hpp"
#include "core/structure_batch.hpp"
#include "featomic/featomic_parameters.hpp"
#include "featomic/gto_basis.hpp"

namespace orbiquant {

enum class FeatomicSphericalKind { spherical_expansion, radial_spectrum, power_spectrum, lode };

// 2 radial spectrum, 3 power spectrum, 4 LODE, anything else the expansion.
FeatomicSphericalKind featomic_spherical_kind(int kind);

// Features per atom row; std::overflow_error "Featomic feature count is too large" when
// the count or a per-centre buffer cannot be represented.
std::int64_t featomic_spherical_feature_count(const FeatomicParameters& parameters, FeatomicSphericalKind kind);

// The checks of compute_featomic_spherical before its result exists, in order (the parameters,
// then "species must not be empty"), and the feature count.
std::int64_t featomic_spherical_result_width(const FeatomicParameters& parameters, FeatomicSphericalKind kind);

// The result of compute_featomic_spherical: n_atoms rows of the feature count, summed into; the
// (0, 0) placeholder for parameters the call refuses (those of featomic_spherical_result_width,
// a basis past its bounds), so that the refusal comes in its place among the call's checks.
ResultShape featomic_spherical_result_shape(const StructureBatch& batch, const FeatomicParameters& parameters,
                                            FeatomicSphericalKind kind);

// Smooth switch from 1 to 0 over the last min(cutoff, 0.5) below the cutoff.
double featomic_cutoff_weight(double r, double cutoff);

// Real spherical harmonics without the Condon-Shortley phase, (l_max + 1)^2 values in
// lm = l^2 + l + m order; `legendre` is scratch of (l_max + 1)(l_max + 2) / 2 doubles.
void featomic_real_spherical_harmonics(double x, double y, double z, int l_max, double* values, double* legendre);

// The power series of the confluent hypergeometric function M(a, b, z): 1 plus the terms
// t_j = t_(j-1) * step(j), stopping at the first term below 2e-15 of the sum or after 9999
// terms; a partial sum that turns non-finite throws "Featomic radial integral overflow".
constexpr int featomic_series_max_terms = 9999;
constexpr double featomic_series_tolerance = 2e-15;

template <class Step>
double confluent_series(Step&& step) {
    double sum = 1.0, t = 1.0;
    for (int j = 1; j <= featomic_series_max_terms; ++j) {
        t *= step(j);
        sum += t;
        // Finite first: an infinite sum would pass the relative test below.
        if (!is_finite_value(sum)) throw std::invalid_argument("Featomic radial integral overflow");
        if (std::fabs(t) <= featomic_series_tolerance * std::fabs(sum)) break;
    }
    return sum;
}

// Integrals of a neighbour Gaussian at distance r against the plain orbitals of every
// channel, with the per-call constants and term ratios of the series set up once.
class GtoDensityIntegrals {
public:
    GtoDensityIntegrals(const std::vector<GtoRadialBasis>& bases, int l_max, double density_width);

    // What one distance shares across channels: N values each.
    struct Point {
        std::vector<double> z;       // x^2 / A_k
        std::vector<double> base;    // A_k^-((k + 3) / 2) E P (series) or the asymptotic prefactor
        std::vector<double> u;       // x / sqrt(A_k): the l-th power joins the series branch
        std::vector<double> u_pow;   // u^l of the channel being computed
        double r = 0.0;
    };

    int n_radial() const { return n_radial_; }
    void resize(Point& point) const;
    // Sets up `point` for distance r; call channel(l) for l = 0, 1, ... in ascending order.
    void prepare(double r, Point& point) const;
    // The n_radial integrals of channel l, before the basis transform.
    void channel(int l, Point& point, double* integrals) const;
    // Moves `point` past a channel without evaluating it.
    void skip_channel(Point& point) const;

private:
    struct Channel {
        std::vector<double> gamma_ratio;  // Gamma(p) / Gamma(q) per k
        std::vector<double> p;            // (l + k + 3) / 2 per k
        std::vector<double> series;       // per k: ratios of consecutive series terms (without z)
        std::vector<double> asymptotic;   // per k: ratios of the 30 asymptotic terms (without 1/z)
        double q = 0.0;
    };
    int n_radial_ = 0;
    int series_table_ = 0;
    double a_ = 0.0;
    double log_prefactor_ = 0.0;
    double prefactor_ = 0.0;
    std::vector<double> alpha_;
    std::vector<Channel> channels_;
};

// One distance at a time: the N integrals of channel `l` of `basis` at distance r.
void gto_density_radial_integral(const GtoRadialBasis& basis, int l, double r, double density_width,
                                 double* integrals);

// The pair-resolved expansion: for every neighbour-list entry of the batch, in list order,
// the entry's (max_angular + 1)^2 (max_radial + 1) values and its nine pair fields.
struct FeatomicPairExpansion {
    std::vector<double> values;              // `width` doubles per pair
    std::vector<std::int64_t> pair_offsets;  // leading 0, then the pair count after each structure
    std::vector<double> pairs;               // nine doubles per pair
    std::int64_t width = 0;                  // expansion values per pair
};

// Caller-owned destination of the expansion: values, n_structures + 1 offsets, pair fields.
struct FeatomicPairExpansionArrays {
    double* values;
    std::int64_t* pair_offsets;
    double* pairs;
};

// Gives the destination for `pairs` pairs of `width` values each; called once, on the calling
// thread, after the search and the bases, before any pair is written.
using FeatomicPairExpansionAllocator =
    std::function<FeatomicPairExpansionArrays(std::int64_t pairs, std::int64_t width)>;

// The structures in parallel after the search, each writing its pairs in place;
// CancelledError when a structure finds the control cancelled.
void compute_featomic_spherical_by_pair_to(const StructureBatch& batch, const FeatomicParameters& parameters,
                                           const ControlPtr& control, const FeatomicPairExpansionAllocator& allocate);

FeatomicPairExpansion compute_featomic_spherical_by_pair(const StructureBatch& batch,
                                                         const FeatomicParameters& parameters,
                                                         const ControlPtr& control);

// Everything of compute_featomic_spherical after the result (n_atoms rows of the feature
// count) is allocated: checks, reset, neighbour list, bases, the parallel region.
void compute_featomic_spherical(const StructureBatch& batch, const FeatomicParameters& parameters,
                                FeatomicSphericalKind kind, double* out, const ControlPtr& control);

}  // namespace orbiquant
