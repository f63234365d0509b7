// The batch driver on its own: schedules, team sizes, cancellation points, progress, error
// carrying, and results that do not depend on the thread count.

#include "core/batch_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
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

using testing_support::grid_batch;
using testing_support::OwnedBatch;

// One value per atom from its neighbour entries in list order: any change of order, of the
// list rows a task hands out, or a row written twice or not at all shows in the bits.
double atom_value(const StructureTask& task, std::int64_t i) {
    const NeighborView v = task.neighbors(i);
    double sum = 0.0;
    for (std::int64_t k = 0; k < v.count; ++k) {
        if (is_self_neighbor(v.neighbors, v.shifts, static_cast<std::uint64_t>(k), task.row(i).value)) continue;
        const double d = std::sqrt(v.distances_squared[k]);
        sum = sum * 0.75 + d * static_cast<double>(task.neighbor_atom(v.neighbors[k]).value + 1);
    }
    return sum;
}

std::vector<double> rows_of(const OwnedBatch& owned, const BatchPlan& plan) {
    const StructureBatch batch = owned.view();
    std::vector<double> out(static_cast<std::size_t>(batch.n_atoms), -1.0);
    run_structures(batch, plan, fresh_control(), [&](const StructureTask& task) {
        task.for_each_atom(
            [&](std::int64_t i) { out[static_cast<std::size_t>(task.output_row(i).value)] = atom_value(task, i); });
    });
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

const StructureSchedule kSchedules[] = {StructureSchedule::search_per_structure, StructureSchedule::batch_list_first};
// Also the schedule without a list, for kernels that read none.
const StructureSchedule kAllSchedules[] = {StructureSchedule::search_per_structure,
                                           StructureSchedule::batch_list_first,
                                           StructureSchedule::structures_without_list};
// The schedules with a list, including the one over every atom of the batch list.
const StructureSchedule kListSchedules[] = {StructureSchedule::search_per_structure, StructureSchedule::batch_list_first,
                                            StructureSchedule::atoms_of_batch_list};

TEST(BatchDriver, RowsIdenticalForEveryThreadCountAndSchedule) {
    // One structure large enough for many chunks of several atoms, and a batch of structures of
    // unequal sizes (one empty).
    for (const OwnedBatch& owned : {grid_batch({800}, 11.5), grid_batch({5, 0, 17, 3, 40, 1, 9, 2, 26})}) {
        const std::vector<double> reference = rows_of(owned, plan_of(StructureSchedule::search_per_structure, 1));
        EXPECT_TRUE(std::none_of(reference.begin(), reference.end(), [](double v) { return v < 0.0; }));
        for (const StructureSchedule schedule : kListSchedules) {
            for (const int threads : {1, 2, 3, 5, 8, 13}) {
                for (const std::int64_t min_atoms : {1, 16, 200}) {
                    SCOPED_TRACE(::testing::Message() << "schedule " << static_cast<int>(schedule) << " threads "
                                                      << threads << " min atoms " << min_atoms);
                    EXPECT_TRUE(same_bits(rows_of(owned, plan_of(schedule, threads, min_atoms)), reference));
                }
            }
        }
    }
}

// The tasks a schedule hands out, and the team each task's atoms ran on.
struct Seen {
    std::int64_t index, first, count, first_row;
    int atom_threads;
    int team;     // team size seen inside the atom loop
    int workers;  // distinct threads that ran its atoms
    bool on_caller;  // the kernel ran on the thread that called run_structures
};

std::vector<Seen> tasks_of(const OwnedBatch& owned, const BatchPlan& plan) {
    std::mutex mutex;
    std::vector<Seen> seen;
    const std::thread::id caller = std::this_thread::get_id();
    run_structures(owned.view(), plan, fresh_control(), [&](const StructureTask& task) {
        std::atomic<int> team{1};
        std::mutex ids_mutex;
        std::set<std::thread::id> ids;
        task.for_each_atom([&](std::int64_t) {
            team.store(std::max(team.load(), current_team_size()));
            const std::lock_guard<std::mutex> lock(ids_mutex);
            ids.insert(std::this_thread::get_id());
        });
        const std::lock_guard<std::mutex> lock(mutex);
        EXPECT_LE(static_cast<int>(ids.size()), std::max(1, task.atom_threads));
        seen.push_back({task.index, task.first.value, task.count, task.first_row.value, task.atom_threads, team.load(),
                        static_cast<int>(ids.size()), std::this_thread::get_id() == caller});
    });
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.index < b.index; });
    return seen;
}

