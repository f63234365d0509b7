// What the neighbour search refuses, and with which error: arguments checked before any search,
// singular cells found by the search, and searches too large to run.

#include "core/neighbor_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list_test_support.hpp"
#include "core/neighbor_rows.hpp"
#include "core/structure_batch.hpp"
#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using namespace neighbor_testing;

TEST(NeighborList, CutoffMustBeFinitePositive) {
    const double bad[] = {0.0, -0.0, -1.0, kNaN, kInf, -kInf};
    OwnedBatch broken_offsets = mixed_batch();
    broken_offsets.offsets[2] = 1;  // decreasing
    const OwnedBatch batches[] = {zero_structures(0), zero_structures(3), single(cubic(3), {{0, 0, 0}}),
                                  mixed_batch(), broken_offsets};
    for (const OwnedBatch& b : batches) {
        for (const double cutoff : bad) {
            SCOPED_TRACE(::testing::Message() << "cutoff " << cutoff << " structures " << b.structures());
            EXPECT_EQ(outcome([&] { build(b, 1, false, true, cutoff); }),
                      error<std::invalid_argument>(kCutoffMessage));
            NeighborList out;
            EXPECT_EQ(outcome([&] { build_neighbor_list_into(out, b.view(), nullptr, NeighborRequest{cutoff, 3, true, false}); }),
                      error<std::invalid_argument>(kCutoffMessage));
        }
    }
    // The smallest positive double is a valid cutoff.
    EXPECT_EQ(outcome([&] { build(zero_structures(2), 1, false, true, 5e-324); }), "");
}

TEST(NeighborList, OffsetsAreCheckedBeforeAnySearch) {
    struct Row {
        const char* description;
        std::vector<std::int64_t> offsets;
        bool singular_cells;
        bool cancelled;
        const char* expected;
    };
    const std::vector<Row> table = {
        {"[0, 2, 1] over three atoms: monotonicity first", {0, 2, 1}, false, false, "offsets must be monotonic"},
        {"[0, 3, 2, 3]", {0, 3, 2, 3}, false, false, "offsets must be monotonic"},
        {"[0, 2] over three atoms", {0, 2}, false, false, "offsets do not describe the flattened arrays"},
        {"[1, 3] over three atoms", {1, 3}, false, false, "offsets do not describe the flattened arrays"},
        {"[0, 1, 4] over three atoms", {0, 1, 4}, false, false, "offsets do not describe the flattened arrays"},
        {"before a singular cell", {0, 2}, true, false, "offsets do not describe the flattened arrays"},
        {"before a cancel", {0, 2, 1}, false, true, "offsets must be monotonic"},
        {"before a singular cell and a cancel", {0, 1, 0, 3}, true, true, "offsets must be monotonic"},
    };
    for (const Row& row : table) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << row.description << ", threads " << threads);
            OwnedBatch b;
            for (std::size_t s = 0; s + 1 < row.offsets.size(); ++s) {
                append_structure(b, row.singular_cells ? Cell{} : cubic(3.0), {});
            }
            for (int i = 0; i < 3; ++i) {
                b.numbers.push_back(1);
                b.positions.insert(b.positions.end(), {0.5 * i, 0.0, 0.0});
            }
            b.offsets = row.offsets;
            const ControlPtr control = std::make_shared<ComputeControl>();
            if (row.cancelled) control->cancel();
            EXPECT_EQ(outcome([&] { build(b, threads, false, true, 2.0, control); }),
                      error<std::invalid_argument>(row.expected));
        }
    }
}

// The prepared search refuses what the whole search refuses, with the same errors.
TEST(NeighborList, RowSearchFailsAsTheWholeSearch) {
    const OwnedBatch good = rattled_bcc(3, 1);
    OwnedBatch singular = good;
    for (double& v : singular.cells) v = 0.0;
    OwnedBatch bad_offsets = good;
    bad_offsets.offsets.back() += 1;
    const ControlPtr cancelled = std::make_shared<ComputeControl>();
    cancelled->cancel();
    const struct {
        const char* name;
        const OwnedBatch& batch;
        double cutoff;
        ControlPtr control;
    } cases[] = {
        {"zero cutoff", good, 0.0, nullptr},
        {"NaN cutoff", good, kNaN, nullptr},
        {"offsets", bad_offsets, 2.0, nullptr},
        {"singular", singular, 2.0, nullptr},
        {"cancelled", good, 2.0, cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int threads : {1, 4}) {
            const std::string whole = outcome([&] { build(c.batch, threads, false, true, c.cutoff, c.control); });
            const std::string rows = outcome([&] {
                StructureRowSearch(c.batch.view(), 0, c.control, NeighborRequest{c.cutoff, threads, false, true});
            });
            EXPECT_NE(whole, "");
            EXPECT_EQ(rows, whole);
        }
    }
}

