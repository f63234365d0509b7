// The batch driver's count-then-fill schedule: rows placed as one walk in order places them for
// every team, a cancel during the count ends the call before anything is sized, and the write
// ends as structures_in_order does.

#include "core/batch_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/driver_test_support.hpp"
#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::describe;
using testing_support::error;
using testing_support::fresh_control;
using testing_support::grid_batch;
using testing_support::OwnedBatch;
using testing_support::outcome;
using testing_support::plan_of;

BatchPlan counted_plan(int threads, std::int64_t min_atoms = 1) {
    BatchPlan plan = plan_of(StructureSchedule::structures_in_order, threads, min_atoms);
    plan.cutoff.reset();  // no list: the rows are the test's own
    return plan;
}

// Batch atom a has a % 4 rows (none for every fourth atom), row j holding 10 a + j.
std::int64_t rows_of_atom(std::int64_t a) { return a % 4; }

struct Filled {
    std::vector<double> rows;
    std::vector<std::int64_t> offsets;
    std::int64_t write_calls = 0;
    std::int64_t completed = 0;
};

Filled fill(const OwnedBatch& owned, const BatchPlan& plan, std::int64_t atoms_per_thread) {
    Filled f;
    std::atomic<std::int64_t> calls{0};
    const ControlPtr control = fresh_control();
    run_counted_rows(
        owned.view(), plan, control, CallChecks{NoChecks{}}, atoms_per_thread, [](const NeighborList&) {},
        [](const StructureTask& task, std::int64_t from, std::int64_t to) {
            std::int64_t n = 0;
            for (std::int64_t i = from; i < to; ++i) n += rows_of_atom(task.output_row(i).value);
            return n;
        },
        [&](std::int64_t total, const std::vector<std::int64_t>& offsets) {
            f.rows.assign(static_cast<std::size_t>(total), -1.0);
            f.offsets = offsets;
        },
        [&](const StructureTask& task, std::int64_t from, std::int64_t to, std::int64_t at) {
            ++calls;
            for (std::int64_t i = from; i < to; ++i) {
                const std::int64_t a = task.output_row(i).value;
                for (std::int64_t j = 0; j < rows_of_atom(a); ++j, ++at) {
                    EXPECT_EQ(f.rows[static_cast<std::size_t>(at)], -1.0) << "row " << at << " written twice";
                    f.rows[static_cast<std::size_t>(at)] = static_cast<double>(10 * a + j);
                }
            }
        });
    f.write_calls = calls.load();
    f.completed = control->completed_count();
    return f;
}

TEST(BatchDriverCounted, RowsAreThoseOfTheWalkInOrderForEveryTeam) {
    struct Case {
        std::vector<std::int64_t> sizes;
        std::int64_t spread_write_calls;  // write calls of the batch when its big structure is spread
    };
    // A lone structure (700 atoms: chunks of 2), a large one among small ones (its 350 chunks of
    // one atom each and one call per small structure), small ones only, and no atoms at all.
    const std::vector<Case> cases{{{700}, 350}, {{3, 350, 0, 5, 1}, 354}, {{4, 0, 6, 2, 9}, -1}, {{0, 0}, -1}};
    for (const Case& c : cases) {
        const OwnedBatch owned = grid_batch(c.sizes);
        std::vector<double> expected;
        std::vector<std::int64_t> offsets{0};
        for (std::size_t s = 0; s < c.sizes.size(); ++s) {
            for (std::int64_t a = owned.offsets[s]; a < owned.offsets[s + 1]; ++a) {
                for (std::int64_t j = 0; j < rows_of_atom(a); ++j) expected.push_back(static_cast<double>(10 * a + j));
            }
            offsets.push_back(static_cast<std::int64_t>(expected.size()));
        }
        for (const int threads : {1, 2, 3, 8}) {
            for (const std::int64_t atoms_per_thread : {std::int64_t(16), std::int64_t(100000)}) {
                SCOPED_TRACE(::testing::Message() << c.sizes.size() << " structures, " << threads << " threads, "
                                                  << atoms_per_thread << " atoms a thread");
                const Filled f = fill(owned, counted_plan(threads), atoms_per_thread);
                EXPECT_EQ(f.rows, expected);
                EXPECT_EQ(f.offsets, offsets);
                EXPECT_EQ(f.completed, static_cast<std::int64_t>(c.sizes.size()));
                // One call per structure, unless the big one is worth the team: one per chunk.
                const bool spread = threads > 1 && atoms_per_thread == 16 && c.spread_write_calls > 0;
                EXPECT_EQ(f.write_calls, spread ? c.spread_write_calls : static_cast<std::int64_t>(c.sizes.size()));
            }
        }
    }
}

