/*
 * Unit tests for the spherical Bessel evaluator, the radial basis, the cutoff functions and the
 * kernel. Bessel values are checked against independent reference values and, for low degrees, bit
 * for bit against the closed forms. Basis zeros and norms are checked against known zeros and a
 * closed form of the norm. The cutoff functions are probed at their break points. A final test
 * checks that compute overwrites every element of its output rows.
 */
#include "local/c00psmlff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/test_support.hpp"

namespace orbiquant {
namespace {

TEST(C00PSMlff, SphericalBesselAgainstIndependentValues) {
    // Reference values from scipy.special.spherical_jn.
    struct Case {
        int l;
        double x, expected;
    };
    const Case cases[] = {
        {0, 0.5, 0.958851077208406},       {1, 2.0, 0.43539777497999166},   {4, 3.3, 0.07492890580331005},
        {5, 0.7, 1.586611551256833e-05},   {5, 4.9, 0.10092144817633131},   {9, 3.0, 2.4214698972963855e-05},
        {12, 11.5, 0.04466979500395833},   {7, 20.0, -0.04352890791661501}, {3, 5e-05, 1.1904761903108436e-15},
    };
    for (const Case& c : cases) {
        // The tolerance is relative (1e-12), with a tiny absolute term so that very small expected
        // values still get a non-zero bound.
        EXPECT_NEAR(spherical_bessel_j(c.l, c.x), c.expected, 1e-12 * std::fabs(c.expected) + 1e-300)
            << "l=" << c.l << " x=" << c.x;
    }
}

TEST(C00PSMlff, LowDegreesKeepTheClosedFormsAndTheUpwardRecurrence) {
    // Degrees up to 4 are evaluated exactly as sin/cos closed forms and the recurrence.
    const double x = 1.7;
    double s, c;
    sincos(x, &s, &c);
    const double j0 = s / x, j1 = s / (x * x) - c / x;
    const double j2 = ((2.0 * 1 + 1.0) * j1) / x - j0;
    EXPECT_EQ(spherical_bessel_j(0, x), j0);
    EXPECT_EQ(spherical_bessel_j(1, x), j1);
    EXPECT_EQ(spherical_bessel_j(2, x), j2);
    // x = 5e-5 lies below the 1e-4 threshold, so this checks the small-argument series exactly.
    EXPECT_EQ(spherical_bessel_j(0, 1e-4 / 2), (1.0 - (5e-5 * 5e-5) / 6.0) + (5e-5 * 5e-5) * (5e-5 * 5e-5) / 120.0);
}

TEST(C00PSMlff, ZerosAndNormsOfTheBasis) {
    C00PSMlffOptions o;
    o.species = {14};
    o.r_cut = 5.0;
    C00PSRadialBasis basis;
    build_c00ps_radial_basis(o, basis);
    // The default l_max of 4 gives five degrees.
    ASSERT_EQ(basis.zeros.size(), 5u);
    // The zeros of j_0 are multiples of pi, so the default n_radial of 8 must reproduce the first
    // eight.
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(basis.zeros[0][k], (k + 1) * 3.141592653589793, 1e-12);
    EXPECT_NEAR(basis.zeros[1][0], 4.493409457909064, 1e-12);
    EXPECT_NEAR(basis.zeros[1][1], 7.725251836937707, 1e-12);
    // Closed form of the norm at a zero z of j_l: sqrt(r_c^3 / 2) |j_(l+1)(z)|.
    for (int l = 0; l <= 4; ++l) {
        for (std::size_t n = 0; n < basis.norms[l].size(); ++n) {
            const double z = basis.zeros[l][n];
            // With r_cut = 5, r_c³ = 125.
            const double expected = std::sqrt(125.0 / 2.0) * std::fabs(spherical_bessel_j(l + 1, z));
            EXPECT_NEAR(basis.norms[l][n], expected, 1e-9 * expected) << l << " " << n;
        }
    }
    // A second build leaves the tables as they are.
    basis.norms[0][0] = -1.0;
    build_c00ps_radial_basis(o, basis);
    EXPECT_EQ(basis.norms[0][0], -1.0);
}

TEST(C00PSMlff, CutoffFunctionsAtTheirBreakPoints) {
    EXPECT_EQ(c00ps_cutoff_value(0, 6.0, 6.0), 0.0);
    EXPECT_EQ(c00ps_cutoff_value(1, 2.9, 6.0), 1.0);
    EXPECT_EQ(c00ps_cutoff_value(1, 6.0, 6.0), 0.0);
    // For r_cut = 6, t0 = 5.5, and the switching formula only applies for r > t0.
    EXPECT_EQ(c00ps_cutoff_value(2, 5.5, 6.0), 1.0);   // switching starts at r_c - 0.5
    EXPECT_LT(c00ps_cutoff_value(2, 5.51, 6.0), 1.0);
    // Here r_cut = 0.4 gives t0 = 0.2.
    EXPECT_EQ(c00ps_cutoff_value(2, 0.2, 0.4), 1.0);   // and at r_c / 2 for r_c <= 0.5
    EXPECT_LT(c00ps_cutoff_value(2, 0.21, 0.4), 1.0);
    EXPECT_EQ(c00ps_cutoff_value(2, 6.0, 6.0), 0.0);
    // At r = 1 the switching part is still 1, so only the damping factor remains.
    EXPECT_EQ(c00ps_cutoff_value(3, 1.0, 6.0), 1.0 / (std::pow(0.5, 7.0) + 1.0));
    for (int code = 0; code < 4; ++code) EXPECT_EQ(c00ps_cutoff_value(code, 6.5, 6.0), 0.0);
    EXPECT_EQ(testing_support::invalid_argument_message([] { c00ps_cutoff_value(4, 1.0, 6.0); }),
              "unknown D00OZ-IZOD cutoff function");
}

TEST(C00PSMlff, KernelWritesEveryElementOfItsRows) {
    // A buffer full of NaN must come back equal to the zero-filled result.
    C00PSMlffOptions o;
    o.species = {8};
    o.r_cut = 3.0;
    o.n_radial = 3;
    o.l_max = 2;
    const C00PSMlffCalculator calc(o);
    const std::vector<std::int32_t> numbers = {8, 8, 8};
    // Atoms 0 and 1 lie 1.2 apart, inside the cutoff. The atom at (7, 7, 7) has no atom within 3
    // of it in the 10-wide periodic cell, so its row takes the empty-neighbour path.
    const std::vector<double> positions = {0, 0, 0, 1.2, 0, 0, 7, 7, 7};
    const std::vector<double> cell = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    const std::vector<std::int32_t> pbc = {1, 1, 1};
    const std::vector<std::int64_t> offsets = {0, 3};
    const StructureBatch batch{numbers.data(), positions.data(), cell.data(), pbc.data(), offsets.data(), 1, 3};
    const std::int64_t F = calc.feature_count();
    std::vector<double> zeroed(static_cast<std::size_t>(3 * F), 0.0);
    std::vector<double> filled(static_cast<std::size_t>(3 * F), std::nan(""));
    calc.compute(batch, zeroed.data(), std::make_shared<ComputeControl>());
    calc.compute(batch, filled.data(), std::make_shared<ComputeControl>());
    // ASSERT_EQ fails on any NaN left in the prefilled buffer, so equality proves every element
    // was overwritten.
    for (std::size_t k = 0; k < zeroed.size(); ++k) ASSERT_EQ(zeroed[k], filled[k]) << k;
}

}  // namespace
}  // namespace orbiquant
