/*
 * Expands the neighbour density of each atom on a GTO radial basis times real spherical harmonics,
 * and writes per-atom rows of the spherical expansion, radial spectrum or power spectrum; the LODE
 * kind is handed to compute_featomic_lode. make_layout sizes rows and coefficient buffers; a
 * read-only Plan holds a GtoDensityIntegrals table and flattened basis transforms built after the
 * neighbour search. For each neighbour, prepare() and then channel() for l = 0, 1, ... give raw
 * integrals that contract_radial turns into basis values. expand_centre accumulates them per
 * neighbour species in per-thread scratch, and write_centre reduces them to the output row. A
 * second entry point writes one value row per neighbour pair instead.
 */
#include "featomic/spherical_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/math_constants.hpp"
#include "core/neighbor_list.hpp"
#include "core/thread_scratch.hpp"
#include "core/species.hpp"
#include "featomic/featomic_pair_list.hpp"
#include "featomic/lode.hpp"

namespace orbiquant {

namespace {

// Every size product in the layout goes through feature_size.mul.
constexpr CheckedSize feature_size{"Featomic feature count is too large"};

// Terms of the confluent series kept as precomputed ratios; later terms divide directly.
constexpr int kSeriesTable = 128;
// Ratio tables above this many doubles are shortened.
constexpr std::int64_t kSeriesTableBudget = std::int64_t(1) << 20;
// Number of terms of the large-z asymptotic sum in channel().
constexpr int kAsymptoticTerms = 30;
// Above this z, prepare() and channel() switch from the series to the log-space base and the
// asymptotic sum.
constexpr double kAsymptoticThreshold = 30.0;

// For S = 2 species, N = 6 and max_angular 4 (L = 5): the expansion block is 2*6*25 = 300, the
// power spectrum block 3 pairs * 5 * 36 = 540, the radial block 12; a row holds S blocks, so
// features is 600, 1080 or 24.
struct Layout {
    FeatomicSphericalKind kind = FeatomicSphericalKind::spherical_expansion;
    std::int64_t S = 0, N = 0, L = 0, Lc = 0;
    std::int64_t features = 0;
    std::int64_t block = 0;         // values of one centre-species block
    std::int64_t m_slots = 0;       // 2 Lc + 1
    // Each l gets a full 2 Lc + 1 wide m slot, e.g. 2*6*5*9 = 540 doubles for the example above.
    std::int64_t coefficients = 0;  // S N (Lc + 1) (2 Lc + 1)
};

Layout make_layout(const FeatomicParameters& p, FeatomicSphericalKind kind) {
    Layout g;
    g.kind = kind;
    g.S = static_cast<std::int64_t>(p.species.size());
    g.N = static_cast<std::int64_t>(p.max_radial) + 1;
    g.L = static_cast<std::int64_t>(p.max_angular) + 1;
    // The radial spectrum only needs l = 0, so Lc = 0 keeps its coefficient buffer at S N entries.
    g.Lc = kind == FeatomicSphericalKind::radial_spectrum ? 0 : static_cast<std::int64_t>(p.max_angular);
    const std::int64_t L2 = feature_size.mul(g.L, g.L);
    switch (kind) {
        case FeatomicSphericalKind::radial_spectrum:
            g.block = feature_size.mul(g.S, g.N);
            break;
        case FeatomicSphericalKind::power_spectrum: {
            const std::int64_t pairs = feature_size.mul(g.S, g.S + 1) / 2;
            g.block = feature_size.mul(feature_size.mul(pairs, g.L), feature_size.mul(g.N, g.N));
            break;
        }
        default:
            g.block = feature_size.mul(feature_size.mul(g.S, g.N), L2);
            break;
    }
    g.features = feature_size.mul(g.S, g.block);
    g.m_slots = feature_size.mul(2, g.Lc) + 1;
    g.coefficients =
        feature_size.mul(feature_size.mul(g.S, g.N), feature_size.mul(g.Lc + 1, g.m_slots));
    return g;
}

// What the workers share, read-only during the region.
struct Plan {
    Layout layout;
    double cutoff = 0.0;
    const GtoDensityIntegrals* integrals = nullptr;
    // Channel l's N x N table starts at l N N; row k holds the weights of raw integral k for each
    // basis function n.
    std::vector<double> transform;  // [l][k][n], the bases' transforms flattened
    // Per-l factor of the power spectrum: 1, -1/sqrt 3 ~ -0.577, 1/sqrt 5, ...
    std::vector<double> sign;       // (-1)^l / sqrt(2l + 1)
};

// Per-thread buffers, kept between structures and calls.
struct SphericalScratch {
    std::vector<double> coefficients;
    std::vector<double> harmonics;
    std::vector<double> legendre;
    std::vector<double> integrals;
    std::vector<double> radial;
    GtoDensityIntegrals::Point point;
    std::size_t capacity_bytes() const {
        return scratch_bytes(coefficients, harmonics, legendre, integrals, radial, point.z, point.base, point.u,
                             point.u_pow);
    }
};


// The transforms of channels 0 .. l_max as one [l][k][n] table.
std::vector<double> flatten_transforms(const std::vector<GtoRadialBasis>& bases, int l_max) {
    const std::size_t N = bases.empty() ? 0 : static_cast<std::size_t>(bases[0].n_radial);
    std::vector<double> transform((static_cast<std::size_t>(l_max) + 1) * N * N);
    for (std::size_t l = 0; l <= static_cast<std::size_t>(l_max); ++l) {
        for (std::size_t k = 0; k < N; ++k) {
            std::copy(bases[l].transform[k].begin(), bases[l].transform[k].end(),
                      transform.begin() + static_cast<std::ptrdiff_t>((l * N + k) * N));
        }
    }
    return transform;
}

// R_n = sum over k of transform[k][n] I_k for one channel's [k][n] table.
inline void contract_radial(const double* transform, const double* integrals, std::int64_t N, double* radial) {
    for (std::int64_t n = 0; n < N; ++n) radial[n] = 0.0;
    for (std::int64_t k = 0; k < N; ++k) {
        const double Ik = integrals[k];
        const double* Tk = transform + k * N;
        for (std::int64_t n = 0; n < N; ++n) radial[n] += Tk[n] * Ik;
    }
}

// legendre is triangular, (Lc + 1)(Lc + 2) / 2 entries for q(l, m) with m <= l; harmonics holds
// (Lc + 1)^2 values at l*l + l + m.
void prepare_scratch(SphericalScratch& s, const Plan& plan) {
    const Layout& g = plan.layout;
    const std::size_t lc1 = static_cast<std::size_t>(g.Lc) + 1;
    s.coefficients.resize(static_cast<std::size_t>(g.coefficients));
    s.harmonics.resize(lc1 * lc1);
    s.legendre.resize(lc1 * (lc1 + 1) / 2);
    s.integrals.resize(static_cast<std::size_t>(g.N));
    s.radial.resize(static_cast<std::size_t>(g.N));
    plan.integrals->resize(s.point);
}

// Reads coefficients through a pointer centred at m = 0, so a[m] works for negative m. Power
// spectrum pairs run s1 <= s2 in order, e.g. S = 2 gives q = 0 (0,0), 1 (0,1), 2 (1,1);
// off-diagonal pairs carry an extra sqrt 2. In the default layout n varies fastest within each (s,
// l, m).
void write_centre(const Plan& plan, const double* c, double* row) {
    const Layout& g = plan.layout;
    const std::int64_t S = g.S, N = g.N, L = g.L, Lc1 = g.Lc + 1, M = g.m_slots, Lc = g.Lc;
    auto coefficient = [&](std::int64_t s, std::int64_t n, std::int64_t l) {
        return c + ((s * N + n) * Lc1 + l) * M + Lc;  // index by m from -l to l
    };
    switch (g.kind) {
        case FeatomicSphericalKind::radial_spectrum:
            for (std::int64_t s = 0; s < S; ++s) {
                for (std::int64_t n = 0; n < N; ++n) row[s * N + n] = coefficient(s, n, 0)[0];
            }
            break;
        case FeatomicSphericalKind::power_spectrum: {
            std::int64_t q = 0;
            const double root2 = std::sqrt(2.0);
            for (std::int64_t s1 = 0; s1 < S; ++s1) {
                for (std::int64_t s2 = s1; s2 < S; ++s2, ++q) {
                    const double f = s1 == s2 ? 1.0 : root2;
                    for (std::int64_t l = 0; l < L; ++l) {
                        const double factor = f * plan.sign[static_cast<std::size_t>(l)];
                        double* out = row + (q * L + l) * N * N;
                        for (std::int64_t n = 0; n < N; ++n) {
                            const double* a = coefficient(s1, n, l);
                            for (std::int64_t n2 = 0; n2 < N; ++n2) {
                                const double* b = coefficient(s2, n2, l);
                                double sum = 0.0;
                                for (std::int64_t m = -l; m <= l; ++m) sum += a[m] * b[m];
                                out[n * N + n2] = factor * sum;
                            }
                        }
                    }
                }
            }
            break;
        }
        default:
            for (std::int64_t s = 0; s < S; ++s) {
                for (std::int64_t l = 0; l < L; ++l) {
                    for (std::int64_t m = -l; m <= l; ++m) {
                        double* out = row + (s * L * L + l * l + l + m) * N;
                        for (std::int64_t n = 0; n < N; ++n) out[n] = coefficient(s, n, l)[m];
                    }
                }
            }
            break;
    }
}

// `species` indexed by the view's neighbour entries.
void expand_centre(const Plan& plan, const NeighborView& view, const std::int32_t* species, SphericalScratch& s,
                   double* row) {
    const Layout& g = plan.layout;
    const std::int64_t N = g.N, Lc = g.Lc, Lc1 = g.Lc + 1, M = g.m_slots;
    double* c = s.coefficients.data();
    // Coefficients are zeroed per centre because the scratch is reused across atoms.
    std::fill(s.coefficients.begin(), s.coefficients.end(), 0.0);
    const double cutoff = plan.cutoff;
    for (std::int64_t k = 0; k < view.count; ++k) {
        const double d2 = view.distances_squared[k];
        // A zero distance gives r = 0, and the harmonics below then use the z axis as direction.
        const double r = d2 > 0.0 ? std::sqrt(d2) : 0.0;
        if (r >= cutoff) continue;
        const double wc = featomic_cutoff_weight(r, cutoff);
        // The cosine taper can reach exactly 0 just inside the cutoff; such neighbours add nothing
        // and are skipped.
        if (wc == 0.0) continue;
        const double* v = view.vectors + 3 * k;
        featomic_real_spherical_harmonics(v[0], v[1], v[2], static_cast<int>(Lc), s.harmonics.data(),
                                          s.legendre.data());
        // prepare must run before the channel calls, which go in increasing l because each
        // advances the stored powers u^l.
        plan.integrals->prepare(r, s.point);
        // The neighbour's species picks which species block its contribution lands in.
        const std::int64_t sj = species[view.neighbors[k]];
        double* I = s.integrals.data();
        double* R = s.radial.data();
        for (std::int64_t l = 0; l <= Lc; ++l) {
            plan.integrals->channel(static_cast<int>(l), s.point, I);
            contract_radial(plan.transform.data() + l * N * N, I, N, R);
            const double* Y = s.harmonics.data() + l * l + l;
            for (std::int64_t n = 0; n < N; ++n) {
                const double Rn = wc * R[n];
                double* cn = c + ((sj * N + n) * Lc1 + l) * M + Lc;
                for (std::int64_t m = -l; m <= l; ++m) cn[m] += Rn * Y[m];
            }
        }
    }
    write_centre(plan, c, row);
}

}  // namespace

// Any code other than 2, 3 or 4, including 1, selects the plain spherical expansion.
FeatomicSphericalKind featomic_spherical_kind(int kind) {
    switch (kind) {
        case 2: return FeatomicSphericalKind::radial_spectrum;
        case 3: return FeatomicSphericalKind::power_spectrum;
        case 4: return FeatomicSphericalKind::lode;
        default: return FeatomicSphericalKind::spherical_expansion;
    }
}

std::int64_t featomic_spherical_feature_count(const FeatomicParameters& parameters, FeatomicSphericalKind kind) {
    return make_layout(parameters, kind).features;
}

// Refuses an empty species list before sizing.
std::int64_t featomic_spherical_result_width(const FeatomicParameters& parameters, FeatomicSphericalKind kind) {
    validate_featomic_parameters(parameters);
    if (parameters.species.empty()) throw std::invalid_argument("species must not be empty");
    return featomic_spherical_feature_count(parameters, kind);
}

// If the width or the basis size fails its checks, an empty shape is returned instead of throwing.
ResultShape featomic_spherical_result_shape(const StructureBatch& batch, const FeatomicParameters& parameters,
                                            FeatomicSphericalKind kind) {
    std::int64_t width = 0;
    const bool sized = passes([&] {
        width = featomic_spherical_result_width(parameters, kind);
        check_gto_basis_size(parameters.max_radial, parameters.max_angular);
    });
    if (!sized) return {};
    return {batch.n_atoms, width, UnwrittenPart::all};
}

double featomic_cutoff_weight(double r, double cutoff) {
    const double w = std::min(cutoff, 0.5);
    if (r <= cutoff - w) return 1.0;
    return (std::cos((r - cutoff + w) * kPi / w) + 1.0) / 2.0;
}

// Directions shorter than 1e-6 fall back to +z. q(l, m) are normalised associated Legendre values
// built by the usual l recurrences; m = 0 entries are divided by sqrt 2 and m != 0 entries
// multiplied by the cos or sin factors. For +z with l_max 1: q(0, 0) = 1/sqrt(2 pi) ~ 0.3989 gives
// Y00 ~ 0.2821, and q(1, 0) ~ 0.691 gives Y10 ~ 0.4886; q(1, 1) = 0.
void featomic_real_spherical_harmonics(double x, double y, double z, int l_max, double* values, double* Q) {
    const double d = std::sqrt(x * x + y * y + z * z);
    double ux = 0.0, uy = 0.0, uz = 1.0;
    if (!(d < 1e-6)) {
        ux = x / d;
        uy = y / d;
        uz = z / d;
    }
    const double rxy = std::hypot(ux, uy);
    auto q = [Q](int l, int m) -> double& { return Q[l * (l + 1) / 2 + m]; };
    const double inv_sqrt_2pi = 0.3989422804014327;
    q(0, 0) = inv_sqrt_2pi;
    if (l_max >= 1) {
        q(1, 0) = uz * std::sqrt(3.0) * inv_sqrt_2pi;
        q(1, 1) = -std::sqrt(1.5) * rxy * inv_sqrt_2pi;
    }
    for (int l = 2; l <= l_max; ++l) {
        const double dl = l;
        for (int m = 0; m <= l - 2; ++m) {
            const double dm = m;
            const double dl1 = dl - 1.0;
            q(l, m) = std::sqrt((4.0 * dl * dl - 1.0) / (dl * dl - dm * dm)) *
                      (uz * q(l - 1, m) -
                       std::sqrt((dl1 * dl1 - dm * dm) / (4.0 * dl1 * dl1 - 1.0)) * q(l - 2, m));
        }
        q(l, l - 1) = std::sqrt(2.0 * dl + 1.0) * uz * q(l - 1, l - 1);
        q(l, l) = -std::sqrt(1.0 + 1.0 / (2.0 * dl)) * rxy * q(l - 1, l - 1);
    }
    const double sqrt2 = std::sqrt(2.0);
    for (int l = 0; l <= l_max; ++l) values[l * l + l] = q(l, 0) / sqrt2;
    double cos_phi = 1.0, sin_phi = 0.0;
    // Along the z axis phi is taken as 0, since ux / rxy would divide by almost nothing.
    if (rxy > 2.220446049250313e-16) {
        cos_phi = ux / rxy;
        sin_phi = uy / rxy;
    }
    // C_m = (-1)^m cos(m phi), S_m = (-1)^m sin(m phi) by X_m = -2 cos(phi) X_(m-1) - X_(m-2).
    double c_prev = -cos_phi, s_prev = sin_phi;  // m = -1
    double c_cur = 1.0, s_cur = 0.0;             // m = 0
    for (int m = 1; m <= l_max; ++m) {
        const double c_next = -2.0 * cos_phi * c_cur - c_prev;
        const double s_next = -2.0 * cos_phi * s_cur - s_prev;
        c_prev = c_cur;
        s_prev = s_cur;
        c_cur = c_next;
        s_cur = s_next;
        for (int l = m; l <= l_max; ++l) {
            values[l * l + l + m] = q(l, m) * c_cur;
            values[l * l + l - m] = q(l, m) * s_cur;
        }
    }
}

// With a = 1 / (2 sigma^2): channel l has q = l + 3/2 and, for basis index k, p = (l + k + 3) / 2,
// e.g. l = 0, k = 0 gives p = q = 1.5. Series ratios times z step one term of M(p, q, z) to the
// next; asymptotic ratios divided by z step the large-z sum. Widths and n_radial come from
// bases[0] alone.
GtoDensityIntegrals::GtoDensityIntegrals(const std::vector<GtoRadialBasis>& bases, int l_max, double density_width) {
    n_radial_ = bases.empty() ? 0 : bases[0].n_radial;
    const std::int64_t N = n_radial_;
    const std::int64_t channels = static_cast<std::int64_t>(l_max) + 1;
    // Both counts are bounded by the built bases, so their product cannot overflow.
    const std::int64_t rows = std::max<std::int64_t>(1, channels * N);
    series_table_ = static_cast<int>(std::min<std::int64_t>(kSeriesTable, kSeriesTableBudget / rows));
    a_ = 1.0 / (2.0 * density_width * density_width);
    prefactor_ = std::pow(kPi / (density_width * density_width), 0.75);
    log_prefactor_ = std::log(prefactor_);
    alpha_ = bases.empty() ? std::vector<double>() : bases[0].alpha;
    channels_.resize(static_cast<std::size_t>(channels));
    for (int l = 0; l <= l_max; ++l) {
        const GtoRadialBasis& basis = bases[static_cast<std::size_t>(l)];
        Channel& ch = channels_[static_cast<std::size_t>(l)];
        ch.q = l + 1.5;
        ch.p.resize(static_cast<std::size_t>(N));
        ch.gamma_ratio.resize(static_cast<std::size_t>(N));
        ch.series.resize(static_cast<std::size_t>(N * series_table_));
        ch.asymptotic.resize(static_cast<std::size_t>(N * kAsymptoticTerms));
        for (std::int64_t k = 0; k < N; ++k) {
            const double p = (static_cast<double>(l) + static_cast<double>(k) + 3.0) / 2.0;
            const double q = ch.q;
            ch.p[static_cast<std::size_t>(k)] = p;
            ch.gamma_ratio[static_cast<std::size_t>(k)] = basis.gamma_nl[static_cast<std::size_t>(k)] / basis.gamma_l;
            for (int j = 1; j <= series_table_; ++j) {
                ch.series[static_cast<std::size_t>(k * series_table_ + j - 1)] = (p + j - 1) / ((q + j - 1) * j);
            }
            for (int j = 1; j <= kAsymptoticTerms; ++j) {
                ch.asymptotic[static_cast<std::size_t>(k * kAsymptoticTerms + j - 1)] =
                    -(p - j) * (q - p + j - 1) / j;
            }
        }
    }
}

// Sizes the per-point arrays to n_radial; needed before prepare().
void GtoDensityIntegrals::resize(Point& point) const {
    const std::size_t N = static_cast<std::size_t>(n_radial_);
    point.z.resize(N);
    point.base.resize(N);
    point.u.resize(N);
    point.u_pow.resize(N);
}

// With A = a + alpha_k, x = a r and z = x^2 / A. Below the threshold base = A^-(k+3)/2 e^(-a r^2)
// P and u = x / sqrt A, with u_pow reset to 1 so channel l sees u^l. E.g. sigma = 0.5 gives a = 2;
// r = 1 and alpha = 1 give A = 3, x = 2, z = 4/3.
void GtoDensityIntegrals::prepare(double r, Point& point) const {
    const double a = a_;
    const double x = a * r;
    const double ar2 = a * r * r;
    const double E = std::exp(-ar2);
    const double EP = E * prefactor_;
    point.r = r;
    for (int k = 0; k < n_radial_; ++k) {
        const std::size_t kk = static_cast<std::size_t>(k);
        const double A = a + alpha_[kk];
        const double z = x * x / A;
        point.z[kk] = z;
        point.u_pow[kk] = 1.0;
        const double half_k3 = (k + 3.0) / 2.0;
        if (z <= kAsymptoticThreshold) {
            point.base[kk] = std::pow(A, -half_k3) * EP;
            point.u[kk] = x / std::sqrt(A);
        } else {
            // exp(ln P - a r^2 + l ln x - p ln A + z + (p - q) ln z) with p - q = (k - l) / 2:
            // the l terms cancel (ln z = 2 ln x - ln A), so one exponential serves every channel.
            point.base[kk] = std::exp(log_prefactor_ - ar2 - half_k3 * std::log(A) + z + 0.5 * k * std::log(z));
            point.u[kk] = 0.0;
        }
    }
}

// Advances the powers exactly as channel() would, without computing integrals.
void GtoDensityIntegrals::skip_channel(Point& point) const {
    for (std::size_t k = 0; k < point.u.size(); ++k) point.u_pow[k] *= point.u[k];
}

// Channels must come in order 0, 1, ... after prepare(), because the series branch multiplies
// u_pow by u on each call. Series terms beyond the stored table fall back to the direct ratio. The
// asymptotic branch sums a fixed 30 terms, each the previous times ratio_j / z, and scales by
// base.
void GtoDensityIntegrals::channel(int l, Point& point, double* integrals) const {
    const Channel& ch = channels_[static_cast<std::size_t>(l)];
    const double q = ch.q;
    for (int k = 0; k < n_radial_; ++k) {
        const std::size_t kk = static_cast<std::size_t>(k);
        const double z = point.z[kk];
        if (z <= kAsymptoticThreshold) {
            // M(p, q, z) by its series.
            const double* ratio = ch.series.data() + kk * static_cast<std::size_t>(series_table_);
            const double p = ch.p[kk];
            const double sum = confluent_series([&](int j) {
                return j <= series_table_ ? ratio[j - 1] * z : (p + j - 1) * z / ((q + j - 1) * j);
            });
            integrals[k] = point.base[kk] * point.u_pow[kk] * ch.gamma_ratio[kk] * sum;
            point.u_pow[kk] *= point.u[kk];
        } else {
            const double* ratio = ch.asymptotic.data() + kk * kAsymptoticTerms;
            const double inv_z = 1.0 / z;
            double T = 1.0, t = 1.0;
            for (int j = 0; j < kAsymptoticTerms; ++j) {
                t *= ratio[j] * inv_z;
                T += t;
            }
            integrals[k] = T * point.base[kk];
        }
    }
}

// For l = 2: a table of three copies, two skip_channel calls leave u_pow = u^2, then only channel
// 2 is evaluated.
void gto_density_radial_integral(const GtoRadialBasis& basis, int l, double r, double density_width,
                                 double* integrals) {
    // Only channel l is evaluated; the table's lower channels (copies of `basis`, which
    // shares its widths with every channel) only advance the powers x^l.
    const std::vector<GtoRadialBasis> bases(static_cast<std::size_t>(l) + 1, basis);
    const GtoDensityIntegrals table(bases, l, density_width);
    GtoDensityIntegrals::Point point;
    table.resize(point);
    table.prepare(r, point);
    for (int c = 0; c < l; ++c) table.skip_channel(point);
    table.channel(l, point, integrals);
}

// Validates, searches neighbours, then prepare() builds bases, integrals and transform and refuses
// a table whose (columns + V) * pairs overflows. The pair count per row range is each atom's
// neighbour count; allocate() receives the total and V = L^2 N and gets the per-structure offsets.
// Each worker fills one field row and one value row per pair.
void compute_featomic_spherical_by_pair_to(const StructureBatch& batch, const FeatomicParameters& parameters,
                                           const ControlPtr& control, const FeatomicPairExpansionAllocator& allocate) {
    const auto checks = [&] {
        validate_featomic_parameters(parameters);
        validate_batch_species(batch, parameters.species);
    };
    const double cutoff = parameters.cutoff;
    const int l_max = parameters.max_angular;
    const std::int64_t N = static_cast<std::int64_t>(parameters.max_radial) + 1;
    const std::int64_t L = static_cast<std::int64_t>(l_max) + 1;
    // Built for this call alone, after the search; only the construction (with its early Gamma
    // checks) is shared.
    GtoBasisCache local;
    std::optional<GtoDensityIntegrals> integrals;
    std::vector<double> transform;
    std::int64_t V = 0;
    FeatomicPairExpansionArrays arrays{};
    const auto prepare = [&](const NeighborList& list) {
        const std::vector<GtoRadialBasis>& bases = local.bases_for(parameters.max_radial, l_max, cutoff);
        integrals.emplace(bases, l_max, parameters.density_width);
        transform = flatten_transforms(bases, l_max);
        V = feature_size.mul(L * L, N);  // L and N are bounded by the built bases
        std::int64_t total = 0;
        if (!checked_mul(featomic_pair_columns + V, static_cast<std::int64_t>(list.neighbors.size()), total)) {
            throw std::overflow_error("Featomic pair table is too large");
        }
    };
    // No batch validator runs here: a NaN position would silently drop its atom from the search.
    BatchPlan plan = per_structure_plan(cutoff, ControlRule::reset);
    plan.preamble.batch = BatchRule::offsets_and_positions;
    plan.preamble.steps = {CallStep::checks, CallStep::batch, CallStep::control};
    plan.num_threads = parameters.num_threads;
    // A structure whose rows a cancel cut short counts, as one walked to its end on one thread.
    plan.count_cut_short = true;
    run_counted_rows(
        batch, plan, control, CallChecks{checks}, 1, prepare,
        // Every entry is a pair: the pairs of a structure are its atoms' rows.
        [&](const StructureTask& task, std::int64_t from, std::int64_t to) {
            std::int64_t count = 0;
            for (std::int64_t i = from; i < to; ++i) count += task.neighbors(i).count;
            return count;
        },
        [&](std::int64_t total, const std::vector<std::int64_t>& offsets) {
            // The arrays returned by allocate are written in place by the workers; pair_offsets
            // receives the counted offsets.
            arrays = allocate(total, V);
            std::copy(offsets.begin(), offsets.end(), arrays.pair_offsets);
        },
        [&](const StructureTask& task, std::int64_t from, std::int64_t to, std::int64_t pair) {
            // The expansion's buffers without its coefficients: one value row per pair instead.
            const ScratchLease<SphericalScratch> lease;
            SphericalScratch& scratch = *lease;
            scratch.harmonics.resize(static_cast<std::size_t>(L * L));
            scratch.legendre.resize(static_cast<std::size_t>(L * (L + 1) / 2));
            scratch.integrals.resize(static_cast<std::size_t>(N));
            scratch.radial.resize(static_cast<std::size_t>(N));
            integrals->resize(scratch.point);
            double* I = scratch.integrals.data();
            double* R = scratch.radial.data();
            for (std::int64_t i = from; i < to; ++i) {
                // A cancel stops at the next atom, leaving the remaining pairs unwritten.
                if (task.control->is_cancelled()) return;
                const NeighborView view = task.neighbors(i);
                for (std::int64_t k = 0; k < view.count; ++k, ++pair) {
                    double* fields = arrays.pairs + pair * featomic_pair_columns;
                    double* values = arrays.values + pair * V;
                    const double* v = view.vectors + 3 * k;
                    write_featomic_pair(fields, task.output_row(i).value,
                                        static_cast<std::int32_t>(task.neighbor_atom(view.neighbors[k]).value),
                                        view.shifts + 3 * k, v, view.distances_squared[k]);
                    std::fill(values, values + V, 0.0);
                    // The distance is read back from column 8 of the pair row that
                    // write_featomic_pair just filled.
                    const double r = fields[8];
                    const double wc = r >= cutoff ? 0.0 : featomic_cutoff_weight(r, cutoff);
                    // Pairs at or beyond the cutoff keep the all-zero value row written just
                    // above.
                    if (wc == 0.0) continue;
                    featomic_real_spherical_harmonics(v[0], v[1], v[2], l_max, scratch.harmonics.data(),
                                                      scratch.legendre.data());
                    integrals->prepare(r, scratch.point);
                    for (std::int64_t l = 0; l < L; ++l) {
                        integrals->channel(static_cast<int>(l), scratch.point, I);
                        contract_radial(transform.data() + l * N * N, I, N, R);
                        for (std::int64_t m = -l; m <= l; ++m) {
                            const std::int64_t lm = l * l + l + m;
                            const double Y = scratch.harmonics[static_cast<std::size_t>(lm)];
                            // Values are laid out lm-major with n fastest: index (l*l + l + m) N +
                            // n.
                            for (std::int64_t n = 0; n < N; ++n) values[lm * N + n] = (R[n] * wc) * Y;
                        }
                    }
                }
            }
        });
}

FeatomicPairExpansion compute_featomic_spherical_by_pair(const StructureBatch& batch,
                                                         const FeatomicParameters& parameters,
                                                         const ControlPtr& control) {
    FeatomicPairExpansion result;
    compute_featomic_spherical_by_pair_to(
        batch, parameters, control,
        [&](std::int64_t pairs, std::int64_t width) {
            result.width = width;
            result.values.assign(static_cast<std::size_t>(pairs * width), 0.0);
            result.pair_offsets.assign(static_cast<std::size_t>(batch.n_structures) + 1, 0);
            result.pairs.assign(static_cast<std::size_t>(pairs) * featomic_pair_columns, 0.0);
            return FeatomicPairExpansionArrays{result.values.data(), result.pair_offsets.data(), result.pairs.data()};
        });
    return result;
}

// The preamble runs call_checks twice: step 0 validates and fills atom_species, step 1 builds the
// layout, with the control reset between them. prepare runs after the neighbour search and before
// the workers; each atom then writes only its own species' block of its row.
void compute_featomic_spherical(const StructureBatch& batch, const FeatomicParameters& parameters,
                                FeatomicSphericalKind kind, double* out, const ControlPtr& control) {
    std::vector<std::int32_t> atom_species;
    const auto checks = [&] {
        validate_featomic_parameters(parameters);
        atom_species = checked_atom_species(batch, parameters.species);
    };
    // The reset comes between the parameter checks and the expansion's own (LODE's exponent);
    // no batch validator runs here: a NaN position would silently drop its atom from the search.
    BatchPlan batch_plan;
    batch_plan.preamble = CallPreamble{{}, BatchRule::offsets_and_positions, ControlRule::reset,
                                       {CallStep::checks, CallStep::control, CallStep::checks, CallStep::batch}};
    batch_plan.output = {out, featomic_spherical_result_shape(batch, parameters, kind)};
    if (kind == FeatomicSphericalKind::lode) {
        compute_featomic_lode(batch, parameters, std::move(batch_plan), checks, atom_species, out, control);
        return;
    }

    Plan plan;
    // A reference to plan.layout, which is filled by the second checks step before any worker
    // reads it.
    const Layout& g = plan.layout;
    plan.cutoff = parameters.cutoff;
    // The calling thread's bases, built after the search and before the region; the workers
    // only read them.
    const ScratchLease<RealSpaceGtoCache> cache(gto_cache_keep_bytes);
    std::optional<GtoDensityIntegrals> integrals;
    auto prepare = [&] {
        // Such a basis sized the result as an empty placeholder: refused before any kernel.
        check_gto_basis_size(parameters.max_radial, parameters.max_angular);
        const std::vector<GtoRadialBasis>& bases =
            cache->bases_for(parameters.max_radial, parameters.max_angular, parameters.cutoff);
        plan.sign.resize(static_cast<std::size_t>(g.L));
        for (std::int64_t l = 0; l < g.L; ++l) {
            plan.sign[static_cast<std::size_t>(l)] =
                (l % 2 == 0 ? 1.0 : -1.0) / std::sqrt(2.0 * static_cast<double>(l) + 1.0);
        }
        // Only Lc + 1 channels are built, so the radial spectrum evaluates l = 0 alone.
        integrals.emplace(bases, static_cast<int>(g.Lc), parameters.density_width);
        plan.integrals = &*integrals;
        plan.transform = flatten_transforms(bases, static_cast<int>(g.Lc));
    };
    batch_plan.schedule = StructureSchedule::batch_list_first;
    batch_plan.cutoff = parameters.cutoff;
    batch_plan.prune_images = false;
    batch_plan.with_shifts = true;
    batch_plan.num_threads = parameters.num_threads;
    // k selects the checks step: 0 the parameters and species, 1 the layout.
    const auto call_checks = [&](int k) {
        if (k == 0) checks();
        if (k == 1) plan.layout = make_layout(parameters, kind);
    };
    run_structures(batch, batch_plan, control, CallChecks{call_checks}, prepare, [&](const StructureTask& task) {
        const std::int32_t* species = task.by_list_row(atom_species.data());
        task.for_each_atom([&](std::int64_t i) {
            const ScratchLease<SphericalScratch> scratch;
            prepare_scratch(*scratch, plan);
            // The centre's species picks the block offset si * block inside its row of features
            // values.
            const std::int64_t si = species[task.row(i).value];
            double* row = out + task.output_row(i).value * g.features + si * g.block;
            expand_centre(plan, task.neighbors(i), species, *scratch, row);
        });
    });
}

}  // namespace orbiquant
