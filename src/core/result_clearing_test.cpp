#include "core/result_clearing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(ResultClearing, TheUnwrittenPartOfEveryShape) {
    // Four atoms of three columns. No structure at all leaves every row outside; structures that
    // cover the atoms (what the checks require) none; offsets that leave a head and a tail (which
    // the checks refuse) are clamped to the rows.
    std::int64_t none[] = {0};
    std::int64_t covering[] = {0, 1, 4};
    std::int64_t inside[] = {1, 3};
    struct Case {
        const char* name;
        UnwrittenPart part;
        std::int64_t n_structures;
        std::int64_t* offsets;
        std::vector<std::int64_t> cleared_rows;
    };
    const Case cases[] = {
        {"nothing", UnwrittenPart::none, 0, none, {}},
        {"everything", UnwrittenPart::all, 2, covering, {0, 1, 2, 3}},
        {"no structures", UnwrittenPart::rows_outside_structures, 0, none, {0, 1, 2, 3}},
        {"covering structures", UnwrittenPart::rows_outside_structures, 2, covering, {}},
        {"head and tail", UnwrittenPart::rows_outside_structures, 1, inside, {0, 3}},
    };
    for (const Case& c : cases) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << c.name << " on " << threads);
            StructureBatch batch;
            batch.n_structures = c.n_structures;
            batch.n_atoms = 4;
            batch.offsets = c.offsets;
            std::vector<double> v(12, kOld);
            EXPECT_TRUE(clear_unwritten(batch, DenseOutput{v.data(), {4, 3, c.part}}, threads, ComputeControl()));
            for (std::int64_t r = 0; r < 4; ++r) {
                const bool cleared = std::find(c.cleared_rows.begin(), c.cleared_rows.end(), r) != c.cleared_rows.end();
                for (std::int64_t k = 0; k < 3; ++k) {
                    EXPECT_EQ(v[static_cast<std::size_t>(3 * r + k)], cleared ? 0.0 : kOld);
                }
            }
        }
    }
    // No data, or an empty shape: nothing to do.
    StructureBatch batch;
    batch.offsets = none;
    EXPECT_TRUE(clear_unwritten(batch, DenseOutput{nullptr, {4, 3, UnwrittenPart::all}}, 1, ComputeControl()));
}

TEST(ResultClearing, ACancelCutsTheClearingShort) {
    std::int64_t none[] = {0};
    StructureBatch batch;
    batch.offsets = none;
    batch.n_atoms = 3 * (result_clearing_chunk / 4);
    std::vector<double> v(static_cast<std::size_t>(batch.n_atoms * 4), kOld);
    ComputeControl cancelled;
    cancelled.cancel();
    for (const UnwrittenPart part : {UnwrittenPart::all, UnwrittenPart::rows_outside_structures}) {
        EXPECT_FALSE(clear_unwritten(batch, DenseOutput{v.data(), {batch.n_atoms, 4, part}}, 2, cancelled));
        EXPECT_TRUE(only_range_is(v, 0, 0, 0.0));
    }
}

}  // namespace
}  // namespace orbiquant
