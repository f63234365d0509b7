/*
 * Checks both routines against exact small cases, high-precision reference values and invariants
 * on reproducible pseudo-random matrices, and checks their error messages. Local helpers build
 * SquareMatrix values, generate symmetric matrices and multiply row-major matrices. outcome turns
 * a call into a string that is compared with error<T>(message), and the string is empty when
 * nothing is thrown.
 */
#include "core/dense_symmetric.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace orbiquant {
namespace {

using testing_support::error;
using testing_support::outcome;

// This must match the text thrown in dense_symmetric.cpp exactly.
const char* const kSingular = "radial overlap matrix is singular, lower max_radial";

SquareMatrix square(std::int32_t n, std::vector<double> values) {
    SquareMatrix m;
    m.n = n;
    m.values = std::move(values);
    return m;
}

// Deterministic symmetric matrix with entries in [-1, 1] (a small LCG, no library RNG,
// so the values are the same everywhere).
std::vector<double> pseudo_random_symmetric(std::int32_t n, std::uint64_t seed) {
    // Only the lower triangle is drawn, and each value is mirrored, so the result is exactly
    // symmetric. The state advances once per entry with j <= i.
    std::vector<double> a(static_cast<std::size_t>(n) * n);
    std::uint64_t state = seed;
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = 0; j <= i; ++j) {
            // Unsigned arithmetic wraps, so this step is taken modulo 2^64.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top 53 bits of the state are mapped into [0, 1), and the affine step moves them
            // into [-1, 1).
            const double x = static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0;
            a[i * n + j] = x;
            a[j * n + i] = x;
        }
    }
    return a;
}

// A plain triple loop in i-k-j order that accumulates x_ik y_kj into out.
std::vector<double> multiply(const std::vector<double>& x, const std::vector<double>& y, std::int32_t n) {
    std::vector<double> out(static_cast<std::size_t>(n) * n, 0.0);
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t k = 0; k < n; ++k)
            for (std::int32_t j = 0; j < n; ++j) out[i * n + j] += x[i * n + k] * y[k * n + j];
    return out;
}

TEST(InverseSqrtSymmetric, SmallExactCases) {
    EXPECT_EQ(inverse_sqrt_symmetric(square(0, {})).n, 0);
    EXPECT_TRUE(inverse_sqrt_symmetric(square(0, {})).values.empty());

    // One entry needs no rotation, and 1/sqrt(4) = 0.5 exactly.
    const SquareMatrix four = inverse_sqrt_symmetric(square(1, {4.0}));
    ASSERT_EQ(four.n, 1);
    EXPECT_EQ(four.values, std::vector<double>({0.5}));

    // No rotation for a diagonal matrix: the identity comes back exactly.
    const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(inverse_sqrt_symmetric(square(3, identity)).values, identity);
    // Every eigenvalue is a power of two, so each reciprocal square root is exact: 4 gives 0.5, 16
    // gives 0.25 and 0.25 gives 2.
    const SquareMatrix diagonal = inverse_sqrt_symmetric(square(3, {4, 0, 0, 0, 16, 0, 0, 0, 0.25}));
    EXPECT_EQ(diagonal.values, std::vector<double>({0.5, 0, 0, 0, 0.25, 0, 0, 0, 2}));

    // [[2, 1], [1, 2]] has eigenvalues 1 and 3.
    const double a = (1.0 + 1.0 / std::sqrt(3.0)) / 2.0;
    const double b = (1.0 / std::sqrt(3.0) - 1.0) / 2.0;
    const SquareMatrix two = inverse_sqrt_symmetric(square(2, {2, 1, 1, 2}));
    ASSERT_EQ(two.n, 2);
    const std::vector<double> expected = {a, b, b, a};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(two.values[k], expected[k], 4e-16) << k;
}

TEST(InverseSqrtSymmetric, MatchesHighPrecisionReference) {
    // Q diag(1 / sqrt(lambda)) Q^T from mpmath.eigsy at 40 digits.
    const std::vector<double> s = {2, 0.5, 0.25, 0.5, 1.5, -0.3, 0.25, -0.3, 1.0};
    const std::vector<double> expected = {
        0.74573831460885363406, -0.1376375368192884615,  -0.11011105433127498846,
        -0.1376375368192884615, 0.8751173942438159432,   0.14865017956618228599,
        -0.11011105433127498846, 0.14865017956618228599, 1.0540472169847351636};
    const SquareMatrix input = square(3, s);
    const SquareMatrix r = inverse_sqrt_symmetric(input);
    // The function must work on its own copy.
    EXPECT_EQ(input.values, s);  // the input is not changed
    ASSERT_EQ(r.values.size(), 9u);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(r.values[k], expected[k], 2e-15) << k;
    // Exact equality holds because mirrored entries sum identical products in the same order.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(r.values[i * 3 + j], r.values[j * 3 + i]);
}

