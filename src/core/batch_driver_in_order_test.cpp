// The batch driver's structures_in_order schedule (the structures in parallel, ending as their
// walk in order would), the plan's control flags and the task's accessors under every schedule.

#include "core/batch_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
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
using testing_support::outcome;
using testing_support::plan_of;

using testing_support::OwnedBatch;
using testing_support::grid_batch;

// Two species in turn, so that species accessors see both.
OwnedBatch two_species(const std::vector<std::int64_t>& sizes) {
    return testing_support::grid_batch(sizes, 6.0, {6, 8});
}

// Lists all four schedules; the control-flag test runs its whole table under each of them.
const StructureSchedule kAllSchedules[] = {StructureSchedule::search_per_structure,
                                           StructureSchedule::batch_list_first,
                                           StructureSchedule::structures_without_list,
                                           StructureSchedule::structures_in_order};
// Every schedule but structures_in_order. The preparation test expects each of these to reject a
// BatchListPreparation and a progress of none with std::logic_error.
const StructureSchedule kEarlierSchedules[] = {StructureSchedule::search_per_structure,
                                               StructureSchedule::batch_list_first,
                                               StructureSchedule::structures_without_list};
// Leaves out structures_without_list. The accessor test compares the neighbour entries of each
// atom across these three and requires them to match.
const StructureSchedule kListSchedules[] = {StructureSchedule::search_per_structure,
                                            StructureSchedule::batch_list_first,
                                            StructureSchedule::structures_in_order};

// One value per atom from its neighbour entries in list order, into its batch row.
std::vector<double> rows_of(const OwnedBatch& owned, const BatchPlan& plan) {
    // Sized to the batch's total atom count, which is offsets.back(). Every row starts at -1 so
    // that a row no task writes makes the comparison against the reference fail.
    std::vector<double> out(static_cast<std::size_t>(owned.offsets.back()), -1.0);
    run_structures(owned.view(), plan, fresh_control(), [&](const StructureTask& task) {
        task.for_each_atom([&](std::int64_t i) {
            const NeighborView v = task.neighbors(i);
            double sum = 0.0;
            for (std::int64_t k = 0; k < v.count; ++k) {
                // Skipping the home entry keeps its place in the list from scaling the sum by
                // 0.75, so only the other entries and their order matter.
                if (task.is_self(v, k, i)) continue;
                // The 0.75 decay makes the sum depend on list order. Entries (d1, w1) then (d2,
                // w2) give 0.75·d1w1 + d2w2, while the swapped order gives 0.75·d2w2 + d1w1. The
                // weight is the neighbour's batch atom plus one, so atom 0 still contributes.
                sum = sum * 0.75 + std::sqrt(v.distances_squared[k]) *
                                       static_cast<double>(task.neighbor_atom(v.neighbors[k]).value + 1);
            }
            // output_row turns the task's atom index into the atom's batch row, so every schedule
            // writes into the same layout.
            out[static_cast<std::size_t>(task.output_row(i).value)] = sum;
        });
    });
    return out;
}