TEST(BatchDriver, OneStructureSpreadsItsAtomsOverTheRequestedTeam) {
    const OwnedBatch owned = grid_batch({400});
    struct Row {
        int threads;
        std::int64_t min_atoms;
        int expected_team;
    };
    const int fallback = std::min(default_thread_count(), max_thread_count());
    const std::vector<Row> table = {
        {1, 1, 1},   {3, 1, 3},     {3, 16, 3},  {8, 100, 4}, {8, 400, 1},
        {8, 401, 1}, {5, 80, 5},    {5, 81, 4},  {0, 1, fallback},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::Message() << row.threads << " threads, " << row.min_atoms << " atoms per thread");
        const std::vector<Seen> seen = tasks_of(owned, plan_of(StructureSchedule::search_per_structure, row.threads,
                                                              row.min_atoms));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, 0);
        EXPECT_EQ(seen[0].count, 400);
        EXPECT_EQ(seen[0].first_row, 0);
        EXPECT_EQ(seen[0].atom_threads, row.expected_team);
        EXPECT_EQ(seen[0].team, row.expected_team);
    }
}

TEST(BatchDriver, StructuresWorthTheTeamSpreadTheirAtomsTheOthersRunOnOneWorker) {
    // A structure spreads its atoms when the batch has fewer structures than the team, or when it
    // holds more than an even share of the batch's atoms; its team follows the small-work rule.
    struct Row {
        std::vector<std::int64_t> sizes;
        int threads;
        std::int64_t min_atoms;
        std::vector<int> teams;  // atom_threads of each structure; above 1 means spread
    };
    std::vector<std::int64_t> big_and_small(21, 5);
    big_and_small[3] = 1000;
    std::vector<int> big_and_small_teams(21, 1);
    big_and_small_teams[3] = 8;
    const std::vector<Row> table = {
        {{4, 0, 7, 2, 9}, 4, 1, {1, 1, 4, 1, 4}},   // 22 atoms: 7 and 9 exceed a share of 5
        {{4, 0, 7, 2, 9}, 1, 1, {1, 1, 1, 1, 1}},   // one thread: nothing spreads
        {{10, 4, 6}, 2, 1, {1, 1, 1}},             // exactly an even share (10 of 20) is not more
        {{11, 4, 5}, 2, 1, {2, 1, 1}},             // one atom more is
        {{30, 30, 30}, 8, 4, {7, 7, 7}},            // fewer structures than the team of 8
        {{30, 30, 30}, 8, 16, {1, 1, 1}},           // 90 atoms: a team of 5, each structure worth 1
        {big_and_small, 8, 16, big_and_small_teams},  // one large structure among small ones
        {{50}, 4, 1, {4}},
        {std::vector<std::int64_t>(16, 8), 4, 1, std::vector<int>(16, 1)},
    };
    for (const StructureSchedule schedule : kAllSchedules) {
        for (const Row& row : table) {
            SCOPED_TRACE(::testing::Message() << "schedule " << static_cast<int>(schedule) << ", "
                                              << row.sizes.size() << " structures, " << row.threads << " threads, "
                                              << row.min_atoms << " atoms per thread");
            const OwnedBatch owned = grid_batch(row.sizes);
            const std::vector<Seen> seen = tasks_of(owned, plan_of(schedule, row.threads, row.min_atoms));
            ASSERT_EQ(seen.size(), row.sizes.size());
            const bool lone_search = schedule == StructureSchedule::search_per_structure && row.sizes.size() == 1;
            for (std::size_t s = 0; s < seen.size(); ++s) {
                EXPECT_EQ(seen[s].index, static_cast<std::int64_t>(s));
                EXPECT_EQ(seen[s].first, owned.offsets[s]);
                EXPECT_EQ(seen[s].count, row.sizes[s]);
                // A structure searched alone numbers its own atoms from 0 (a lone one is the whole
                // batch); the batch list keeps batch rows.
                const bool own_rows = schedule == StructureSchedule::search_per_structure && !lone_search;
                EXPECT_EQ(seen[s].first_row, own_rows ? 0 : owned.offsets[s]);
                EXPECT_EQ(seen[s].atom_threads, row.teams[s]) << "structure " << s;
                // Spread structures run on the calling thread, one after another, the others'
                // atoms on their worker alone.
                if (row.teams[s] > 1) {
                    EXPECT_LE(seen[s].team, row.teams[s]);
                    EXPECT_TRUE(seen[s].on_caller) << "structure " << s;
                } else {
                    EXPECT_LE(seen[s].workers, 1);
                }
            }
        }
    }
}

