#include "core/checked_math.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::invalid_argument_message;

TEST(CheckedMath, BoundsNameTheOptionAndTheLargestValue) {
    EXPECT_EQ(invalid_argument_message([] { check_at_most(100, 100, "X n_max"); }), "");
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
    EXPECT_EQ(invalid_argument_message([] { check_finite(std::numeric_limits<double>::max(), "X w"); }), "");
    EXPECT_EQ(invalid_argument_message([&] { check_finite(nan, "X w"); }), "X w must be finite");
    EXPECT_EQ(invalid_argument_message([&] { check_finite(-inf, "X w"); }), "X w must be finite");
    EXPECT_EQ(invalid_argument_message([&] { check_finite(std::vector<double>{1.0, inf}, "X eta"); }),
              "X eta must be finite");
    EXPECT_EQ(invalid_argument_message([] { check_finite(std::vector<double>{}, "X eta"); }), "");
}

TEST(CheckedMath, PassesSeesOnlyInvalidArgument) {
    EXPECT_TRUE(passes([] {}));
    EXPECT_FALSE(passes([] { check_at_most(2, 1, "X"); }));
    // Other failures are not a refusal of options: they reach the caller as they are.
    EXPECT_THROW(passes([] { throw std::overflow_error("too large"); }), std::overflow_error);
}

}  // namespace
}  // namespace orbiquant
