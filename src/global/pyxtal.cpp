/*
 * Computes per-atom descriptors of two families: kind 0 is an SO(3) power spectrum, and every
 * other kind is an SO(4) bispectrum. compute_pyxtal sizes the result to one row per atom and
 * passes the batch to run_structures. Its checks validate the parameters and fix the row width F.
 * Its preamble builds the kind's tables once: a radial basis and quadrature for SO(3), or U-block
 * offsets, an index list and optional Clebsch-Gordan tables for SO(4). Each atom then fills its
 * own row in so3_atom or so4_atom, using per-worker scratch. bispectrum_index_count,
 * build_bispectrum_index_list and pyxtal_feature_count must agree, because the width comes from
 * the count and the row is filled from the list.
 */
#include "global/pyxtal.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/log_gamma.hpp"
#include "core/cosine_cutoff.hpp"
#include "core/fail.hpp"
#include "core/math_constants.hpp"
#include "core/neighbor_list.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

namespace {

// Beyond this argument sinh and cosh overflow; the exponentially scaled form is used instead.
constexpr double kBesselScaledFrom = 700.0;
// Columns per row no result could hold; counts past it are refused before any allocation.
constexpr std::int64_t kMaxFeatures = 2147483647;
// Bounds of the options that size the tables, far above any real use; within them the
// tables build in well under a second and an atom's buffers stay below a few MiB.
constexpr std::int64_t kMaxRadial = 50;          // SO(3) n_max: the Jacobi rotations grow as n^4
constexpr std::int64_t kMaxSo3Degree = 50;       // SO(3) l_max
constexpr std::int64_t kMaxTwiceJ = 50;          // SO(4) doubled momentum: twojmax, or 2 l_max
// Long inner loops look at the control every this many steps.
constexpr std::int64_t kCancelPeriod = 64;
// Bytes of Clebsch-Gordan tables cached per call; larger lists evaluate coefficients on demand.
constexpr std::size_t kClebschGordanCacheBytes = std::size_t(64) << 20;

// Raised by the count functions when a product overflows int64 or a column count passes
// kMaxFeatures.
[[noreturn]] void too_many() { throw std::overflow_error("PyXtal feature count is too large"); }

struct Complex {
    double re = 0.0, im = 0.0;
};

inline Complex mul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Complex conj(Complex a) { return {a.re, -a.im}; }
inline Complex scale(double s, Complex a) { return {s * a.re, s * a.im}; }

// Computed as a double, so for n past 170 the result becomes infinity. The bounds checks keep
// every argument far below that.
inline double factorial(int n) { return std::tgamma(n + 1.0); }

// ---------------------------------------------------------------------------------------------
// SO(3)

struct So3Tables {
    // n and L are copies of n_max and l_max. nq is the number of quadrature nodes, 10 * (n + L +
    // 1).
    int n = 0, L = 0, nq = 0;
    std::vector<double> nodes;      // x_k
    std::vector<double> radii;      // r_k
    std::vector<double> G;          // n x nq: g_b(r_k) w_k
    std::vector<double> G_plain;    // n x nq: g_b(r_k) w_k without the factor exp(-alpha r_k^2)
    std::vector<double> e;          // e_l = sqrt(2 sqrt(2) pi / sqrt(2l + 1)), l = 0 .. L
};

// W = S^(-1/2) of the n x n overlap by cyclic-maximum Jacobi rotations.
std::vector<double> overlap_inverse_sqrt(int n) {
    // S is symmetric in i and k, and its diagonal is 1: for i = k the numerator is the square of
    // (2i+5)(2i+6)(2i+7), and that product is the denominator. V starts as the identity and
    // collects the rotations, so that at the end S is diagonal and V holds its eigenvectors.
    std::vector<double> S(static_cast<std::size_t>(n) * n), V(S.size(), 0.0);
    for (int i = 1; i <= n; ++i) {
        for (int k = 1; k <= n; ++k) {
            const double num = (2.0 * k + 5) * (2.0 * i + 5) * (2.0 * i + 6) * (2.0 * i + 7) * (2.0 * k + 6) *
                               (2.0 * k + 7);
            const double den = (i + k + 5.0) * (i + k + 6.0) * (i + k + 7.0);
            S[(i - 1) * n + (k - 1)] = std::sqrt(num) / den;
        }
    }
    for (int i = 0; i < n; ++i) V[i * n + i] = 1.0;
    // The rotation count is capped. If the off-diagonal part is still above 1e-15 when the cap is
    // reached, W is built from the partly diagonalised S.
    const std::int64_t max_rotations = 100LL * n * n;
    for (std::int64_t it = 0; it < max_rotations; ++it) {
        // Each rotation first searches the whole upper triangle for its largest off-diagonal
        // element, which costs O(n^2).
        int p = 0, q = 1;
        double largest = -1.0;
        for (int r = 0; r < n; ++r) {
            for (int c = r + 1; c < n; ++c) {
                if (std::fabs(S[r * n + c]) > largest) {
                    largest = std::fabs(S[r * n + c]);
                    p = r;
                    q = c;
                }
            }
        }
        if (largest < 1e-15) break;
        // The angle that zeroes S[p][q] after the rotation is applied to both columns and rows.
        const double theta = 0.5 * std::atan2(2.0 * S[p * n + q], S[q * n + q] - S[p * n + p]);
        const double c = std::cos(theta), s = std::sin(theta);
        // Applies the rotation to columns p and q, then to rows p and q, then to the columns of V,
        // which keeps S similar to the original overlap.
        for (int r = 0; r < n; ++r) {
            const double a = S[r * n + p], b = S[r * n + q];
            S[r * n + p] = c * a - s * b;
            S[r * n + q] = s * a + c * b;
        }
        for (int t = 0; t < n; ++t) {
            const double a = S[p * n + t], b = S[q * n + t];
            S[p * n + t] = c * a - s * b;
            S[q * n + t] = s * a + c * b;
        }
        for (int r = 0; r < n; ++r) {
            const double a = V[r * n + p], b = V[r * n + q];
            V[r * n + p] = c * a - s * b;
            V[r * n + q] = s * a + c * b;
        }
    }
    std::vector<double> W(S.size(), 0.0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            // W = V diag(1 / sqrt(lambda)) V^T. An eigenvalue that rounds to a negative value
            // gives NaN here, which so3_tables detects.
            for (int k = 0; k < n; ++k) sum += V[i * n + k] * V[j * n + k] / std::sqrt(S[k * n + k]);
            W[i * n + j] = sum;
        }
    }
    return W;
}