TEST(BatchDriver, StructuresAreSharedOverTheTeamAboveTheThreshold) {
    // 16 structures of 8 atoms: the threshold in atoms decides how many workers take part.
    const OwnedBatch owned = grid_batch(std::vector<std::int64_t>(16, 8));
    struct Row {
        int threads;
        std::int64_t min_atoms;
        std::size_t most_workers;
    };
    for (const Row& row : std::vector<Row>{{4, 1, 4}, {4, 64, 2}, {4, 128, 1}, {4, 1000, 1}, {1, 1, 1}}) {
        std::mutex mutex;
        std::set<std::thread::id> ids;
        run_structures(owned.view(), plan_of(StructureSchedule::search_per_structure, row.threads, row.min_atoms),
                       fresh_control(), [&](const StructureTask&) {
                           // Long enough that an idle worker of the team takes the next structure.
                           std::this_thread::sleep_for(std::chrono::milliseconds(2));
                           const std::lock_guard<std::mutex> lock(mutex);
                           ids.insert(std::this_thread::get_id());
                       });
        SCOPED_TRACE(::testing::Message() << row.threads << " threads, " << row.min_atoms << " atoms per thread");
        EXPECT_LE(ids.size(), row.most_workers);
        if (row.most_workers == 1) {
            EXPECT_EQ(ids.size(), 1u);
        }
    }
}

TEST(BatchDriver, ProgressCountsEveryStructureRun) {
    for (const StructureSchedule schedule : kAllSchedules) {
        for (const std::vector<std::int64_t>& sizes : std::vector<std::vector<std::int64_t>>{{}, {3}, {2, 0, 5, 1}}) {
            const OwnedBatch owned = grid_batch(sizes);
            const ControlPtr control = fresh_control();
            control->total.store(99);
            std::atomic<int> calls{0};
            run_structures(owned.view(), plan_of(schedule, 3), control, [&](const StructureTask&) { ++calls; });
            EXPECT_EQ(calls.load(), static_cast<int>(sizes.size()));
            EXPECT_EQ(control->completed_count(), static_cast<std::int64_t>(sizes.size()));
            EXPECT_EQ(control->total_count(), 99);  // the caller resets, not the driver
        }
    }
}

TEST(BatchDriver, CancelledBeforehandRunsNothing) {
    for (const StructureSchedule schedule : kAllSchedules) {
        for (const std::vector<std::int64_t>& sizes : std::vector<std::vector<std::int64_t>>{{6}, {2, 3, 4}}) {
            for (const int threads : {1, 3}) {
                const ControlPtr control = fresh_control();
                control->cancel();
                std::atomic<int> calls{0}, atoms{0};
                const std::string what = outcome([&] {
                    run_structures(grid_batch(sizes).view(), plan_of(schedule, threads), control,
                                   [&](const StructureTask& task) {
                                       ++calls;
                                       task.for_each_atom([&](std::int64_t) { ++atoms; });
                                   });
                });
                EXPECT_EQ(what, describe(CancelledError()));
                EXPECT_EQ(atoms.load(), 0);
                EXPECT_EQ(control->completed_count(), 0);
                // A cancelled search throws before a lone structure's kernel; skipped structures never run.
                EXPECT_EQ(calls.load(), 0);
            }
        }
    }
}