// Compares bit patterns rather than values within a tolerance, so the schedules must agree
// exactly. The size check comes first so that memcmp never reads past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Waits (bounded, so that a team smaller than expected cannot hang the test) until `ready`.
void wait_until(const std::function<bool()>& ready) {
    // Yields rather than sleeps, so the wait ends as soon as ready() holds. The five-second limit
    // only bounds a wait whose condition never comes true.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// A structures_in_order plan with its cutoff cleared, so no neighbour list is built. It is for
// tests whose tasks never read neighbours.
BatchPlan in_order(int threads) {
    BatchPlan plan = plan_of(StructureSchedule::structures_in_order, threads);
    plan.cutoff.reset();
    return plan;
}

// structures_in_order must give bit-identical rows to the one-thread search_per_structure walk for
// every team size and threshold. It must also count each structure once and refuse to run anything
// on a control cancelled beforehand.
TEST(BatchDriverInOrder, RowsProgressAndCancelAsTheOtherSchedules) {
    // One lone 300-atom structure, and a batch of uneven sizes that includes an empty structure.
    const OwnedBatch one = two_species({300}), many = two_species({5, 0, 17, 3, 40, 1, 9, 2, 26});
    for (const OwnedBatch* owned : {&one, &many}) {
        const std::vector<double> reference = rows_of(*owned, plan_of(StructureSchedule::search_per_structure, 1));
        for (const int threads : {1, 2, 3, 8}) {
            for (const std::int64_t min_atoms : {1, 16}) {
                // Bitwise equality with the reference, for threads 1, 2, 3 and 8 and for min_atoms
                // 1 and 16.
                EXPECT_TRUE(same_bits(rows_of(*owned, plan_of(StructureSchedule::structures_in_order, threads, min_atoms)),
                                      reference))
                    << threads << " " << min_atoms;
            }
        }
        // Every structure counts once; a control cancelled beforehand runs nothing.
        const ControlPtr control = fresh_control();
        run_structures(owned->view(), plan_of(StructureSchedule::structures_in_order, 3), control,
                       [](const StructureTask&) {});
        // After an uncancelled call, completed_count equals the number of structures, empty ones
        // included.
        EXPECT_EQ(control->completed_count(), owned->view().n_structures);
        const ControlPtr cancelled = fresh_control();
        cancelled->cancel();
        std::atomic<int> calls{0};
        EXPECT_EQ(outcome([&] {
                      // A control already cancelled ends the call with CancelledError before any
                      // task runs, so calls stays 0.
                      run_structures(owned->view(), in_order(3), cancelled, [&](const StructureTask&) { ++calls; });
                  }),
                  describe(CancelledError()));
        EXPECT_EQ(calls.load(), 0);
    }
    // The search's errors come first.
    BatchPlan bad = plan_of(StructureSchedule::structures_in_order, 2);
    // A negative cutoff is refused by the search before any task runs. The test expects that error
    // even though the task does nothing.
    bad.cutoff = -1.0;
    EXPECT_EQ(outcome([&] { run_structures(many.view(), bad, fresh_control(), [](const StructureTask&) {}); }),
              error<std::invalid_argument>("neighbor cutoff must be finite and positive"));
}

TEST(BatchDriverInOrder, StructuresRunInParallelUnderTheSmallWorkRule) {
    // 16 structures of 8 atoms: the threshold in atoms decides how many workers take part.
    const OwnedBatch owned = two_species(std::vector<std::int64_t>(16, 8));
    struct Row {
        int threads;
        std::int64_t min_atoms;
        std::size_t most_workers;
    };
    // Worked limits: 128 / 1 allows all 4 threads, 128 / 64 allows 2, and 128 / 128 allows 1. One
    // thread is always one worker.
    for (const Row& row : std::vector<Row>{{4, 1, 4}, {4, 64, 2}, {4, 128, 1}, {1, 1, 1}}) {
        BatchPlan plan = in_order(row.threads);
        plan.min_atoms_per_thread = row.min_atoms;
        std::mutex mutex;
        std::set<std::thread::id> ids;
        run_structures(owned.view(), plan, fresh_control(), [&](const StructureTask&) {
            // Long enough that an idle worker of the team takes the next structure.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Tasks on different workers insert into the same set, hence the lock.
            const std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        // Only an upper bound is checked, because an allowed worker may still find no structure
        // left to take.
        EXPECT_LE(ids.size(), row.most_workers) << row.threads << " " << row.min_atoms;
        if (row.most_workers == 1) {
            // When a single worker is allowed, exactly one thread id must appear.
            EXPECT_EQ(ids.size(), 1u);
        }
    }
}

TEST(BatchDriverInOrder, TheFirstFailingStructureInOrderWins) {
    // Structure 3 fails late (after 9 has failed), 9 fails at once: 3's error is raised, every
    // structure before 3 has run exactly once, and nothing is counted twice.
    const OwnedBatch owned = two_species(std::vector<std::int64_t>(12, 2));
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        const ControlPtr control = fresh_control();
        // The counters are atomic because structures on different workers bump them concurrently.
        std::vector<std::atomic<int>> runs(12);
        std::atomic<bool> nine_failed{false};
        const std::string what = outcome([&] {
            run_structures(owned.view(), in_order(threads), control, [&](const StructureTask& task) {
                ++runs[static_cast<std::size_t>(task.index)];
                if (task.index == 9) {
                    nine_failed = true;
                    throw std::domain_error("structure 9");
                }
                if (task.index == 3) {
                    // With a team, structure 3 waits until 9 has thrown, so the later structure
                    // fails first in time. On one thread, 3 runs before 9, so this wait would only
                    // time out and is skipped.
                    if (threads > 1) wait_until([&] { return nine_failed.load(); });
                    throw std::range_error("structure 3");
                }
            });
        });
        // 3's error wins over 9's, which happened earlier in time.
        EXPECT_EQ(what, error<std::range_error>("structure 3"));
        // Every structure before the first failure ran, and ran once.
        for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(runs[s].load(), 1) << s;
        for (std::size_t s = 0; s < 12; ++s) EXPECT_LE(runs[s].load(), 1) << s;
        // Neither failing structure is counted, so at most 12 − 2 = 10 complete.
        EXPECT_LE(control->completed_count(), 10);
    }
}

TEST(BatchDriverInOrder, ACancelBeforeTheFailureEndsInCancellation) {
    // One worker: structure `cancels` cancels, then returns, or stops its inner work with
    // CancelledError (a skip, not an error); the later structures are skipped and the failure of
    // structure `fails` is never reached.
    struct Row {
        std::int64_t cancels;
        bool throws;
        std::int64_t fails;
        std::vector<std::int64_t> ran;
        std::int64_t completed;
    };
    // Row one: structure 2 cancels and returns, so 0, 1 and 2 complete (3 counted), and 6's
    // failure is never reached. Row two: 1 cancels and throws CancelledError, which skips it, so
    // only 0 is counted.
    for (const Row& row : std::vector<Row>{{2, false, 6, {0, 1, 2}, 3}, {1, true, 4, {0, 1}, 1}}) {
        const OwnedBatch owned = two_species(std::vector<std::int64_t>(8, 2));
        const ControlPtr control = fresh_control();
        std::vector<std::int64_t> ran;
        const std::string what = outcome([&] {
            run_structures(owned.view(), in_order(1), control, [&](const StructureTask& task) {
                ran.push_back(task.index);
                if (task.index == row.cancels) {
                    control->cancel();
                    // After a cancel, this throw ends the structure as a skip, not as its error,
                    // and the structure is not counted.
                    if (row.throws) throw CancelledError();
                }
                if (task.index == row.fails) throw std::domain_error("structure fails");
            });
        });
        EXPECT_EQ(what, describe(CancelledError()));
        EXPECT_EQ(ran, row.ran);
        EXPECT_EQ(control->completed_count(), row.completed);
    }
    // A CancelledError without a cancel is an ordinary error of its structure.
    const ControlPtr quiet = fresh_control();
    // A CancelledError with the control still uncancelled is structure 4's own error. It
    // propagates as is, and the control stays uncancelled.
    EXPECT_EQ(outcome([&] {
                  run_structures(two_species({2, 2, 2, 2, 2, 2}).view(), in_order(3), quiet,
                                 [&](const StructureTask& task) {
                                     if (task.index == 4) throw CancelledError();
                                 });
              }),
              describe(CancelledError()));
    EXPECT_FALSE(quiet->is_cancelled());
}

TEST(BatchDriverInOrder, AnErrorBeforeTheCancelledStructureWins) {
    // Structure 1 fails once 3 has cancelled, and 3 cancels only once 0 has finished and 1 has
    // begun, so that neither is skipped: the failure comes first in order.
    const OwnedBatch owned = two_species(std::vector<std::int64_t>(5, 2));
    for (const int threads : {1, 4}) {
        const ControlPtr control = fresh_control();
        std::atomic<bool> zero_done{false};
        std::atomic<bool> one_begun{false};
        const std::string what = outcome([&] {
            run_structures(owned.view(), in_order(threads), control, [&](const StructureTask& task) {
                if (task.index == 1) {
                    one_begun = true;
                    // With a team, structure 1 waits until 3 has cancelled, so its failure comes
                    // later in time than the cancel.
                    if (threads > 1) wait_until([&] { return control->is_cancelled(); });
                    throw std::domain_error("structure 1");
                }
                if (task.index == 3) {
                    // 3 cancels only after 0 has finished and 1 has begun, so the cancel skips
                    // neither of them. On one thread, 1 throws before 3 ever runs.
                    wait_until([&] { return zero_done.load() && one_begun.load(); });
                    control->cancel();
                }
                if (task.index == 0) zero_done = true;
            });
        });
        // The failure of structure 1 precedes the cancel by 3 in structure order, so it decides
        // the outcome.
        EXPECT_EQ(what, error<std::domain_error>("structure 1")) << threads;
    }
}

TEST(BatchDriverInOrder, APreparationMayReadTheBatchList) {
    const OwnedBatch owned = two_species({3, 0, 4});
    BatchPlan plan = plan_of(StructureSchedule::structures_in_order, 2);
    std::int64_t rows = -1;
    // Atomic because tasks on two workers may clear it. It starts true, and any task that runs
    // before the preparation clears it.
    std::atomic<bool> prepared_first{true};
    bool prepared = false;
    run_structures(owned.view(), plan, fresh_control(), BatchListPreparation{[&](const NeighborList& list) {
                       rows = static_cast<std::int64_t>(list.row_offsets.size());
                       prepared = true;
                   }},
                   [&](const StructureTask& task) {
                       if (!prepared) prepared_first = false;
                       // With the batch list, a task's first list row equals its first batch atom.
                       EXPECT_EQ(task.first_row.value, task.first.value);
                   });
    // 3 + 0 + 4 = 7 atoms, and row_offsets holds one entry more, giving 8.
    EXPECT_EQ(rows, 8);
    EXPECT_TRUE(prepared_first.load());
    // No list: the offsets are checked instead, and the preparation sees an empty list.
    const std::optional<double> cutoff = plan.cutoff;
    // Without a cutoff no list is built. The preparation still runs, but it sees row_offsets of
    // size 0.
    plan.cutoff.reset();
    run_structures(owned.view(), plan, fresh_control(), BatchListPreparation{[&](const NeighborList& list) {
                       rows = static_cast<std::int64_t>(list.row_offsets.size());
                   }},
                   [](const StructureTask&) {});
    EXPECT_EQ(rows, 0);
    // Offsets 0, 5, 4 decrease, so the offsets check must refuse them when there is no list.
    OwnedBatch broken = two_species({3, 4});
    broken.offsets[1] = 5;
    broken.offsets[2] = 4;
    EXPECT_EQ(outcome([&] { run_structures(broken.view(), plan, fresh_control(), [](const StructureTask&) {}); }),
              error<std::invalid_argument>("offsets must be monotonic"));
    // The other schedules have no list for it, and refuse the fields they do not read.
    plan.cutoff = cutoff;
    // Under each earlier schedule, both a preparation and a progress of none throw
    // std::logic_error.
    for (const StructureSchedule schedule : kEarlierSchedules) {
        plan.schedule = schedule;
        EXPECT_THROW(run_structures(owned.view(), plan, fresh_control(),
                                    BatchListPreparation{[](const NeighborList&) {}}, [](const StructureTask&) {}),
                     std::logic_error);
        BatchPlan odd = plan;
        odd.progress = ProgressCount::none;
        EXPECT_THROW(run_structures(owned.view(), odd, fresh_control(), [](const StructureTask&) {}), std::logic_error);
    }
}

// The plan's control flags, for every schedule: cancel test, reset, progress.
TEST(BatchDriverInOrder, ControlFlagsOfThePlanForEverySchedule) {
    struct Row {
        ControlRule rule;
        bool cancelled_before;
        ProgressCount progress;
        std::string outcome;
        std::int64_t completed, total;
    };
    const std::string cancelled = describe(CancelledError());
    // Worked rows: never_reset adds 3 structures to the seeded 7, giving 10, and keeps total 99.
    // reset sets both counts to 3 and forgets a prior cancel. test_then_reset raises on a cancel
    // before resetting, so 7 and 99 remain. With progress none, the reset zeroes completed, sets
    // total to 3, and nothing is counted after that.
    const std::vector<Row> table = {
        {ControlRule::never_reset, false, ProgressCount::finished_structures, "", 10, 99},
        {ControlRule::reset, false, ProgressCount::finished_structures, "", 3, 3},
        {ControlRule::reset, true, ProgressCount::finished_structures, "", 3, 3},  // the reset forgets the cancel
        {ControlRule::test_then_reset, true, ProgressCount::finished_structures, cancelled, 7, 99},
        {ControlRule::test_then_reset, false, ProgressCount::none, "", 0, 3},
        {ControlRule::never_reset, true, ProgressCount::finished_structures, cancelled, 7, 99},
    };
    for (const StructureSchedule schedule : kAllSchedules) {
        for (const Row& row : table) {
            // Only structures_in_order accepts a progress of none; the other schedules would throw
            // logic_error.
            if (row.progress != ProgressCount::finished_structures &&
                schedule != StructureSchedule::structures_in_order) {
                continue;
            }
            SCOPED_TRACE(::testing::Message() << static_cast<int>(schedule) << " " << static_cast<int>(row.rule) << " "
                                              << row.cancelled_before);
            BatchPlan plan = plan_of(schedule, 2);
            plan.preamble.control = row.rule;
            plan.progress = row.progress;
            const ControlPtr control = fresh_control();
            // The seeded counts show whether the control step reset them or left them.
            control->total.store(99);
            control->completed.store(7);
            if (row.cancelled_before) control->cancel();
            const std::string what = outcome(
                [&] { run_structures(two_species({2, 3, 1}).view(), plan, control, [](const StructureTask&) {}); });
            EXPECT_EQ(what, row.outcome);
            EXPECT_EQ(control->completed_count(), row.completed);
            EXPECT_EQ(control->total_count(), row.total);
        }
    }
}

// The preamble runs its steps in the plan's order: which check reports a batch that breaks
// several rules, and what a batch without atoms skips.
TEST(BatchDriverInOrder, PreambleStepsRunInThePlansOrder) {
    OwnedBatch broken = grid_batch({3, 4});
    broken.offsets[1] = 5;
    broken.offsets[2] = 4;
    const std::string offsets = describe(std::invalid_argument("offsets must be monotonic"));
    const std::string own = describe(std::invalid_argument("the family's check"));
    const std::string cancelled = describe(CancelledError());
    struct Row {
        std::vector<CallStep> steps;
        bool cancelled_before;
        std::string outcome;
        std::int64_t total;  // after the call: 2 once the control step ran
    };
    // Each row moves the first failing step. Batch first reports the offsets. Checks first reports
    // the family's check. Control first resets the total to the two structures before the offsets
    // fail. With a cancel, control first raises before resetting. Batch first never reaches the
    // control step, so 99 stays.
    const std::vector<Row> table = {
        {{CallStep::batch, CallStep::checks, CallStep::control}, false, offsets, 99},
        {{CallStep::checks, CallStep::batch, CallStep::control}, false, own, 99},
        {{CallStep::control, CallStep::batch, CallStep::checks}, false, offsets, 2},
        {{CallStep::control, CallStep::batch, CallStep::checks}, true, cancelled, 99},  // tested before the reset
        {{CallStep::batch, CallStep::control}, true, offsets, 99},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::Message() << row.steps.size() << " steps, first " << static_cast<int>(row.steps[0]));
        BatchPlan plan = plan_of(StructureSchedule::batch_list_first, 2);
        plan.preamble = CallPreamble{{}, BatchRule::offsets, ControlRule::test_then_reset, row.steps};
        const ControlPtr control = fresh_control();
        control->total.store(99);
        if (row.cancelled_before) control->cancel();
        const std::string what = outcome([&] {
            // The checks always throw, so the checks step reports only when it runs before the
            // batch step.
            run_structures(broken.view(), plan, control,
                           CallChecks{[] { throw std::invalid_argument("the family's check"); }},
                           [](const StructureTask&) {});
        });
        EXPECT_EQ(what, row.outcome);
        EXPECT_EQ(control->total_count(), row.total);
    }
    // The k-th checks step calls checks(k); a batch without atoms ends the call at its step.
    std::vector<int> calls;
    bool searched = false;
    BatchPlan plan = plan_of(StructureSchedule::batch_list_first, 1);
    // Step order: checks(0), control, checks(1), end_without_atoms, checks(2).
    plan.preamble = CallPreamble{{}, BatchRule::calculators, ControlRule::reset,
                                 {CallStep::checks, CallStep::control, CallStep::checks, CallStep::end_without_atoms,
                                  CallStep::checks}};
    const auto record = [&](int k) { calls.push_back(k); };
    // {0, 0} has no atoms, so the call ends at end_without_atoms. checks(2) and the callable that
    // sets searched never run.
    run_structures(grid_batch({0, 0}).view(), plan, fresh_control(), CallChecks{record},
                   [&] { searched = true; }, [](const StructureTask&) {});
    EXPECT_EQ(calls, (std::vector<int>{0, 1}));
    EXPECT_FALSE(searched);
    calls.clear();
    // With two atoms, the call passes end_without_atoms, makes all three checks calls and then
    // runs that callable.
    run_structures(grid_batch({2}).view(), plan, fresh_control(), CallChecks{record},
                   [&] { searched = true; }, [](const StructureTask&) {});
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(searched);
}

TEST(BatchDriverInOrder, ScheduleOverrideChangesOnlyWhatItSets) {
    BatchPlan plan = plan_of(StructureSchedule::batch_list_first, 5, 40);
    plan.preamble.control = ControlRule::test_then_reset;
    driver_testing::ScheduleOverride choice;
    // An override with nothing set returns the plan's schedule, thread count and threshold
    // unchanged.
    BatchPlan same = choice.applied_to(plan);
    EXPECT_EQ(same.schedule, StructureSchedule::batch_list_first);
    EXPECT_EQ(same.num_threads, 5);
    EXPECT_EQ(same.min_atoms_per_thread, 40);
    choice.schedule = StructureSchedule::structures_in_order;
    choice.num_threads = 2;
    choice.min_atoms_per_thread = 1;
    const BatchPlan changed = choice.applied_to(plan);
    EXPECT_EQ(changed.schedule, StructureSchedule::structures_in_order);
    EXPECT_EQ(changed.num_threads, 2);
    EXPECT_EQ(changed.min_atoms_per_thread, 1);
    // Fields the override does not set, such as the control rule and the cutoff, come through from
    // the plan.
    EXPECT_EQ(changed.preamble.control, ControlRule::test_then_reset);
    EXPECT_EQ(changed.cutoff, plan.cutoff);
}

TEST(BatchDriverInOrder, TaskAccessorsNameBatchAtomsUnderEverySchedule) {
    // Under both numberings (per-structure search from 0, batch list from the batch index), a
    // neighbour entry names the same batch atom and the home entry is the atom's own.
    const OwnedBatch owned = two_species({5, 9, 4});
    // One entry per schedule, in kListSchedules order, each holding the neighbour batch atoms of
    // every atom.
    std::vector<std::vector<std::vector<std::int64_t>>> by_schedule;
    for (const StructureSchedule schedule : kListSchedules) {
        std::mutex mutex;
        std::vector<std::vector<std::int64_t>> rows(static_cast<std::size_t>(owned.offsets.back()));
        run_structures(owned.view(), plan_of(schedule, 2), fresh_control(), [&](const StructureTask& task) {
            task.for_each_atom([&](std::int64_t i) {
                const NeighborView view = task.neighbors(i);
                std::vector<std::int64_t> atoms;
                int self = 0;
                for (std::int64_t k = 0; k < view.count; ++k) {
                    // neighbor_atom maps a list entry to a batch atom under either numbering. The
                    // two checks below keep it inside the task's own structure.
                    const std::int64_t j = task.neighbor_atom(view.neighbors[k]).value;
                    EXPECT_GE(j, task.first.value);
                    EXPECT_LT(j, task.first.value + task.count);
                    // by_list_row indexes a per-batch-atom array by list row, so it must give the
                    // same species as indexing by batch atom j.
                    EXPECT_EQ(task.by_list_row(owned.numbers.data())[view.neighbors[k]],
                              owned.numbers[static_cast<std::size_t>(j)]);
                    // Exactly one home entry per atom, and it names the atom's own output row.
                    if (task.is_self(view, k, i)) {
                        ++self;
                        EXPECT_EQ(j, task.output_row(i).value);
                    }
                    atoms.push_back(j);
                }
                EXPECT_EQ(self, 1);
                // Tasks on two workers fill the shared vector, so the assignment is locked.
                const std::lock_guard<std::mutex> lock(mutex);
                rows[static_cast<std::size_t>(task.output_row(i).value)] = atoms;
            });
        });
        by_schedule.push_back(rows);
    }
    // Every list schedule must give each atom the same neighbour atoms, in the same order.
    for (std::size_t k = 1; k < by_schedule.size(); ++k) EXPECT_EQ(by_schedule[k], by_schedule[0]) << k;
}

TEST(BatchDriverInOrder, TheCheckPhaseStopsAtTheFirstFailingStructure) {
    // Structures 2 and 4 fail their checks: 2's error, and nothing after it is checked. A control
    // cancelled before the phase, or by a check, ends it with CancelledError before the next.
    struct Row {
        bool cancel_first;
        std::int64_t cancels;
        std::vector<std::int64_t> checked;
        std::string expected;
    };
    // Row one: 0, 1 and 2 are checked, the empty structure 1 included, and 2's error stops the
    // phase before 4. Row two: a prior cancel checks nothing. Row three: the check of 1 cancels,
    // so 2 is never checked.
    const std::vector<Row> rows{{false, -1, {0, 1, 2}, error<std::invalid_argument>("structure 2")},
                                {true, -1, {}, describe(CancelledError())},
                                {false, 1, {0, 1}, describe(CancelledError())}};
    for (const Row& row : rows) {
        const OwnedBatch owned = grid_batch({2, 0, 3, 1, 2});
        const ControlPtr control = fresh_control();
        if (row.cancel_first) control->cancel();
        std::vector<std::int64_t> checked;
        const std::string what = outcome([&] {
            check_structures_in_order(owned.view(), control, [&](std::int64_t s) {
                checked.push_back(s);
                if (s == row.cancels) control->cancel();
                if (s == 2 || s == 4) throw std::invalid_argument("structure " + std::to_string(s));
            });
        });
        EXPECT_EQ(what, row.expected);
        EXPECT_EQ(checked, row.checked);
    }
}

TEST(BatchDriverInOrder, TheAcceptPhaseCountsEachStructureUntilTheFirstRefused) {
    // Structures 3 and 1 are refused: 1's error, after structure 0 alone was counted.
    const OwnedBatch owned = grid_batch({2, 0, 3, 1, 2});
    for (const std::int64_t refused : {std::int64_t(1), std::int64_t(-1)}) {
        const ControlPtr control = fresh_control();
        std::vector<std::int64_t> accepted;
        const std::string what = outcome([&] {
            accept_structures_in_order(owned.view(), control, [&](std::int64_t s) {
                // With refused = 1, structures 1 and 3 both throw; 1 comes first, so only 0 is
                // accepted. With -1, all five are accepted.
                if (s == refused || (refused >= 0 && s == 3)) throw std::range_error("structure " + std::to_string(s));
                accepted.push_back(s);
            });
        });
        EXPECT_EQ(what, refused >= 0 ? error<std::range_error>("structure 1") : "");
        const std::vector<std::int64_t> expected =
            refused >= 0 ? std::vector<std::int64_t>{0} : std::vector<std::int64_t>{0, 1, 2, 3, 4};
        EXPECT_EQ(accepted, expected);
        // completed_count matches the accepted structures, so a refused structure and every
        // structure after it go uncounted.
        EXPECT_EQ(control->completed_count(), static_cast<std::int64_t>(accepted.size()));
    }
}

}  // namespace
}  // namespace orbiquant
