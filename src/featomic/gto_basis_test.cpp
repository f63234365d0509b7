/*
 * Checks GtoRadialBasis against closed forms. A one-function basis equals its normalisation,
 * widths follow the max(1, sqrt n) rule, and transform orthonormalises the plain orbitals under an
 * overlap computed here from alpha alone. Overflowing sizes or widths and a singular overlap must
 * raise their errors. GtoBasisCache must reuse, rebuild and recover after a failed build.
 */
#include "featomic/gto_basis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::error;
using testing_support::outcome;

// Overlap of the plain orbitals: int_0^inf r^(2 + i + j) exp(-(a_i + a_j) r^2) dr.
double plain_overlap(const GtoRadialBasis& b, int i, int j) {
    // With the r^2 weight the integral equals Gamma(v) / (2 (a_i + a_j)^v), where v = (i + j + 3)
    // / 2.
    const double v = (i + j + 3) / 2.0;
    return std::tgamma(v) / (2.0 * std::pow(b.alpha[i] + b.alpha[j], v));
}

TEST(GtoRadialBasis, SingleFunctionIsItsNormalisation) {
    // With one function, sigma = max(1, 0) * 3 / 1 = 3 and the overlap is 1. For l = 2, gamma_nl =
    // Gamma(2.5) and gamma_l = Gamma(3.5).
    const GtoRadialBasis b(1, 2, 3.0);
    ASSERT_EQ(b.transform.size(), 1u);
    const double sigma = 3.0;
    EXPECT_DOUBLE_EQ(b.sigma[0], sigma);
    EXPECT_DOUBLE_EQ(b.transform[0][0], std::sqrt(2.0 / (std::pow(sigma, 3.0) * std::tgamma(1.5))));
    EXPECT_DOUBLE_EQ(b.gamma_nl[0], std::tgamma(2.5));
    EXPECT_DOUBLE_EQ(b.gamma_l, std::tgamma(3.5));
}

TEST(GtoRadialBasis, WidthsAndOrthonormalFunctions) {
    for (int l : {0, 3}) {
        const int N = 7;
        const double radius = 5.0;
        const GtoRadialBasis b(N, l, radius);
        // Both use max(1, sqrt 0) = max(1, sqrt 1) = 1.
        EXPECT_EQ(b.sigma[0], b.sigma[1]);
        EXPECT_NEAR(b.sigma[N - 1], radius * std::sqrt(N - 1.0) / N, 1e-15);
        for (int n = 0; n < N; ++n) {
            EXPECT_DOUBLE_EQ(b.alpha[n], 1.0 / (2.0 * b.sigma[n] * b.sigma[n]));
            EXPECT_DOUBLE_EQ(b.sigma_pow[n], std::pow(b.sigma[n], n + 3.0) * std::pow(std::sqrt(2.0), n));
        }
        // transform^T G transform is the identity.
        for (int p = 0; p < N; ++p) {
            for (int q = 0; q < N; ++q) {
                double sum = 0.0;
                for (int i = 0; i < N; ++i) {
                    for (int j = 0; j < N; ++j) {
                        sum += b.transform[i][p] * plain_overlap(b, i, j) * b.transform[j][q];
                    }
                }
                EXPECT_NEAR(sum, p == q ? 1.0 : 0.0, 1e-9) << "l " << l << " p " << p << " q " << q;
            }
        }
    }
}

TEST(GtoRadialBasis, Failures) {
    const std::string singular = error<std::invalid_argument>("Featomic radial basis is numerically singular");
    // The last function gives Gamma(171 + 1.5), which overflows.
    EXPECT_EQ(outcome([] { GtoRadialBasis(172, 0, 6.0); }), singular);
    // gamma_l = Gamma(172.5) overflows.
    EXPECT_EQ(outcome([] { GtoRadialBasis(2, 171, 6.0); }), singular);
    // Widths so small that alpha overflows.
    EXPECT_EQ(outcome([] { GtoRadialBasis(3, 0, 1e-200); }), singular);
    // Every Gamma value is finite here; the error comes from the inverse square root of the
    // overlap.
    EXPECT_EQ(outcome([] { GtoRadialBasis(40, 0, 6.0); }),
              error<std::invalid_argument>("radial overlap matrix is singular, lower max_radial"));
}

TEST(GtoBasisCache, ReusesRebuildsAndForgetsFailures) {
    GtoBasisCache cache;
    const std::vector<GtoRadialBasis>* first = &cache.bases_for(3, 2, 4.0);
    ASSERT_EQ(first->size(), 3u);
    const double* transform = (*first)[2].transform[0].data();
    // An unchanged data pointer shows that the same key did not rebuild.
    EXPECT_EQ(cache.bases_for(3, 2, 4.0)[2].transform[0].data(), transform);  // same key: not rebuilt
    EXPECT_EQ(cache.bases_for(3, 2, 4.5)[0].radius, 4.5);
    EXPECT_EQ(cache.bases_for(3, 1, 4.5).size(), 2u);
    // max_radial 200 fails the size check before any channel is built.
    EXPECT_THROW(cache.bases_for(200, 1, 4.5), std::invalid_argument);
    EXPECT_FALSE(cache.valid);
    EXPECT_TRUE(cache.bases.empty());
    EXPECT_EQ(cache.bases_for(3, 1, 4.5).size(), 2u);
    // Two channels of four functions hold 2 * 16 transform doubles, and the total also counts the
    // other vectors and headers.
    EXPECT_GT(cache.capacity_bytes(), 2 * 16 * sizeof(double));
}

}  // namespace
}  // namespace orbiquant
