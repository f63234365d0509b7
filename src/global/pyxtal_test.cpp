/*
 * Checks three building blocks of the PyXtal descriptors against fixed expectations:
 * Clebsch-Gordan coefficients in the doubled-momentum convention, the bispectrum index count
 * against the list it predicts, and the modified spherical Bessel table against reference values,
 * scaled and unscaled. Each test calls its function directly, with no structure batch.
 */
#include "global/pyxtal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orbiquant {
namespace {

TEST(Pyxtal, ClebschGordanKnownValues) {
    // Doubled momenta; projection indices m run 0 .. j (physical m = m - j/2).
    EXPECT_NEAR(clebsch_gordan(1, 1, 0, 0, 1), -1.0 / std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(clebsch_gordan(1, 1, 0, 1, 0), 1.0 / std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(clebsch_gordan(1, 1, 2, 1, 1), 1.0, 1e-15);                    // <1/2 1/2; 1/2 1/2 | 1 1>
    EXPECT_NEAR(clebsch_gordan(2, 2, 4, 1, 1), std::sqrt(2.0 / 3.0), 1e-15);   // <1 0; 1 0 | 2 0>
    EXPECT_NEAR(clebsch_gordan(2, 2, 0, 2, 0), 1.0 / std::sqrt(3.0), 1e-15);   // <1 1; 1 -1 | 0 0>
    EXPECT_NEAR(clebsch_gordan(2, 2, 2, 1, 1), 0.0, 1e-15);                    // <1 0; 1 0 | 1 0>
    EXPECT_NEAR(clebsch_gordan(2, 2, 4, 0, 0), 1.0, 1e-15);  // <1 -1; 1 -1 | 2 -2>
    // j1 + j2 + j = 5 is odd, so no coupling exists and the exact value 0.0 is expected, not just
    // a near one.
    EXPECT_EQ(clebsch_gordan(1, 2, 2, 0, 0), 0.0);  // odd sum
}

TEST(Pyxtal, IndexCountMatchesTheList) {
    // J = -1 and the out-of-enum diagonal 5 are included, so count and list must also agree at the
    // edges of their input.
    for (std::int64_t J : {-1, 0, 1, 2, 3, 6, 9, 14}) {
        for (int diagonal : {0, 1, 2, 3, 5}) {
            for (bool snap : {false, true}) {
                EXPECT_EQ(static_cast<std::size_t>(bispectrum_index_count(J, diagonal, snap)),
                          build_bispectrum_index_list(J, diagonal, snap).size())
                    << J << " " << diagonal << " " << snap;
            }
        }
    }
    // J = 2^20 with no diagonal restriction asks for more columns than a result could hold, so the
    // count must refuse it rather than return a wrapped number.
    EXPECT_THROW(bispectrum_index_count(1 << 20, 0, true), std::overflow_error);
    const std::vector<BispectrumIndex> list = build_bispectrum_index_list(3, 3, true);
    // The list runs in ascending j1, then j2, then j, and with diagonal 3 each triple keeps j >=
    // j1, as in (2, 1, 3) and (3, 2, 3).
    const int expected[8][3] = {{0, 0, 0}, {1, 0, 1}, {1, 1, 2}, {2, 0, 2}, {2, 1, 3}, {2, 2, 2}, {3, 0, 3}, {3, 2, 3}};
    ASSERT_EQ(list.size(), 8u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(list[k].j1, expected[k][0]);
        EXPECT_EQ(list[k].j2, expected[k][1]);
        EXPECT_EQ(list[k].j, expected[k][2]);
    }
}

TEST(Pyxtal, ModifiedSphericalBessel) {
    // Reference values from scipy.special.spherical_in.
    struct Case {
        int l;
        double x, expected;
    };
    const Case cases[] = {{0, 0.5, 1.0421906109874948},  {3, 0.9, 0.007261097372732489},
                          {8, 2.0, 8.249369393528681e-06}, {10, 5.0, 0.0012094137020295746},
                          {2, 3.0, 1.096501524700701},   {5, 12.0, 1884.4718470111902},
                          {10, 30.0, 28144334181.074593}};
    for (const Case& c : cases) {
        std::vector<double> out(static_cast<std::size_t>(c.l) + 1), scaled(out.size());
        // The table always runs to l_max = l, so the series covers x below l.
        modified_spherical_bessel(c.l, c.x, false, out.data());
        modified_spherical_bessel(c.l, c.x, true, scaled.data());
        // The tolerance is relative to the expected value, since the cases span from about 1e-6 to
        // about 3e10.
        EXPECT_NEAR(out[c.l], c.expected, 1e-11 * c.expected) << c.l << " " << c.x;
        EXPECT_NEAR(scaled[c.l], c.expected * std::exp(-c.x), 1e-11 * c.expected * std::exp(-c.x));
    }
    // At x = 2000 the unscaled values grow like e^x and pass the range of a double, so only the
    // scaled form is checked, and each of l = 0 .. 3 must be finite and positive.
    std::vector<double> big(4);
    modified_spherical_bessel(3, 2000.0, true, big.data());
    for (double v : big) EXPECT_TRUE(std::isfinite(v) && v > 0.0);
}

}  // namespace
}  // namespace orbiquant
