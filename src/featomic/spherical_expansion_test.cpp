/*
 * Checks the real spherical harmonics in three ways: against closed forms for l ≤ 2, against their
 * values on the z axis (the zero vector included), and against the addition theorem up to l = 12.
 * It then checks the cutoff weight inside its switch, that the density radial integral agrees on
 * both sides of its switch from series to asymptotic form, and the feature count of each layout
 * together with its overflow error.
 */
#include "featomic/spherical_expansion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orbiquant {
namespace {

constexpr double kPi = 3.141592653589793;

// Sizes the output to (l_max + 1)^2 values and the Legendre scratch to (l_max + 1)(l_max + 2) / 2,
// e.g. 9 and 6 for l_max = 2; callers read value (l, m) at index l^2 + l + m.
std::vector<double> harmonics(double x, double y, double z, int l_max) {
    std::vector<double> values((l_max + 1) * (l_max + 1)), legendre((l_max + 1) * (l_max + 2) / 2);
    featomic_real_spherical_harmonics(x, y, z, l_max, values.data(), legendre.data());
    return values;
}

TEST(FeatomicHarmonics, ClosedFormsWithoutCondonShortleyPhase) {
    const double v[3] = {0.3, -1.1, 0.7};
    const double d = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double x = v[0] / d, y = v[1] / d, z = v[2] / d;
    const std::vector<double> Y = harmonics(v[0], v[1], v[2], 2);
    const double c1 = std::sqrt(3.0 / (4.0 * kPi)), c2 = 0.5 * std::sqrt(15.0 / kPi);
    // Within each l the order runs m = -l .. l, so l = 1 is (y, z, x) with no (-1)^m sign; the
    // vector passed in is not unit length, so the harmonics must depend on its direction only.
    const double expected[9] = {0.5 / std::sqrt(kPi),
                                c1 * y, c1 * z, c1 * x,
                                c2 * x * y, c2 * y * z, 0.25 * std::sqrt(5.0 / kPi) * (3 * z * z - 1), c2 * x * z,
                                0.5 * c2 * (x * x - y * y)};
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(Y[k], expected[k], 1e-14) << "lm " << k;
}

TEST(FeatomicHarmonics, ZeroDisplacementAndTheZAxis) {
    // A zero, a tiny and a long vector along z must all give only the m = 0 terms, sqrt((2l + 1) /
    // (4 pi)), e.g. about 0.4886 for l = 1.
    for (const double s : {0.0, 1e-7, 2.0}) {
        const std::vector<double> Y = harmonics(0.0, 0.0, s, 4);
        for (int l = 0; l <= 4; ++l) {
            for (int m = -l; m <= l; ++m) {
                const double expected = m == 0 ? std::sqrt((2 * l + 1) / (4 * kPi)) : 0.0;
                EXPECT_NEAR(Y[l * l + l + m], expected, 1e-14) << "s " << s << " l " << l << " m " << m;
            }
        }
    }
}

TEST(FeatomicHarmonics, AdditionTheorem) {
    // sum_m Y_lm(u)^2 = (2l + 1) / (4 pi) for any direction.
    const std::vector<double> Y = harmonics(-0.4, 0.9, -1.3, 12);
    for (int l = 0; l <= 12; ++l) {
        double sum = 0.0;
        for (int m = -l; m <= l; ++m) sum += Y[l * l + l + m] * Y[l * l + l + m];
        EXPECT_NEAR(sum, (2 * l + 1) / (4 * kPi), 1e-13) << "l " << l;
    }
}

TEST(FeatomicCutoffWeight, SwitchRegion) {
    EXPECT_EQ(featomic_cutoff_weight(0.0, 4.0), 1.0);
    EXPECT_EQ(featomic_cutoff_weight(3.5, 4.0), 1.0);
    // With cutoff 4 the switch spans 3.5 .. 4, so 3.75 lies halfway and gives 0.5.
    EXPECT_NEAR(featomic_cutoff_weight(3.75, 4.0), 0.5, 1e-15);
    EXPECT_NEAR(featomic_cutoff_weight(4.0, 4.0), 0.0, 1e-15);
    // Below 0.5 the switch covers everything above r = 0.
    EXPECT_EQ(featomic_cutoff_weight(0.0, 0.3), 1.0);
    EXPECT_NEAR(featomic_cutoff_weight(0.2, 0.3), (std::cos(kPi * 0.2 / 0.3) + 1.0) / 2.0, 1e-15);
}

TEST(GtoDensityIntegral, BranchesMeetAtTheSwitch) {
    // z = x^2 / A_k crosses 30 between two nearby distances: the series and the asymptotic
    // form of the same integral must agree there.
    const GtoRadialBasis basis(4, 1, 5.0);
    const double width = 0.3, a = 1.0 / (2 * width * width);
    for (int k = 0; k < 4; ++k) {
        const double A = a + basis.alpha[k];
        // With x = a r, z = (a r)^2 / A reaches 30 at r = sqrt(30 A) / a; the two calls sit a
        // relative 1e-9 on either side of it.
        const double r30 = std::sqrt(30.0 * A) / a;
        double below[4], above[4];
        gto_density_radial_integral(basis, 1, r30 * (1 - 1e-9), width, below);
        gto_density_radial_integral(basis, 1, r30 * (1 + 1e-9), width, above);
        EXPECT_NEAR(above[k] / below[k], 1.0, 1e-7) << "k " << k;
    }
}

TEST(FeatomicFeatureCount, LayoutsAndOverflow) {
    FeatomicParameters p;
    p.species = {1, 8, 14};
    p.max_radial = 3;
    p.max_angular = 2;
    // For 3 species, 4 = max_radial + 1 and 9 = (max_angular + 1)^2; the power spectrum uses 6 = 3
    // * 4 / 2 species pairs, 3 = max_angular + 1 and 16 = 4^2.
    EXPECT_EQ(featomic_spherical_feature_count(p, FeatomicSphericalKind::spherical_expansion), 3 * 3 * 4 * 9);
    EXPECT_EQ(featomic_spherical_feature_count(p, FeatomicSphericalKind::lode), 3 * 3 * 4 * 9);
    EXPECT_EQ(featomic_spherical_feature_count(p, FeatomicSphericalKind::radial_spectrum), 3 * 3 * 4);
    EXPECT_EQ(featomic_spherical_feature_count(p, FeatomicSphericalKind::power_spectrum), 3 * 6 * 3 * 16);
    EXPECT_EQ(featomic_spherical_kind(7), FeatomicSphericalKind::spherical_expansion);
    // Both maxima at INT_MAX push the power spectrum count past 64 bits, which must raise
    // std::overflow_error rather than wrap.
    p.max_radial = 2147483647;
    p.max_angular = 2147483647;
    EXPECT_THROW(featomic_spherical_feature_count(p, FeatomicSphericalKind::power_spectrum), std::overflow_error);
}

}  // namespace
}  // namespace orbiquant
