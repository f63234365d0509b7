#include "core/exp_array.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orbiquant {
namespace {

std::vector<SimdPath> supported_paths() {
    std::vector<SimdPath> paths;
    for (SimdPath p : {SimdPath::generic, SimdPath::avx2, SimdPath::avx512})
        if (simd_path_supported(p)) paths.push_back(p);
    return paths;
}

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::string hex(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

// Number of results of `path` on xs whose bits differ from std::exp's; the first few are reported.
std::size_t mismatches(SimdPath path, const std::vector<double>& xs) {
    std::vector<double> ys(xs.size());
    exp_array_with_path(path, xs.data(), ys.data(), xs.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double want = std::exp(xs[i]);
        if (bits(ys[i]) != bits(want) && ++bad <= 5)
            ADD_FAILURE() << simd_path_name(path) << ": exp(" << hex(xs[i]) << ") gave " << hex(ys[i])
                          << ", std::exp " << hex(want);
    }
    return bad;
}

// Arguments at every edge of the vector forms, each with its neighbouring doubles.
std::vector<double> edge_arguments() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double max = std::numeric_limits<double>::max();
    const double step = 0.0027076061740622863;  // ln2 / 256 (nearest double)
    std::vector<double> centres = {
        0.0, 1e-300, 4.9e-324, 0x1p-1022, 0x1p-54, 0x1p-53, 1e-10, 1.0, 0.5, 2.0, 10.0, 100.0, 350.0,
        0.6931471805599453,                            // ln 2
        -708.0, 709.0,                                 // the checked range of the vector forms
        -708.3964185322641,                            // exp falls below the normal range
        -709.0895657128241, -744.4400719213812,        // subnormal results
        -745.1332191019411, -745.1332191019412, -746.0,  // smallest subnormal and zero results
        709.782712893384, 709.7827128933841, 710.0,    // overflow threshold
        1000.0, 1e10, 1e300, max, 4503599627370496.0,  // beyond any reduction
        // where the C library's result is not the nearest double
        -0x1.5caae98661224p+9, -0x1.52648203fea3dp+9, 0x1.2afffb06c372ap+9, -0x1.020ff5999da2bp+7,
        0x1.25b36fed8fb8dp+5, -0x1.47ec0fb373c8cp+9, -0x1.60de08a6eb0b5p+9, 0x1.14d7995c728c5p+5,
        0x1.857509980505p+7, -0x1.0da3545dfc427p+9,
        -0x1.1ad5a41934b1p+6, -0x1.c9a92ee84ad79p+6};  // (the last two: its form without fused multiply-adds)
    for (int k : {1, 2, 127, 128, 255, 256, 257, 511, 512, 1000, 65536, 130000, 261000, 262143, 262144})
        for (double half : {0.0, 0.5}) centres.push_back((k + half) * step);  // table entries and their borders
    std::vector<double> out;
    for (double c : centres)
        for (double v : {c, -c}) {
            out.push_back(v);
            out.push_back(std::nextafter(v, inf));
            out.push_back(std::nextafter(v, -inf));
        }
    for (double v : {inf, -inf, nan, -nan}) out.push_back(v);
    for (int i = 0; i <= 350; ++i) out.push_back(-static_cast<double>(i));
    return out;
}

TEST(ExpArray, EveryPathGivesTheLibraryBitsAtEdgeArguments) {
    const std::vector<double> xs = edge_arguments();
    for (SimdPath path : supported_paths()) EXPECT_EQ(mismatches(path, xs), 0u) << simd_path_name(path);
}

TEST(ExpArray, EveryPathGivesTheLibraryBitsOnRandomArguments) {
    std::mt19937_64 gen(20261216);
    std::uniform_real_distribution<double> typical(-350.0, 0.0), wide(-746.0, 710.0);
    std::vector<double> xs;
    for (int i = 0; i < 2000000; ++i) xs.push_back(typical(gen));
    for (int i = 0; i < 1000000; ++i) xs.push_back(wide(gen));
    for (int i = 0; i < 200000; ++i) {  // any bit pattern at all: NaNs, infinities, huge and tiny values
        double v;
        const std::uint64_t b = gen();
        std::memcpy(&v, &b, sizeof v);
        xs.push_back(v);
    }
    for (SimdPath path : supported_paths()) EXPECT_EQ(mismatches(path, xs), 0u) << simd_path_name(path);
}

TEST(ExpArray, EveryLengthAndOffsetWritesExactlyItsValues) {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> typical(-350.0, 0.0);
    const double guard = -12345.0;
    for (SimdPath path : supported_paths())
        for (std::size_t offset = 0; offset < 8; ++offset)
            for (std::size_t n = 0; n <= 70; ++n) {
                std::vector<double> x(offset + n + 8), y(offset + n + 8, guard);
                for (double& v : x) v = typical(gen);
                x[offset] = 0.0;  // a value from every kind of lane: exact, vector, and std::exp's
                if (n > 1) x[offset + n - 1] = -800.0;
                exp_array_with_path(path, x.data() + offset, y.data() + offset, n);
                for (std::size_t i = 0; i < y.size(); ++i) {
                    const bool inside = i >= offset && i < offset + n;
                    const double want = inside ? std::exp(x[i]) : guard;
                    ASSERT_EQ(bits(y[i]), bits(want))
                        << simd_path_name(path) << " n " << n << " offset " << offset << " i " << i;
                }
            }
}

TEST(ExpArray, InPlaceArraysKeepTheArgumentsOfLanesHandedOn) {
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> typical(-350.0, 0.0);
    for (SimdPath path : supported_paths())
        for (std::size_t n : {1, 7, 8, 9, 70, 255, 256, 257, 1000}) {
            std::vector<double> x(n);
            for (double& v : x) v = typical(gen);
            x[0] = -1e300;
            std::vector<double> y = x;
            exp_array_with_path(path, y.data(), y.data(), n);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(bits(y[i]), bits(std::exp(x[i]))) << simd_path_name(path) << " n " << n << " i " << i;
        }
}

// Every path the processor runs, forced in turn: exp_array takes the widest copy at or below it
// (this C library meets the precondition, so the check passes) and gives std::exp's bits.
TEST(ExpArray, EntryTakesTheWidestCopyAtOrBelowThePathInForce) {
    const std::vector<double> xs = edge_arguments();
    std::vector<double> ys(xs.size());
    const struct {
        SimdPath forced, taken;
    } table[] = {{SimdPath::generic, SimdPath::generic},
                 {SimdPath::avx, SimdPath::generic},
                 {SimdPath::avx2, SimdPath::avx2},
                 {SimdPath::avx512, SimdPath::avx512}};
    for (const auto& row : table) {
        if (!simd_path_supported(row.forced)) continue;
        SCOPED_TRACE(simd_path_name(row.forced));
        const ScopedSimdPath forced(row.forced);
        EXPECT_EQ(exp_array_path(), row.taken);
        exp_array(xs.data(), ys.data(), xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(bits(ys[i]), bits(std::exp(xs[i]))) << hex(xs[i]);
    }
    EXPECT_EQ(exp_array_path(), exp_array_checked_path(best_simd_path(), [](double x) { return std::exp(x); }));
    exp_array(nullptr, nullptr, 0);  // an empty array touches nothing
}

// Libraries for the check: this one, and ones that round one of the stored arguments' results
// the other way, as a less accurate library would.
double this_library(double x) { return std::exp(x); }
std::size_t g_changed = 0;  // the stored argument whose result differs
double other_library(double x) {
    std::size_t count = 0;
    const double* args = exp_array_check_arguments(count);
    const double y = std::exp(x);
    return bits(x) == bits(args[g_changed]) ? std::nextafter(y, 0.0) : y;
}

TEST(ExpArray, CheckKeepsACopyOnlyForTheLibraryItAgreesWith) {
    std::size_t count = 0;
    exp_array_check_arguments(count);
    ASSERT_GT(count, 40u);
    for (SimdPath path : supported_paths()) {
        EXPECT_EQ(exp_array_checked_path(path, this_library), path) << simd_path_name(path);
        if (path == SimdPath::generic) continue;
        for (std::size_t changed : {std::size_t(0), count / 2, count - 1}) {
            g_changed = changed;
            EXPECT_EQ(exp_array_checked_path(path, other_library), SimdPath::generic)
                << simd_path_name(path) << " argument " << changed;
        }
    }
    // What a failed check leaves: the library's loop, whose bits are std::exp's by construction.
    const std::vector<double> xs = edge_arguments();
    std::vector<double> ys(xs.size());
    exp_array_with_path(SimdPath::generic, xs.data(), ys.data(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(bits(ys[i]), bits(std::exp(xs[i]))) << hex(xs[i]);
}

// exp_array itself with a library that rounds one stored argument the other way: on every path
// in force its check fails and every value is that library's, where a vector copy would give the
// other neighbour at that argument; after the scope, this library's check passes again.
TEST(ExpArray, AFailedCheckSendsEveryCallToTheLibrarysLoop) {
    std::size_t count = 0;
    const double* args = exp_array_check_arguments(count);
    std::vector<double> xs(args, args + count);
    std::mt19937_64 gen(21);
    std::uniform_real_distribution<double> typical(-30.0, 5.0);
    for (int i = 0; i < 500; ++i) xs.push_back(typical(gen));
    std::vector<double> ys(xs.size());
    for (SimdPath path : {SimdPath::generic, SimdPath::avx, SimdPath::avx2, SimdPath::avx512}) {
        if (!simd_path_supported(path)) continue;
        const ScopedSimdPath forced(path);
        for (std::size_t changed : {std::size_t(0), count - 1}) {
            SCOPED_TRACE(std::string(simd_path_name(path)) + " argument " + std::to_string(changed));
            g_changed = changed;
            {
                const ScopedExpLibrary library(other_library);
                EXPECT_EQ(exp_array_path(), SimdPath::generic);
                exp_array(xs.data(), ys.data(), xs.size());
                for (std::size_t i = 0; i < xs.size(); ++i)
                    ASSERT_EQ(bits(ys[i]), bits(other_library(xs[i]))) << hex(xs[i]);
            }
            EXPECT_EQ(exp_array_path(), exp_array_checked_path(path, this_library));
            exp_array(xs.data(), ys.data(), xs.size());
            for (std::size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(bits(ys[i]), bits(std::exp(xs[i]))) << hex(xs[i]);
        }
    }
}

// The stored arguments test what they are meant to: every vector copy keeps its own result for
// them (none is handed to std::exp), and that result is the one nearest to exp(x), which lies
// between 0.03 and 0.05 ulp of a midpoint (long double reference).
TEST(ExpArray, CheckArgumentsAreKeptLanesNearMidpoints) {
    std::size_t count = 0;
    const double* args = exp_array_check_arguments(count);
    std::vector<double> hi(count), lo(count);
    for (SimdPath path : supported_paths()) {
        if (path == SimdPath::generic) continue;
        exp_array_parts_with_path(path, args, hi.data(), lo.data(), count);
        for (std::size_t i = 0; i < count; ++i) EXPECT_FALSE(std::isnan(lo[i])) << simd_path_name(path) << " " << hex(args[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double y = std::exp(args[i]);
        int e = 0;
        std::frexp(y, &e);
        const long double ulp = std::ldexp(1.0L, e - 53);
        const long double offset = (expl(static_cast<long double>(args[i])) - y) / ulp;  // within 1/2
        const double from_midpoint = 0.5 - std::fabs(static_cast<double>(offset));
        EXPECT_GT(from_midpoint, 0.028) << hex(args[i]);
        EXPECT_LT(from_midpoint, 0.052) << hex(args[i]);
    }
}

// The vector forms' value before rounding: hi is the result, hi + lo is within a small fraction
// of an ulp of exp(x) (compared with long double), and lanes handed to std::exp are marked.
TEST(ExpArray, PartsAreTheResultAndItsRemainder) {
    std::mt19937_64 gen(9);
    std::uniform_real_distribution<double> wide(-700.0, 700.0);
    std::vector<double> x(20000), hi(x.size()), lo(x.size());
    for (double& v : x) v = wide(gen);
    for (SimdPath path : supported_paths()) {
        exp_array_parts_with_path(path, x.data(), hi.data(), lo.data(), x.size());
        std::size_t handed = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(bits(hi[i]), bits(std::exp(x[i])));
            if (std::isnan(lo[i])) {
                ++handed;
                continue;
            }
            int e = 0;
            std::frexp(hi[i], &e);
            const long double ulp = std::ldexp(1.0L, e - 53);
            const long double value = static_cast<long double>(hi[i]) + lo[i];
            const long double err = (value - expl(static_cast<long double>(x[i]))) / ulp;
            ASSERT_LT(std::fabs(static_cast<double>(err)), 0.01) << simd_path_name(path) << " " << hex(x[i]);
            ASSERT_LE(std::fabs(lo[i]), 0.5 * static_cast<double>(ulp));
        }
        if (path == SimdPath::generic)
            EXPECT_EQ(handed, x.size());
        else  // lanes within 0.025 ulp of a midpoint: about 5 %
            EXPECT_LT(handed, x.size() / 10) << simd_path_name(path);
    }
}

}  // namespace
}  // namespace orbiquant