TEST(InverseSqrtSymmetric, WhitensRandomPositiveMatrices) {
    for (const std::int32_t n : {2, 5, 12, 24}) {
        SCOPED_TRACE(n);
        // B B^T + n I is well conditioned and positive definite.
        const std::vector<double> b = pseudo_random_symmetric(n, 17u + static_cast<std::uint64_t>(n));
        // b is symmetric, so b times b equals B B^T.
        std::vector<double> s = multiply(b, b, n);
        for (std::int32_t i = 0; i < n; ++i) s[i * n + i] += n;
        const SquareMatrix r = inverse_sqrt_symmetric(square(n, s));
        // R S R must be the identity when R = S^(-1/2).
        const std::vector<double> whitened = multiply(multiply(r.values, s, n), r.values, n);
        for (std::int32_t i = 0; i < n; ++i)
            for (std::int32_t j = 0; j < n; ++j) EXPECT_NEAR(whitened[i * n + j], i == j ? 1.0 : 0.0, 1e-12);
    }
}

TEST(InverseSqrtSymmetric, SingularAndInvalidInput) {
    // 1e-16 lies below the 2^-52 threshold.
    const SquareMatrix tiny = square(1, {1e-16});
    EXPECT_EQ(outcome([&] { inverse_sqrt_symmetric(tiny); }), error<std::invalid_argument>(kSingular));
    const SquareMatrix ones = square(2, {1, 1, 1, 1});
    // The eigenvalues are 0 and 2, so the near-zero one is rejected.
    EXPECT_EQ(outcome([&] { inverse_sqrt_symmetric(ones); }), error<std::invalid_argument>(kSingular));
    const SquareMatrix negative = square(2, {1, 0, 0, -1});
    // The matrix is already diagonal, and its eigenvalue -1 is at or below the threshold.
    EXPECT_EQ(outcome([&] { inverse_sqrt_symmetric(negative); }), error<std::invalid_argument>(kSingular));
    // Exactly 2^-52 is singular; the next double above is not.
    const double limit = std::ldexp(1.0, -52);
    const SquareMatrix at_limit = square(1, {limit});
    EXPECT_EQ(outcome([&] { inverse_sqrt_symmetric(at_limit); }), error<std::invalid_argument>(kSingular));
    const SquareMatrix above = square(1, {std::nextafter(limit, 1.0)});
    EXPECT_EQ(outcome([&] { inverse_sqrt_symmetric(above); }), "");

    // A NaN eigenvalue passes the test and reaches the output.
    const SquareMatrix nan = inverse_sqrt_symmetric(square(1, {std::numeric_limits<double>::quiet_NaN()}));
    ASSERT_EQ(nan.values.size(), 1u);
    EXPECT_TRUE(std::isnan(nan.values[0]));

    const std::string mismatch = error<std::invalid_argument>("square matrix storage does not hold n x n values");
    // An order of 2 needs four entries, but only three are given.
    const SquareMatrix short_storage = square(2, {1, 0, 0});
    EXPECT_EQ(outcome([&] { inverse_sqrt_symmetric(short_storage); }), mismatch);
    const SquareMatrix negative_order = square(-1, {});
    // The sign check rejects n = -1 even though its square matches nothing stored.
    EXPECT_EQ(outcome([&] { inverse_sqrt_symmetric(negative_order); }), mismatch);
}

