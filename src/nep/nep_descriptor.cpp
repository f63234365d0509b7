/*
 * Computes one atom's scaled NEP descriptor row from a neighbour list built without shifts. For
 * each neighbour the kernel finds the type pair. Within that pair's radial cutoff it evaluates a
 * Chebyshev basis damped by a cosine cutoff and contracts it with the pair's coefficients into one
 * sum per radial channel. When l_max is at least 1 and the neighbour is within the angular cutoff,
 * an adder specialised for l_max adds each channel's weight times the spherical forms of the unit
 * vector. The row is then the scaled radial sums followed by the scaled angular invariants, block
 * by block. The workspace must already be prepared for the model, and the kernel clears its sums
 * itself.
 */
#include "nep/nep_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/cosine_cutoff.hpp"

namespace orbiquant {

namespace {

// Highest angular order the tables hold; sum_count(8) = 80 is the size of NepAngularSums.
constexpr int kMaxL = 8;

// Q_lm(z), the z-dependent factor of the order-l, order-m form: coefficient of z^k at
// kPolynomial[l][m][k].
constexpr double kPolynomial[kMaxL + 1][kMaxL + 1][kMaxL + 1] = {
    {},
    {{0, 1}, {1}},
    {{-1, 0, 3}, {0, 1}, {1}},
    {{0, -3, 0, 5}, {-1, 0, 5}, {0, 1}, {1}},
    {{3, 0, -30, 0, 35}, {0, -3, 0, 7}, {-1, 0, 7}, {0, 1}, {1}},
    {{0, 15, 0, -70, 0, 63}, {1, 0, -14, 0, 21}, {0, -1, 0, 3}, {-1, 0, 9}, {0, 1}, {1}},
    {{-5, 0, 105, 0, -315, 0, 231}, {0, 5, 0, -30, 0, 33}, {1, 0, -18, 0, 33}, {0, -3, 0, 11}, {-1, 0, 11}, {0, 1},
     {1}},
    {{0, -35, 0, 315, 0, -693, 0, 429},
     {-5, 0, 135, 0, -495, 0, 429},
     {0, 15, 0, -110, 0, 143},
     {3, 0, -66, 0, 143},
     {0, -3, 0, 13},
     {-1, 0, 13},
     {0, 1},
     {1}},
    {{35, 0, -1260, 0, 6930, 0, -12012, 0, 6435},
     {0, -35, 0, 385, 0, -1001, 0, 715},
     {-1, 0, 33, 0, -143, 0, 143},
     {0, 3, 0, -26, 0, 39},
     {1, 0, -26, 0, 65},
     {0, -1, 0, 5},
     {-1, 0, 15},
     {0, 1},
     {1}},
};

// Weights of the three-body invariants: C_l0 A_l0^2 + sum_m C_lm (A_lm^2 + B_lm^2).
constexpr double kThreeBody[kMaxL + 1][kMaxL + 1] = {
    {},
    {0.238732414637843, 0.238732414637844},
    {0.099471839432435, 1.193662073189216, 0.298415518297304},
    {0.139260575205408, 0.208890862808112, 2.088908628081126, 0.348151438013522},
    {0.011190581936149, 0.447623277445956, 0.223811638722978, 3.13336294212169, 0.391670367765212},
    {0.01367737792196, 0.205160668829396, 5.744498727223098, 0.239354113634296, 4.308374045417322,
     0.430837404541732},
    {0.004041043476943, 0.339447652063184, 0.21215478253949, 0.848619130157958, 0.254585739047388, 5.60088625904252,
     0.466740521586876},
    {0.004662742473395, 0.008159799328442, 0.048958795970652, 0.024479397985326, 1.07709351135433,
     0.269273377838582, 7.00110782380315, 0.500079130271654},
    {0.000082569397966, 0.011889993307158, 0.208074882875268, 1.525882474418636, 0.228882371162796,
     11.901883300465355, 0.283378173820604, 8.50134521461811, 0.531334075913632},
};

// Number of accumulated values for orders 1 .. l: blocks of 2l' + 1 starting at l'^2 - 1.
constexpr int sum_count(int l) { return (l + 1) * (l + 1) - 1; }

// Read access to one channel's sums by order and m.
struct Forms {
    const double* s;
    // Index example: order 2 starts at 3, so A_20 is at 3, A_21 at 4, B_21 at 5, A_22 at 6 and
    // B_22 at 7, and order 3 then starts at 8. B is never asked for with m = 0.
    double A(int l, int m) const { return m == 0 ? s[l * l - 1] : s[l * l - 1 + 2 * m - 1]; }
    double B(int l, int m) const { return s[l * l - 1 + 2 * m]; }
};

// Rotation-invariant weighted sum of squares of order l, using row l of kThreeBody; the kernel
// calls it for l = 1 .. l_max.
double three_body(const Forms& f, int l) {
    const double a0 = f.A(l, 0);
    double q = kThreeBody[l][0] * (a0 * a0);
    for (int m = 1; m <= l; ++m) {
        const double a = f.A(l, m), b = f.B(l, m);
        q += kThreeBody[l][m] * (a * a + b * b);
    }
    return q;
}

// Uses order 2 only; five_body below uses order 1 only.
double four_body(const Forms& f) {
    const double A20 = f.A(2, 0), A21 = f.A(2, 1), B21 = f.B(2, 1), A22 = f.A(2, 2), B22 = f.B(2, 2);
    return -0.007499480826664 * (A20 * A20 * A20) - 0.134990654879954 * A20 * (A21 * A21 + B21 * B21) +
           0.067495327439977 * A20 * (A22 * A22 + B22 * B22) + 0.404971964639861 * A22 * (B21 * B21 - A21 * A21) -
           0.809943929279723 * A21 * B21 * B22;
}

double five_body(const Forms& f) {
    const double A10 = f.A(1, 0), A11 = f.A(1, 1), B11 = f.B(1, 1);
    const double S = A11 * A11 + B11 * B11;
    const double A10_2 = A10 * A10;
    return 0.053193621412227 * A10_2 * S + 0.026596810706114 * (A10_2 * A10_2) + 0.026596810706114 * (S * S);
}

double mixed_112(const Forms& f) {
    const double A10 = f.A(1, 0), A11 = f.A(1, 1), B11 = f.B(1, 1);
    const double A20 = f.A(2, 0), A21 = f.A(2, 1), B21 = f.B(2, 1), A22 = f.A(2, 2), B22 = f.B(2, 2);
    return 0.16496130509308 * A10 * (A11 * A21 + B11 * B21) + 0.027493550848847 * (A10 * A10) * A20 -
           0.013746775424423 * A20 * (A11 * A11 + B11 * B11) + 0.04124032627327 * A22 * (A11 * A11 - B11 * B11) +
           0.08248065254654 * A11 * B11 * B22;
}

double mixed_123(const Forms& f) {
    const double A10 = f.A(1, 0), A11 = f.A(1, 1), B11 = f.B(1, 1);
    const double A20 = f.A(2, 0), A21 = f.A(2, 1), B21 = f.B(2, 1), A22 = f.A(2, 2), B22 = f.B(2, 2);
    const double A30 = f.A(3, 0), A31 = f.A(3, 1), B31 = f.B(3, 1), A32 = f.A(3, 2), B32 = f.B(3, 2);
    const double A33 = f.A(3, 3), B33 = f.B(3, 3);
    return 0.033672585398469 * A30 * (A11 * A21 + B11 * B21) -
           0.008418146349617 * (B11 * A22 * B31 - A11 * B22 * B31 - B11 * B22 * A31 - A11 * A22 * A31) -
           0.016836292699234 * A20 * (A10 * A30 + B11 * B31 + A11 * A31) -
           0.067345170796937 * A10 * (B21 * B31 + A21 * A31) -
           0.042090731748086 * (B11 * A22 * B33 - B11 * B22 * A33 + A11 * A22 * A33 + A11 * B22 * B33) -
           0.084181463496172 * A10 * (A22 * A32 + B22 * B32) -
           0.168362926992344 * (B11 * A21 * B32 - B11 * B21 * A32 + A11 * A21 * A32 + A11 * B21 * B32);
}

double mixed_233(const Forms& f) {
    const double A20 = f.A(2, 0), A21 = f.A(2, 1), B21 = f.B(2, 1), A22 = f.A(2, 2), B22 = f.B(2, 2);
    const double A30 = f.A(3, 0), A31 = f.A(3, 1), B31 = f.B(3, 1), A32 = f.A(3, 2), B32 = f.B(3, 2);
    const double A33 = f.A(3, 3), B33 = f.B(3, 3);
    return 0.321473273819474 * (A21 * A32 * A33 + A21 * B32 * B33 + B21 * A32 * B33 - B21 * B32 * A33) +
           0.192883964291685 * (A21 * A31 * A32 + B21 * A31 * B32 + A21 * B31 * B32 - B21 * B31 * A32) -
           0.12858930952779 * A30 * (A22 * A32 + B22 * B32) + 0.038576792858337 * B22 * A31 * B31 +
           0.032147327381947 * (B22 * B31 * A33 - B22 * A31 * B33 - A22 * A31 * A33 - A22 * B31 * B33) -
           0.026789439484956 * A20 * (A33 * A33 + B33 * B33) + 0.025717861905558 * A30 * (A21 * A31 + B21 * B31) +
           0.019288396429168 * A22 * (A31 * A31 - B31 * B31) + 0.009644198214584 * A20 * (A31 * A31 + B31 * B31) +
           0.008572620635186 * A20 * (A30 * A30);
}

// Reads orders 1, 3 and 4. Orders above the model's l_max read as zero, because the kernel clears
// all 80 values of each channel and accumulates only orders up to l_max.
double mixed_134(const Forms& f) {
    const double A10 = f.A(1, 0), A11 = f.A(1, 1), B11 = f.B(1, 1);
    const double A30 = f.A(3, 0), A31 = f.A(3, 1), B31 = f.B(3, 1), A32 = f.A(3, 2), B32 = f.B(3, 2);
    const double A33 = f.A(3, 3), B33 = f.B(3, 3);
    const double A40 = f.A(4, 0), A41 = f.A(4, 1), B41 = f.B(4, 1), A42 = f.A(4, 2), B42 = f.B(4, 2);
    const double A43 = f.A(4, 3), B43 = f.B(4, 3), A44 = f.A(4, 4), B44 = f.B(4, 4);
    return 0.042526916784005 * (A11 * A33 * A44 + A11 * B33 * B44 - B11 * B33 * A44 + B11 * A33 * B44) +
           0.036451642957719 *
               (A10 * A31 * A41 + A10 * B31 * B41 - A11 * A32 * A41 - A11 * B32 * B41 - B11 * B32 * A41 +
                B11 * A32 * B41) +
           0.018225821478859 * (A11 * A31 * A42 + A11 * B31 * B42 + B11 * A31 * B42 - B11 * B31 * A42) +
           0.006075273826286 * (B11 * A33 * B42 - A11 * A33 * A42 - A11 * B33 * B42 - B11 * B33 * A42) -
           0.003645164295772 * A40 * (A11 * A31 + B11 * B31) + 0.004860219061029 * A10 * A30 * A40 +
           0.024301095305146 * A30 * (A11 * A41 + B11 * B41) + 0.072903285915437 * A10 * (A32 * A42 + B32 * B42) +
           0.08505383356801 * A10 * (A33 * A43 + B33 * B43) +
           0.25516150070403 * (A11 * A32 * A43 + A11 * B32 * B43 + B11 * A32 * B43 - B11 * B32 * A43);
}

using ExtraBlock = double (*)(const Forms&);
// Indexed by flag position in model.angular_flags; the kernel appends the enabled blocks after the
// three-body blocks in this order.
constexpr ExtraBlock kExtraBlocks[nep_angular_flag_count] = {four_body, five_body, mixed_112,
                                                             mixed_123, mixed_233, mixed_134};

// phi_0 .. phi_K of the radial basis at distance r below the cutoff rc.
inline void radial_basis(double r, double rc, int K, double* phi) {
    // With u = r / rc - 1 in [-1, 0), x = 2u^2 - 1 lies in (-1, 1], and phi_k = (1 + T_k(x)) / 2 *
    // fc, where T_k comes from the Chebyshev recurrence below. Example: r = rc / 2 gives u = -0.5
    // and x = -0.5, so phi_1 = 0.25 fc; then T_2 = 2(0.25) - 1 = -0.5, so phi_2 = 0.25 fc. phi
    // needs K + 1 slots.
    const double fc = cosine_cutoff(r, rc);
    const double u = r / rc - 1.0;
    const double x = (u * 2.0) * u - 1.0;
    phi[0] = fc;
    if (K >= 1) phi[1] = (x + 1.0) * 0.5 * fc;
    double t_prev = 1.0, t = x;
    const double two_x = 2.0 * x;
    for (int k = 2; k <= K; ++k) {
        const double t_next = two_x * t - t_prev;
        t_prev = t;
        t = t_next;
        phi[k] = (1.0 + t) * 0.5 * fc;
    }
}

// sum_k c[k] phi[k], from k = 0.
inline double contract(const double* c, const double* phi, int K) {
    double g = 0.0;
    for (int k = 0; k <= K; ++k) g += c[k] * phi[k];
    return g;
}

// The orders 1 .. L of one unit vector: Q_l0(z), then Q_lm(z) Re((x + iy)^m) and
// Q_lm(z) Im((x + iy)^m), laid out like NepAngularSums. L is a constant so that the
// loops over the fixed tables unroll.
template <int L>
inline void angular_forms(double x, double y, double z, double* forms) {
    double zp[L + 1];
    zp[0] = 1.0;
    for (int k = 1; k <= L; ++k) zp[k] = zp[k - 1] * z;
    double re[L + 1], im[L + 1];
    re[0] = 1.0;
    im[0] = 0.0;
    for (int m = 1; m <= L; ++m) {
        // Complex multiplication by x + iy, giving the real and imaginary parts of (x + iy)^m for
        // m = 1 .. L.
        re[m] = re[m - 1] * x - im[m - 1] * y;
        im[m] = im[m - 1] * x + re[m - 1] * y;
    }
    for (int l = 1; l <= L; ++l) {
        double* block = forms + (l * l - 1);
        for (int m = 0; m <= l; ++m) {
            // Only the non-zero powers, in increasing order: Q_lm has the parity of l - m.
            double q = 0.0;
            // Example l = 3, m = 1: k runs over 0 and 2, which gives -1 + 5 z^2 from the row {-1,
            // 0, 5}.
            for (int k = (l - m) % 2; k <= l - m; k += 2) q += kPolynomial[l][m][k] * zp[k];
            if (m == 0) {
                block[0] = q;
            } else {
                block[2 * m - 1] = q * re[m];
                block[2 * m] = q * im[m];
            }
        }
    }
}

// One neighbour's contribution to the angular sums of every channel: the channel
// weight e_n from the pair's coefficients, times the forms of the unit vector.
template <int L>
void add_angular_neighbor(const double* v, double w, const double* phi, const double* c, int Ka, int n_angular,
                          NepAngularSums* sums) {
    constexpr int count = sum_count(L);
    double forms[count];
    // w is 1 / r, so the forms are taken of the unit vector.
    angular_forms<L>(v[0] * w, v[1] * w, v[2] * w, forms);
    for (int n = 0; n < n_angular; ++n) {
        // Channel n's Ka + 1 coefficients sit at offset n (Ka + 1) within the pair's block.
        const double en = contract(c + n * (std::int64_t(Ka) + 1), phi, Ka);
        double* s = sums[n].values;
        for (int q = 0; q < count; ++q) s[q] += en * forms[q];
    }
}

using AngularAdder = void (*)(const double*, double, const double*, const double*, int, int, NepAngularSums*);
// Indexed by l_max; the empty entry at 0 is never called, because the kernel skips the angular
// part when l_max < 1.
constexpr AngularAdder kAngularAdders[kMaxL + 1] = {
    nullptr,
    add_angular_neighbor<1>,
    add_angular_neighbor<2>,
    add_angular_neighbor<3>,
    add_angular_neighbor<4>,
    add_angular_neighbor<5>,
    add_angular_neighbor<6>,
    add_angular_neighbor<7>,
    add_angular_neighbor<8>,
};

}  // namespace

void NepWorkspace::prepare(const NepModel& model) {
    // Without angular blocks no angular channel is held, so the sums and the invariants are both
    // empty.
    const bool angular = model.angular_block_count > 0;
    const std::size_t angular_channels = angular ? static_cast<std::size_t>(model.n_max_angular) + 1 : 0;
    radial_sums.resize(static_cast<std::size_t>(model.n_max_radial) + 1);
    angular_sums.resize(angular_channels);
    angular_invariants.resize(static_cast<std::size_t>(model.angular_block_count) * angular_channels);
    // One buffer serves both the radial and the angular basis, so with angular orders it takes the
    // larger size; a basis of size K needs K + 1 values.
    const int basis = model.l_max >= 1 ? std::max(model.basis_size_radial, model.basis_size_angular)
                                       : model.basis_size_radial;
    basis_values.resize(static_cast<std::size_t>(basis) + 1);
}

void compute_nep_atom_descriptor(const NepModel& model, const NeighborList& list, const std::int32_t* types,
                                 ListRow centre_row, BatchAtom atom, double* out, NepWorkspace& ws) noexcept {
    const std::int64_t centre = centre_row.value;
    const int T = model.n_types;
    const int n_radial = model.n_max_radial + 1;
    const int n_angular = model.n_max_angular + 1;
    const int K = model.basis_size_radial;
    const int Ka = model.basis_size_angular;
    // Coefficients per channel; 64-bit so that no index product can wrap.
    const std::int64_t stride = std::int64_t(K) + 1, stride_a = std::int64_t(Ka) + 1;
    const int l_max = model.l_max;
    const int blocks = model.angular_block_count;
    const AngularAdder add_angular = kAngularAdders[l_max];

    double* radial_sums = ws.radial_sums.data();
    double* phi = ws.basis_values.data();
    // The workspace is reused between atoms, so every accumulator is cleared first.
    std::fill(ws.radial_sums.begin(), ws.radial_sums.end(), 0.0);
    if (blocks > 0) {
        // Clears all 80 values of every channel, not only the orders up to l_max, which keeps the
        // higher orders read by the extra blocks at zero.
        std::memset(static_cast<void*>(ws.angular_sums.data()), 0, ws.angular_sums.size() * sizeof(NepAngularSums));
        std::fill(ws.angular_invariants.begin(), ws.angular_invariants.end(), 0.0);
    }

    const std::int64_t t_centre = types[centre];
    const NeighborView view = neighbors_of(list, centre);
    for (std::int64_t e = 0; e < view.count; ++e) {
        const double d2 = view.distances_squared[e];
        if (d2 <= 0.0) continue;  // the centre itself, or an atom on top of it
        // Pair index over model types, row-major. Example: with T = 2, a centre of type 1 and a
        // neighbour of type 0 give p = 2, which selects that pair's cutoffs and coefficient block.
        const std::int64_t p = t_centre * T + types[view.neighbors[e]];
        const double r = std::sqrt(d2);
        const double rc = model.pair_radial_cutoffs[static_cast<std::size_t>(p)];
        // The radial and angular cutoffs are tested separately, so a neighbour can add to the
        // angular sums while lying outside the radial cutoff.
        if (r < rc) {
            radial_basis(r, rc, K, phi);
            // Each pair holds n_radial channels of K + 1 coefficients.
            const double* c = model.pair_radial_coefficients.data() + p * n_radial * stride;
            for (int n = 0; n < n_radial; ++n) radial_sums[n] += contract(c + n * stride, phi, K);
        }
        if (l_max < 1) continue;
        const double rca = model.pair_angular_cutoffs[static_cast<std::size_t>(p)];
        // The negated test also skips a NaN distance.
        if (!(r < rca)) continue;
        // Overwrites phi; the radial values were already used above.
        radial_basis(r, rca, Ka, phi);
        add_angular(view.vectors + 3 * e, 1.0 / r, phi, model.pair_angular_coefficients.data() + p * n_angular * stride_a,
                    Ka, n_angular, ws.angular_sums.data());
    }

    // The output row is the batch atom, while the neighbour data came from list row centre.
    double* dst = out + atom.value * model.descriptor_dimension;
    const double* scales = model.descriptor_scales.data();
    // Radial columns come first, each multiplied by its own scale.
    for (int n = 0; n < n_radial; ++n) dst[n] = radial_sums[n] * scales[n];
    // Without angular blocks the row has only the radial columns.
    if (blocks == 0) return;
    double* inv = ws.angular_invariants.data();
    for (int n = 0; n < n_angular; ++n) {
        const Forms f{ws.angular_sums[static_cast<std::size_t>(n)].values};
        int b = 0;
        // Orders 1 .. l_max fill blocks 0 .. l_max - 1, and each enabled flag then takes the next
        // block, in flag order.
        for (; b < l_max; ++b) inv[b * n_angular + n] = three_body(f, b + 1);
        for (int flag = 0; flag < nep_angular_flag_count; ++flag) {
            if (model.angular_flags[flag]) inv[(b++) * n_angular + n] = kExtraBlocks[flag](f);
        }
    }
    const int columns = blocks * n_angular;
    // The angular column for block b and channel n is n_radial + b n_angular + n. Example: n_max 2
    // and 1 give 3 radial and 2 angular channels, and l_max 2 plus two flagged blocks gives 4
    // blocks, so the row has 3 + 4 * 2 = 11 columns.
    for (int c = 0; c < columns; ++c) dst[n_radial + c] = inv[c] * scales[n_radial + c];
}

}  // namespace orbiquant