TEST(BatchDriver, CancelInsideAKernelSkipsTheRestAndThrowsAfterwards) {
    // One worker walks the structures in order: the cancel in structure 2 lets 0 to 2 count and
    // skips 3 and later.
    for (const StructureSchedule schedule : kAllSchedules) {
        const OwnedBatch owned = grid_batch({2, 2, 2, 2, 2, 2});
        const ControlPtr control = fresh_control();
        std::vector<std::int64_t> ran;
        const std::string what = outcome([&] {
            run_structures(owned.view(), plan_of(schedule, 1), control, [&](const StructureTask& task) {
                ran.push_back(task.index);
                if (task.index == 2) control->cancel();
            });
        });
        EXPECT_EQ(what, describe(CancelledError()));
        EXPECT_EQ(ran, (std::vector<std::int64_t>{0, 1, 2}));
        EXPECT_EQ(control->completed_count(), 3);
    }
    // One structure: atom 0 cancels, every other atom waits for that, so each worker ends with the
    // atom it holds; the structure is not counted.
    for (const int threads : {1, 4}) {
        const ControlPtr control = fresh_control();
        std::atomic<int> atoms{0};
        const std::string what = outcome([&] {
            run_structures(grid_batch({300}).view(), plan_of(StructureSchedule::search_per_structure, threads),
                           control, [&](const StructureTask& task) {
                               task.for_each_atom([&](std::int64_t i) {
                                   ++atoms;
                                   if (i == 0) control->cancel();
                                   while (!control->is_cancelled()) std::this_thread::yield();
                               });
                           });
        });
        EXPECT_EQ(what, describe(CancelledError()));
        EXPECT_GE(atoms.load(), 1);
        EXPECT_LE(atoms.load(), threads);
        EXPECT_EQ(control->completed_count(), 0);
    }
}

TEST(BatchDriver, AStructureCutShortCountsAsThePlanSays) {
    // Atom 0 of structure `cancelling` cancels and every other atom waits for that.
    auto run = [](const std::vector<std::int64_t>& sizes, int threads, std::int64_t cancelling, bool count_cut_short,
                  StructureSchedule schedule = StructureSchedule::batch_list_first) {
        BatchPlan plan = plan_of(schedule, threads);
        plan.count_cut_short = count_cut_short;
        const ControlPtr control = fresh_control();
        const std::string what = outcome([&] {
            run_structures(grid_batch(sizes).view(), plan, control, [&](const StructureTask& task) {
                task.for_each_atom([&](std::int64_t i) {
                    if (task.index == cancelling && i == 0) control->cancel();
                    if (task.index == cancelling) {
                        while (!control->is_cancelled()) std::this_thread::yield();
                    }
                });
            });
        });
        EXPECT_EQ(what, describe(CancelledError()));
        return control->completed_count();
    };
    for (const bool flag : {false, true}) {
        SCOPED_TRACE(flag ? "counting cut-short structures" : "counting finished structures");
        // A spread structure counts only with the flag.
        EXPECT_EQ(run({300}, 4, 0, flag), flag ? 1 : 0);
        // So does a lone structure searched alone.
        EXPECT_EQ(run({300}, 4, 0, flag, StructureSchedule::search_per_structure), flag ? 1 : 0);
        EXPECT_EQ(run({300}, 1, 0, flag, StructureSchedule::search_per_structure), flag ? 1 : 0);
        EXPECT_EQ(run({300, 300}, 4, 1, flag), flag ? 2 : 1);
        // One worker walks the structures in order: the one cut short counts either way.
        EXPECT_EQ(run({5, 5, 5, 5}, 1, 2, flag), 3);
    }
}

TEST(BatchDriver, OneTaskOverEveryAtomOfTheBatchList) {
    // Two structures and an empty one: one task holding every atom, over the team, with the
    // batch list; nothing counted.
    const OwnedBatch owned = grid_batch({40, 0, 25});
    for (const int threads : {0, 2, 3}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        const ControlPtr control = fresh_control();
        std::vector<Seen> seen;
        std::size_t rows = 0;
        run_structures(owned.view(), plan_of(StructureSchedule::atoms_of_batch_list, threads), control,
                       [&](const StructureTask& task) {
                           seen.push_back({task.index, task.first.value, task.count, task.first_row.value,
                                           task.atom_threads, 0, 0, true});
                           rows = task.list.row_offsets.size();
                           EXPECT_EQ(task.output_row(7).value, 7);
                           EXPECT_EQ(task.neighbor_atom(50).value, 50);
                       });
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].index, -1);
        EXPECT_EQ(seen[0].first, 0);
        EXPECT_EQ(seen[0].count, 65);
        EXPECT_EQ(seen[0].first_row, 0);
        EXPECT_EQ(seen[0].atom_threads, threads_for_work(resolve_thread_count(threads), 65, 1));
        EXPECT_EQ(rows, 66u);
        EXPECT_EQ(control->completed_count(), 0);
    }
    // A thread request of 1: the structures with atoms one after another, each searched alone.
    const ControlPtr control = fresh_control();
    std::vector<Seen> seen;
    run_structures(owned.view(), plan_of(StructureSchedule::atoms_of_batch_list, 1), control,
                   [&](const StructureTask& task) {
                       seen.push_back({task.index, task.first.value, task.count, task.first_row.value,
                                       task.atom_threads, 0, 0, true});
                       EXPECT_EQ(task.list.row_offsets.size(), static_cast<std::size_t>(task.count) + 1);
                   });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].index, 0);
    EXPECT_EQ(seen[1].index, 2);
    EXPECT_EQ(seen[1].first, 40);
    EXPECT_EQ(seen[1].count, 25);
    EXPECT_EQ(seen[1].first_row, 0);
    EXPECT_EQ(seen[1].atom_threads, 1);
    EXPECT_EQ(control->completed_count(), 0);
}

