#include "core/result_clearing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orbiquant {
namespace {

constexpr double kOld = 7.0;  // what a result holds before anything writes it

// Elements of `v` in [begin, end) equal to `value`, and none outside it.
bool only_range_is(const std::vector<double>& v, std::int64_t begin, std::int64_t end, double value) {
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(v.size()); ++k) {
        const bool inside = k >= begin && k < end;
        if ((v[static_cast<std::size_t>(k)] == value) != inside) return false;
    }
    return true;
}

TEST(ResultClearing, ClearsExactlyTheRangeForEveryTeam) {
    struct Case {
        std::int64_t size, begin, end;
    };
    // Ranges shorter than a chunk, several chunks with a short last one, empty and reversed.
    const std::int64_t chunk = result_clearing_chunk;
    const Case cases[] = {{10, 2, 7},           {3 * chunk + 5, 1, 3 * chunk + 4}, {2 * chunk, 0, 2 * chunk},
                          {100, 40, 40},        {100, 60, 20}};
    for (const Case& c : cases) {
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << c.size << " [" << c.begin << ", " << c.end << ") on " << threads);
            std::vector<double> v(static_cast<std::size_t>(c.size), kOld);
            const ComputeControl control;
            EXPECT_TRUE(clear_result_elements(v.data(), c.begin, c.end, threads, control));
            EXPECT_TRUE(only_range_is(v, c.begin, c.end, 0.0));
        }
    }
}

TEST(ResultClearing, CancelledControlStartsNoChunk) {
    std::vector<double> v(static_cast<std::size_t>(3 * result_clearing_chunk), kOld);
    ComputeControl control;
    control.cancel();
    for (const int threads : {1, 4}) {
        EXPECT_FALSE(clear_result_elements(v.data(), 0, static_cast<std::int64_t>(v.size()), threads, control));
        EXPECT_TRUE(only_range_is(v, 0, 0, 0.0));
    }
    // An empty range has nothing left undone.
    EXPECT_TRUE(clear_result_elements(v.data(), 5, 5, 1, control));
}

TEST(ResultClearing, RowsOutsideStructures) {
    // Four atoms of three columns: no structure at all clears every row; structures that cover
    // the atoms (what the checks require) clear none.
    std::int64_t none[] = {0};
    std::int64_t covering[] = {0, 1, 4};
    struct Case {
        const char* name;
        std::int64_t n_structures;
        std::int64_t* offsets;
        std::int64_t cleared_rows;
    };
    const Case cases[] = {{"no structures", 0, none, 4}, {"covering structures", 2, covering, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StructureBatch batch;
        batch.n_structures = c.n_structures;
        batch.n_atoms = 4;
        batch.offsets = c.offsets;
        std::vector<double> v(12, kOld);
        clear_rows_outside_structures(batch, v.data(), 3, 2, ComputeControl());
        EXPECT_TRUE(only_range_is(v, 0, 3 * c.cleared_rows, 0.0));
    }
}

TEST(ResultClearing, RowsWhereThePredicateHolds) {
    // Several chunks of rows, the last one short.
    const std::int64_t cols = 4, rows = 3 * (result_clearing_chunk / cols) + 5;
    const auto unwritten = [](std::int64_t r) { return r % 3 == 1; };
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        std::vector<double> v(static_cast<std::size_t>(rows * cols), kOld);
        clear_rows_where(v.data(), rows, cols, threads, ComputeControl(), unwritten);
        bool exact = true;
        for (std::int64_t k = 0; k < rows * cols; ++k) {
            exact = exact && v[static_cast<std::size_t>(k)] == (unwritten(k / cols) ? 0.0 : kOld);
        }
        EXPECT_TRUE(exact);
    }
    ComputeControl cancelled;
    cancelled.cancel();
    std::vector<double> w(5 * 4, kOld);
    clear_rows_where(w.data(), 5, 4, 1, cancelled, [](std::int64_t) { return true; });
    EXPECT_TRUE(only_range_is(w, 0, 0, 0.0));
}

}  // namespace
}  // namespace orbiquant