TEST(BatchDriverCounted, ACancelDuringTheCountSizesNothing) {
    // The first count cancels: no further chunk or structure is counted once the others see it,
    // nothing is allocated or written, nothing counted, and the call ends with CancelledError.
    struct Case {
        std::vector<std::int64_t> sizes;
        int threads;
    };
    for (const Case& c : std::vector<Case>{{{400}, 4}, {{400}, 1}, {std::vector<std::int64_t>(30, 3), 1},
                                           {std::vector<std::int64_t>(30, 3), 3}}) {
        SCOPED_TRACE(::testing::Message() << c.sizes.size() << " structures, " << c.threads << " threads");
        const OwnedBatch owned = grid_batch(c.sizes);
        const ControlPtr control = fresh_control();
        std::atomic<int> counts{0};
        bool allocated = false, written = false;
        const std::string what = outcome([&] {
            run_counted_rows(
                owned.view(), counted_plan(c.threads), control, CallChecks{NoChecks{}}, 16, [](const NeighborList&) {},
                [&](const StructureTask&, std::int64_t, std::int64_t) {
                    // The others' chunks take a while, as real counts do: each sees the cancel
                    // by its next chunk, however late the cancel reaches its core.
                    if (counts++ == 0) {
                        control->cancel();
                    } else {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    return std::int64_t(1);
                },
                [&](std::int64_t, const std::vector<std::int64_t>&) { allocated = true; },
                [&](const StructureTask&, std::int64_t, std::int64_t, std::int64_t) { written = true; });
        });
        EXPECT_EQ(what, describe(CancelledError()));
        EXPECT_GE(counts.load(), 1);
        EXPECT_LE(counts.load(), c.threads);
        EXPECT_FALSE(allocated);
        EXPECT_FALSE(written);
        EXPECT_EQ(control->completed_count(), 0);
    }
}

TEST(BatchDriverCounted, ACancelDuringALongCountEndsTheCallAtOnce) {
    // Counts of 80 ms each, 10 s or more in all: a cancel from another thread after 100 ms ends the call
    // within the chunks in flight, for a lone structure over a team and for many on one thread.
    struct Case {
        std::vector<std::int64_t> sizes;
        int threads;
    };
    for (const Case& c : std::vector<Case>{{{2000}, 4}, {std::vector<std::int64_t>(500, 1), 1}}) {
        SCOPED_TRACE(::testing::Message() << c.sizes.size() << " structures, " << c.threads << " threads");
        const OwnedBatch owned = grid_batch(c.sizes);
        const ControlPtr control = fresh_control();
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            control->cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        const std::string what = outcome([&] {
            run_counted_rows(
                owned.view(), counted_plan(c.threads), control, CallChecks{NoChecks{}}, 16, [](const NeighborList&) {},
                [&](const StructureTask&, std::int64_t, std::int64_t) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(80));
                    return std::int64_t(1);
                },
                [](std::int64_t, const std::vector<std::int64_t>&) {},
                [](const StructureTask&, std::int64_t, std::int64_t, std::int64_t) {});
        });
        canceller.join();
        EXPECT_EQ(what, describe(CancelledError()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST(BatchDriverCounted, TheWriteEndsAsTheWalkInOrder) {
    // On `threads` workers, structure `cancels` cancels while it writes and `fails` throws: the
    // first of them in structure order decides the outcome.
    struct Case {
        int threads;
        std::int64_t cancels, fails;
        std::string expected;
    };
    const std::string cancelled = describe(CancelledError());
    const std::string failed = error<std::domain_error>("structure fails");
    for (const Case& c : std::vector<Case>{{1, 2, 5, cancelled}, {1, 5, 2, failed}, {3, -1, 4, failed}}) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, cancels " << c.cancels << ", fails " << c.fails);
        const OwnedBatch owned = grid_batch(std::vector<std::int64_t>(8, 2));
        const ControlPtr control = fresh_control();
        const std::string what = outcome([&] {
            run_counted_rows(
                owned.view(), counted_plan(c.threads), control, CallChecks{NoChecks{}}, 16, [](const NeighborList&) {},
                [](const StructureTask&, std::int64_t, std::int64_t) { return std::int64_t(1); },
                [](std::int64_t, const std::vector<std::int64_t>&) {},
                [&](const StructureTask& task, std::int64_t, std::int64_t, std::int64_t) {
                    if (task.index == c.cancels) control->cancel();
                    if (task.index == c.fails) throw std::domain_error("structure fails");
                });
        });
        EXPECT_EQ(what, c.expected);
    }
}

TEST(BatchDriverCounted, ALoneStructureCutShortCountsAsThePlanSays) {
    // The first chunk written cancels and the others in flight wait for that.
    for (const bool flag : {false, true}) {
        SCOPED_TRACE(flag ? "counting cut-short structures" : "counting finished structures");
        BatchPlan plan = counted_plan(4);
        plan.count_cut_short = flag;
        const OwnedBatch owned = grid_batch({300});
        const ControlPtr control = fresh_control();
        std::atomic<int> writes{0};
        const std::string what = outcome([&] {
            run_counted_rows(
                owned.view(), plan, control, CallChecks{NoChecks{}}, 16, [](const NeighborList&) {},
                [](const StructureTask&, std::int64_t, std::int64_t) { return std::int64_t(1); },
                [](std::int64_t, const std::vector<std::int64_t>&) {},
                [&](const StructureTask&, std::int64_t, std::int64_t, std::int64_t) {
                    if (writes++ == 0) control->cancel();
                });
        });
        EXPECT_EQ(what, describe(CancelledError()));
        EXPECT_LT(writes.load(), 300);
        EXPECT_EQ(control->completed_count(), flag ? 1 : 0);
    }
}

}  // namespace
}  // namespace orbiquant
