/*
 * Computes one descriptor row per atom from its neighbour list. Each neighbour distance is
 * expanded in normalised spherical Bessel radial functions times a cutoff. For each neighbour
 * species, the degree-0 values are summed into a radial block. Pairs of neighbours, weighted by
 * Legendre polynomials of their bond angle, are accumulated into one packed upper-triangular block
 * per degree. The constructor validates the options, builds the radial basis and fixes the feature
 * count, all before any compute call. compute hands structures to the batch driver, which runs
 * c00ps_atom per atom with a per-structure species table and per-atom scratch leases.
 */
#include "local/c00psmlff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/result_clearing.hpp"
#include "core/cosine_cutoff.hpp"
#include "core/fail.hpp"
#include "core/math_constants.hpp"
#include "core/species.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

namespace {

constexpr double kStep = 0.39269908169872414;  // pi / 8, the zero scan's step
// Node count of the Gauss–Legendre rule used only for the radial norm integrals.
constexpr int kGaussNodes = 240;

// x^l / (2l+1)!! times the series sum_k (-x^2/2)^k / (k! (2l+3)(2l+5)...(2l+2k+1)). The upward
// recurrence loses all accuracy below x = l; the series converges quickly there.
double spherical_bessel_series(int l, double x) {
    double prefactor = 1.0;
    // Builds x^l / (3·5·…·(2l+1)) one factor at a time; for l = 0 it stays 1.
    for (int i = 1; i <= l; ++i) prefactor *= x / (2.0 * i + 1.0);
    const double q = -0.5 * x * x;
    double term = 1.0, sum = 1.0;
    // Each term is the previous one times -x²/2 / (k (2l+2k+1)); the loop stops once a term is
    // below 1e-17 of the sum, or after 999 terms.
    for (int k = 1; k < 1000; ++k) {
        term *= q / (k * (2.0 * l + 2.0 * k + 1.0));
        sum += term;
        if (std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
    }
    return prefactor * sum;
}

// Legendre polynomials P_0 .. P_lmax at x into p.
void legendre(int l_max, double x, double* p) {
    p[0] = 1.0;
    if (l_max >= 1) p[1] = x;
    // Bonnet recurrence; with l_max = 0 only p[0] is written, so p needs l_max + 1 slots.
    for (int m = 1; m < l_max; ++m) {
        p[m + 1] = ((2.0 * m + 1.0) * x * p[m] - m * p[m - 1]) / (m + 1.0);
    }
}

// Nodes and weights of one fixed-size rule, filled symmetrically by gauss_legendre.
struct GaussRule {
    double nodes[kGaussNodes];
    double weights[kGaussNodes];
};

void gauss_legendre(GaussRule& rule) {
    constexpr int n = kGaussNodes;
    // Only the positive half of the roots is found, since the rule is symmetric; j indexes roots
    // from the one nearest 1 downwards.
    for (int j = 1; j <= n / 2; ++j) {
        double u = j == 1 ? 0.9999520091279808 : std::cos(((j - 1) + 0.75) * kPi / 240.5);
        double h = u, dp = 0.0;
        // Newton iteration on P_n(u), with P_n and P_(n-1) evaluated by the three-term recurrence,
        // up to 100 steps or until the step falls below 3e-14.
        for (int evaluation = 1; evaluation <= 100; ++evaluation) {
            double p0 = 1.0, p1 = u;
            for (int k = 2; k <= n; ++k) {
                const double p2 = ((2.0 * k - 1.0) * u * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            // P_n'(u) from P_n and P_(n-1); it is reused below for the weight, so it must come
            // from the last iteration.
            dp = ((u * p1 - p0) * n) / (u * u - 1.0);
            h = u - p1 / dp;
            if (std::fabs(h - u) < 3e-14) break;
            u = h;
        }
        // Each root h fills a mirrored pair: -h at the front and h at the back, so nodes ascend.
        rule.nodes[j - 1] = -h;
        rule.nodes[n - j] = h;
        const double w = 2.0 / ((1.0 - h * h) * (dp * dp));
        rule.weights[j - 1] = w;
        rule.weights[n - j] = w;
    }
}

constexpr CheckedSize feature_size{"D00OZ-IZOD feature count is too large"};
// Far above any real basis; within them the basis builds in well under a second.
constexpr std::int64_t kMaxRadial = 100;
constexpr std::int64_t kMaxDegree = 50;
// 32 MiB per row: the angular blocks grow with the square of S n_radial.
constexpr std::int64_t kMaxFeatures = std::int64_t(1) << 22;

void validate_c00ps_options(const C00PSMlffOptions& o) {
    if (o.species.empty()) fail("D00OZ-IZOD species must not be empty");
    if (!(o.r_cut > 0.0) || !is_finite_value(o.r_cut)) {
        fail("invalid D00OZ-IZOD radial or angular parameters: r_cut must be finite and positive");
    }
    if (o.n_radial < 1) fail("invalid D00OZ-IZOD radial or angular parameters: n_radial must be at least 1");
    if (o.l_max < 0) fail("invalid D00OZ-IZOD radial or angular parameters: l_max must not be negative");
    check_at_most(o.n_radial, kMaxRadial, "D00OZ-IZOD n_radial");
    check_at_most(o.l_max, kMaxDegree, "D00OZ-IZOD l_max");
    if (o.cutoff_function < 0 || o.cutoff_function > 3) fail("invalid D00OZ-IZOD cutoff function");
    const auto bad_weight = [](double w) { return !(w >= 0.0) || !is_finite_value(w); };
    if (bad_weight(o.radial_weight) || bad_weight(o.angular_weight)) {
        fail("D00OZ-IZOD weights must be finite and non-negative");
    }
    for (int z : o.species) {
        if (z <= 0) fail("D00OZ-IZOD species must be positive");
    }
    build_species_index(o.species);  // "species must not contain duplicates"
    if (!o.include_radial && !o.include_angular) fail("at least one D00OZ-IZOD descriptor block must be enabled");
}

// Per-thread working data of one atom. G values are stored per degree, neighbour and radial
// index (only the neighbour's own species block is non-zero, so only it is kept).
// Species position per atom of one structure.
struct C00PSSpeciesTable {
    std::vector<std::int32_t> atom_species;
    std::size_t capacity_bytes() const { return scratch_bytes(atom_species); }
};

struct C00PSScratch {
    std::vector<double> vx, vy, vz, d;    // valid neighbours
    std::vector<std::int32_t> species;    // species position per valid neighbour
    std::vector<double> g;                // per l: n_valid * r_l values, at g_offsets[l]
    std::vector<std::int64_t> g_offsets;  // l_max + 2
    std::vector<double> legendre_row;     // n_valid * (l_max + 1): P_l(cos) of one j with every k

    std::size_t capacity_bytes() const {
        return scratch_bytes(vx, vy, vz, d, species, g, g_offsets, legendre_row);
    }
};

struct C00PSLayout {
    std::int64_t species;       // S
    std::int64_t radial_size;   // S r_0 when include_radial, else 0
    std::int64_t features;      // F
};

// Writes one atom's full row of layout.features values: radial block first, then the angular
// blocks for l = 0..l_max, each nl(nl+1)/2 long with nl = S·radial_counts[l]. Scratch vectors are
// cleared or resized here, so leased scratch keeps its capacity between atoms.
void c00ps_atom(const C00PSMlffOptions& o, const C00PSRadialBasis& basis, const C00PSLayout& layout,
                const StructureTask& task, std::int64_t i, const std::int32_t* atom_species, double* row,
                C00PSScratch& w) {
    const NeighborView view = task.neighbors(i);
    const int l_max = o.l_max;
    const double r_cut = o.r_cut;
    // Zeroing is required: every block is accumulated with +=, and atoms without valid neighbours
    // return early with this zero row.
    std::fill(row, row + layout.features, 0.0);
    w.vx.clear();
    w.vy.clear();
    w.vz.clear();
    w.d.clear();
    w.species.clear();
    for (std::int64_t k = 0; k < view.count; ++k) {
        const double d2 = view.distances_squared[k];
        // Drops neighbours at (near) zero distance, whose direction is undefined and would divide
        // by zero in the cosine below.
        if (!(d2 > 1e-24)) continue;
        const double* v = view.vectors + 3 * k;
        w.vx.push_back(v[0]);
        w.vy.push_back(v[1]);
        w.vz.push_back(v[2]);
        w.d.push_back(std::sqrt(d2));
        // Species are looked up through the structure-local atom index, in the per-structure table
        // built in compute.
        w.species.push_back(atom_species[task.local_atom(view.neighbors[k])]);
    }
    const std::size_t nv = w.d.size();
    if (nv == 0) return;  // the row stays zero

    // g_(l,n)(d_j) once per neighbour and degree.
    w.g_offsets.resize(static_cast<std::size_t>(l_max) + 2);
    // g_offsets[l] is where degree l starts in g, which holds nv·radial_counts[l] values per
    // degree. Example: nv = 2 with counts {3, 2} gives offsets {0, 6, 10}.
    w.g_offsets[0] = 0;
    for (int l = 0; l <= l_max; ++l) {
        w.g_offsets[l + 1] = w.g_offsets[l] + static_cast<std::int64_t>(nv) * basis.radial_counts[l];
    }
    w.g.resize(static_cast<std::size_t>(w.g_offsets[l_max + 1]));
    const std::int64_t r0 = basis.radial_counts[0];
    double* radial = row;
    std::vector<double>& g = w.g;
    for (std::size_t j = 0; j < nv; ++j) {
        const double dj = w.d[j];
        const double fc = c00ps_cutoff_value(o.cutoff_function, dj, r_cut);
        for (int l = 0; l <= l_max; ++l) {
            const std::int64_t rl = basis.radial_counts[l];
            double* gj = g.data() + w.g_offsets[l] + static_cast<std::int64_t>(j) * rl;
            for (std::int64_t n = 0; n < rl; ++n) {
                const double value =
                    (spherical_bessel_j(l, (dj * basis.zeros[l][n]) / r_cut) * fc) / basis.norms[l][n];
                gj[n] = value;
                // Only degree 0 feeds the radial block, at position species·r0 + n, so neighbours
                // of each species land in their own r0-wide slice.
                if (l == 0 && o.include_radial) radial[w.species[j] * r0 + n] += value / 3.544907701811032;
            }
        }
    }
    if (o.include_radial && o.normalize_radial) {
        double sum = 0.0;
        for (std::int64_t k = 0; k < layout.radial_size; ++k) sum += row[k] * row[k];
        // Rows with a squared norm at or below 1e-20 are left unscaled rather than divided by a
        // near-zero length.
        if (sum > 1e-20) {
            const double scale = 1.0 / std::sqrt(sum);
            for (std::int64_t k = 0; k < layout.radial_size; ++k) row[k] *= scale;
        }
    }

    double* angular = row + layout.radial_size;
    const std::int64_t angular_size = layout.features - layout.radial_size;
    if (o.include_angular) {
        // Rows a of another species than j's get zero products from j: only j's own are summed.
        const std::int64_t S = layout.species;
        // Entry (a, b) sums ((G_k[b] G_j[a]) h) P_l over j (species of a) outer and k (species of b)
        // inner, in list order, straight into the zeroed row; f_l scales it once all j are in.
        // P_l(cos) is kept for one j at a time, so memory stays linear in the neighbour count.
        const std::int64_t L = static_cast<std::int64_t>(l_max) + 1;
        // Holds P_0..P_lmax of cos(angle j–k) for the current j, one L-wide slot per k.
        w.legendre_row.resize(nv * static_cast<std::size_t>(L));
        for (std::size_t j = 0; j < nv; ++j) {
            // Cancellation is polled once per centre neighbour j, since the work for one j is
            // quadratic in nv overall.
            throw_if_cancelled(task.control);
            for (std::size_t k = 0; k < nv; ++k) {
                double c = ((w.vx[j] * w.vx[k] + w.vy[j] * w.vy[k]) + w.vz[j] * w.vz[k]) / (w.d[j] * w.d[k]);
                // Clamps rounding overshoot into [-1, 1]; a NaN cosine fails both tests and
                // becomes 1.
                if (!(c < 1.0)) c = 1.0;
                if (!(c > -1.0)) c = -1.0;
                legendre(l_max, c, w.legendre_row.data() + k * L);
            }
            const std::int64_t ta = w.species[j];
            double* out = angular;
            for (int l = 0; l <= l_max; ++l) {
                const std::int64_t rl = basis.radial_counts[l];
                const std::int64_t nl = S * rl;
                const double h = (2 * l + 1) / kFourPi;
                const double* gl = g.data() + w.g_offsets[l];
                const double* pl = w.legendre_row.data() + l;
                for (std::int64_t na = 0; na < rl; ++na) {
                    const std::int64_t a = ta * rl + na;
                    // Row a of the packed upper triangle starts at out + a(2nl - a + 1)/2 - a + a,
                    // so entries[b] addresses (a, b). Example: nl = 4, a = 1 gives entries = out +
                    // 3, so entries[1] is out[4], the first slot after row 0's four entries.
                    double* entries = out + a * (2 * nl - a + 1) / 2 - a;  // entries[b], b >= a
                    const double gja = gl[static_cast<std::int64_t>(j) * rl + na];
                    for (std::size_t k = 0; k < nv; ++k) {
                        const std::int64_t tb = w.species[k];
                        // A species below ta would give b < a, which lies outside the stored upper
                        // triangle. Only the self term j = k is skipped, and only when
                        // exclude_self_interaction is set.
                        if (tb < ta || (k == j && o.exclude_self_interaction)) continue;
                        // Within the same species block, the column starts at the row's own index
                        // so that b >= a holds.
                        const std::int64_t first_n = tb == ta ? na : 0;
                        const double* gk = gl + static_cast<std::int64_t>(k) * rl;
                        double* sb = entries + tb * rl;
                        const double pjk = pl[k * L];
                        for (std::int64_t nb = first_n; nb < rl; ++nb) sb[nb] += ((gk[nb] * gja) * h) * pjk;
                    }
                }
                // Advances to the next degree's block, which has nl(nl+1)/2 entries; this must
                // match the loop at the end and c00ps_feature_count.
                out += nl * (nl + 1) / 2;
            }
        }
        double* out = angular;
        for (int l = 0; l <= l_max; ++l) {
            const std::int64_t nl = S * basis.radial_counts[l];
            // Each degree's scale factor is applied once, after all j are summed, instead of
            // inside the innermost loop.
            const double f = std::sqrt(78.95683520871486 / (2 * l + 1));
            for (std::int64_t e = 0; e < nl * (nl + 1) / 2; ++e) out[e] = out[e] * f;
            out += nl * (nl + 1) / 2;
        }
        if (o.normalize_angular) {
            double sum = 0.0;
            for (std::int64_t k = 0; k < angular_size; ++k) sum += angular[k] * angular[k];
            if (sum > 1e-20) {
                const double scale = 1.0 / std::sqrt(sum);
                for (std::int64_t k = 0; k < angular_size; ++k) angular[k] *= scale;
            }
        }
    }
    // The square roots of the weights scale each block's squared norm by the weight. The whole row
    // is then brought to unit length, so super_vector overrides any per-block normalisation done
    // above.
    if (o.super_vector) {
        if (o.include_radial) {
            const double s = std::sqrt(o.radial_weight);
            for (std::int64_t k = 0; k < layout.radial_size; ++k) row[k] *= s;
        }
        if (o.include_angular) {
            const double s = std::sqrt(o.angular_weight);
            for (std::int64_t k = 0; k < angular_size; ++k) angular[k] *= s;
        }
        double sum = 0.0;
        for (std::int64_t k = 0; k < layout.features; ++k) sum += row[k] * row[k];
        if (sum > 1e-20) {
            const double scale = 1.0 / std::sqrt(sum);
            for (std::int64_t k = 0; k < layout.features; ++k) row[k] *= scale;
        }
    }
}

}  // namespace

double spherical_bessel_j(int l, double x) {
    // Below |x| = 1e-4, short power series avoid the cancellation of sin/x² - cos/x. The test
    // checks l = 0 bit for bit against this expression.
    if (std::fabs(x) < 1e-4) {
        if (l == 0) return (1.0 - (x * x) / 6.0) + (x * x) * (x * x) / 120.0;
        double D = 1.0;
        for (int i = 1; i <= l; ++i) D *= 2.0 * i + 1.0;
        return (1.0 - (x * x) / (2.0 * (2.0 * l + 3.0))) * (std::pow(x, l) / D);
    }
    // The upward recurrence loses accuracy when x < l, so higher degrees switch to the series
    // there. Degrees up to 4 always use the closed forms and the recurrence.
    if (l >= 5 && x < l) return spherical_bessel_series(l, x);
    double s, c;
    sincos(x, &s, &c);
    const double j0 = s / x;
    if (l == 0) return j0;
    double jm = j0;
    double jl = s / (x * x) - c / x;
    // Upward recurrence j_i = (2(i-1)+1)/x · j_(i-1) - j_(i-2), starting from the closed forms of
    // j_0 and j_1.
    for (int i = 2; i <= l; ++i) {
        const double next = ((2.0 * (i - 1) + 1.0) * jl) / x - jm;
        jm = jl;
        jl = next;
    }
    return jl;
}

double c00ps_cutoff_value(int code, double r, double r_cut) {
    double value;
    switch (code) {
        case 0:
            value = cosine_cutoff(r, r_cut);
            break;
        case 1: {
            // Maps r = r_cut/2 to w = -1 and r = r_cut to w = 1. The cubic (w³ - 3w + 2)/4 is 1 at
            // w = -1 and 0 at w = 1, so the value is 1 inside r_cut/2 and falls smoothly to 0 at
            // r_cut.
            const double w = (4.0 * r) / r_cut - 3.0;
            value = w < -1.0 ? 1.0 : (w < 1.0 ? (((w * w * w) - 3.0 * w) + 2.0) * 0.25 : 0.0);
            break;
        }
        case 2:
        case 3: {
            // Switching starts at r_cut - 0.5, or at r_cut/2 when r_cut <= 0.5. At r = t0 both
            // brackets equal rc² - t0², so the formula gives exactly 1, and at r = r_cut it gives
            // 0.
            const double t0 = r_cut > 0.5 ? r_cut - 0.5 : 0.5 * r_cut;
            const double rc2 = r_cut * r_cut, r2 = r * r;
            value = 1.0;
            if (r > t0) {
                const double gap = rc2 - r2;
                value = (((rc2 + 2.0 * r2) - 3.0 * (t0 * t0)) * (gap * gap)) / std::pow(rc2 - t0 * t0, 3.0);
            }
            // The damped variant further divides by (r/2)^7 + 1. For example, at r = 1 this gives
            // 1/(0.5^7 + 1).
            if (code == 3) value = value / (std::pow(0.5 * r, 7.0) + 1.0);
            break;
        }
        default:
            fail("unknown D00OZ-IZOD cutoff function");
    }
    // Every code returns 0 beyond r_cut, whatever its formula gives there.
    return r > r_cut ? value * 0.0 : value;
}

void build_c00ps_radial_basis(const C00PSMlffOptions& o, C00PSRadialBasis& basis) {
    // An already filled basis is kept as it is, so repeated calls are no-ops; the test relies on
    // this.
    if (!basis.zeros.empty()) return;
    const std::size_t degrees = static_cast<std::size_t>(o.l_max) + 1;
    basis.zeros.resize(degrees);
    basis.norms.resize(degrees);
    GaussRule rule;
    gauss_legendre(rule);

    const std::size_t wanted = static_cast<std::size_t>(o.n_radial);
    for (int l = 0; l <= o.l_max; ++l) {
        std::vector<double> found;
        // j_l just above zero is positive, so the first sign change found is the first positive
        // zero.
        double prev = spherical_bessel_j(l, 1e-4);
        double x = 0.39279908169872413;
        const double x_end = (static_cast<double>(l) + static_cast<double>(o.n_radial) + 8.0) * kPi;
        while (found.size() < wanted && x < x_end) {
            const double val = spherical_bessel_j(l, x);
            // A sign change, or an exact zero at the previous sample, brackets a root in [x -
            // kStep, x]. 64 bisection halvings shrink that bracket to the limit of double
            // precision.
            if (prev == 0.0 || prev * val < 0.0) {
                double a = x - kStep, b = x;
                for (int step = 0; step < 64; ++step) {
                    const double mid = (a + b) * 0.5;
                    if (spherical_bessel_j(l, mid) * spherical_bessel_j(l, a) <= 0.0) {
                        b = mid;
                    } else {
                        a = mid;
                    }
                }
                found.push_back((a + b) * 0.5);
            }
            x = x + kStep;
            prev = val;
        }
        // The scan stops at (l + n_radial + 8)·pi; failing to collect n_radial zeros by then is
        // reported as a runtime_error.
        if (found.size() < wanted) throw std::runtime_error("could not construct D00OZ-IZOD radial basis zeros");
        basis.zeros[l] = std::move(found);
    }

    // w is the smallest of the n_radial-th zeros over all degrees. Each degree then keeps only its
    // zeros up to w, with at least 1.
    double w = std::numeric_limits<double>::infinity();
    for (const auto& z : basis.zeros) w = std::min(w, z[wanted - 1]);
    basis.radial_counts.resize(degrees);
    for (std::size_t l = 0; l < degrees; ++l) {
        const auto count = std::count_if(basis.zeros[l].begin(), basis.zeros[l].end(), [&](double z) { return z <= w; });
        basis.radial_counts[l] = std::max<std::int32_t>(1, static_cast<std::int32_t>(count));
    }

    // Maps the Gauss nodes from [-1, 1] onto [0, r_cut] via r = (1 + node)·r_cut/2.
    const double h = 0.5 * o.r_cut;
    for (std::size_t l = 0; l < degrees; ++l) {
        basis.norms[l].resize(static_cast<std::size_t>(basis.radial_counts[l]));
        for (std::int32_t n = 0; n < basis.radial_counts[l]; ++n) {
            const double q = basis.zeros[l][n];
            double sum = 0.0;
            for (int gi = 0; gi < kGaussNodes; ++gi) {
                const double r = (1.0 + rule.nodes[gi]) * h;
                const double j = spherical_bessel_j(static_cast<int>(l), q * r / o.r_cut);
                // Accumulates the integral of r² j_l(q r / r_cut)² over [0, r_cut]. Its square
                // root is the norm each g value is divided by in c00ps_atom.
                sum += ((((h * rule.weights[gi]) * r) * r) * j) * j;
            }
            basis.norms[l][n] = std::sqrt(sum);
        }
    }
}

// Total width is S·r_0 for the radial block plus nl(nl+1)/2 per degree, with nl =
// S·radial_counts[l]. Example: S = 2 with counts {3, 2} gives 6 + 21 + 10 = 37.
std::int64_t c00ps_feature_count(const C00PSMlffOptions& o, const std::vector<std::int32_t>& radial_counts) {
    const std::int64_t S = static_cast<std::int64_t>(o.species.size());
    std::int64_t total = 0;
    if (o.include_radial && !radial_counts.empty()) total = feature_size.mul(S, radial_counts[0]);
    if (o.include_angular) {
        for (std::int32_t rl : radial_counts) {
            const std::int64_t nl = feature_size.mul(S, rl);
            const std::int64_t pairs = feature_size.mul(nl, feature_size.add(nl, 1)) / 2;
            total = feature_size.add(total, pairs);
        }
    }
    return total;
}

C00PSMlffCalculator::C00PSMlffCalculator(C00PSMlffOptions o) : CalculatorShell(std::move(o)) {
    // Validation must come first: the basis builder sizes its tables from l_max and n_radial
    // without checking them.
    validate_c00ps_options(options());
    build_c00ps_radial_basis(options(), basis_);
    basis_.ready = true;
    // The feature count depends on the radial counts, so it can only be computed after the basis
    // is built.
    feature_count_ = c00ps_feature_count(options(), basis_.radial_counts);
    check_at_most(feature_count_, kMaxFeatures, "D00OZ-IZOD feature count from n_radial, l_max and species");
}

void C00PSMlffCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) const {
    const C00PSMlffOptions& o = options();
    SpeciesIndex species_index;
    // Call-time checks run by the batch driver's preamble. Step 0 rejects a null output, and step
    // 1 fills species_index, which the structure callback below reads.
    const auto checks = [&](int k) {
        if (k == 0 && out == nullptr) fail("D00OZ-IZOD output must not be null");
        if (k == 1) species_index = validate_batch_species(batch, o.species);
    };
    C00PSLayout layout;
    layout.species = static_cast<std::int64_t>(o.species.size());
    layout.radial_size = o.include_radial ? layout.species * basis_.radial_counts[0] : 0;
    layout.features = feature_count_;
    BatchPlan plan;
    plan.preamble = CallPreamble{closed_check(CloseCheckOrder::lock_then_check, "D00OZ-IZOD calculator is closed"),
                                 BatchRule::calculators, ControlRule::reset,
                                 {CallStep::checks, CallStep::batch, CallStep::checks, CallStep::control}};
    plan.schedule = StructureSchedule::batch_list_first;
    plan.cutoff = o.r_cut;
    plan.num_threads = o.num_threads;
    plan.count_cut_short = true;
    plan.output = {out, result_shape(batch)};
    run_structures(batch, plan, control, CallChecks{checks}, [&](const StructureTask& task) {
        // The structure's table, read by every worker of its atoms; each atom leases its own scratch.
        const ScratchLease<C00PSSpeciesTable> table;
        table->atom_species.resize(static_cast<std::size_t>(task.count));
        atom_species_indices(batch, species_index, task.first.value, task.count, table->atom_species.data());
        task.for_each_atom([&](std::int64_t i) {
            // Each atom leases its own scratch, so atoms running in parallel never share working
            // vectors.
            const ScratchLease<C00PSScratch> scratch;
            c00ps_atom(o, basis_, layout, task, i, table->atom_species.data(),
                       out + task.output_row(i).value * layout.features, *scratch);
        });
    });
}

}  // namespace orbiquant