TEST(BatchDriver, ChunksOfAStructureCoverItsRangeOnceOnEveryTeam) {
    for (const int threads : {1, 3, 8}) {
        for (const std::int64_t n : {0, 1, 7, 100, 1001}) {
            for (const std::int64_t chunk : {1, 16, 2000}) {
                SCOPED_TRACE(::testing::Message() << threads << " threads, " << n << " items, chunks of " << chunk);
                std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
                std::atomic<bool> aligned{true};
                run_structures(grid_batch({64}).view(), plan_of(StructureSchedule::batch_list_first, threads),
                               fresh_control(), [&](const StructureTask& task) {
                                   task.for_each_chunk(n, chunk, [&](std::int64_t begin, std::int64_t end) {
                                       if (begin % chunk != 0 || (end != n && end - begin != chunk)) aligned = false;
                                       for (std::int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
                                   });
                               });
                EXPECT_TRUE(aligned.load());
                EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h == 1; }));
            }
        }
    }
    // No chunk starts once the control is cancelled.
    for (const int threads : {1, 4}) {
        const ControlPtr control = fresh_control();
        std::atomic<int> chunks{0};
        const std::string what = outcome([&] {
            run_structures(grid_batch({64}).view(), plan_of(StructureSchedule::batch_list_first, threads), control,
                           [&](const StructureTask& task) {
                               task.for_each_chunk(1000, 1, [&](std::int64_t, std::int64_t) {
                                   ++chunks;
                                   control->cancel();
                               });
                           });
        });
        EXPECT_EQ(what, describe(CancelledError()));
        EXPECT_GE(chunks.load(), 1);
        EXPECT_LE(chunks.load(), threads);
    }
}

TEST(BatchDriver, FirstWorkerErrorIsRethrownUnchangedBeforeCancellation) {
    for (const StructureSchedule schedule : kAllSchedules) {
        for (const int threads : {1, 4}) {
            const OwnedBatch owned = grid_batch({3, 3, 3, 3, 3, 3, 3, 3});
            const ControlPtr control = fresh_control();
            const std::string what = outcome([&] {
                run_structures(owned.view(), plan_of(schedule, threads), control, [&](const StructureTask& task) {
                    if (task.index == 5) {
                        control->cancel();  // an error wins over the cancellation it comes with
                        throw std::domain_error("structure five");
                    }
                });
            });
            EXPECT_EQ(what, error<std::domain_error>("structure five"));
        }
    }
    // From an atom of a lone structure spread over a team.
    const std::string what = outcome([&] {
        run_structures(grid_batch({500}).view(), plan_of(StructureSchedule::search_per_structure, 4), fresh_control(),
                       [&](const StructureTask& task) {
                           task.for_each_atom([&](std::int64_t i) {
                               if (i == 333) throw std::overflow_error("atom 333");
                           });
                       });
    });
    EXPECT_EQ(what, error<std::overflow_error>("atom 333"));
}

TEST(BatchDriver, SearchErrorsReachTheCaller) {
    BatchPlan plan = plan_of(StructureSchedule::search_per_structure, 2);
    plan.cutoff = -1.0;
    for (const StructureSchedule schedule : kSchedules) {
        plan.schedule = schedule;
        for (const std::vector<std::int64_t>& sizes : std::vector<std::vector<std::int64_t>>{{4}, {4, 4}}) {
            const std::string what = outcome(
                [&] { run_structures(grid_batch(sizes).view(), plan, fresh_control(), [](const StructureTask&) {}); });
            EXPECT_EQ(what, error<std::invalid_argument>("neighbor cutoff must be finite and positive"));
        }
    }
}

