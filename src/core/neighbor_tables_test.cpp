#include "core/neighbor_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/neighbor_images.hpp"

namespace orbiquant {
namespace neighbor_search {
namespace {

// Points on both sides of every bin boundary, a few ulps apart, and far outside: the binning by
// thresholds must give bin_coord's bin (the division) for each.
TEST(NeighborAxisThresholds, BinsAreThoseOfTheDivisionAtEveryBoundary) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> width_of(0.3, 9.0), lo_of(-30.0, 30.0);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> widths = {1.0, 2.00000000005, 5.43 / 1.0, 1.0 / 3.0, 0.1, 7.0};
    for (int k = 0; k < 40; ++k) widths.push_back(width_of(rng));
    std::int64_t points = 0;
    for (const double width : widths) {
        for (std::int64_t bins = 1; bins <= AxisThresholds::kMax + 1; ++bins) {
            AxisThresholds th;
            ASSERT_TRUE(axis_thresholds(width, bins, th)) << width << " " << bins;
            ASSERT_EQ(th.count, bins - 1);
            const double lo = lo_of(rng);
            std::vector<double> ps = {lo, lo - 1.0, -inf, inf, std::numeric_limits<double>::quiet_NaN(),
                                      lo + width * static_cast<double>(bins + 3)};
            for (std::int64_t k = 0; k <= bins; ++k) {
                const double threshold = k > 0 && k < bins ? th.at[k - 1] : 0.0;
                for (double base : {lo + static_cast<double>(k) * width, lo + threshold}) {
                    double up = base, down = base;
                    for (int step = 0; step < 6; ++step) {
                        ps.push_back(up);
                        ps.push_back(down);
                        up = std::nextafter(up, inf);
                        down = std::nextafter(down, -inf);
                    }
                }
            }
            for (const double p : ps) {
                ASSERT_EQ(bin_by_thresholds(p, lo, th), bin_coord(p, lo, width, bins))
                    << "p " << p << " lo " << lo << " width " << width << " bins " << bins;
                ++points;
            }
            // Each threshold is the least difference reaching its bin.
            for (int k = 0; k < th.count; ++k) {
                EXPECT_GE(th.at[k] / width, static_cast<double>(k + 1));
                EXPECT_LT(std::nextafter(th.at[k], -inf) / width, static_cast<double>(k + 1));
            }
        }
    }
    EXPECT_GT(points, 10000);
}

TEST(NeighborAxisThresholds, ManyBinsOrNonFiniteWidthsKeepTheDivision) {
    AxisThresholds th;
    EXPECT_FALSE(axis_thresholds(1.0, AxisThresholds::kMax + 2, th));
    EXPECT_FALSE(axis_thresholds(std::numeric_limits<double>::infinity(), 3, th));
    EXPECT_FALSE(axis_thresholds(std::numeric_limits<double>::quiet_NaN(), 3, th));
    EXPECT_FALSE(axis_thresholds(0.0, 3, th));
}

}  // namespace
}  // namespace neighbor_search
}  // namespace orbiquant