TEST(NeighborList, SingularCellIsReportedFromTheSearch) {
    struct Row {
        const char* description;
        std::int64_t structure;  // whose cell is broken
        double value;            // written into every element (0) or element 4 (NaN)
        int threads;
        bool single_search;      // build_structure_neighbor_list for that structure
    };
    const std::vector<Row> table = {
        {"zero cell, serial over structures", 2, 0.0, 1, false},
        {"zero cell, parallel over structures", 2, 0.0, 2, false},
        {"zero cell, three workers", 2, 0.0, 3, false},
        {"zero cell, default team", 2, 0.0, 0, false},
        {"NaN entry in the last structure, parallel", 6, kNaN, 3, false},
        {"NaN entry in an empty structure, parallel", 1, kNaN, 4, false},
        {"zero cell, one structure's search", 2, 0.0, 1, true},
        {"zero cell, one structure's two-pass search", 2, 0.0, 2, true},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.description);
        OwnedBatch b = mixed_batch();
        double* cell = b.cells.data() + 9 * row.structure;
        if (row.value == 0.0) {
            std::fill(cell, cell + 9, 0.0);
        } else {
            cell[4] = row.value;
        }
        const StructureBatch batch = b.view();
        EXPECT_EQ(outcome([&] {
                      if (row.single_search) {
                          build_structure_neighbor_list(batch, static_cast<std::uint64_t>(row.structure), nullptr,
                                                        row.threads, kMixedCutoff, false, true);
                      } else {
                          build_neighbor_list(batch, nullptr, row.threads, false, true, kMixedCutoff);
                      }
                  }),
                  error<std::invalid_argument>(kSingular));
    }
    // One structure, both forms; |det| just below the threshold fails, exactly at it passes.
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        const OwnedBatch zero = single(Cell{}, {{0, 0, 0}});
        EXPECT_EQ(outcome([&] { build(zero, threads, false, true, 1.0); }), error<std::invalid_argument>(kSingular));
        const OwnedBatch below = single({std::nextafter(1e-14, 0.0), 0, 0, 0, 1, 0, 0, 0, 1}, {{0, 0, 0}});
        EXPECT_EQ(outcome([&] { build(below, threads, false, true, 1e-15); }), error<std::invalid_argument>(kSingular));
        const OwnedBatch at = single({1e-14, 0, 0, 0, 1, 0, 0, 0, 1}, {{0, 0, 0}});
        const NeighborList list = build(at, threads, false, true, 1e-15);
        EXPECT_EQ(list.row_offsets, (std::vector<std::int64_t>{0, 1}));
    }
}

TEST(NeighborList, SearchesNeedingTooManyImagesAreRefused) {
    struct Row {
        const char* description;
        OwnedBatch batch;
        double cutoff;
        int threads;
    };
    OwnedBatch far_in_batch = mixed_batch();
    append_structure(far_in_batch, cubic(1.0), {{0, 0, 0}, {1e12, 0, 0}});
    const std::vector<Row> table = {
        {"tiny cell, huge cutoff: too many translations in all", single(cubic(1e-3), {{0, 0, 0}}), 1e3, 1},
        {"the same, two-pass", single(cubic(1e-3), {{0, 0, 0}}), 1e3, 2},
        {"one direction's count beyond 32 bits", single(cubic(1e-4), {{0, 0, 0}}), 1e6, 1},
        {"two atoms 1e12 cells apart", single(cubic(1.0), {{0, 0, 0}, {1e12, 0, 0}}), 1.5, 1},
        {"two atoms 1e12 cells apart, two-pass", single(cubic(1.0), {{0, 0, 0}, {0, 0, -1e12}}), 1.5, 2},
        {"inside a batch, carried out of the region", far_in_batch, kMixedCutoff, 3},
        {"inside a batch, serial", far_in_batch, kMixedCutoff, 1},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.description);
        EXPECT_THROW(build(row.batch, row.threads, false, true, row.cutoff), std::length_error);
        EXPECT_THROW(build(row.batch, row.threads, true, true, row.cutoff), std::length_error);
    }
}