So3Tables so3_tables(const PyxtalParameters& p, const ControlPtr& control) {
    throw_if_cancelled(control);
    So3Tables t;
    t.n = p.n_max;
    t.L = p.l_max;
    // With n_max 4 and l_max 3 this gives 80 nodes.
    t.nq = 10 * (t.n + t.L + 1);
    const double rc = p.cutoff, a = p.alpha;
    // The caller must first have checked that n_max is positive, so that W is not empty.
    const std::vector<double> W = overlap_inverse_sqrt(t.n);
    // For some n_max the overlap's smallest eigenvalues come out negative in rounding: the
    // basis then is not a number, and so would every row be.
    for (double v : W) {
        if (!is_finite_value(v)) fail("PyXtal radial basis is numerically singular, lower n_max");
    }
    // norms[m] normalises the polynomial (rc - r)^(m+2). Index 0 is never used.
    std::vector<double> norms(static_cast<std::size_t>(t.n) + 1);
    for (int m = 1; m <= t.n; ++m) {
        norms[m] = std::sqrt(2.0 * std::pow(rc, 2.0 * m + 7) / (((2.0 * m + 6) * (2.0 * m + 5)) * (2.0 * m + 7)));
    }
    t.nodes.resize(t.nq);
    t.radii.resize(t.nq);
    t.G.resize(static_cast<std::size_t>(t.n) * t.nq);
    t.G_plain.resize(t.G.size());
    for (int k = 1; k <= t.nq; ++k) {
        // Chebyshev-Gauss nodes on [-1, 1], mapped linearly to r in [0, rc]. The weight pi / nq,
        // multiplied by sqrt(1 - x^2) and by rc / 2, turns the sum into an ordinary integral over
        // r.
        const double x = std::cos((2.0 * k - 1) * kPi / (2.0 * t.nq));
        const double r = (1.0 + x) * (rc * 0.5);
        const double root = std::sqrt(std::max(0.0, 1.0 - x * x));
        const double quad = ((kPi / t.nq) * rc) * 0.5;
        // w includes r^2 and exp(-alpha r^2). w_plain leaves out the Gaussian, for the scaled path
        // in so3_atom.
        const double w = (root * (std::exp(-a * r * r) * (r * r))) * quad;
        const double w_plain = (root * (r * r)) * quad;
        t.nodes[k - 1] = x;
        t.radii[k - 1] = r;
        for (int b = 0; b < t.n; ++b) {
            double g = 0.0;
            // g_b(r) is row b of W applied to the normalised polynomials, giving the
            // orthonormalised radial basis.
            for (int m = 1; m <= t.n; ++m) g += W[b * t.n + (m - 1)] * (std::pow(rc - r, m + 2.0) / norms[m]);
            t.G[b * t.nq + (k - 1)] = g * w;
            t.G_plain[b * t.nq + (k - 1)] = g * w_plain;
            // A large cutoff with a high power m + 2 can overflow to infinity, and a singular W
            // gives NaN. Either case stops the table build.
            if (!is_finite_value(t.G[b * t.nq + (k - 1)]) || !is_finite_value(t.G_plain[b * t.nq + (k - 1)])) {
                fail("PyXtal radial basis overflows, lower cutoff or n_max");
            }
        }
    }
    t.e.resize(static_cast<std::size_t>(t.L) + 1);
    for (int l = 0; l <= t.L; ++l) t.e[l] = std::sqrt(8.885765876316732 / std::sqrt(2.0 * l + 1));
    return t;
}

