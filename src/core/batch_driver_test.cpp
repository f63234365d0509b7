#include "core/batch_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::error;
using testing_support::outcome;

struct Batch {
    std::vector<std::int32_t> numbers{1, 1, 1};
    std::vector<double> positions{0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<double> cells{4, 0, 0, 0, 4, 0, 0, 0, 4, 4, 0, 0, 0, 4, 0, 0, 0, 4};
    std::vector<std::int32_t> pbc{1, 1, 1, 1, 1, 1};
    std::vector<std::int64_t> offsets{0, 2, 3};
    StructureBatch view() const {
        return {numbers.data(), positions.data(), cells.data(), pbc.data(), offsets.data(), 2, 3};
    }
};

TEST(BatchDriver, StructuresWithoutListCheckTheOffsetsFirst) {
    Batch b;
    BatchPlan plan;
    plan.schedule = StructureSchedule::structures_without_list;
    const ControlPtr control = ensure_compute_control(nullptr);
    std::atomic<int> prepared{0}, ran{0};
    b.offsets = {0, 3, 2};
    auto run = [&] {
        run_structures(b.view(), plan, control, [&] { ++prepared; }, [&](const StructureTask&) { ++ran; });
    };
    EXPECT_EQ(outcome(run), error<std::invalid_argument>("offsets must be monotonic"));
    b.offsets = {0, 1, 2};
    EXPECT_EQ(outcome(run), error<std::invalid_argument>("offsets do not describe the flattened arrays"));
    EXPECT_EQ(prepared.load(), 0);
    EXPECT_EQ(ran.load(), 0);
    b.offsets = {0, 2, 3};
    std::vector<std::int64_t> counts(2, -1);
    run_structures(b.view(), plan, control, [&] { ++prepared; }, [&](const StructureTask& task) {
        EXPECT_TRUE(task.list.row_offsets.empty());
        counts[static_cast<std::size_t>(task.index)] = task.count;
    });
    EXPECT_EQ(prepared.load(), 1);
    EXPECT_EQ(counts, (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(control->completed_count(), 2);
}

TEST(BatchDriver, PrepareRunsAfterTheBatchListAndBeforeAnyKernel) {
    Batch b;
    b.cells[8] = 0.0;  // the first cell is singular: the search fails before prepare
    BatchPlan plan;
    plan.schedule = StructureSchedule::batch_list_first;
    plan.cutoff = 1.5;
    const ControlPtr control = ensure_compute_control(nullptr);
    bool prepared = false;
    auto run = [&] { run_structures(b.view(), plan, control, [&] { prepared = true; }, [](const StructureTask&) {}); };
    EXPECT_EQ(outcome(run), error<std::invalid_argument>("cell matrix is singular"));
    EXPECT_FALSE(prepared);
    b.cells[8] = 4.0;
    std::atomic<bool> kernel_saw_prepared{true};
    plan.num_threads = 3;
    run_structures(b.view(), plan, control, [&] { prepared = true; }, [&](const StructureTask& task) {
        if (!prepared) kernel_saw_prepared = false;
        EXPECT_EQ(task.list.row_offsets.size(), 4u);  // the whole batch's list
    });
    EXPECT_TRUE(kernel_saw_prepared.load());
}


// The batch list reuses the calling thread's storage: a later, smaller batch sees exactly its
// own list, and a run without lists still sees none.
TEST(BatchDriver, ReusedBatchListHoldsOnlyTheCurrentBatch) {
    Batch b;
    BatchPlan plan;
    plan.schedule = StructureSchedule::batch_list_first;
    plan.cutoff = 1.5;
    const ControlPtr control = ensure_compute_control(nullptr);
    run_structures(b.view(), plan, control, [](const StructureTask& task) {
        EXPECT_EQ(task.list.row_offsets.size(), 4u);
    });
    Batch small;
    small.numbers = {1};
    small.positions = {0.5, 0.5, 0.5};
    small.cells.resize(9);
    small.pbc.resize(3);
    small.offsets = {0, 1};
    const StructureBatch view{small.numbers.data(), small.positions.data(), small.cells.data(), small.pbc.data(),
                              small.offsets.data(), 1, 1};
    const NeighborList fresh = build_neighbor_list(view, control, 1, false, true, 1.5);
    run_structures(view, plan, control, [&](const StructureTask& task) {
        EXPECT_EQ(task.list.row_offsets, fresh.row_offsets);
        EXPECT_EQ(task.list.neighbors, fresh.neighbors);
        EXPECT_EQ(task.list.shifts, fresh.shifts);
        EXPECT_EQ(task.list.vectors, fresh.vectors);
        EXPECT_EQ(task.list.distances_squared, fresh.distances_squared);
    });
    plan.schedule = StructureSchedule::structures_without_list;
    run_structures(b.view(), plan, control, [](const StructureTask& task) {
        EXPECT_TRUE(task.list.row_offsets.empty());
        EXPECT_TRUE(task.list.neighbors.empty());
    });
}

}  // namespace
}  // namespace orbiquant