// A request whose expected entries are far beyond the budget is refused before its tables are
// built, from either schedule, and carried out of the region over structures unchanged.
TEST(NeighborList, FarTooManyExpectedEntriesAreRefused) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Vec3> crowded;
    for (int i = 0; i < 300; ++i) crowded.push_back({unit(rng), unit(rng), unit(rng)});
    OwnedBatch in_batch = mixed_batch();
    append_structure(in_batch, cubic(1.0), crowded);
    const std::string refused = error<std::length_error>(
        "neighbor cutoff 20 would give about 3.02e+09 neighbor entries; at most 1073741824 are allowed");
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        EXPECT_EQ(outcome([&] { build(single(cubic(1.0), crowded), threads, false, true, 20.0); }), refused);
        EXPECT_EQ(outcome([&] { build(in_batch, threads, false, true, 20.0); }), refused);
        EXPECT_EQ(outcome([&] {
                      build_structure_neighbor_list(in_batch.view(), 7, nullptr, threads, 20.0, false, true);
                  }),
                  refused);
    }
}

}  // namespace
}  // namespace orbiquant

namespace orbiquant {
namespace {

using namespace neighbor_testing;

// Bytes a list's arrays hold (their capacity): what its search reserved and filled.
std::size_t held_bytes(const NeighborList& list) {
    return list.row_offsets.capacity() * sizeof(std::int64_t) + list.neighbors.capacity() * sizeof(std::int32_t) +
           list.shifts.capacity() * sizeof(std::int32_t) + list.vectors.capacity() * sizeof(double) +
           list.distances_squared.capacity() * sizeof(double);
}

// A batch whose entries pass the memory budget only near its end, searched on one thread (each
// structure appended to the list's own arrays as it is counted): refused with the exact total,
// having reserved no more than the budget on the way, and the same refusal from the team.
TEST(NeighborList, OneThreadBatchReservesNothingPastTheMemoryBudget) {
    OwnedBatch b;
    for (unsigned s = 0; s < 48; ++s) append_structure(b, cubic(10.0), random_positions(cubic(10.0), 400, 11 + s));
    const double cutoff = 6.0;
    // The whole list, without a budget in the way, gives the total and the bytes it needs.
    const NeighborList whole = build(b, 1, false, true, cutoff);
    const std::size_t entries = whole.neighbors.size();
    const std::size_t bytes = entries * neighbor_entry_bytes(true) + 8 * (whole.row_offsets.size());
    ASSERT_GT(bytes, std::size_t(200) << 20);  // well above the floor below which nothing is refused
    const std::size_t budget = bytes / 10 * 8;
    set_neighbor_memory_budget_for_testing(budget);
    char text[300];
    std::snprintf(text, sizeof(text),
                  "neighbor cutoff 6 gives %.3g neighbor entries; their %.3g bytes pass the memory budget of %.3g "
                  "bytes: use a smaller cutoff or fewer atoms per call",
                  static_cast<double>(entries), static_cast<double>(bytes), static_cast<double>(budget));
    const std::string refused = error<std::length_error>(text);
    NeighborList list;
    const std::string one = outcome([&] {
        build_neighbor_list_into(list, b.view(), nullptr, NeighborRequest{cutoff, 1, false, true});
    });
    const std::string team = outcome([&] { build(b, 3, false, true, cutoff); });
    set_neighbor_memory_budget_for_testing(0);
    EXPECT_EQ(one, refused);
    EXPECT_EQ(team, refused);
    EXPECT_LE(held_bytes(list), budget);
}

}  // namespace
}  // namespace orbiquant

