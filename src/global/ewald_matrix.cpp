/*
 * Builds the n × n Ewald matrix of one periodic structure, with atomic numbers as charges.
 * prepare_ewald_matrix makes every check that can fail (singular cell, a cutoff given alone, too
 * many translations or reciprocal vectors) and derives alpha, the cutoffs, the fractional window
 * margins and the reciprocal index bounds. fill_ewald_matrix then sums the reciprocal part into
 * the output and the screened real-space part into thread scratch, and merges both with the self
 * and background terms. compute_ewald_matrix chains the two; the leased scratch is resized or
 * zeroed on every fill.
 */
#include "global/ewald_matrix.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/fail.hpp"
#include "core/math_constants.hpp"

namespace orbiquant {
namespace {

constexpr double kOneSixth = 0.16666666666666666;

const char* const kCutoffsTogether = "r_cut and g_cut must be provided together";

// Guards the integer casts of floor and ceil results below; an infinite bound does not fit.
bool fits_int32(double x) {
    return double_fits(x, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                       static_cast<double>(std::numeric_limits<std::int32_t>::max()));
}

// Fractional coordinates f = r B.
void fractional(const double* r, const double* b, double* f) {
    // Cell rows are lattice vectors, r = f C, so f = r C^-1 with B row-major: f_c = sum_k r_k
    // B[k][c].
    for (int c = 0; c < 3; ++c) f[c] = r[0] * b[c] + r[1] * b[3 + c] + r[2] * b[6 + c];
}

// Inclusive per-axis bounds lo .. hi of the translations tried around one centre.
struct Window {
    std::int64_t lo[3];
    std::int64_t hi[3];
    std::int64_t count;  // 0: no translations
};

// Translations t_c from floor(f_c - R_c) to ceil(f_c + R_c) - 1; a bound that is not a
// finite 32-bit integer leaves the window empty.
Window translation_window(const double* f, const double* margin) {
    // Example: f = 0.3 and margin 1.2 give lo = floor(-0.9) = -1 and hi = ceil(1.5) - 1 = 1, three
    // translations on that axis. An unrepresentable bound or a non-positive width returns count 0;
    // a product past the cap returns cap + 1, which prepare_ewald_matrix refuses.
    Window window{{0, 0, 0}, {0, 0, 0}, 0};
    std::int64_t count = 1;
    for (int c = 0; c < 3; ++c) {
        const double lo = std::floor(f[c] - margin[c]);
        const double hi = std::ceil(f[c] + margin[c]);
        if (!fits_int32(lo) || !fits_int32(hi)) return window;
        window.lo[c] = static_cast<std::int64_t>(lo);
        window.hi[c] = static_cast<std::int64_t>(hi) - 1;
        const std::int64_t width = window.hi[c] - window.lo[c] + 1;
        if (width <= 0) return window;
        if (!checked_mul(count, width, count) || count > ewald_max_lattice_terms) {
            window.count = ewald_max_lattice_terms + 1;
            return window;
        }
    }
    window.count = count;
    return window;
}

// Per-thread buffers reused across structures of any size; fill_ewald_matrix resizes each one and
// zeroes `real` before use.
struct EwaldScratch {
    std::vector<double> fractional;  // 3 n
    std::vector<double> wrapped;     // 3 n
    std::vector<double> charges;     // n
    std::vector<double> sums;        // n: real-space sums of one centre
    std::vector<double> cosines;     // n: cos(k . r) of one reciprocal vector
    std::vector<double> sines;       // n
    std::vector<double> real;        // n x n
    std::size_t capacity_bytes() const {
        return scratch_bytes(fractional, wrapped, charges, sums, cosines, sines, real);
    }
};

// n^2 is checked for int64 overflow and against the largest double array whose byte size still
// fits ptrdiff_t.
std::size_t matrix_elements(std::int64_t n) {
    std::int64_t elements = 0;
    if (!checked_mul(n, n, elements) || elements > static_cast<std::int64_t>(PTRDIFF_MAX / sizeof(double))) {
        throw std::overflow_error("structure is too large for a matrix descriptor");
    }
    return static_cast<std::size_t>(elements);
}

}  // namespace

// Each entry is a 2 × 2 cofactor over det, so det must be nonzero; prepare_ewald_matrix rejects a
// singular cell first.
void inverse_cell(const double* c, double det, double* b) {
    b[0] = (c[4] * c[8] - c[5] * c[7]) / det;
    b[1] = (c[2] * c[7] - c[1] * c[8]) / det;
    b[2] = (c[1] * c[5] - c[2] * c[4]) / det;
    b[3] = (c[5] * c[6] - c[3] * c[8]) / det;
    b[4] = (c[0] * c[8] - c[2] * c[6]) / det;
    b[5] = (c[2] * c[3] - c[0] * c[5]) / det;
    b[6] = (c[3] * c[7] - c[4] * c[6]) / det;
    b[7] = (c[1] * c[6] - c[0] * c[7]) / det;
    b[8] = (c[0] * c[4] - c[1] * c[3]) / det;
}

EwaldSetup prepare_ewald_matrix(const StructureBatch& batch, std::int64_t s, const EwaldParameters& parameters) {
    EwaldSetup setup;
    setup.first = batch.offsets[s];
    setup.n = batch.offsets[s + 1] - setup.first;
    const double* const c = batch.cells + 9 * s;
    for (int k = 0; k < 9; ++k) setup.cell[k] = c[k];

    const double det = cell_determinant(c);
    // Tested before inverse_cell divides by det; the volume takes |det| because a left-handed cell
    // has a negative determinant.
    if (cell_is_singular(det)) fail("cell matrix is singular");
    setup.volume = std::fabs(det);
    inverse_cell(c, det, setup.inverse);
    const double* const b = setup.inverse;

    // NaN also takes the default.
    double alpha = parameters.alpha;
    if (!(alpha > 0.0)) {
        // Default alpha = sqrt(pi) (n w / det^2)^(1/6), with det^2 removing the sign; one atom in
        // a cube of side 2.5 gives sqrt(pi) / 2.5 ≈ 0.709.
        alpha = kSqrtPi * std::pow(static_cast<double>(setup.n) * parameters.w / (det * det), kOneSixth);
    }
    setup.alpha = alpha;

    double r_cut = parameters.r_cut;
    double g_cut = parameters.g_cut;
    // Written as comparisons so that a NaN cutoff is neither given nor defaulted: it is
    // used as it is and leaves its sum empty.
    if ((r_cut <= 0.0 && g_cut > 0.0) || (r_cut > 0.0 && g_cut <= 0.0)) fail(kCutoffsTogether);
    if (r_cut <= 0.0 && g_cut <= 0.0) {
        // With the default accuracy 1e-5, root = sqrt(ln 1e5) ≈ 3.393, so r_cut = root / alpha and
        // g_cut = 2 alpha root. An accuracy of 1 makes root 0 and is refused.
        const double root = std::sqrt(-std::log(parameters.accuracy));
        r_cut = root / alpha;
        if (r_cut <= 0.0) fail(kCutoffsTogether);
        g_cut = (alpha + alpha) * root;
        if (g_cut <= 0.0) fail(kCutoffsTogether);
    }
    setup.r_cut = r_cut;
    setup.g_cut = g_cut;

    for (int k = 0; k < 3; ++k) {
        // The norm of column k of B is the inverse spacing of lattice planes along axis k, so
        // r_cut times it is the reach in fractional units, widened by 0.01; the 2.5 cube gets
        // r_cut / 2.5 + 0.01.
        const double column = std::sqrt(b[k] * b[k] + b[3 + k] * b[3 + k] + b[6 + k] * b[6 + k]);
        setup.margin[k] = column * r_cut + 0.01;
    }

    // Reciprocal index bounds; non-finite or out-of-range bounds leave the sum empty.
    setup.reciprocal = true;
    for (int k = 0; k < 3; ++k) {
        const double bx = kTwoPi * b[k];
        const double by = kTwoPi * b[3 + k];
        const double bz = kTwoPi * b[6 + k];
        // g_cut over the length of the reciprocal vector 2 pi b_k, e.g. ceil(g_cut * 2.5 / (2 pi))
        // for the 2.5 cube. An infinite bound turns the reciprocal sum off instead of failing.
        const double m = std::ceil(g_cut / std::sqrt(bx * bx + by * by + bz * bz));
        if (!fits_int32(m)) {
            setup.reciprocal = false;
            break;
        }
        setup.m[k] = static_cast<std::int64_t>(m);
    }
    if (setup.reciprocal) {
        std::int64_t candidates = 1;
        for (int k = 0; k < 3; ++k) {
            // fill_ewald_matrix loops -m - 1 .. m + 1, i.e. 2m + 3 indices per axis, and their
            // product is capped at 2^22.
            const std::int64_t width = 2 * setup.m[k] + 3;
            if (!checked_mul(candidates, width, candidates) || candidates > ewald_max_lattice_terms) {
                fail("g_cut is too large for the cell");
            }
        }
    }

    // Every centre's real-space window, so that a refusal comes before any work.
    const double* const positions = batch.positions + 3 * setup.first;
    // Each centre's window depends on its own fractional position, so every centre is tried here,
    // before any of the O(n^2) work.
    for (std::int64_t i = 0; i < setup.n; ++i) {
        double f[3];
        fractional(positions + 3 * i, b, f);
        if (translation_window(f, setup.margin).count > ewald_max_lattice_terms) fail("r_cut is too large for the cell");
    }
    return setup;
}

void fill_ewald_matrix(const StructureBatch& batch, const EwaldSetup& setup, std::vector<double>& matrix) {
    const std::int64_t n = setup.n;
    const std::size_t elements = matrix_elements(n);
    matrix.assign(elements, 0.0);
    // After the zeroed assign, an empty structure yields an empty matrix.
    if (n == 0) return;

    ScratchLease<EwaldScratch> lease;
    EwaldScratch& scratch = *lease;
    const std::size_t count = static_cast<std::size_t>(n);
    scratch.fractional.resize(3 * count);
    scratch.wrapped.resize(3 * count);
    scratch.charges.resize(count);
    scratch.sums.resize(count);
    scratch.cosines.resize(count);
    scratch.sines.resize(count);
    scratch.real.assign(elements, 0.0);

    const double* const c = setup.cell;
    const double* const b = setup.inverse;
    const double* const r = batch.positions + 3 * setup.first;
    const std::int32_t* const numbers = batch.numbers + setup.first;
    double* const frac = scratch.fractional.data();
    double* const wrapped = scratch.wrapped.data();
    double* const q = scratch.charges.data();
    for (std::int64_t i = 0; i < n; ++i) {
        q[i] = static_cast<double>(numbers[i]);
        double* const f = frac + 3 * i;
        fractional(r + 3 * i, b, f);
        double g[3];
        // Wraps fractional coordinates to the unit interval; only partners use the wrapped
        // positions, while each centre keeps its stored one.
        for (int k = 0; k < 3; ++k) g[k] = f[k] - std::floor(f[k]);
        for (int k = 0; k < 3; ++k) wrapped[3 * i + k] = g[0] * c[k] + g[1] * c[3 + k] + g[2] * c[6 + k];
    }

    // Reciprocal sum K into `matrix`, upper triangle only: the mirrored entry would add the
    // same products in the same order.
    if (setup.reciprocal) {
        double bv[3][3];
        for (int k = 0; k < 3; ++k) {
            bv[k][0] = kTwoPi * b[k];
            bv[k][1] = kTwoPi * b[3 + k];
            bv[k][2] = kTwoPi * b[6 + k];
        }
        const double g2_max = setup.g_cut * setup.g_cut;
        const double four_alpha2 = 4.0 * setup.alpha * setup.alpha;
        double* const cs = scratch.cosines.data();
        double* const sn = scratch.sines.data();
        double* const k_matrix = matrix.data();
        // Each k = h0 b0 + h1 b1 + h2 b2, where b_k is 2 pi times column k of B.
        for (std::int64_t h0 = -setup.m[0] - 1; h0 <= setup.m[0] + 1; ++h0) {
            for (std::int64_t h1 = -setup.m[1] - 1; h1 <= setup.m[1] + 1; ++h1) {
                for (std::int64_t h2 = -setup.m[2] - 1; h2 <= setup.m[2] + 1; ++h2) {
                    const double x0 = static_cast<double>(h0);
                    const double x1 = static_cast<double>(h1);
                    const double x2 = static_cast<double>(h2);
                    const double kx = x0 * bv[0][0] + x1 * bv[1][0] + x2 * bv[2][0];
                    const double ky = x0 * bv[0][1] + x1 * bv[1][1] + x2 * bv[2][1];
                    const double kz = x0 * bv[0][2] + x1 * bv[1][2] + x2 * bv[2][2];
                    const double k2 = kx * kx + ky * ky + kz * kz;
                    // Drops k = 0 and vectors past g_cut; a NaN k2 also fails the test.
                    if (!(k2 > 1e-24 && k2 <= g2_max)) continue;
                    // Gaussian-screened weight exp(-k^2 / (4 alpha^2)) / k^2.
                    const double weight = std::exp(-k2 / four_alpha2) / k2;
                    for (std::int64_t i = 0; i < n; ++i) {
                        // Unwrapped positions are fine here: a lattice translation changes k · r
                        // by a multiple of 2 pi.
                        const double phase = kx * r[3 * i] + ky * r[3 * i + 1] + kz * r[3 * i + 2];
                        cs[i] = std::cos(phase);
                        sn[i] = std::sin(phase);
                    }
                    for (std::int64_t a = 0; a < n; ++a) {
                        const double ca = cs[a];
                        const double sa = sn[a];
                        double* const row = k_matrix + a * n;
                        // ca cs[j] + sa sn[j] = cos(k · (r_a - r_j)), which is symmetric in a and
                        // j, so only j ≥ a is summed.
                        for (std::int64_t j = a; j < n; ++j) row[j] += weight * (ca * cs[j] + sa * sn[j]);
                    }
                }
            }
        }
        for (std::int64_t a = 0; a < n; ++a)
            for (std::int64_t j = a + 1; j < n; ++j) k_matrix[j * n + a] = k_matrix[a * n + j];
    }

    // Real-space sum: the window follows the centre's stored position, partners are
    // wrapped into the cell. R[j][i] holds the sum of centre i.
    const double r2_max = setup.r_cut * setup.r_cut;
    const double alpha = setup.alpha;
    double* const sums = scratch.sums.data();
    double* const real = scratch.real.data();
    for (std::int64_t i = 0; i < n; ++i) {
        const Window window = translation_window(frac + 3 * i, setup.margin);
        for (std::int64_t j = 0; j < n; ++j) sums[j] = 0.0;
        if (window.count > 0) {
            const double rx = r[3 * i];
            const double ry = r[3 * i + 1];
            const double rz = r[3 * i + 2];
            for (std::int64_t t0 = window.lo[0]; t0 <= window.hi[0]; ++t0) {
                for (std::int64_t t1 = window.lo[1]; t1 <= window.hi[1]; ++t1) {
                    for (std::int64_t t2 = window.lo[2]; t2 <= window.hi[2]; ++t2) {
                        const double y0 = static_cast<double>(t0);
                        const double y1 = static_cast<double>(t1);
                        const double y2 = static_cast<double>(t2);
                        const double tx = y0 * c[0] + y1 * c[3] + y2 * c[6];
                        const double ty = y0 * c[1] + y1 * c[4] + y2 * c[7];
                        const double tz = y0 * c[2] + y1 * c[5] + y2 * c[8];
                        for (std::int64_t j = 0; j < n; ++j) {
                            const double dx = (tx + wrapped[3 * j]) - rx;
                            const double dy = (ty + wrapped[3 * j + 1]) - ry;
                            const double dz = (tz + wrapped[3 * j + 2]) - rz;
                            const double d2 = dx * dx + dy * dy + dz * dz;
                            // d2 above 1e-16 excludes the centre's own zero-offset image;
                            // erfc(alpha d) / d is the screened pair term.
                            if (d2 > 1e-16 && d2 <= r2_max) {
                                const double d = std::sqrt(d2);
                                sums[j] += std::erfc(alpha * d) / d;
                            }
                        }
                    }
                }
            }
        }
        // Stored transposed, so the merge below reads real[a * n + j] as partner a's contribution
        // to centre j, already times q_a q_j.
        for (std::int64_t j = 0; j < n; ++j) real[j * n + i] = sums[j] * q[j] * q[i];
    }

    const double volume = setup.volume;
    const double reciprocal_factor = kFourPi / volume;
    const double alpha2 = alpha * alpha;
    const double self_factor = alpha / kSqrtPi;
    const double background = kPi / (volume * alpha2);
    const double half_background = kPi / (2.0 * volume * alpha2);
    for (std::int64_t a = 0; a < n; ++a) {
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t e = a * n + j;
            if (a != j) {
                // Off-diagonal: 4 pi / V times the reciprocal sum and both charges, plus the
                // real-space term, minus the background pi q_a q_j / (V alpha^2).
                matrix[e] = (reciprocal_factor * matrix[e] * q[a] * q[j] + real[e]) - kPi * q[a] * q[j] / (volume * alpha2);
            } else {
                // Diagonal: half of the reciprocal and real sums, minus the self term alpha q^2 /
                // sqrt(pi); background minus half background is a net -pi q^2 / (2 V alpha^2).
                const double q2 = q[a] * q[a];
                matrix[e] = 0.5 * (reciprocal_factor * matrix[e] * q2 + real[e]) - self_factor * q2 -
                            background * q2 + half_background * q2;
            }
        }
    }
}

std::vector<double> compute_ewald_matrix(const StructureBatch& batch, std::int64_t s,
                                         const EwaldParameters& parameters) {
    // Keeping the two steps apart lets a caller run every check first; here they run back to back
    // into a new vector.
    const EwaldSetup setup = prepare_ewald_matrix(batch, s, parameters);
    std::vector<double> matrix;
    fill_ewald_matrix(batch, setup, matrix);
    return matrix;
}

}  // namespace orbiquant
