/*
 * Checks two parts of the neighbor search against plain references. The first test compares
 * window_select, on each SIMD path this machine supports, with a scalar filter of the same
 * translated sums over mixed lengths and open axes. The second compares binning by precomputed
 * thresholds with bin_coord's division for points a few ulps around every boundary, and checks
 * that each threshold is minimal. The last test checks that axis_thresholds declines too many bins
 * and infinite, NaN or zero widths.
 */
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

// Every copy of the window selection keeps the images a plain test of the same sums keeps, in
// order: images on the window's edges and one ulp beyond, non-finite sums, open axes, and every
// length up to a few vector steps (so each tail).
TEST(NeighborWindowSelect, EveryCopySelectsTheImagesOfThePlainTest) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-6.0, 6.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double huge = std::numeric_limits<double>::max();
    CandidateWindow w{};
    // Window per axis: x in [-2, 3], y in [-1.5, 1.5], z in [0, 4].
    w.wlo[0] = -2.0, w.whi[0] = 3.0, w.wlo[1] = -1.5, w.whi[1] = 1.5, w.wlo[2] = 0.0, w.whi[2] = 4.0;
    std::vector<double> x, y, z;
    for (int k = 0; k < 300; ++k) {
        x.push_back(u(rng));
        y.push_back(u(rng));
        z.push_back(u(rng));
    }
    // With this shift the edge rows below land exactly on window edges, e.g. -2.5 + 0.5 = -2.0 =
    // wlo[0] and 1.75 - 0.25 = 1.5 = whi[1].
    const double v[3] = {0.5, -0.25, 1.0};
    // Sums exactly on the edges, one ulp outside them, overflowing, and NaN.
    const double edges[][3] = {{-2.5, -1.25, -1.0}, {2.5, 1.75, 3.0}, {std::nextafter(-2.5, -3.0), 0.0, 0.0},
                               {0.0, std::nextafter(1.75, 2.0), 0.0}, {huge, 0.0, 0.0}, {0.0, 0.0, inf},
                               {std::nan(""), 0.0, 0.0}, {0.0, 0.0, std::nextafter(-1.0, -2.0)}};
    for (const auto& e : edges) {
        // Each row goes in after the earlier ones, so edge row i ends at index 7i (0, 7, ..., 49):
        // lengths 1 to 14 see only the first rows, while 63 and n see them all.
        x.insert(x.begin() + 7 * static_cast<std::ptrdiff_t>(&e - edges), e[0]);
        y.insert(y.begin() + 7 * static_cast<std::ptrdiff_t>(&e - edges), e[1]);
        z.insert(z.begin() + 7 * static_cast<std::ptrdiff_t>(&e - edges), e[2]);
    }
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const SimdPath paths[] = {SimdPath::generic, SimdPath::avx2, SimdPath::avx512};
    for (const std::uint32_t open : {0u, 1u, 2u, 4u, 5u, 7u}) {
        // A set bit marks an open (untested) axis, e.g. open 5 leaves only axis 1 tested.
        for (int k = 0; k < 3; ++k) w.test_axis[k] = ((open >> k) & 1u) == 0;
        for (std::int64_t m : {std::int64_t(0), std::int64_t(1), std::int64_t(2), std::int64_t(3), std::int64_t(5),
                               std::int64_t(9), std::int64_t(14), std::int64_t(63), n}) {
            std::vector<std::int32_t> expected;
            for (std::int64_t q = 0; q < m; ++q) {
                const double p[3] = {x[q] + v[0], y[q] + v[1], z[q] + v[2]};
                bool keep = true;
                for (int k = 0; k < 3; ++k) {
                    // The reference drops a non-finite sum on every axis, open or not: NaN fails
                    // the comparison and infinity exceeds huge.
                    keep = keep && std::fabs(p[k]) <= huge && (!w.test_axis[k] || (p[k] >= w.wlo[k] && p[k] <= w.whi[k]));
                }
                if (keep) expected.push_back(static_cast<std::int32_t>(q));
            }
            for (const SimdPath path : paths) {
                // Paths this machine cannot run are skipped, so the generic path alone may be
                // checked.
                if (!simd_path_supported(path)) continue;
                // Gives the selection kWindowSelectSlack entries of room beyond m; only the first
                // `found` entries are compared.
                std::vector<std::int32_t> out(static_cast<std::size_t>(m + kWindowSelectSlack), -7);
                const std::int64_t found = window_select(path, w, x.data(), y.data(), z.data(), m, v, out.data());
                out.resize(static_cast<std::size_t>(found));
                EXPECT_EQ(out, expected) << simd_path_name(path) << " open " << open << " m " << m;
            }
        }
    }
}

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
        // Going to kMax + 1 bins makes count, bins - 1, reach its largest allowed value kMax.
        for (std::int64_t bins = 1; bins <= AxisThresholds::kMax + 1; ++bins) {
            AxisThresholds th;
            ASSERT_TRUE(axis_thresholds(width, bins, th)) << width << " " << bins;
            ASSERT_EQ(th.count, bins - 1);
            const double lo = lo_of(rng);
            std::vector<double> ps = {lo, lo - 1.0, -inf, inf, std::numeric_limits<double>::quiet_NaN(),
                                      lo + width * static_cast<double>(bins + 3)};
            for (std::int64_t k = 0; k <= bins; ++k) {
                // The outer boundaries k = 0 and k = bins have no threshold, so their second base
                // is lo itself.
                const double threshold = k > 0 && k < bins ? th.at[k - 1] : 0.0;
                // Six ulps up and down from both the multiple of width and the threshold, which
                // may differ in their last bits.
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
    // Guards against a sweep that silently tested too few points.
    EXPECT_GT(points, 10000);
}

TEST(NeighborAxisThresholds, ManyBinsOrNonFiniteWidthsKeepTheDivision) {
    AxisThresholds th;
    // kMax + 2 bins would need kMax + 1 thresholds, one more than fit.
    EXPECT_FALSE(axis_thresholds(1.0, AxisThresholds::kMax + 2, th));
    EXPECT_FALSE(axis_thresholds(std::numeric_limits<double>::infinity(), 3, th));
    EXPECT_FALSE(axis_thresholds(std::numeric_limits<double>::quiet_NaN(), 3, th));
    EXPECT_FALSE(axis_thresholds(0.0, 3, th));
}

}  // namespace
}  // namespace neighbor_search
}  // namespace orbiquant
