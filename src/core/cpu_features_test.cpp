#include "core/cpu_features.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace orbiquant {
namespace {

// Stand-in copies: each returns its own path's number.
int copy_generic() { return 0; }
int copy_avx() { return 1; }
int copy_avx2() { return 2; }
int copy_avx512() { return 3; }
using Copy = int (*)();

constexpr SimdPath kAll[] = {SimdPath::generic, SimdPath::avx, SimdPath::avx2, SimdPath::avx512};

// The dispatch rule on every machine: for each set of copies a kernel has (its generic one
// always) and each path, the widest copy at or below the path.
TEST(SimdCopies, ResolveTakesTheWidestCopyAtOrBelowThePath) {
    const struct {
        const char* has;  // g generic, a avx, 2 avx2, 5 avx512
        SimdPath for_path[4];  // the copy taken for generic, avx, avx2, avx512
    } table[] = {
        {"g", {SimdPath::generic, SimdPath::generic, SimdPath::generic, SimdPath::generic}},
        {"ga", {SimdPath::generic, SimdPath::avx, SimdPath::avx, SimdPath::avx}},
        {"g2", {SimdPath::generic, SimdPath::generic, SimdPath::avx2, SimdPath::avx2}},
        {"g5", {SimdPath::generic, SimdPath::generic, SimdPath::generic, SimdPath::avx512}},
        {"ga2", {SimdPath::generic, SimdPath::avx, SimdPath::avx2, SimdPath::avx2}},
        {"ga5", {SimdPath::generic, SimdPath::avx, SimdPath::avx, SimdPath::avx512}},
        {"g25", {SimdPath::generic, SimdPath::generic, SimdPath::avx2, SimdPath::avx512}},
        {"ga25", {SimdPath::generic, SimdPath::avx, SimdPath::avx2, SimdPath::avx512}},
    };
    for (const auto& row : table) {
        const std::string has = row.has;
        const SimdCopies<Copy> copies{copy_generic, has.find('a') != std::string::npos ? copy_avx : nullptr,
                                      has.find('2') != std::string::npos ? copy_avx2 : nullptr,
                                      has.find('5') != std::string::npos ? copy_avx512 : nullptr};
        for (int p = 0; p < 4; ++p) {
            SCOPED_TRACE(has + " at " + simd_path_name(kAll[p]));
            EXPECT_EQ(copies.resolve(kAll[p]), row.for_path[p]);
            EXPECT_EQ(copies.at(kAll[p])(), static_cast<int>(row.for_path[p]));
        }
    }
    // Without a generic copy of its own (the caller takes another way), a path below every copy
    // gives null.
    constexpr SimdCopies<Copy> wide_only{nullptr, nullptr, nullptr, copy_avx512};
    EXPECT_EQ(wide_only.at(SimdPath::avx2), nullptr);
    EXPECT_EQ(wide_only.at(SimdPath::avx512), copy_avx512);
}

// Forcing: every path the processor runs, nested scopes restoring the one outside, the best path
// when none is forced; a path it does not run is refused.
TEST(SimdCopies, ForcedPathHoldsForItsScope) {
    const SimdCopies<Copy> copies{copy_generic, copy_avx, copy_avx2, copy_avx512};
    EXPECT_EQ(active_simd_path(), best_simd_path());
    EXPECT_EQ(copies.best()(), static_cast<int>(best_simd_path()));
    for (SimdPath outer : kAll) {
        if (!simd_path_supported(outer)) continue;
        const ScopedSimdPath forced(outer);
        EXPECT_EQ(active_simd_path(), outer);
        EXPECT_EQ(copies.best()(), static_cast<int>(outer));
        {
            const ScopedSimdPath inner(SimdPath::generic);
            EXPECT_EQ(copies.best()(), 0);
        }
        EXPECT_EQ(active_simd_path(), outer);
    }
    EXPECT_EQ(active_simd_path(), best_simd_path());
    for (SimdPath path : kAll) {
        if (simd_path_supported(path)) continue;
        try {
            force_simd_path(path);
            ADD_FAILURE() << simd_path_name(path) << " forced on a processor without it";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "SIMD path not supported by this processor");
        }
        EXPECT_EQ(active_simd_path(), best_simd_path());
    }
    force_simd_path(SimdPath::generic);
    EXPECT_EQ(active_simd_path(), SimdPath::generic);
    clear_forced_simd_path();
    EXPECT_EQ(active_simd_path(), best_simd_path());
}

// The path order the rule relies on, and the widest path is one the processor runs.
TEST(SimdCopies, PathsAreOrderedNarrowestFirst) {
    EXPECT_LT(SimdPath::generic, SimdPath::avx);
    EXPECT_LT(SimdPath::avx, SimdPath::avx2);
    EXPECT_LT(SimdPath::avx2, SimdPath::avx512);
    EXPECT_TRUE(simd_path_supported(SimdPath::generic));
    EXPECT_TRUE(simd_path_supported(best_simd_path()));
    for (SimdPath path : kAll) {
        if (path > best_simd_path()) {
            EXPECT_FALSE(simd_path_supported(path)) << simd_path_name(path);
        }
    }
}

}  // namespace
}  // namespace orbiquant