TEST(SymmetricEigenvalues, ExactSmallCases) {
    std::vector<double> empty;
    EXPECT_TRUE(symmetric_eigenvalues(empty, 0).empty());
    // A negative order returns empty without checking the empty storage.
    EXPECT_TRUE(symmetric_eigenvalues(empty, -3).empty());

    std::vector<double> one = {-7.25};
    // With one entry, no Householder step runs, and QL finds the split at once.
    EXPECT_EQ(symmetric_eigenvalues(one, 1), std::vector<double>({-7.25}));

    // The negative value comes first: the sign of g = -0 must carry into the shift.
    std::vector<double> swap = {0, 2, 2, 0};
    const std::vector<double> pm = symmetric_eigenvalues(swap, 2);
    ASSERT_EQ(pm.size(), 2u);
    EXPECT_LT(pm[0], 0.0);
    EXPECT_NEAR(pm[0], -2.0, 8 * std::numeric_limits<double>::epsilon());
    EXPECT_NEAR(pm[1], 2.0, 8 * std::numeric_limits<double>::epsilon());

    std::vector<double> diagonal = {1, 0, 0, 0, -3, 0, 0, 0, 2};
    // The sort by magnitude gives -3, 2, 1.
    EXPECT_EQ(symmetric_eigenvalues(diagonal, 3), std::vector<double>({-3, 2, 1}));

    // This tridiagonal matrix has eigenvalues 2 + sqrt2, 2 and 2 - sqrt2.
    std::vector<double> tridiagonal = {2, 1, 0, 1, 2, 1, 0, 1, 2};
    const std::vector<double> t = symmetric_eigenvalues(tridiagonal, 3);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_NEAR(t[0], 2.0 + std::sqrt(2.0), 4e-15);
    EXPECT_NEAR(t[1], 2.0, 4e-15);
    EXPECT_NEAR(t[2], 2.0 - std::sqrt(2.0), 4e-15);
}

TEST(SymmetricEigenvalues, MatchesHighPrecisionReferenceFromLowerTriangle) {
    // mpmath.eigsy at 40 digits of the symmetric matrix whose lower triangle is given;
    // the upper triangle holds garbage that must never be read.
    const double junk = 1e300;
    // If any 1e300 entry were read, the eigenvalues would be far outside the tolerance.
    std::vector<double> a = {4,  junk, junk,  junk,  //
                             1,  -3,   junk,  junk,  //
                             -2, 0.25, 1.5,   junk,  //
                             0.5, 2,   -1,    0.75};
    const std::vector<double> expected = {5.4617974503125027297, -4.0587638353645866021,
                                          1.3855775155490660713, 0.46138886950301780108};
    const std::vector<double> ev = symmetric_eigenvalues(a, 4);
    ASSERT_EQ(ev.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(ev[k], expected[k], 1e-14) << k;
}

TEST(SymmetricEigenvalues, RandomMatricesKeepTraceAndFrobeniusNorm) {
    for (const std::int32_t n : {3, 8, 31, 64}) {
        SCOPED_TRACE(n);
        std::vector<double> a = pseudo_random_symmetric(n, 1000u + static_cast<std::uint64_t>(n));
        double trace = 0.0;
        double frobenius = 0.0;
        for (std::int32_t i = 0; i < n; ++i) {
            // The trace and Frobenius norm are taken before the call, because the call overwrites
            // a.
            trace += a[i * n + i];
            for (std::int32_t j = 0; j < n; ++j) frobenius += a[i * n + j] * a[i * n + j];
        }
        const std::vector<double> ev = symmetric_eigenvalues(a, n);
        ASSERT_EQ(ev.size(), static_cast<std::size_t>(n));
        double sum = 0.0;
        double squares = 0.0;
        for (std::int32_t k = 0; k < n; ++k) {
            sum += ev[k];
            squares += ev[k] * ev[k];
            if (k > 0) {
                // Magnitudes must never increase along the result.
                EXPECT_GE(std::fabs(ev[k - 1]), std::fabs(ev[k]));
            }
        }
        // The tolerance grows with n, since rounding accumulates over n terms.
        EXPECT_NEAR(sum, trace, 1e-12 * n);
        EXPECT_NEAR(squares, frobenius, 1e-12 * n);
    }
}

TEST(SymmetricEigenvalues, InvalidInput) {
    std::vector<double> short_storage = {1, 2, 3};
    EXPECT_EQ(outcome([&] { symmetric_eigenvalues(short_storage, 2); }),
              error<std::invalid_argument>("square matrix storage does not hold n x n values"));
    // Non-finite entries cannot converge; the solver gives up instead of looping.
    std::vector<double> nan = {1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), 1};
    EXPECT_EQ(outcome([&] { symmetric_eigenvalues(nan, 2); }),
              error<std::runtime_error>("symmetric eigensolver failed to converge"));
}

}  // namespace
}  // namespace orbiquant