// The schedules with a per-call preparation step and without a list.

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

TEST(BatchDriver, OneThreadFormOverAtomsChecksTheOffsetsAndSkipsEmptyStructures) {
    Batch b;
    b.offsets = {0, 3, 2};
    BatchPlan plan;
    plan.schedule = StructureSchedule::atoms_of_batch_list;
    plan.cutoff = 1.5;
    plan.num_threads = 1;
    std::atomic<int> prepared{0}, ran{0};
    auto run = [&] {
        run_structures(b.view(), plan, fresh_control(), [&] { ++prepared; }, [&](const StructureTask&) { ++ran; });
    };
    EXPECT_EQ(outcome(run), error<std::invalid_argument>("offsets must be monotonic"));
    EXPECT_EQ(prepared.load(), 0);
    // An empty structure is never searched, so its singular cell goes unnoticed.
    b.offsets = {0, 0, 3};
    std::fill(b.cells.begin(), b.cells.begin() + 9, 0.0);
    EXPECT_EQ(outcome(run), "");
    EXPECT_EQ(prepared.load(), 1);
    EXPECT_EQ(ran.load(), 1);
}

// A structure computed in blocks of atoms hands every atom the row the whole list has, in both
// forms of the atom loop, on one thread or a team, and never holds the whole list.
TEST(BatchDriver, AtomBlocksHandEveryAtomItsWholeRow) {
    const OwnedBatch owned = grid_batch({400});
    const StructureBatch batch = owned.view();
    const ControlPtr control = fresh_control();
    const NeighborList whole = build_neighbor_list(batch, control, 1, false, true, 3.0);
    const StructureTask whole_task = StructureTask::over_batch_list(batch, 0, whole, 1, control);
    std::vector<double> expected(400);
    for (std::int64_t i = 0; i < 400; ++i) expected[static_cast<std::size_t>(i)] = atom_value(whole_task, i);
    const std::size_t budget = std::size_t(200) << 10;
    for (const int threads : {1, 4}) {
        for (const std::int64_t chunk : {std::int64_t(1), std::int64_t(7), std::int64_t(400)}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads << " chunk " << chunk);
            NeighborList list;
            const AtomBlocks blocks(batch, control, NeighborRequest{3.0, threads, false, true}, list, budget);
            const StructureTask task = StructureTask::over_batch_list(batch, 0, list, threads, control, &blocks);
            std::vector<double> plain(400, -1.0), chunked(400, -1.0);
            std::atomic<std::size_t> largest{0};
            std::atomic<bool> chunks_right{true};
            task.for_each_atom([&](std::int64_t i) {
                plain[static_cast<std::size_t>(i)] = atom_value(task, i);
                const std::size_t held = list.neighbors.size();
                std::size_t seen = largest.load();
                while (held > seen && !largest.compare_exchange_weak(seen, held)) {
                }
            });
            task.for_each_atom_chunked(chunk, [&](std::int64_t i, std::int64_t c) {
                chunked[static_cast<std::size_t>(i)] = atom_value(task, i);
                if (c != i / chunk) chunks_right = false;
            });
            EXPECT_TRUE(same_bits(plain, expected));
            EXPECT_TRUE(same_bits(chunked, expected));
            EXPECT_TRUE(chunks_right.load());
            // Blocks of one atom at least: a chunk of 400 atoms is one block of the whole list.
            EXPECT_LT(largest.load(), whole.neighbors.size());
            EXPECT_LE(largest.load() * 48 + 8 * 401, budget);
        }
    }
}