namespace orbiquant {
namespace {

using namespace neighbor_testing;

// A thin cell whose table or rows will pass the memory budget is refused before anything is
// built, naming what is too large: the rows held at once (a whole list, or one row for a search
// whose rows are written in blocks), or the table when even that passes.
TEST(NeighborList, ThinCellPastTheBudgetIsRefusedBeforeItsTables) {
    const Cell thin = {5.0, 0, 0, 0, 5.0, 0, 0, 0, 1e-6};
    const OwnedBatch b = single(thin, {{0.0, 0.0, 0.0}});
    const NeighborRequest request{3.0, 1, false, true};
    // 6,000,001 entries at 48 bytes, and as many images of 40 bytes in the table; the refusals
    // name the lower bound, a few translations short at the ends of the column.
    const std::string rows = error<std::length_error>(
        "neighbor cutoff 3 would give about 6e+06 neighbor entries; their 2.88e+08 bytes pass the memory budget "
        "of 2.6e+08 bytes: use a smaller cutoff or fewer atoms per call");
    const std::string table = error<std::length_error>(
        "neighbor search needs too many periodic images: 5999997 images lie within the cutoff 3 of some atom "
        "(2.4e+08 bytes to hold), beyond the memory budget of 2e+08 bytes: use a thicker cell, a smaller cutoff "
        "or fewer atoms");
    for (const auto& [budget, refused] : {std::make_pair(std::size_t(260000000), rows),
                                          std::make_pair(std::size_t(200000000), table)}) {
        SCOPED_TRACE(::testing::Message() << "budget " << budget);
        set_neighbor_memory_budget_for_testing(budget);
        neighbor_search::SearchTables t;
        const std::string direct = outcome([&] { neighbor_search::prepare_tables(t, b.view(), 0, request, 1); });
        const std::string blocks = outcome([&] {
            neighbor_search::prepare_tables(t, b.view(), 0, request, 1, neighbor_search::TableForm::automatic,
                                            nullptr, neighbor_search::HeldRows::blocks);
        });
        const std::string one = outcome([&] { build(b, 1, false, true, 3.0); });
        const std::string team = outcome([&] { build(b, 3, false, true, 3.0); });
        const std::string lone = outcome([&] {
            const StructureRowSearch search(b.view(), 0, nullptr, NeighborRequest{3.0, 3, false, true});
        });
        set_neighbor_memory_budget_for_testing(0);
        EXPECT_EQ(direct, refused);
        EXPECT_EQ(blocks, refused);
        EXPECT_EQ(one, refused);
        EXPECT_EQ(team, refused);
        EXPECT_EQ(lone, refused);
        EXPECT_EQ(t.px.capacity() + t.plan.runs.capacity() + t.candidates.capacity(), 0u);
    }
}

// The indices a search keeps from its count pass: every index of the largest list the budget
// admits (4 bytes against the entry's 48, or 36 without shifts), never below the floor, never past
// the indices of max_neighbor_entries, and no wrap-around for any budget.
TEST(NeighborList, IndexStageLimitKeepsEveryIndexOfAListTheBudgetAdmits) {
    constexpr std::size_t GiB = std::size_t(1) << 30;
    constexpr std::size_t most = 4 * static_cast<std::size_t>(max_neighbor_entries);  // 4 GiB
    const struct {
        std::size_t budget, entry, limit;
    } cases[] = {
        {0, 48, index_stage_floor_bytes},
        {256u << 20, 48, index_stage_floor_bytes},      // 22 MB of indices: the floor
        {GiB, 48, 4 * (GiB / 48)},                      // 89 MB
        {GiB, 36, 4 * (GiB / 36)},                      // 119 MB
        {6 * GiB, 48, 4 * (6 * GiB / 48)},              // 537 MB
        {64 * GiB, 48, most},                           // the list would pass max_neighbor_entries
        {std::numeric_limits<std::size_t>::max(), 48, most},
        {std::numeric_limits<std::size_t>::max(), 1, most},
        {GiB, 0, index_stage_floor_bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "budget " << c.budget << " entry " << c.entry);
        EXPECT_EQ(index_stage_limit_bytes(c.budget, c.entry), c.limit);
    }
    // 314,432 silicon atoms at 8 angstrom: about 33 million entries (1.6 GB), 133 MB of indices.
    const std::size_t entries = 33'000'000;
    const auto stages_all = [&](std::size_t budget, std::size_t entry) {
        return 4 * entries <= index_stage_limit_bytes(budget, entry);
    };
    EXPECT_TRUE(stages_all(6 * GiB, 48));   // a quarter of 24 GiB: every index kept
    EXPECT_TRUE(stages_all(4 * GiB, 36));
    EXPECT_FALSE(stages_all(GiB, 48));      // the list itself passes this budget: chunks scanned again
    EXPECT_FALSE(stages_all(0, 48));        // the floor holds 16 M indices
    EXPECT_TRUE(4 * 16'000'000 <= index_stage_limit_bytes(0, 48));
}

}  // namespace
}  // namespace orbiquant