// Complex spherical harmonics Y_lm (index l^2 + l + m) of v, Condon-Shortley phase.
void spherical_harmonics(int L, double x, double y, double z, std::vector<double>& legendre,
                         std::vector<Complex>& Y) {
    // Only the first (L+1)^2 entries are written, so Y and legendre must already hold at least
    // that many.
    const std::size_t count = static_cast<std::size_t>(L + 1) * (L + 1);
    std::fill(Y.begin(), Y.begin() + count, Complex{});
    const double norm = std::sqrt((x * x + y * y) + z * z);
    // A vector of near-zero length has no direction. Only the l = 0 entry is set, and the rest
    // stay zero.
    if (norm <= 2.220446049250313e-16) {
        Y[0] = {0.28209479177387814, 0.0};
        return;
    }
    const double ct = z / norm, st = std::hypot(x, y) / norm, phi = std::atan2(y, x);
    const int W = L + 1;
    double* P = legendre.data();  // P[l * W + m]
    P[0] = 1.0;
    // Three recurrences fill the associated Legendre table. First the diagonal P_m^m, whose
    // negative sign gives the Condon-Shortley phase. Next P_(m+1)^m from the diagonal. Last, the
    // upward recurrence in l for each m.
    for (int m = 1; m <= L; ++m) P[m * W + m] = -(2.0 * m - 1) * st * P[(m - 1) * W + (m - 1)];
    for (int m = 0; m < L; ++m) P[(m + 1) * W + m] = (2.0 * m + 1) * ct * P[m * W + m];
    for (int m = 0; m <= L; ++m) {
        for (int l = m + 2; l <= L; ++l) {
            P[l * W + m] = ((2.0 * l - 1) * ct * P[(l - 1) * W + m] - (l + m - 1.0) * P[(l - 2) * W + m]) / (l - m);
        }
    }
    for (int l = 0; l <= L; ++l) {
        for (int m = 0; m <= l; ++m) {
            // The factorial ratio is taken through log_gamma, so it does not overflow at high l.
            const double f =
                std::sqrt((2.0 * l + 1) / kFourPi * std::exp(log_gamma(l - m + 1.0) - log_gamma(l + m + 1.0)));
            const double amp = f * P[l * W + m];
            const Complex y_lm{amp * std::cos(m * phi), amp * std::sin(m * phi)};
            Y[l * l + l + m] = y_lm;
            // Negative m comes from the conjugate of the positive-m value, times (-1)^m.
            if (m > 0) {
                const double sign = (m % 2 == 0) ? 1.0 : -1.0;
                Y[l * l + l - m] = scale(sign, conj(y_lm));
            }
        }
    }
}

// One worker's per-atom buffers of either kind, kept between atoms, structures and calls.
struct PyxtalScratch {
    std::vector<Complex> c;  // SO(3): [b][l][m + l] in (L+1)^2 slots; SO(4): Utot
    std::vector<Complex> Y;  // SO(3): harmonics; SO(4): U of one neighbour
    std::vector<double> legendre;
    std::vector<double> I;
    std::size_t capacity_bytes() const { return scratch_bytes(c, Y, legendre, I); }
};

