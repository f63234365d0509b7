/*
 * Unit tests of the checked arithmetic, the finiteness checks, the option bound and refusal
 * helpers, and the cosine cutoff, each compared with exact expected values or messages.
 */
#include "core/checked_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/cosine_cutoff.hpp"
#include "core/test_support.hpp"

namespace orbiquant {
namespace {

TEST(CheckedCount, RemembersAnyOverflowAndCountsTriangles) {
    CheckedCount count;
    // 4 * 5 / 2 = 10; the product is formed before the halving and is always even, so nothing is
    // lost.
    EXPECT_EQ(count.triangle(4), 10);
    EXPECT_EQ(count.add(count.mul(3, 5), 2), 17);
    EXPECT_TRUE(count.ok);
    count.mul(std::numeric_limits<std::int64_t>::max(), 2);
    EXPECT_FALSE(count.ok);
    EXPECT_EQ(count.add(1, 2), 3);  // later steps still compute; the flag stays down
    EXPECT_FALSE(count.ok);
    CheckedCount sum;
    sum.add(std::numeric_limits<std::int64_t>::max(), 1);
    EXPECT_FALSE(sum.ok);
    CheckedCount triangle;
    // n = 2^32 makes n (n + 1) just above 2^64, past int64, so the mul step clears the flag.
    triangle.triangle(std::int64_t(1) << 32);
    EXPECT_FALSE(triangle.ok);
}

TEST(AllFinite, RefusesNaNAndInfinitiesOnly) {
    const double max = std::numeric_limits<double>::max();
    EXPECT_TRUE(all_finite({}));
    // The extremes ±max and the smallest denormal pass, because is_finite_value only compares |x|
    // with the largest double.
    EXPECT_TRUE(all_finite({0.0, -max, max, std::numeric_limits<double>::denorm_min()}));
    EXPECT_FALSE(all_finite({1.0, std::nan("")}));
    EXPECT_FALSE(all_finite({std::numeric_limits<double>::infinity()}));
    EXPECT_FALSE(all_finite({-std::numeric_limits<double>::infinity(), 1.0}));
}

TEST(CosineCutoff, HandValuesAndTheOtherEvaluationOrdersItReplaced) {
    EXPECT_EQ(cosine_cutoff(0.0, 3.0), 1.0);
    EXPECT_EQ(cosine_cutoff(3.0, 3.0), 0.0);
    // cos(pi / 2) is a tiny nonzero double; adding 1.0 rounds it away, so the result is exactly
    // 0.5.
    EXPECT_EQ(cosine_cutoff(1.5, 3.0), 0.5);
    // The forms the families wrote before: halving is exact, so (c + 1) / 2 and c / 2 + 1 / 2
    // round alike, and r pi equals pi r.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // rc is drawn from [0.5, 10) and r from [0, rc); ASSERT stops at the first mismatch, since
    // each form must match bit for bit.
    for (int k = 0; k < 100000; ++k) {
        const double rc = 0.5 + 9.5 * unit(rng);
        const double r = rc * unit(rng);
        const double value = cosine_cutoff(r, rc);
        ASSERT_EQ(value, std::cos((kPi * r) / rc) * 0.5 + 0.5);
        ASSERT_EQ(value, (std::cos(r * kPi / rc) + 1.0) * 0.5);
        ASSERT_EQ(value, 0.5 * (std::cos(kPi * r / rc) + 1.0));
    }
}

using testing_support::invalid_argument_message;

TEST(CheckedMath, BoundsNameTheOptionAndTheLargestValue) {
    EXPECT_EQ(invalid_argument_message([] { check_at_most(100, 100, "X n_max"); }), "");
    // Only an upper bound is checked, so a negative value passes.
    EXPECT_EQ(invalid_argument_message([] { check_at_most(-5, 100, "X n_max"); }), "");
    EXPECT_EQ(invalid_argument_message([] { check_at_most(101, 100, "X n_max"); }), "X n_max must be at most 100");
    EXPECT_EQ(invalid_argument_message([] {
                  check_at_most(std::numeric_limits<std::int64_t>::max(), std::int64_t(1) << 24, "X width");
              }),
              "X width must be at most 16777216");
}

TEST(CheckedMath, NonFiniteParametersAreNamed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The largest double is still finite and passes.
    EXPECT_EQ(invalid_argument_message([] { check_finite(std::numeric_limits<double>::max(), "X w"); }), "");
    EXPECT_EQ(invalid_argument_message([&] { check_finite(nan, "X w"); }), "X w must be finite");
    EXPECT_EQ(invalid_argument_message([&] { check_finite(-inf, "X w"); }), "X w must be finite");
    EXPECT_EQ(invalid_argument_message([&] { check_finite(std::vector<double>{1.0, inf}, "X eta"); }),
              "X eta must be finite");
    // An empty vector has no value to refuse.
    EXPECT_EQ(invalid_argument_message([] { check_finite(std::vector<double>{}, "X eta"); }), "");
}

TEST(CheckedMath, PassesSeesOnlyInvalidArgument) {
    EXPECT_TRUE(passes([] {}));
    // The refusal is caught and reported as false rather than rethrown.
    EXPECT_FALSE(passes([] { check_at_most(2, 1, "X"); }));
    // Other failures are not a refusal of options: they reach the caller as they are.
    EXPECT_THROW(passes([] { throw std::overflow_error("too large"); }), std::overflow_error);
}

}  // namespace
}  // namespace orbiquant
