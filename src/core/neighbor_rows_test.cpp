#include "core/neighbor_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orbiquant {
namespace neighbor_search {
namespace {

struct Images {
    std::vector<double> x, y, z;
    void add(double a, double b, double c) {
        x.push_back(a);
        y.push_back(b);
        z.push_back(c);
    }
    std::int64_t size() const { return static_cast<std::int64_t>(x.size()); }
};

// Indices of [begin, end) within `limit` of r, in order, by a plain loop of the test's own.
std::vector<std::int32_t> expected_run(const Images& im, std::int64_t begin, std::int64_t end, const double r[3],
                                       double limit) {
    std::vector<std::int32_t> out;
    for (std::int64_t m = begin; m < end; ++m) {
        const double dx = im.x[m] - r[0], dy = im.y[m] - r[1], dz = im.z[m] - r[2];
        const double d2 = (dx * dx + dy * dy) + dz * dz;
        if (d2 <= limit) out.push_back(static_cast<std::int32_t>(m));
    }
    return out;
}

const SimdPath kPaths[] = {SimdPath::generic, SimdPath::avx2, SimdPath::avx512};

std::vector<std::int32_t> run(SimdPath path, const Images& im, std::int64_t begin, std::int64_t end,
                              const double r[3], double limit) {
    // Filled with a marker, so that the test sees the count and not leftovers.
    std::vector<std::int32_t> accepted(static_cast<std::size_t>(end - begin) + kScanRunSlack, -7);
    const std::int64_t found =
        scan_run(path, im.x.data(), im.y.data(), im.z.data(), begin, end, r, limit, accepted.data());
    const std::int64_t counted = scan_run(path, im.x.data(), im.y.data(), im.z.data(), begin, end, r, limit, nullptr);
    EXPECT_EQ(found, counted);
    accepted.resize(static_cast<std::size_t>(found));
    return accepted;
}

TEST(NeighborScanRun, EveryFormAcceptsTheSameImagesInOrder) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    Images im;
    for (int k = 0; k < 197; ++k) im.add(u(rng), u(rng), u(rng));
    // Exactly at the cutoff 5 (3-4-0 triangle, exact in binary), just beyond, and non-finite ones.
    im.add(3.0, 4.0, 0.0);
    im.add(0.0, 3.0, std::nextafter(4.0, 5.0));
    im.add(std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0);
    im.add(0.0, std::numeric_limits<double>::infinity(), 0.0);
    im.add(0.0, 0.0, -5.0);
    const double r[3] = {0.0, 0.0, 0.0};
    const double limit = 25.0;
    const std::int64_t n = im.size();
    for (const SimdPath path : kPaths) {
        if (!simd_path_supported(path)) continue;
        SCOPED_TRACE(simd_path_name(path));
        for (std::int64_t begin = 0; begin < 20; ++begin) {
            for (std::int64_t end = begin; end <= n; end += (end < begin + 20 ? 1 : 13)) {
                ASSERT_EQ(run(path, im, begin, end, r, limit), expected_run(im, begin, end, r, limit))
                    << begin << " " << end;
            }
        }
        const auto tail = run(path, im, n - 5, n, r, limit);
        EXPECT_EQ(tail, (std::vector<std::int32_t>{static_cast<std::int32_t>(n - 5), static_cast<std::int32_t>(n - 1)}));
        // Random centres, and limits met by about half the images.
        for (int trial = 0; trial < 50; ++trial) {
            const double c[3] = {u(rng), u(rng), u(rng)};
            const double lim = 4.0 + 8.0 * (trial % 5);
            ASSERT_EQ(run(path, im, trial, n, c, lim), expected_run(im, trial, n, c, lim)) << trial;
        }
    }
}

// Several runs in one call, as a centre scans its rows: the indices of each run follow those of
// the runs before it, whatever the runs' lengths (empty, shorter than a vector step, longer).
TEST(NeighborScanRun, RunsOfACentreFollowOneAnother) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    Images im;
    for (int k = 0; k < 160; ++k) im.add(u(rng), u(rng), u(rng));
    const double r[3] = {0.25, -0.5, 0.125};
    const double limit = 2.5;
    // Lengths of the runs, with a gap of three images after each.
    const std::vector<std::vector<std::int64_t>> cases = {
        {}, {0}, {1}, {3}, {4, 1, 2}, {5, 0, 7}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {2, 6, 3, 9, 4, 8, 0, 13, 1}, {40, 2, 33}};
    for (const SimdPath path : kPaths) {
        if (!simd_path_supported(path)) continue;
        SCOPED_TRACE(simd_path_name(path));
        for (std::size_t c = 0; c < cases.size(); ++c) {
            ScanRuns runs;
            std::vector<std::int32_t> expected;
            std::int64_t at = static_cast<std::int64_t>(c);
            for (const std::int64_t length : cases[c]) {
                runs.begin[runs.count] = at;
                runs.end[runs.count] = at + length;
                ++runs.count;
                runs.images += length;
                const auto part = expected_run(im, at, at + length, r, limit);
                expected.insert(expected.end(), part.begin(), part.end());
                at += length + 3;
            }
            std::vector<std::int32_t> accepted(static_cast<std::size_t>(runs.images) + kScanRunSlack, -7);
            const std::int64_t found = scan_runs(path, im.x.data(), im.y.data(), im.z.data(), runs, r, limit,
                                                 accepted.data());
            EXPECT_EQ(scan_runs(path, im.x.data(), im.y.data(), im.z.data(), runs, r, limit, nullptr), found) << c;
            accepted.resize(static_cast<std::size_t>(found));
            EXPECT_EQ(accepted, expected) << c;
        }
    }
}

}  // namespace
}  // namespace neighbor_search
}  // namespace orbiquant