// A lone structure whose list is expected to pass half the list budget is computed in blocks,
// a smaller one from its whole list: 10,000 and 20,000 atoms in a 40 A cell at cutoff 5 expect
// about 38 and 151 MiB (48 bytes an entry), on either side of 128 MiB. The kernel reads no rows,
// so only the search of the smaller one runs.
TEST(BatchDriver, ALoneStructureTakesBlocksAboveHalfTheListBudget) {
    struct Row {
        std::int64_t atoms;
        bool blocks;
    };
    for (const Row& row : std::vector<Row>{{10000, false}, {20000, true}}) {
        SCOPED_TRACE(::testing::Message() << row.atoms << " atoms");
        const OwnedBatch owned = grid_batch({row.atoms}, 40.0);
        BatchPlan plan = plan_of(StructureSchedule::search_per_structure, 2);
        plan.cutoff = 5.0;
        int tasks = 0;
        bool blocks = false;
        run_structures(owned.view(), plan, fresh_control(), [&](const StructureTask& task) {
            ++tasks;
            blocks = task.blocks != nullptr;
        });
        EXPECT_EQ(tasks, 1);
        EXPECT_EQ(blocks, row.blocks);
    }
}

// A cancel while a block's rows are searched ends the atom loop with CancelledError.
TEST(BatchDriver, AtomBlocksStopAtACancel) {
    const OwnedBatch owned = grid_batch({400});
    const StructureBatch batch = owned.view();
    const ControlPtr control = fresh_control();
    NeighborList list;
    const AtomBlocks blocks(batch, control, NeighborRequest{3.0, 1, false, true}, list, std::size_t(200) << 10);
    const StructureTask task = StructureTask::over_batch_list(batch, 0, list, 1, control, &blocks);
    std::int64_t ran = 0;
    const std::string got = outcome([&] {
        task.for_each_atom([&](std::int64_t) {
            if (++ran == 10) control->cancel();
        });
    });
    EXPECT_EQ(got, error<CancelledError>("descriptor computation cancelled"));
    EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace orbiquant

namespace orbiquant {
namespace {

// The same 24,000 random atoms (a 40 A cube of them) in their own cube and in one twice as long
// each way: the mean density of the larger cell promises an eighth of the list, yet the rows hold
// about as many entries. The driver counts them, so both take blocks within the list budget, and
// every atom still sees its whole row.
TEST(BatchDriver, LoneStructureSizesItsBlocksFromTheCountedRows) {
    const std::int64_t n = 24000;
    std::vector<double> positions(3 * static_cast<std::size_t>(n));
    std::uint64_t state = 88172645463325252ull;
    for (double& p : positions) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        p = 40.0 * static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    }
    const std::vector<std::int32_t> numbers(static_cast<std::size_t>(n), 1), pbc(3, 1);
    const std::int64_t offsets[2] = {0, n};
    for (const double edge : {40.0, 80.0}) {
        SCOPED_TRACE(::testing::Message() << "cube " << edge);
        const double cell[9] = {edge, 0, 0, 0, edge, 0, 0, 0, edge};
        const StructureBatch batch{numbers.data(), positions.data(), cell, pbc.data(), offsets, 1, n};
        const NeighborList whole = build_neighbor_list(batch, fresh_control(), 1, false, true, 5.0);
        ASSERT_GT(static_cast<double>(whole.neighbors.size() * neighbor_entry_bytes(true)),
                  0.5 * neighbor_list_budget_bytes);
        const ControlPtr control = fresh_control();
        const StructureTask whole_task = StructureTask::over_batch_list(batch, 0, whole, 1, control);
        BatchPlan plan = plan_of(StructureSchedule::search_per_structure, 2);
        plan.cutoff = 5.0;
        std::vector<double> got(static_cast<std::size_t>(n), -1.0);
        std::atomic<bool> in_blocks{true}, rows_right{true};
        std::atomic<std::size_t> largest{0};
        run_structures(batch, plan, control, [&](const StructureTask& task) {
            if (task.blocks == nullptr) in_blocks = false;
            task.for_each_atom([&](std::int64_t i) {
                got[static_cast<std::size_t>(i)] = atom_value(task, i);
                if (task.neighbors(i).count != whole_task.neighbors(i).count) rows_right = false;
                const std::size_t held = task.list.neighbors.size();
                std::size_t seen = largest.load();
                while (held > seen && !largest.compare_exchange_weak(seen, held)) {
                }
            });
        });
        EXPECT_TRUE(in_blocks.load());
        EXPECT_TRUE(rows_right.load());
        EXPECT_LE(largest.load() * 48 + 8 * static_cast<std::size_t>(n + 1), neighbor_list_budget_bytes);
        std::vector<double> expected(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) expected[static_cast<std::size_t>(i)] = atom_value(whole_task, i);
        EXPECT_TRUE(same_bits(got, expected));
    }
}

}  // namespace
}  // namespace orbiquant

