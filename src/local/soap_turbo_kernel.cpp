// SOAP-turbo numerical core: radial integrals by a normalised recurrence, the angular
// factors, the central Gaussian term, the power spectrum, compression and normalisation.

#include <algorithm>
#include <cmath>
#include <complex>

#include "local/soap_turbo.hpp"

#include "core/math_constants.hpp"

namespace orbiquant {

namespace {

constexpr double kSqrt2OverPi = 0.7978845608028654;
constexpr double kTwoSqrt2OverPi = 1.5957691216057308;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kPiQuarter = 1.3313353638003897;
constexpr double kTwoSqrtPi = 3.5449077018110318;

// N_k = sqrt(1 / (2 k + 3)) for k >= 0, N_(-1) = 1, tabulated for the recurrence
// lengths the radial counts allow (k <= 12).
constexpr int kMaxRecurrence = 16;
// Tabulates N_k = sqrt(1 / (2 k + 3)) at index k + 1 for k = 0 .. 15, with index 0 holding N_(-1)
// = 1, so the recurrence reads them without a square root per step.
struct NormFactors {
    double values[kMaxRecurrence + 1];
    NormFactors() {
        values[0] = 1.0;
        for (int k = 0; k < kMaxRecurrence; ++k) values[k + 1] = std::sqrt(1.0 / static_cast<double>(2 * k + 3));
    }
};
const NormFactors kNormFactors;

// Negative k maps to index 0, i.e. the value 1; any k beyond the table (k >= 16) is computed
// directly, so larger radial counts still give correct factors.
inline double norm_factor(std::int64_t k) {
    if (k + 1 <= kMaxRecurrence) return kNormFactors.values[k < 0 ? 0 : k + 1];
    return std::sqrt(1.0 / static_cast<double>(2 * k + 3));
}

// v_(-1) = start, then v_k for k = 0 .. count - 2 by
//   v_k = ((k a N_(k-2)) / N_k) v_(k-2) + ((c N_(k-1)) / N_k) v_(k-1) + B_k / N_k - G / N_k,
// v_(i+2) goes to out[i] for i < count - 3 + 1. B_k = sign * b_base (1 - xs)^(k+1) when
// with_boundary, else 0. `v` holds count + 1 values and is indexed from -1.
void normalized_recurrence(double start, double a, double c, double g, bool with_boundary, double b_base,
                           double one_minus_xs, bool negative_boundary, std::int64_t np, double* v, double* out) {
    // Shifting by one lets v_(-1) live at v[0], so v must hold np + 3 values: v_(-1) up to
    // v_(np+1).
    double* vk = v + 1;  // vk[-1] is v_(-1)
    vk[-1] = start;
    double b = b_base;
    // The loop runs two steps past np because out starts at v_2; for np = 3 it fills v_0 .. v_4
    // and copies v_2, v_3, v_4.
    for (std::int64_t k = 0; k <= np + 1; ++k) {
        const double nk = norm_factor(k);
        double value = 0.0;
        // b is multiplied before use, so step k sees b_base (1 - xs)^(k+1); for k = 0 that is
        // b_base (1 - xs).
        if (with_boundary) b = b * one_minus_xs;
        const double bk = with_boundary ? (negative_boundary ? -b : b) : 0.0;
        // At k = 0 the k a v_(k-2) term vanishes anyway, and skipping it avoids reading before
        // v_(-1).
        if (k == 0) {
            value = ((c * norm_factor(k - 1)) / nk) * vk[k - 1];
        } else {
            value = ((static_cast<double>(k) * a * norm_factor(k - 2)) / nk) * vk[k - 2] +
                    ((c * norm_factor(k - 1)) / nk) * vk[k - 1];
        }
        value = value + bk / nk - g / nk;
        vk[k] = value;
    }
    for (std::int64_t i = 0; i < np; ++i) out[i] = vk[i + 2];
}

void radial_part(SoapTurboExpansionContext& ctx, std::int32_t t, bool is_centre, double r) {
    const SoapTurboOptions& o = *ctx.options;
    const SoapTurboSpeciesBasis& basis = (*ctx.bases)[t];
    const std::int64_t alpha = basis.alpha_max;
    double* radial = ctx.radial.data();
    std::fill(radial, radial + alpha, 0.0);
    // Distances at or beyond rcut_hard, including NaN, leave zero coefficients; the centre of a
    // species whose basis ends in the Gaussian is also skipped because central_gaussian_term adds
    // that contribution analytically.
    if (!(r < o.rcut_hard) || (is_centre && basis.with_gaussian)) return;

    const double rcut = o.rcut_hard;
    const double x = r / rcut;
    // The radial width grows linearly with the scaled distance x when atom_sigma_r_scaling is
    // non-zero.
    const double s = o.atom_sigma_r[t] / rcut + x * o.atom_sigma_r_scaling[t];
    double amp = 1.0 / s;
    if (o.amplitude_scaling[t] != 0.0) {
        // f = 1 - 3 x^2 + 2 x^3 falls smoothly from 1 at x = 0 to 0 at x = 1; for x = 0.5 it is
        // 0.5. Values at or below 1e-10 make the whole neighbour contribute nothing.
        const double f = (1.0 + 2.0 * (x * x * x)) - 3.0 * (x * x);
        if (f <= 1e-10) return;
        amp = amp * std::pow(f, o.amplitude_scaling[t]);
    }
    if (is_centre) amp = amp * o.central_weight[t];
    if (o.radial_enhancement == 1) {
        amp = amp * (kSqrt2OverPi * s + x);
    } else if (o.radial_enhancement == 2) {
        amp = amp * ((x * x + s * s) + kTwoSqrt2OverPi * s * x);
    }
    // A zero amplitude (for example a zero central_weight) leaves the zeroed coefficients and
    // saves the recurrences.
    if (amp == 0.0) return;

    // When the Gaussian occupies the last slot only alpha - 1 polynomial functions go through the
    // recurrence.
    const std::int64_t np = basis.with_gaussian ? alpha - 1 : alpha;
    double* inner = ctx.inner.data();
    double* soft = ctx.soft.data();
    double* v = ctx.recurrence.data();
    // Both buffers are cleared because the soft recurrence may be skipped and the Gaussian slot is
    // written separately.
    std::fill(inner, inner + alpha, 0.0);
    std::fill(soft, soft + alpha, 0.0);

    // Inner region [0, xs]: the Gaussian density itself.
    const double xs = o.rcut_soft / rcut;
    const double s2 = s * s;
    // xs equal to 1 means no soft region, so no boundary terms are needed in the inner recurrence.
    const bool soft_cutoff = xs != 1.0;
    {
        const double start = (kSqrtPiOver2 * s) * (std::erf(x / (kSqrt2 * s)) + std::erf((xs - x) / (kSqrt2 * s)));
        const double g = s2 * std::exp(-(x * x) / (2.0 * s2));
        const double b_base = soft_cutoff ? (s2 / (1.0 - xs)) * std::exp((-0.5 * ((xs - x) * (xs - x))) / s2) : 0.0;
        normalized_recurrence(start, s2, 1.0 - x, g, soft_cutoff, b_base, 1.0 - xs, false, np, v, inner);
    }

    // Soft region [xs, 1]: the density times exp(-(x' - xs)^2 / (2 b2)), a Gaussian of
    // width s' at mu scaled by E.
    double e = 0.0;
    // The soft region is only integrated when the Gaussian reaches within four widths of xs;
    // otherwise e stays 0 and the zeroed soft values add nothing.
    if (soft_cutoff && xs - x < 4.0 * s) {
        // b2 is the squared width of the damping Gaussian, (1 - xs) / nf; the product of two
        // Gaussians gives the combined width sp and centre mu used below.
        const double b2 = ((1.0 - xs) * (1.0 - xs)) / (o.nf * o.nf);
        e = std::exp((-0.5 * ((xs - x) * (xs - x))) / (s2 + b2));
        if (e != 0.0) {
            const double sp = (((1.0 - xs) * s) / o.nf) / std::sqrt(s2 + b2);
            const double sp2 = sp * sp;
            const double mu = (xs * s2 + b2 * x) / (s2 + b2);
            const double start = (kSqrtPiOver2 * sp) *
                                 (std::erf((1.0 - mu) / (kSqrt2 * sp)) - std::erf((xs - mu) / (kSqrt2 * sp)));
            const double b_base = (sp2 / (1.0 - xs)) * std::exp((-0.5 * ((xs - mu) * (xs - mu))) / sp2);
            // The boundary terms enter with the negative sign here because the integration starts
            // at xs rather than ending there.
            normalized_recurrence(start, sp2, 1.0 - mu, 0.0, true, b_base, 1.0 - xs, true, np, v, soft);
        }
    }

    // Overlap of the density with the Gaussian at the origin, over x' >= 0.
    if (basis.with_gaussian) {
        const double sigma = basis.sigma;
        const double q2 = sigma * sigma + s2;
        const double q = std::sqrt(q2);
        inner[alpha - 1] = ((std::sqrt(2.0 / sigma) * (((s * std::exp((-0.5 * (x * x)) / q2)) * kSqrtPiOver2) * sigma / q)) *
                            (std::erf((x * (sigma / s)) / (q * kSqrt2)) + 1.0)) /
                           kPiQuarter;
        // The Gaussian slot has no soft-region part, so only the inner overlap reaches the sum
        // below.
        soft[alpha - 1] = 0.0;
    }

    // Coefficients in the orthonormalised basis, scaled back to the caller's length unit.
    for (std::int64_t i = 0; i < alpha; ++i) inner[i] = (e * soft[i] + inner[i]) * amp;
    const double* M = basis.orthonormalizer.data();
    const double scale = std::sqrt(rcut);
    for (std::int64_t k = 0; k < alpha; ++k) {
        double sum = 0.0;
        // M is row-major alpha x alpha, so radial[k] = sum_i M[k][i] inner[i]; sqrt(rcut) undoes
        // the scaling of lengths by rcut_hard.
        for (std::int64_t i = 0; i < alpha; ++i) sum += M[k * alpha + i] * inner[i];
        radial[k] = scale * sum;
    }
}

// iota_l(z) = exp(-z) i_l(z) for l = 0 .. l_max into iota.
void scaled_bessel(double xt, int l_max, double* iota) {
    // The closed forms below divide by z and z^2, so they are only evaluated for positive xt;
    // otherwise i0c and i1c stay 0.
    const double z = xt * xt;
    double i0c = 0.0, i1c = 0.0;
    if (xt > 0.0) {
        const double e2 = std::exp(-2.0 * z);
        i0c = std::fabs((1.0 - e2) / (-2.0 * z));
        i1c = std::fabs(((z + 1.0) * e2 + (z - 1.0)) / (2.0 * (z * z)));
    }
    // Tiny or non-positive xt uses the series 1 - z, giving 1 at the origin.
    iota[0] = (xt < 1e-7 || !(xt > 0.0)) ? 1.0 - z : i0c;
    if (l_max >= 1) iota[1] = (z / 1000.0 < 1e-7) ? (z - z * z) / 3.0 : i1c;
    double zl = z;
    double dl = 3.0;
    // zl tracks z^l and dl the odd double factorial (2l + 1)!!, e.g. 15 at l = 2; lead is the
    // leading series term.
    for (int l = 2; l <= l_max; ++l) {
        zl = zl * z;
        dl = dl * static_cast<double>(2 * l + 1);
        const double lead = zl / dl;
        // When the series term is below 1e-7 it is used directly; this also covers z = 0, where
        // lead is 0, so the recurrence never divides by zero.
        if (static_cast<double>(l) * zl / dl < 1e-7) {
            iota[l] = lead;
        } else {
            // For l = 2 and 3 the recurrence starts from the closed forms even when iota[0] or
            // iota[1] took their series values.
            const double two_back = l == 2 ? i0c : (l == 3 ? i1c : iota[l - 2]);
            const double one_back = l == 2 ? i1c : iota[l - 1];
            iota[l] = std::fabs(two_back - (static_cast<double>(2 * l - 1) / z) * one_back);
        }
    }
}

void angular_part(SoapTurboExpansionContext& ctx, std::int32_t t, const double* d, double r) {
    const SoapTurboOptions& o = *ctx.options;
    // Radial coefficients are already zero beyond the cutoff, so returning early only saves work.
    if (r >= o.rcut_hard) return;
    const std::int64_t alpha = (*ctx.bases)[t].alpha_max;
    const std::int64_t n_lm = ctx.n_lm;
    if (alpha == 0 || n_lm == 0) return;
    const int l_max = o.l_max;

    // The angular width grows with distance when atom_sigma_t_scaling is non-zero.
    const double sigma_t = o.atom_sigma_t_scaling[t] * r + o.atom_sigma_t[t];
    double cos_theta = 1.0, phi = 0.0;
    // Below 1e-14 the direction is undefined; the pole (cos_theta = 1, phi = 0) is used, where
    // only m = 0 Legendre values are non-zero.
    if (r >= 1e-14) {
        cos_theta = std::min(1.0, std::max(-1.0, d[2] / r));
        phi = std::atan2(d[1], d[0]);
    }
    const double sin_theta = std::sqrt(std::max(0.0, 1.0 - cos_theta * cos_theta));
    const double xt = r / sigma_t;
    double* iota = ctx.iota.data();
    scaled_bessel(xt, l_max, iota);

    // Associated Legendre values with the Condon-Shortley phase, P[lm].
    double* P = ctx.legendre.data();
    // pmm follows P_mm = (-1)^m (2m - 1)!! sin^m theta; the packed index l (l + 1) / 2 + m puts,
    // e.g., l = 2, m = 1 at 4.
    double pmm = 1.0;
    for (int m = 0; m <= l_max; ++m) {
        if (m > 0) pmm = pmm * (-static_cast<double>(2 * m - 1) * sin_theta);
        P[m * (m + 1) / 2 + m] = pmm;
        if (m + 1 <= l_max) {
            P[(m + 1) * (m + 2) / 2 + m] = static_cast<double>(2 * m + 1) * cos_theta * pmm;
        }
        for (int l = m + 2; l <= l_max; ++l) {
            P[l * (l + 1) / 2 + m] = (static_cast<double>(2 * l - 1) * cos_theta * P[(l - 1) * l / 2 + m] -
                                      static_cast<double>(l + m - 1) * P[(l - 2) * (l - 1) / 2 + m]) /
                                     static_cast<double>(l - m);
        }
    }
    std::complex<double>* phase = ctx.phase.data();
    // exp(-i m phi) gives the conjugate phase; only m >= 0 is stored and the spectrum accounts for
    // negative m.
    for (int m = 0; m <= l_max; ++m) phase[m] = std::exp(std::complex<double>(0.0, -static_cast<double>(m) * phi));

    const double width_scale = (o.rcut_hard * o.rcut_hard) / (sigma_t * sigma_t);
    const double* norms = ctx.lm_norms->data();
    std::complex<double>* A = ctx.angular.data();
    for (int l = 0; l <= l_max; ++l) {
        for (int m = 0; m <= l; ++m) {
            const std::int64_t lm = l * (l + 1) / 2 + m;
            A[lm] = (((norms[lm] * width_scale) * P[lm]) * iota[l]) * phase[m];
        }
    }

    // Block t starts at block_offsets[t], so each species writes only its own alpha rows of
    // coefficients.
    const std::int64_t first = (*ctx.block_offsets)[t];
    for (std::int64_t k = 0; k < alpha; ++k) {
        const double w = kFourPi * ctx.radial[k];
        std::complex<double>* row = ctx.coefficients + (first + k) * n_lm;
        // Accumulates with +=, so the caller must zero the coefficients before the first neighbour
        // of a centre.
        for (std::int64_t lm = 0; lm < n_lm; ++lm) row[lm] += w * A[lm];
    }
}

// The centre's own density projected on its species' functions when the last one is the
// Gaussian at the origin: only the l = 0, m = 0 coefficients.
void central_gaussian_term(const SoapTurboTables& task, std::int32_t t, std::complex<double>* coefficients) {
    const SoapTurboOptions& o = *task.options;
    const double g = o.atom_sigma_r[t];
    const double st0 = o.atom_sigma_t[t];
    const double rcut = o.rcut_hard;
    double h = 1.0;
    // h mirrors the radial enhancement factor of radial_part evaluated at x = 0.
    if (o.radial_enhancement == 1) {
        h = kSqrt2OverPi * g / rcut;
    } else if (o.radial_enhancement == 2) {
        h = (g * g) / (rcut * rcut);
    }
    const double D = ((h * o.central_weight[t]) * kTwoSqrtPi) * kPiQuarter;
    const double factor = ((rcut * rcut * rcut) * (D * std::sqrt(0.5 * g))) / ((st0 * st0) * g);
    const SoapTurboSpeciesBasis& basis = task.bases[t];
    const std::int64_t alpha = basis.alpha_max;
    const double* M = basis.orthonormalizer.data();
    const double* cg = task.central_coefficients[t].data();
    const std::int64_t first = task.block_offsets[t];
    for (std::int64_t k = 0; k < alpha; ++k) {
        double sum = 0.0;
        for (std::int64_t i = 0; i < alpha; ++i) sum += M[k * alpha + i] * cg[i];
        // Only element lm = 0 of each row (l = 0, m = 0) is touched, and only its real part
        // changes.
        std::complex<double>& c = coefficients[(first + k) * task.n_lm];
        c.real(c.real() + factor * sum);
    }
}

}  // namespace

std::vector<double> soap_turbo_central_coefficients(const SoapTurboSpeciesBasis& basis) {
    const std::int64_t alpha = basis.alpha_max;
    std::vector<double> out(static_cast<std::size_t>(alpha), 0.0);
    if (alpha == 0) return out;
    // The last slot is the Gaussian's overlap with itself, 1; the others come from the recurrence
    // at x = 0 (c = 1).
    out[alpha - 1] = 1.0;
    const std::int64_t np = alpha - 1;
    const double as = basis.sigma;
    const double a2 = as * as;
    // np + 3 values hold v_(-1) up to v_(np+1) as normalized_recurrence requires; with alpha = 1
    // this is 3 values and no output.
    std::vector<double> v(static_cast<std::size_t>(np + 3), 0.0);
    std::vector<double> values(static_cast<std::size_t>(np), 0.0);
    const double start = (kSqrtPiOver2 * as) * std::erf(1.0 / (as * kSqrt2));
    normalized_recurrence(start, a2, 1.0, a2, false, 0.0, 0.0, false, np, v.data(), values.data());
    for (std::int64_t i = 0; i < np; ++i) out[i] = ((values[i] * kSqrt2) / std::sqrt(as)) / kPiQuarter;
    return out;
}

std::vector<double> soap_turbo_lm_norms(int l_max) {
    // Factorials up to (2 l_max)! cover (l + m)! for every l, m; a negative l_max gives an empty
    // norms vector.
    std::vector<double> factorial(static_cast<std::size_t>(2 * std::max(l_max, 0) + 1), 1.0);
    for (std::size_t n = 1; n < factorial.size(); ++n) factorial[n] = factorial[n - 1] * static_cast<double>(n);
    std::vector<double> norms;
    for (int l = 0; l <= l_max; ++l) {
        for (int m = 0; m <= l; ++m) {
            // For l_max = 1 the order is (0,0), (1,0), (1,1), giving (l_max + 1)(l_max + 2) / 2
            // values.
            norms.push_back(std::sqrt(((static_cast<double>(2 * l + 1) / kFourPi) * factorial[l - m]) / factorial[l + m]));
        }
    }
    return norms;
}

void prepare_soap_turbo_context(SoapTurboExpansionContext& ctx) {
    std::size_t alpha = 0;
    // Sizing by the largest alpha_max lets one context serve any species; recurrence needs alpha +
    // 3 for the v_(-1) .. v_(np+1) range.
    for (const SoapTurboSpeciesBasis& b : *ctx.bases) alpha = std::max(alpha, static_cast<std::size_t>(b.alpha_max));
    const std::size_t L = static_cast<std::size_t>(ctx.options->l_max) + 1;
    ctx.radial.resize(alpha);
    ctx.inner.resize(alpha);
    ctx.soft.resize(alpha);
    ctx.recurrence.resize(alpha + 3);
    ctx.iota.resize(L);
    ctx.legendre.resize(static_cast<std::size_t>(ctx.n_lm));
    ctx.angular.resize(static_cast<std::size_t>(ctx.n_lm));
    ctx.phase.resize(L);
}

void soap_turbo_expand_neighbor(SoapTurboExpansionContext& ctx, std::int32_t t, const double* d, bool is_centre,
                                double r) {
    // The radial part must run first: angular_part reads ctx.radial.
    radial_part(ctx, t, is_centre, r);
    angular_part(ctx, t, d, r);
}

void soap_turbo_compute_structure(const SoapTurboTables& tables, const StructureTask& structure) {
    const SoapTurboOptions& o = *tables.options;
    const std::int64_t m = tables.total_radial;
    const std::int64_t n_lm = tables.n_lm;
    const std::int64_t L = static_cast<std::int64_t>(o.l_max) + 1;
    const std::int64_t F = tables.feature_count;
    const std::int32_t* species = structure.by_list_row(tables.atom_species.data());
    const double origin[3] = {0.0, 0.0, 0.0};

    structure.for_each_atom([&](std::int64_t i) {
        const std::int64_t centre = structure.row(i).value;
        const std::int32_t t = species[centre];
        // Rows of non-central species are written as zeros and no expansion is done for them.
        if (!tables.central_mask[t]) {
            // Not a central species: its row is zeros.
            std::fill(tables.output + structure.output_row(i).value * F,
                      tables.output + (structure.output_row(i).value + 1) * F, 0.0);
            return;
        }
        // The leased workspace is re-pointed at these tables and resized for every central atom,
        // since a reused workspace may carry another call's pointers.
        const ScratchLease<SoapTurboWorkspace> workspace;
        SoapTurboWorkspace& ws = *workspace;
        SoapTurboExpansionContext& ctx = ws.context;
        ctx.bases = &tables.bases;
        ctx.options = tables.options;
        ctx.block_offsets = &tables.block_offsets;
        ctx.n_lm = n_lm;
        ctx.lm_norms = &tables.lm_norms;
        prepare_soap_turbo_context(ctx);
        ws.coefficients.resize(static_cast<std::size_t>(m * n_lm));
        ws.spectrum.resize(static_cast<std::size_t>(L * (m * (m + 1) / 2)));
        ctx.coefficients = ws.coefficients.data();
        std::complex<double>* coefficients = ws.coefficients.data();
        double* spectrum = ws.spectrum.data();

        // Zeroing is required because every expansion adds into the coefficients.
        std::fill(coefficients, coefficients + m * n_lm, std::complex<double>(0.0, 0.0));
        // The centre contributes its own Gaussian first, at the origin with r = 0.
        soap_turbo_expand_neighbor(ctx, t, origin, true, 0.0);
        const NeighborView view = structure.neighbors(i);
        for (std::int64_t k = 0; k < view.count; ++k) {
            // Checks cancellation once per 1024 neighbours, at k = 1023, 2047 and so on.
            if ((k & 1023) == 1023) throw_if_cancelled(structure.control);  // dense cells: long rows
            // The centre's self image is skipped because it was already expanded above.
            if (is_self_neighbor(view.neighbors, view.shifts, static_cast<std::uint64_t>(k), centre)) continue;
            const double d2 = view.distances_squared[k];
            // A NaN squared distance counts as 0.
            const double r = std::sqrt(d2 > 0.0 ? d2 : 0.0);
            soap_turbo_expand_neighbor(ctx, species[view.neighbors[k]], view.vectors + 3 * k, false, r);
        }
        // NaN counts as a non-zero weight.
        if (o.basis == 1 && !(o.central_weight[t] == 0.0)) central_gaussian_term(tables, t, coefficients);

        // Power spectrum over radial pairs p <= q, l innermost.
        std::int64_t index = 0;
        // Entries are laid out as pair index times L plus l, with pairs in upper-triangle order;
        // for m = 2, L = 2 the pairs (0,0), (0,1), (1,1) give 6 entries and (0,1), l = 1 sits at
        // index 3.
        for (std::int64_t p = 0; p < m; ++p) {
            const std::complex<double>* cp = coefficients + p * n_lm;
            for (std::int64_t q = p; q < m; ++q) {
                const std::complex<double>* cq = coefficients + q * n_lm;
                // Off-diagonal pairs carry sqrt(2) so the unique pairs keep the norm of the full
                // symmetric product; m > 0 terms are doubled for the unstored negative m.
                const double w = p == q ? 1.0 : kSqrt2;
                const double w2 = 2.0 * w;
                for (std::int64_t l = 0; l < L; ++l, ++index) {
                    const std::int64_t l0 = l * (l + 1) / 2;
                    double value = w * (cp[l0].real() * cq[l0].real() + cp[l0].imag() * cq[l0].imag());
                    for (std::int64_t mm = 1; mm <= l; ++mm) {
                        const std::complex<double> a = cp[l0 + mm], b = cq[l0 + mm];
                        value += w2 * (a.real() * b.real() + a.imag() * b.imag());
                    }
                    spectrum[index] = value;
                }
            }
        }

        double* row = tables.output + structure.output_row(i).value * F;
        for (std::int64_t f = 0; f < F; ++f) {
            double value = 0.0;
            // Each feature is the weighted sum of its listed spectrum entries, so the compression
            // map must have exactly F entries with indices below the spectrum size.
            for (const SoapTurboCompressionTerm& term : tables.compression[f]) value += spectrum[term.index] * term.weight;
            row[f] = value;
        }
        // Rows whose length is below 1e-5 are left unscaled in both branches.
        if (F == 1) {
            const double n = std::sqrt(row[0] * row[0]);
            if (!(n < 1e-5)) row[0] = row[0] / n;
        } else {
            double sum = 0.0;
            for (std::int64_t f = 0; f < F; ++f) sum += row[f] * row[f];
            double n = std::sqrt(sum);
            if (n < 1e-5) n = 1.0;
            for (std::int64_t f = 0; f < F; ++f) row[f] = row[f] / n;
        }
    });
}

}  // namespace orbiquant
