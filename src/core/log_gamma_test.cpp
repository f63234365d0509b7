#include "core/log_gamma.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace orbiquant {
namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The value is lgamma's to the bit, the sign that of Gamma, and libc's shared signgam is left
// as it was (workers call this at once).
TEST(LogGamma, LgammaValueAndSignWithoutSignGam) {
    struct Row {
        double x;
        int sign;
    };
    const Row table[] = {{1.0, 1},  {2.0, 1},   {0.5, 1},    {1.5, 1},    {7.0, 1},   {170.5, 1},
                         {1e-300, 1}, {-0.5, -1}, {-1.5, 1}, {-2.5, -1}, {1e6 + 0.25, 1}};
    for (const Row& row : table) {
        SCOPED_TRACE(row.x);
        signgam = 7;
        int sign = 0;
        const double value = log_gamma(row.x, sign);
        EXPECT_EQ(signgam, 7);
        EXPECT_EQ(sign, row.sign);
        EXPECT_TRUE(same_bits(log_gamma(row.x), value));
        EXPECT_EQ(signgam, 7);
        EXPECT_TRUE(same_bits(value, std::lgamma(row.x))) << value << " vs " << std::lgamma(row.x);
        EXPECT_EQ(signgam, row.sign);  // what the shared form writes instead
    }
    EXPECT_EQ(log_gamma(0.0), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace orbiquant