// The SO(3) row of local atom i of the task.
void so3_atom(const StructureTask& task, std::int64_t i, const PyxtalParameters& p, const So3Tables& t,
              std::int64_t F, double* out) {
    const StructureBatch& batch = task.batch;
    const int n = t.n, L = t.L, nq = t.nq, W = L + 1;
    const double rc = p.cutoff, a = p.alpha;
    const ScratchLease<PyxtalScratch> scratch;
    std::vector<Complex>& c = scratch->c;
    std::vector<Complex>& Y = scratch->Y;
    std::vector<double>& legendre = scratch->legendre;
    std::vector<double>& I = scratch->I;
    // For each radial function b, the coefficients are stored in (L+1)^2 slots indexed l^2 + l +
    // m.
    c.assign(static_cast<std::size_t>(n) * W * W, Complex{});
    Y.resize(static_cast<std::size_t>(W) * W);
    legendre.resize(static_cast<std::size_t>(W) * W);
    I.resize(static_cast<std::size_t>(nq) * W);
    const std::vector<double>& e = t.e;
    {  // the atom's neighbours
        const NeighborView view = task.neighbors(i);
        const int zi = batch.numbers[task.output_row(i).value];
        for (std::int64_t k = 0; k < view.count; ++k) {
            throw_if_cancelled(task.control);  // one neighbour costs (n_max + l_max) l_max Bessel values
            const double d2 = view.distances_squared[k];
            // Skips zero distances (the atom itself) and NaN.
            if (!(d2 > 0.0)) continue;
            const double r = std::sqrt(d2);
            // Only neighbours strictly inside the cutoff contribute.
            if (!(r < rc)) continue;
            const int zj = task.by_list_row(batch.numbers)[view.neighbors[k]];
            const double* v = view.vectors + 3 * k;
            spherical_harmonics(L, v[0], v[1], v[2], legendre, Y);
            // Where sinh and cosh would overflow, the Gaussian factors are folded into the scaled
            // Bessel values instead: exp(-alpha (r - r_k)^2) stays finite.
            const bool scaled = 2.0 * a * r * rc > kBesselScaledFrom;
            for (int q = 0; q < nq; ++q) {
                // The Bessel argument is 2 alpha r r_q, where r_q is node q mapped to [0, rc].
                const double x = ((t.nodes[q] + 1.0) * (rc * 0.5)) * ((a * 2.0) * r);
                double* Iq = I.data() + static_cast<std::size_t>(q) * W;
                modified_spherical_bessel(L, x, scaled, Iq);
                if (scaled) {
                    // The scaled Bessel value carries exp(-x). Multiplying by exp(-a (r - r_q)^2)
                    // gives the same product as exp(-a r^2) times i_l times exp(-a r_q^2). That is
                    // why this path uses G_plain and sets gauss to 1.
                    const double gap = r - t.radii[q];
                    const double g = std::exp(-a * gap * gap);
                    for (int l = 0; l <= L; ++l) Iq[l] *= g;
                }
            }
            const double fc = cosine_cutoff(r, rc);
            // With weight_on, a neighbour of another species adds a negative contribution.
            const double sign = (p.weight_on && zj != zi) ? -1.0 : 1.0;
            const double gauss = scaled ? 1.0 : std::exp(-a * r * r);
            const double qv = fc * ((((zj * sign) * 4.0) * kPi) * gauss);
            const std::vector<double>& G = scaled ? t.G_plain : t.G;
            for (int b = 0; b < n; ++b) {
                for (int l = 0; l <= L; ++l) {
                    double R = 0.0;
                    // R is the quadrature of the radial function g_b against i_l over the nodes.
                    for (int q = 0; q < nq; ++q) R += G[b * nq + q] * I[static_cast<std::size_t>(q) * W + l];
                    const double f = (R * qv) * e[l];
                    Complex* cb = c.data() + static_cast<std::size_t>(b) * W * W;
                    for (int m = -l; m <= l; ++m) {
                        const Complex y = Y[l * l + l + m];
                        cb[l * l + l + m].re += y.re * f;
                        cb[l * l + l + m].im += y.im * f;
                    }
                }
            }
        }
        // Columns run over b1, then b2 <= b1, then l, and each holds the sum over m of
        // Re(conj(c_b2) c_b1). That gives n(n+1)/2 (L+1) columns, the count pyxtal_feature_count
        // returns for kind 0.
        double* row = out + task.output_row(i).value * F;
        std::int64_t col = 0;
        for (int b1 = 0; b1 < n; ++b1) {
            for (int b2 = 0; b2 <= b1; ++b2) {
                const Complex* c1 = c.data() + static_cast<std::size_t>(b1) * W * W;
                const Complex* c2 = c.data() + static_cast<std::size_t>(b2) * W * W;
                for (int l = 0; l <= L; ++l) {
                    double sum = 0.0;
                    for (int m = -l; m <= l; ++m) {
                        const Complex u = c2[l * l + l + m], w = c1[l * l + l + m];
                        sum += u.re * w.re + u.im * w.im;
                    }
                    row[col++] = sum;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// SO(4)

struct So4Tables {
    std::int64_t J = 0;
    // Block j holds (j+1)^2 complex values. For J = 2 the offsets are 0, 1, 5, 14.
    std::vector<std::int64_t> offsets;  // block j starts at offsets[j]; offsets[J + 1] is the total
    std::vector<BispectrumIndex> index;
    // Per index entry: Clebsch-Gordan table over (m1, m2), m1 * (j2 + 1) + m2, or empty.
    std::vector<std::vector<double>> cg;
    bool cached = false;
};

So4Tables so4_tables(const PyxtalParameters& p, const ControlPtr& control) {
    So4Tables t;
    t.J = bispectrum_twice_j(p);
    t.offsets.resize(static_cast<std::size_t>(t.J) + 2, 0);
    for (std::int64_t j = 0; j <= t.J; ++j) t.offsets[j + 1] = t.offsets[j] + (j + 1) * (j + 1);
    // Kind 3 selects the snap rules for which triples are kept.
    t.index = build_bispectrum_index_list(t.J, p.diagonal, p.kind == 3);
    std::size_t bytes = 0;
    for (const BispectrumIndex& b : t.index) {
        bytes += static_cast<std::size_t>(b.j1 + 1) * static_cast<std::size_t>(b.j2 + 1) * sizeof(double);
    }
    // The byte estimate counts every entry, including odd-parity ones that get no table. Past the
    // limit, cg stays empty and coefficients are computed on demand.
    t.cached = bytes <= kClebschGordanCacheBytes;
    if (t.cached) {
        t.cg.resize(t.index.size());
        for (std::size_t k = 0; k < t.index.size(); ++k) {
            throw_if_cancelled(control);
            const BispectrumIndex& b = t.index[k];
            // An odd j1 + j2 + j makes the component zero, so its table is left empty.
            if ((b.j1 + b.j2 + b.j) % 2 != 0) continue;
            std::vector<double>& table = t.cg[k];
            table.resize(static_cast<std::size_t>(b.j1 + 1) * (b.j2 + 1));
            for (int m1 = 0; m1 <= b.j1; ++m1) {
                for (int m2 = 0; m2 <= b.j2; ++m2) table[m1 * (b.j2 + 1) + m2] = clebsch_gordan(b.j1, b.j2, b.j, m1, m2);
            }
        }
    }
    return t;
}

// The Wigner U blocks of one neighbour vector into U (layout of So4Tables::offsets).
void wigner_u(const So4Tables& t, double x, double y, double z, double theta0, std::vector<Complex>& U) {
    std::fill(U.begin(), U.end(), Complex{});
    U[0] = {1.0, 0.0};
    const double r0 = std::sqrt((x * x + y * y) + z * z);
    // The neighbour loop skips lengths at or below 1e-8. At or below 1e-14, only U[0] is set to 1
    // and every higher block stays zero.
    if (r0 <= 1e-14) return;
    // a and b satisfy |a|^2 + |b|^2 = cos^2 + sin^2 (x^2 + y^2 + z^2) / r0^2 = 1.
    const double tt = std::sin(theta0) / r0;
    const Complex a{std::cos(theta0), -z * tt};
    const Complex b{y * tt, -x * tt};
    const Complex ca = conj(a), cb = conj(b);
    for (std::int64_t j = 1; j <= t.J; ++j) {
        Complex* Uj = U.data() + t.offsets[j];
        const Complex* Up = U.data() + t.offsets[j - 1];
        const std::int64_t wj = j + 1, wp = j;
        // Only the rows mb <= j/2 are built by recurrence from block j - 1. The remaining rows
        // come from the symmetry loop below.
        for (std::int64_t mb = 0; mb <= j / 2; ++mb) {
            // The element at ma is added to while the element at ma + 1 is assigned. Each interior
            // element thus receives one term from each of two steps, and the first must start at
            // zero.
            Uj[wj * mb + 0] = Complex{};
            for (std::int64_t ma = 0; ma < j; ++ma) {
                const Complex u = Up[wp * mb + ma];
                const Complex add =
                    mul(scale(std::sqrt(static_cast<double>(j - ma) / static_cast<double>(j - mb)), ca), u);
                Uj[wj * mb + ma].re += add.re;
                Uj[wj * mb + ma].im += add.im;
                Uj[wj * mb + ma + 1] =
                    mul(scale(-std::sqrt(static_cast<double>(ma + 1) / static_cast<double>(j - mb)), cb), u);
            }
        }
        // Fills row j - mb, column j - ma with (-1)^(ma + mb) times the conjugate of row mb,
        // column ma.
        for (std::int64_t mb = 0; mb <= j / 2; ++mb) {
            for (std::int64_t ma = 0; ma <= j; ++ma) {
                const double sign = ((ma + mb) % 2 == 0) ? 1.0 : -1.0;
                Uj[wj * (j - mb) + (j - ma)] = scale(sign, conj(Uj[wj * mb + ma]));
            }
        }
    }
}

double bispectrum_component(const So4Tables& t, std::size_t k, const std::vector<Complex>& Utot) {
    const BispectrumIndex& idx = t.index[k];
    const int j1 = idx.j1, j2 = idx.j2, j = idx.j;
    if ((j1 + j2 + j) % 2 != 0) return 0.0;
    const Complex* U1 = Utot.data() + t.offsets[j1];
    const Complex* U2 = Utot.data() + t.offsets[j2];
    const Complex* Uj = Utot.data() + t.offsets[j];
    // Uses the cached table when tables were cached; otherwise each coefficient is recomputed per
    // call.
    const double* cg = t.cached ? t.cg[k].data() : nullptr;
    const auto coefficient = [&](int m1, int m2) {
        return cg ? cg[m1 * (j2 + 1) + m2] : clebsch_gordan(j1, j2, j, m1, m2);
    };
    const auto element = [](const Complex* block, int width, int ma, int mb) { return block[width * mb + ma]; };
    // q(ma, mb) is Re(conj(U_j[ma][mb]) * Z). Z couples U_j1 and U_j2 through Clebsch-Gordan
    // coefficients, summed over the pairs of m values allowed for this ma and mb.
    const auto q = [&](int ma, int mb) {
        const int ma1min = std::max(0, (2 * ma - j - j2 + j1) / 2);
        const int ma2max = (2 * ma - j - (2 * ma1min - j1) + j2) / 2;
        const int na = std::min(j1, (2 * ma - j + j2 + j1) / 2) - ma1min + 1;
        const int mb1min = std::max(0, (2 * mb - j - j2 + j1) / 2);
        const int mb2max = (2 * mb - j - (2 * mb1min - j1) + j2) / 2;
        const int nb = std::min(j1, (2 * mb - j + j2 + j1) / 2) - mb1min + 1;
        Complex zsum{};
        for (int ib = 0; ib < nb; ++ib) {
            Complex inner{};
            for (int ia = 0; ia < na; ++ia) {
                const Complex term = mul(scale(coefficient(ma1min + ia, ma2max - ia),
                                               element(U1, j1 + 1, ma1min + ia, mb1min + ib)),
                                         element(U2, j2 + 1, ma2max - ia, mb2max - ib));
                inner.re += term.re;
                inner.im += term.im;
            }
            const Complex outer = scale(coefficient(mb1min + ib, mb2max - ib), inner);
            zsum.re += outer.re;
            zsum.im += outer.im;
        }
        const Complex u = element(Uj, j + 1, ma, mb);
        return u.re * zsum.re + u.im * zsum.im;  // Re(conj(u) z)
    };
    double sum = 0.0;
    // Only half of the (ma, mb) grid is summed, and the result is doubled. For even j the middle
    // row is summed up to its centre, and the centre element is halved. Example for j = 2: the row
    // mb = 0 (3 terms), then q(0, 1), then 0.5 q(1, 1).
    if (j % 2 == 1) {
        for (int mb = 0; mb <= (j - 1) / 2; ++mb) {
            for (int ma = 0; ma <= j; ++ma) sum += q(ma, mb);
        }
    } else {
        for (int mb = 0; mb < j / 2; ++mb) {
            for (int ma = 0; ma <= j; ++ma) sum += q(ma, mb);
        }
        for (int ma = 0; ma < j / 2; ++ma) sum += q(ma, j / 2);
        sum += 0.5 * q(j / 2, j / 2);
    }
    return 2.0 * sum;
}

// The SO(4) row of local atom i of the task.
void so4_atom(const StructureTask& task, std::int64_t i, const PyxtalParameters& p, const So4Tables& t,
              std::int64_t F, double* out) {
    const StructureBatch& batch = task.batch;
    const std::size_t total = static_cast<std::size_t>(t.offsets[t.J + 1]);
    const ScratchLease<PyxtalScratch> scratch;
    std::vector<Complex>& Utot = scratch->c;
    std::vector<Complex>& U = scratch->Y;
    // Utot is zeroed for each atom because it accumulates. wigner_u overwrites all of U.
    Utot.assign(total, Complex{});
    U.resize(total);
    const bool radii = !p.neighbor_radii.empty();
    const bool weights = !p.neighbor_weights.empty();
    const std::int64_t atom = task.output_row(i).value;
    {  // the atom's density and its bispectrum
        // The atom's own term is the identity in every block, weighted by its atomic number for
        // kind 1 and by 1 otherwise.
        const double w_self = p.kind == 1 ? static_cast<double>(batch.numbers[atom]) : 1.0;
        for (std::int64_t j = 0; j <= t.J; ++j) {
            for (std::int64_t ma = 0; ma <= j; ++ma) Utot[t.offsets[j] + (j + 1) * ma + ma] = {w_self, 0.0};
        }
        const NeighborView view = task.neighbors(i);
        for (std::int64_t k = 0; k < view.count; ++k) {
            if (k % kCancelPeriod == 0) throw_if_cancelled(task.control);
            if (task.is_self(view, k, i)) continue;
            const double d2 = view.distances_squared[k];
            if (!(d2 > 0.0)) continue;
            const double r = std::sqrt(d2);
            if (r <= 1e-8) continue;
            const std::int64_t nj = task.neighbor_atom(view.neighbors[k]).value;
            // With neighbor_radii, the cutoff is the sum of both atoms' radii times rcutfac.
            // Otherwise it is the global cutoff.
            const double rc_ij = radii ? (p.neighbor_radii[nj] + p.neighbor_radii[atom]) * p.rcutfac : p.cutoff;
            if (r > rc_ij) continue;
            const double* v = view.vectors + 3 * k;
            // Maps r from rmin0 to rc_ij onto an angle from 0 to pi * rfac0. validate_pyxtal keeps
            // the denominator positive.
            const double theta0 = ((kPi * p.rfac0) * (r - p.rmin0)) / (rc_ij - p.rmin0);
            wigner_u(t, v[0], v[1], v[2], theta0, U);
            double sfac = 0.0;
            // The switch is 1 up to rmin0 and falls as a cosine to 0 at rc_ij. Midway it is 0.5.
            if (r <= p.rmin0) {
                sfac = 1.0;
            } else if (r <= rc_ij) {
                sfac = (std::cos((r - p.rmin0) * kPi / (rc_ij - p.rmin0)) + 1.0) * 0.5;
            }
            // Kind 1 weights a neighbour by its atomic number. Other kinds use neighbor_weights
            // when given, else weight_scale.
            const double wj = p.kind == 1 ? static_cast<double>(batch.numbers[nj])
                                          : (weights ? p.neighbor_weights[nj] : p.weight_scale);
            const double f = sfac * wj;
            for (std::size_t e = 0; e < total; ++e) {
                Utot[e].re += U[e].re * f;
                Utot[e].im += U[e].im * f;
            }
        }
        if (p.normalize_u) {
            for (std::int64_t j = 0; j <= t.J; ++j) {
                // When normalize_u is set, block j is scaled by 4 pi / sqrt(j + 1).
                const double factor = kFourPi / std::sqrt(static_cast<double>(j + 1));
                for (std::int64_t e = t.offsets[j]; e < t.offsets[j + 1]; ++e) {
                    Utot[e].re *= factor;
                    Utot[e].im *= factor;
                }
            }
        }
        // Fills one column per index entry, so F must equal t.index.size(). Both come from
        // bispectrum_index_count and build_bispectrum_index_list.
        double* row = out + atom * F;
        for (std::size_t k = 0; k < t.index.size(); ++k) {
            throw_if_cancelled(task.control);  // a component costs up to (J + 1)^4 products
            row[k] = bispectrum_component(t, k, Utot);
        }
    }
}

}  // namespace

// Bounds per kind. Kinds other than 0 and 3 use twice l_max as their doubled momentum, so l_max is
// held to 25.
void check_pyxtal_bounds(const PyxtalParameters& p) {
    if (p.kind == 0) {
        check_at_most(p.n_max, kMaxRadial, "PyXtal n_max");
        check_at_most(p.l_max, kMaxSo3Degree, "PyXtal l_max");
    } else if (p.kind == 3) {
        check_at_most(p.twojmax, kMaxTwiceJ, "PyXtal twojmax");
    } else {
        check_at_most(p.l_max, kMaxTwiceJ / 2, "PyXtal l_max of the bispectrum kinds");
    }
}

namespace {

// Checks run in order, so the first failing rule gives the message. The form !(x > 0) also rejects
// NaN.
void validate_pyxtal(const StructureBatch& batch, const PyxtalParameters& p) {
    if (!is_finite_value(p.cutoff) || !(p.cutoff > 0.0)) {
        fail("invalid PyXtal descriptor parameters: cutoff must be finite and positive");
    }
    if (!is_finite_value(p.alpha) || !(p.alpha > 0.0)) {
        fail("invalid PyXtal descriptor parameters: alpha must be finite and positive");
    }
    if (!is_finite_value(p.weight_scale)) fail("invalid PyXtal descriptor parameters: weight_scale must be finite");
    if (!is_finite_value(p.rfac0) || !(p.rfac0 > 0.0)) {
        fail("invalid PyXtal descriptor parameters: rfac0 must be finite and positive");
    }
    if (!is_finite_value(p.rmin0) || !(p.rmin0 >= 0.0)) {
        fail("invalid PyXtal descriptor parameters: rmin0 must be finite and non-negative");
    }
    if (!is_finite_value(p.rcutfac) || !(p.rcutfac > 0.0)) {
        fail("invalid PyXtal descriptor parameters: rcutfac must be finite and positive");
    }
    if (p.l_max < 0) fail("invalid PyXtal descriptor parameters: l_max must not be negative");
    if (p.n_max <= 0) fail("invalid PyXtal descriptor parameters: n_max must be positive");
    if (p.kind == 3 && p.twojmax < 0) fail("invalid PyXtal descriptor parameters: twojmax must not be negative");
    const std::size_t n_atoms = static_cast<std::size_t>(batch.n_atoms);
    if (!p.neighbor_weights.empty() && p.neighbor_weights.size() != n_atoms) {
        fail("neighbor_weights must contain one value per atom");
    }
    // Without radii, cutoff must exceed rmin0. With radii, the smallest possible pair cutoff, 2 *
    // smallest radius * rcutfac, must exceed it. Both rules keep the angle denominator in so4_atom
    // positive.
    if (p.neighbor_radii.empty()) {
        if (p.cutoff <= p.rmin0) fail("cutoff must be larger than rmin0");
    } else {
        if (p.neighbor_radii.size() != n_atoms) fail("neighbor_radii must contain one value per atom");
        for (double radius : p.neighbor_radii) {
            if (!is_finite_value(radius) || !(radius > 0.0)) fail("neighbor_radii must be finite and positive");
        }
        const double smallest = *std::min_element(p.neighbor_radii.begin(), p.neighbor_radii.end());
        if (p.rmin0 >= (2.0 * smallest) * p.rcutfac) {
            fail("neighbor radii and rcutfac must define a cutoff larger than rmin0");
        }
    }
    if (!all_finite(p.neighbor_weights)) fail("neighbor_weights must be finite");
    // The size bounds run last, after the value rules.
    check_pyxtal_bounds(p);
}

}  // namespace

void modified_spherical_bessel(int l_max, double x, bool scaled, double* out) {
    // The series handles small or negative x and x below l_max, where the upward recurrence loses
    // accuracy.
    if (std::fabs(x) < 1.0 || x < l_max) {
        // The upward recurrence loses accuracy below x = l; the series converges there.
        const double lx = std::log(std::max(std::fabs(x), 2.2250738585072014e-308));
        const double shrink = scaled ? std::exp(-x) : 1.0;
        for (int l = 0; l <= l_max; ++l) {
            // The first term of order l is computed as the exponential of a log, so x^l and the
            // gamma value cannot overflow on their own.
            double t = std::exp(((0.5723649429247001 + l * lx) - (l + 1) * 0.6931471805599453) - log_gamma(l + 1.5));
            double sum = t;
            // Stops after 80 terms at most, or once a term falls to 1e-16 of the sum.
            for (int j = 0; j < 80; ++j) {
                t = t * (x * x) / (((j + 1) * 4.0) * (l + j + 1.5));
                sum += t;
                if (std::fabs(t) <= 1e-16 * std::fabs(sum)) break;
            }
            out[l] = sum * shrink;
        }
        return;
    }
    double sh, ch;
    // The scaled form returns sinh and cosh multiplied by exp(-x), which stay finite for large x.
    if (scaled) {
        const double e = std::exp(-2.0 * x);
        sh = 0.5 * (1.0 - e);
        ch = 0.5 * (1.0 + e);
    } else {
        sh = std::sinh(x);
        ch = std::cosh(x);
    }
    out[0] = sh / x;
    if (l_max >= 1) out[1] = (x * ch - sh) / (x * x);
    // Upward recurrence: i_(l+1) = i_(l-1) - (2l + 1) / x * i_l. It is used only when x >= 1 and x
    // >= l_max.
    for (int l = 1; l < l_max; ++l) out[l + 1] = out[l - 1] - ((2.0 * l + 1) / x) * out[l];
}

// twojmax is clamped at 0 for kind 3. Other kinds use twice l_max.
std::int64_t bispectrum_twice_j(const PyxtalParameters& p) {
    if (p.kind == 3) return std::max(p.twojmax, 0);
    return 2 * static_cast<std::int64_t>(p.l_max);
}

namespace {

// Non-snap lists and snap diagonal 3 keep j >= j1. Snap diagonal 1 keeps j1 == j2. Any other snap
// diagonal keeps every triple.
bool keep_triple(int j1, int j2, int j, int diagonal, bool snap) {
    if (!snap) return j >= j1;
    if (diagonal == 1) return j1 == j2;
    if (diagonal == 3) return j >= j1;
    return true;
}

// Number of j = j1 - j2, j1 - j2 + 2, ... <= min(J, j1 + j2) with j >= lower.
std::int64_t count_j(std::int64_t j1, std::int64_t j2, std::int64_t J, std::int64_t lower) {
    std::int64_t first = j1 - j2;
    // Rounds the first j up to lower while keeping its parity. Example: j1 = 3, j2 = 1, lower 3, J
    // = 4. first goes from 2 to 4 and last = 4, so the count is 1, matching the single triple (3,
    // 1, 4).
    if (first < lower) first += ((lower - first) + 1) / 2 * 2;
    const std::int64_t last = std::min(J, j1 + j2);
    return first > last ? 0 : (last - first) / 2 + 1;
}

}  // namespace

// Must count exactly what build_bispectrum_index_list keeps, rule by rule. Snap diagonal 2 has J +
// 1 triples (j, j, j).
std::int64_t bispectrum_index_count(std::int64_t J, int diagonal, bool snap) {
    if (J < 0) return 0;
    if (snap && diagonal == 2) {
        if (J + 1 > kMaxFeatures) too_many();
        return J + 1;
    }
    std::int64_t total = 0;
    for (std::int64_t j1 = 0; j1 <= J; ++j1) {
        if (snap && diagonal == 1) {
            total += count_j(j1, j1, J, 0);
        } else {
            const bool at_least_j1 = !snap || diagonal == 3;
            for (std::int64_t j2 = 0; j2 <= j1; ++j2) total += count_j(j1, j2, J, at_least_j1 ? j1 : 0);
        }
        // Checked after each j1, so the total is refused soon after it passes kMaxFeatures.
        if (total > kMaxFeatures) too_many();
    }
    return total;
}

std::vector<BispectrumIndex> build_bispectrum_index_list(std::int64_t J, int diagonal, bool snap) {
    std::vector<BispectrumIndex> list;
    if (J < 0) return list;
    list.reserve(static_cast<std::size_t>(bispectrum_index_count(J, diagonal, snap)));
    const int top = static_cast<int>(J);
    if (snap && diagonal == 2) {
        for (int j = 0; j <= top; ++j) list.push_back({j, j, j});
        return list;
    }
    for (int j1 = 0; j1 <= top; ++j1) {
        for (int j2 = 0; j2 <= j1; ++j2) {
            for (int j = j1 - j2; j <= std::min(top, j1 + j2); j += 2) {
                if (keep_triple(j1, j2, j, diagonal, snap)) list.push_back({j1, j2, j});
            }
        }
    }
    return list;
}

std::int64_t pyxtal_feature_count(const PyxtalParameters& p) {
    if (p.kind == 0) {
        std::int64_t a, b;
        // Computes n (L + 1) (n + 1) / 2 with checked products. Example: n = 4, L = 3 gives 4 * 4
        // * 5 / 2 = 40. A negative l_max gives a negative result, which is refused.
        if (!checked_mul(p.n_max, static_cast<std::int64_t>(p.l_max) + 1, a) || !checked_mul(a, p.n_max + 1LL, b)) {
            too_many();
        }
        if (b / 2 < 0) fail("invalid PyXtal descriptor parameters: l_max must not be negative");
        return b / 2;
    }
    return bispectrum_index_count(bispectrum_twice_j(p), p.diagonal, p.kind == 3);
}

double clebsch_gordan(int j1, int j2, int j, int m1, int m2) {
    // Arguments are doubled momenta, with m1 and m2 counted from 0 to j1 and j2. a = 2 m1 - j1 is
    // twice the projection. The coefficient is 0 when g is odd, negative, or above 2j.
    const int a = 2 * m1 - j1, b = 2 * m2 - j2, g = a + b + j;
    if (g % 2 != 0 || g < 0 || g / 2 > j) return 0.0;
    const int h = (j1 + j2 - j) / 2, l = (j1 - a) / 2, e = m2, o = (2 * m2 + j1 - j2 - j) / 2, f = (j + a - j2) / 2;
    double S = 0.0;
    // An alternating sum over k of reciprocal factorial products, multiplied by the square-root
    // prefactors T and P.
    for (int k = std::max({0, o, -f}); k <= std::min({e, l, h}); ++k) {
        const double sign = (k % 2 == 0) ? 1.0 : -1.0;
        S += sign / (factorial(k) * factorial(h - k) * factorial(l - k) * factorial(e - k) * factorial(f + k) *
                     factorial(k - o));
    }
    const double T = std::sqrt(factorial(h) * factorial((j1 + j - j2) / 2) * factorial((j2 + j - j1) / 2) /
                               factorial((j1 + j2 + j) / 2 + 1));
    const double P = (j + 1) * factorial(m1) * factorial(l) * factorial(e) * factorial(j2 - e) * factorial(g / 2) *
                     factorial(j - g / 2);
    return std::sqrt(P) * (T * S);
}

ResultShape pyxtal_result_shape(const StructureBatch& batch, const PyxtalParameters& p) {
    // Parameters past their bounds give the empty default shape.
    if (!passes([&] { check_pyxtal_bounds(p); })) return {};
    return {batch.n_atoms, pyxtal_feature_count(p), UnwrittenPart::all};
}

void compute_pyxtal(const StructureBatch& batch, const PyxtalParameters& p, double* out, const ControlPtr& control) {
    std::int64_t F = 0;
    // The checks lambda validates the parameters and sets F, which every atom callback then uses
    // as its row stride.
    const auto checks = [&] {
        validate_pyxtal(batch, p);
        F = pyxtal_feature_count(p);
    };

    // For kind 3 with radii, the search radius is the largest pair cutoff. Otherwise it is the
    // global cutoff.
    double search = p.cutoff;
    if (p.kind == 3 && !p.neighbor_radii.empty()) {
        search = (2.0 * *std::max_element(p.neighbor_radii.begin(), p.neighbor_radii.end())) * p.rcutfac;
    }
    BatchPlan plan = per_structure_plan(search, ControlRule::test_then_reset);
    plan.preamble.batch = BatchRule::functions;
    plan.output = {out, pyxtal_result_shape(batch, p)};
    // Without atoms there is nothing to describe: the tables (whose size grows with the
    // parameters) are not built.
    if (p.kind == 0) {
        // Tables are built in the preamble only when the batch has atoms. The atom callbacks
        // dereference them, so they rely on that build.
        std::optional<So3Tables> tables;
        run_structures(
            batch, plan, control, CallChecks{checks},
            [&] { if (batch.n_atoms > 0) tables.emplace(so3_tables(p, control)); },
            [&](const StructureTask& task) {
                task.for_each_atom([&](std::int64_t i) { so3_atom(task, i, p, *tables, F, out); });
            });
        return;
    }
    std::optional<So4Tables> tables;
    run_structures(
        batch, plan, control, CallChecks{checks},
        [&] { if (batch.n_atoms > 0) tables.emplace(so4_tables(p, control)); },
        [&](const StructureTask& task) {
            task.for_each_atom([&](std::int64_t i) { so4_atom(task, i, p, *tables, F, out); });
        });
}

}  // namespace orbiquant