namespace orbiquant {
namespace {

// A plan whose output is `out` (rows of `cols`, one per atom) with `part` unwritten.
BatchPlan plan_with_output(StructureSchedule schedule, int threads, ControlRule rule, std::vector<double>& out,
                           std::int64_t rows, std::int64_t cols, UnwrittenPart part) {
    BatchPlan plan = plan_of(schedule, threads);
    plan.preamble.control = rule;
    plan.output = {out.data(), {rows, cols, part}};
    return plan;
}

TEST(BatchDriver, TheOutputIsClearedAfterTheControlStepBeforeAnyKernel) {
    // Per rule, with a control cancelled before the call began: a reset forgets the cancel, and the
    // clearing that follows it runs whole; the other rules end the call at the control step, before
    // any clearing. The kernel sees the cleared rows.
    const OwnedBatch owned = grid_batch({3, 4});
    struct Case {
        ControlRule rule;
        bool completes;
    };
    const Case cases[] = {{ControlRule::reset, true}, {ControlRule::test_then_reset, false},
                          {ControlRule::never_reset, false}};
    for (const Case& c : cases) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(c.rule) << " on " << threads);
            std::vector<double> out(14, 7.0);
            const ControlPtr caller = fresh_control();
            caller->cancel();
            const ControlPtr control = ComputeControl::for_call(caller);  // the call begins after the cancel
            std::atomic<bool> saw_old{false};
            int checked = 0;
            const BatchPlan plan = plan_with_output(StructureSchedule::batch_list_first, threads, c.rule, out, 7, 2,
                                                    UnwrittenPart::all);
            const std::string what = outcome([&] {
                run_structures(owned.view(), plan, control, CallChecks{[&] {
                                   // The family's checks come before the clearing.
                                   checked = 1;
                                   EXPECT_EQ(out[0], 7.0);
                               }},
                               [&](const StructureTask& task) {
                                   task.for_each_atom([&](std::int64_t i) {
                                       const std::size_t r = static_cast<std::size_t>(task.output_row(i).value);
                                       if (out[2 * r] != 0.0 || out[2 * r + 1] != 0.0) saw_old = true;
                                       out[2 * r] = 1.0;
                                   });
                               });
            });
            EXPECT_EQ(checked, 1);
            EXPECT_FALSE(saw_old.load());
            if (c.completes) {
                EXPECT_EQ(what, "");
                for (std::size_t r = 0; r < 7; ++r) EXPECT_TRUE(out[2 * r] == 1.0 && out[2 * r + 1] == 0.0) << r;
            } else {
                EXPECT_EQ(what, describe(CancelledError()));
                EXPECT_EQ(std::count(out.begin(), out.end(), 7.0), 14);
            }
        }
    }
}

TEST(BatchDriver, ACancelDuringTheClearingEndsTheCallBeforeAnyKernel) {
    // A cancel made since the call began is never forgotten: the clearing stops at its next
    // chunk, and the call ends with CancelledError, nothing searched or run. A checks step after
    // the reset stands for a cancel that lands just then.
    const OwnedBatch owned = grid_batch({3, 4});
    const std::int64_t cols = 4 * result_clearing_chunk;
    std::vector<double> out(static_cast<std::size_t>(7 * cols), 7.0);
    BatchPlan plan = plan_with_output(StructureSchedule::batch_list_first, 1, ControlRule::reset, out, 7, cols,
                                      UnwrittenPart::all);
    plan.preamble.steps = {CallStep::batch, CallStep::checks, CallStep::control, CallStep::checks};
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        std::fill(out.begin(), out.end(), 7.0);
        const ControlPtr caller = fresh_control();
        const ControlPtr control = ComputeControl::for_call(caller);
        int kernels = 0;
        const std::string what = outcome([&] {
            run_structures(owned.view(), plan, control, CallChecks{[&](int k) {
                               if (k == 1 && cancel) caller->cancel();
                           }},
                           [&](const StructureTask&) { ++kernels; });
        });
        EXPECT_EQ(what, cancel ? describe(CancelledError()) : "");
        EXPECT_EQ(kernels, cancel ? 0 : 2);
        EXPECT_EQ(out.front(), cancel ? 7.0 : 0.0);  // cancelled: no chunk started
    }
}

}  // namespace
}  // namespace orbiquant
