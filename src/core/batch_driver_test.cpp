// The batch driver on its own: schedules, team sizes, cancellation points, progress, error
// carrying, and results that do not depend on the thread count.

#include "core/batch_driver.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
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
#include <tuple>
#include <vector>

#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::describe;
using testing_support::error;
using testing_support::outcome;

// Structures of the given sizes, each in its own cubic cell of edge `edge`, fully periodic, with
// atoms on a slightly irregular grid so that every atom has a different environment.
struct OwnedBatch : testing_support::BatchArrays {
    explicit OwnedBatch(const std::vector<std::int64_t>& sizes, double edge = 6.0) {
        for (const std::int64_t n : sizes) {
            for (std::int64_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(i);
                numbers.push_back(6);
                positions.insert(positions.end(), {std::fmod(0.37 * t, 1.0) * edge, std::fmod(0.61 * t + 0.1, 1.0) * edge,
                                                   std::fmod(0.83 * t + 0.2, 1.0) * edge});
            }
            cells.insert(cells.end(), {edge, 0, 0, 0.3, edge, 0, -0.2, 0.4, edge});
            pbc.insert(pbc.end(), {1, 1, 1});
            offsets.push_back(offsets.back() + n);
        }
    }
};

BatchPlan plan_of(StructureSchedule schedule, int threads, std::int64_t min_atoms = 1) {
    BatchPlan plan;
    plan.schedule = schedule;
    plan.cutoff = 3.0;
    plan.num_threads = threads;
    plan.min_atoms_per_thread = min_atoms;
    return plan;
}

ControlPtr fresh_control() { return std::make_shared<ComputeControl>(); }

// One value per atom from its neighbour entries in list order: any change of order, of the
// list rows a task hands out, or a row written twice or not at all shows in the bits.
double atom_value(const StructureTask& task, std::int64_t i) {
    const NeighborView v = task.neighbors(i);
    double sum = 0.0;
    for (std::int64_t k = 0; k < v.count; ++k) {
        if (is_self_neighbor(v.neighbors, v.shifts, static_cast<std::uint64_t>(k), task.row(i))) continue;
        const double d = std::sqrt(v.distances_squared[k]);
        sum = sum * 0.75 + d * static_cast<double>(task.neighbor_atom(v.neighbors[k]) + 1);
    }
    return sum;
}

std::vector<double> rows_of(const OwnedBatch& owned, const BatchPlan& plan) {
    const StructureBatch batch = owned.view();
    std::vector<double> out(static_cast<std::size_t>(batch.n_atoms), -1.0);
    run_structures(batch, plan, fresh_control(), [&](const StructureTask& task) {
        task.for_each_atom([&](std::int64_t i) { out[static_cast<std::size_t>(task.atom(i))] = atom_value(task, i); });
    });
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

const StructureSchedule kSchedules[] = {StructureSchedule::search_per_structure, StructureSchedule::batch_list_first,
                                        StructureSchedule::structures_in_order};
// Also the schedule without a list, for kernels that read none.
const StructureSchedule kAllSchedules[] = {StructureSchedule::search_per_structure,
                                           StructureSchedule::batch_list_first,
                                           StructureSchedule::structures_without_list,
                                           StructureSchedule::structures_in_order};
// The schedules whose workers carry the first error in time, not in structure order.
const StructureSchedule kFirstErrorInTime[] = {StructureSchedule::search_per_structure,
                                               StructureSchedule::batch_list_first,
                                               StructureSchedule::structures_without_list};
// The schedules that spread a structure worth the team over its atoms.
const StructureSchedule kSpreadingSchedules[] = {StructureSchedule::search_per_structure,
                                                 StructureSchedule::batch_list_first,
                                                 StructureSchedule::structures_without_list};
// The schedules with a list, including the one over every atom of the batch list.
const StructureSchedule kListSchedules[] = {StructureSchedule::search_per_structure, StructureSchedule::batch_list_first,
                                            StructureSchedule::structures_in_order,
                                            StructureSchedule::atoms_of_batch_list};

TEST(BatchDriver, RowsIdenticalForEveryThreadCountAndSchedule) {
    // One structure large enough for many chunks of several atoms, and a batch of structures of
    // unequal sizes (one empty).
    for (const OwnedBatch& owned : {OwnedBatch({800}, 11.5), OwnedBatch({5, 0, 17, 3, 40, 1, 9, 2, 26})}) {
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
            team.store(std::max(team.load(), omp_get_num_threads()));
            const std::lock_guard<std::mutex> lock(ids_mutex);
            ids.insert(std::this_thread::get_id());
        });
        const std::lock_guard<std::mutex> lock(mutex);
        EXPECT_LE(static_cast<int>(ids.size()), std::max(1, task.atom_threads));
        seen.push_back({task.index, task.first, task.count, task.first_row, task.atom_threads, team.load(),
                        static_cast<int>(ids.size()), std::this_thread::get_id() == caller});
    });
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.index < b.index; });
    return seen;
}

TEST(BatchDriver, OneStructureSpreadsItsAtomsOverTheRequestedTeam) {
    const OwnedBatch owned({400});
    struct Row {
        int threads;
        std::int64_t min_atoms;
        int expected_team;
    };
    const int fallback = std::min(omp_get_max_threads(), max_thread_count());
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
        {{30, 30, 30}, 8, 4, {7, 7, 7}},            // fewer structures than the team of 8
        {{30, 30, 30}, 8, 16, {1, 1, 1}},           // 90 atoms: a team of 5, each structure worth 1
        {big_and_small, 8, 16, big_and_small_teams},  // one large structure among small ones
        {{50}, 4, 1, {4}},
        {std::vector<std::int64_t>(16, 8), 4, 1, std::vector<int>(16, 1)},
    };
    for (const StructureSchedule schedule : kSpreadingSchedules) {
        for (const Row& row : table) {
            SCOPED_TRACE(::testing::Message() << "schedule " << static_cast<int>(schedule) << ", "
                                              << row.sizes.size() << " structures, " << row.threads << " threads, "
                                              << row.min_atoms << " atoms per thread");
            const OwnedBatch owned(row.sizes);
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
    const OwnedBatch owned(std::vector<std::int64_t>(16, 8));
    struct Row {
        int threads;
        std::int64_t min_atoms;
        std::size_t most_workers;
    };
    // The region over structures of either schedule that runs several structures at once.
    for (const StructureSchedule schedule :
         {StructureSchedule::search_per_structure, StructureSchedule::structures_in_order}) {
        for (const Row& row : std::vector<Row>{{4, 1, 4}, {4, 64, 2}, {4, 128, 1}, {4, 1000, 1}, {1, 1, 1}}) {
            std::mutex mutex;
            std::set<std::thread::id> ids;
            run_structures(owned.view(), plan_of(schedule, row.threads, row.min_atoms), fresh_control(),
                           [&](const StructureTask&) {
                               // Long enough that an idle worker of the team takes the next structure.
                               std::this_thread::sleep_for(std::chrono::milliseconds(2));
                               const std::lock_guard<std::mutex> lock(mutex);
                               ids.insert(std::this_thread::get_id());
                           });
            SCOPED_TRACE(::testing::Message() << static_cast<int>(schedule) << ": " << row.threads << " threads, "
                                              << row.min_atoms << " atoms per thread");
            EXPECT_LE(ids.size(), row.most_workers);
            if (row.most_workers == 1) {
                EXPECT_EQ(ids.size(), 1u);
            }
        }
    }
}

TEST(BatchDriver, ProgressCountsEveryStructureRun) {
    for (const StructureSchedule schedule : kAllSchedules) {
        for (const std::vector<std::int64_t>& sizes : std::vector<std::vector<std::int64_t>>{{}, {3}, {2, 0, 5, 1}}) {
            const OwnedBatch owned(sizes);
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
                    run_structures(OwnedBatch(sizes).view(), plan_of(schedule, threads), control,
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
        const OwnedBatch owned({2, 2, 2, 2, 2, 2});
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
            run_structures(OwnedBatch({300}).view(), plan_of(StructureSchedule::search_per_structure, threads),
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
    auto run = [](const std::vector<std::int64_t>& sizes, int threads, std::int64_t cancelling, bool count_cut_short) {
        BatchPlan plan = plan_of(StructureSchedule::batch_list_first, threads);
        plan.progress = count_cut_short ? ProgressCount::started_structures : ProgressCount::finished_structures;
        const ControlPtr control = fresh_control();
        const std::string what = outcome([&] {
            run_structures(OwnedBatch(sizes).view(), plan, control, [&](const StructureTask& task) {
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
        EXPECT_EQ(run({300, 300}, 4, 1, flag), flag ? 2 : 1);
        // One worker walks the structures in order: the one cut short counts either way.
        EXPECT_EQ(run({5, 5, 5, 5}, 1, 2, flag), 3);
    }
}

TEST(BatchDriver, OneTaskOverEveryAtomOfTheBatchList) {
    // Two structures and an empty one: one task holding every atom, over the team, with the
    // batch list; nothing counted.
    const OwnedBatch owned({40, 0, 25});
    for (const int threads : {0, 2, 3}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        const ControlPtr control = fresh_control();
        std::vector<Seen> seen;
        std::size_t rows = 0;
        run_structures(owned.view(), plan_of(StructureSchedule::atoms_of_batch_list, threads), control,
                       [&](const StructureTask& task) {
                           seen.push_back({task.index, task.first, task.count, task.first_row, task.atom_threads, 0,
                                           0, true});
                           rows = task.list.row_offsets.size();
                           EXPECT_EQ(task.atom(7), 7);
                           EXPECT_EQ(task.neighbor_atom(50), 50);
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
                       seen.push_back({task.index, task.first, task.count, task.first_row, task.atom_threads, 0, 0,
                                       true});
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
                run_structures(OwnedBatch({64}).view(), plan_of(StructureSchedule::batch_list_first, threads),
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
            run_structures(OwnedBatch({64}).view(), plan_of(StructureSchedule::batch_list_first, threads), control,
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
    for (const StructureSchedule schedule : kFirstErrorInTime) {
        for (const int threads : {1, 4}) {
            const OwnedBatch owned({3, 3, 3, 3, 3, 3, 3, 3});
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
        run_structures(OwnedBatch({500}).view(), plan_of(StructureSchedule::search_per_structure, 4), fresh_control(),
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
                [&] { run_structures(OwnedBatch(sizes).view(), plan, fresh_control(), [](const StructureTask&) {}); });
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

// structures_in_order ends as the walk of the structures in order would: the error of the first
// failing structure, whichever failed first in time.

// Waits (bounded, so that a team smaller than expected cannot hang the test) until `ready`.
void wait_until(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

BatchPlan in_order(int threads) {
    BatchPlan plan = plan_of(StructureSchedule::structures_in_order, threads);
    plan.neighbor_list = false;
    return plan;
}

TEST(BatchDriverInOrder, TheFirstFailingStructureInOrderWins) {
    // Structure 3 fails late (after 9 has failed), 9 fails at once: 3's error is raised, every
    // structure before 3 has run exactly once, and nothing is counted twice.
    const OwnedBatch owned(std::vector<std::int64_t>(12, 2));
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        const ControlPtr control = fresh_control();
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
                    if (threads > 1) wait_until([&] { return nine_failed.load(); });
                    throw std::range_error("structure 3");
                }
            });
        });
        EXPECT_EQ(what, error<std::range_error>("structure 3"));
        for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(runs[s].load(), 1) << s;
        for (std::size_t s = 0; s < 12; ++s) EXPECT_LE(runs[s].load(), 1) << s;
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
    for (const Row& row : std::vector<Row>{{2, false, 6, {0, 1, 2}, 3}, {1, true, 4, {0, 1}, 1}}) {
        const OwnedBatch owned(std::vector<std::int64_t>(8, 2));
        const ControlPtr control = fresh_control();
        std::vector<std::int64_t> ran;
        const std::string what = outcome([&] {
            run_structures(owned.view(), in_order(1), control, [&](const StructureTask& task) {
                ran.push_back(task.index);
                if (task.index == row.cancels) {
                    control->cancel();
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
    EXPECT_EQ(outcome([&] {
                  run_structures(OwnedBatch({2, 2, 2, 2, 2, 2}).view(), in_order(3), quiet,
                                 [&](const StructureTask& task) {
                                     if (task.index == 4) throw CancelledError();
                                 });
              }),
              describe(CancelledError()));
    EXPECT_FALSE(quiet->is_cancelled());
}

TEST(BatchDriverInOrder, AnErrorBeforeTheCancelledStructureWins) {
    // Structure 1 fails once 3 has cancelled (after 0 finished): the failure comes first in order.
    const OwnedBatch owned(std::vector<std::int64_t>(5, 2));
    for (const int threads : {1, 4}) {
        const ControlPtr control = fresh_control();
        std::atomic<bool> zero_done{false};
        const std::string what = outcome([&] {
            run_structures(owned.view(), in_order(threads), control, [&](const StructureTask& task) {
                if (task.index == 0) zero_done = true;
                if (task.index == 1) {
                    if (threads > 1) wait_until([&] { return control->is_cancelled(); });
                    throw std::domain_error("structure 1");
                }
                if (task.index == 3) {
                    wait_until([&] { return zero_done.load(); });
                    control->cancel();
                }
            });
        });
        EXPECT_EQ(what, error<std::domain_error>("structure 1")) << threads;
    }
}

TEST(BatchDriverInOrder, PrepareMayReadTheBatchList) {
    const OwnedBatch owned({3, 0, 4});
    BatchPlan plan = plan_of(StructureSchedule::structures_in_order, 2);
    std::int64_t rows = -1;
    std::atomic<bool> prepared_first{true};
    bool prepared = false;
    run_structures(
        owned.view(), plan, fresh_control(), [&](const NeighborList& list) {
            rows = static_cast<std::int64_t>(list.row_offsets.size());
            prepared = true;
        },
        [&](const StructureTask& task) {
            if (!prepared) prepared_first = false;
            EXPECT_EQ(task.first_row, task.first);
        });
    EXPECT_EQ(rows, 8);
    EXPECT_TRUE(prepared_first.load());
    // No list: the offsets are checked instead, and the preparation sees an empty list.
    plan.neighbor_list = false;
    run_structures(
        owned.view(), plan, fresh_control(),
        [&](const NeighborList& list) { rows = static_cast<std::int64_t>(list.row_offsets.size()); },
        [](const StructureTask&) {});
    EXPECT_EQ(rows, 0);
    OwnedBatch broken({3, 4});
    broken.offsets[1] = 5;
    broken.offsets[2] = 4;
    EXPECT_EQ(outcome([&] { run_structures(broken.view(), plan, fresh_control(), [](const StructureTask&) {}); }),
              error<std::invalid_argument>("offsets must be monotonic"));
    // A schedule that searches per structure has no batch list to give.
    plan.schedule = StructureSchedule::search_per_structure;
    EXPECT_THROW(run_structures(owned.view(), plan, fresh_control(), [](const NeighborList&) {},
                                [](const StructureTask&) {}),
                 std::logic_error);
}

// The plan's control flags, for every schedule: cancel test, reset, progress.
TEST(BatchDriver, ControlFlagsOfThePlan) {
    struct Row {
        bool cancel_before_reset, reset_control, cancelled_before;
        ProgressCount progress;
        std::string outcome;
        std::int64_t completed, total;
    };
    const std::string cancelled = describe(CancelledError());
    const std::vector<Row> table = {
        {false, false, false, ProgressCount::finished_structures, "", 10, 99},
        {false, true, false, ProgressCount::finished_structures, "", 3, 3},
        {false, true, true, ProgressCount::finished_structures, "", 3, 3},  // the reset forgets the cancel
        {true, true, true, ProgressCount::finished_structures, cancelled, 7, 99},
        {true, true, false, ProgressCount::none, "", 0, 3},
        {false, false, true, ProgressCount::finished_structures, cancelled, 7, 99},
    };
    for (const StructureSchedule schedule : kSpreadingSchedules) {
        for (const Row& row : table) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(schedule) << " " << row.cancel_before_reset << " "
                                              << row.reset_control << " " << row.cancelled_before);
            BatchPlan plan = plan_of(schedule, 2);
            plan.cancel_before_reset = row.cancel_before_reset;
            plan.reset_control = row.reset_control;
            plan.progress = row.progress;
            const ControlPtr control = fresh_control();
            control->total.store(99);
            control->completed.store(7);
            if (row.cancelled_before) control->cancel();
            const std::string what = outcome(
                [&] { run_structures(OwnedBatch({2, 3, 1}).view(), plan, control, [](const StructureTask&) {}); });
            EXPECT_EQ(what, row.outcome);
            EXPECT_EQ(control->completed_count(), row.completed);
            EXPECT_EQ(control->total_count(), row.total);
        }
    }
}

TEST(BatchDriver, SearchAndKernelHaveTheirOwnThreadRequests) {
    // One structure: its atoms go to the kernel's team whatever the search was asked for.
    BatchPlan plan = plan_of(StructureSchedule::search_per_structure, 3);
    plan.search_threads = 1;
    EXPECT_EQ(search_thread_request(plan), 1);
    const std::vector<Seen> seen = tasks_of(OwnedBatch({400}), plan);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].atom_threads, 3);
    plan.search_threads.reset();
    EXPECT_EQ(search_thread_request(plan), 3);
    // And the rows are the same for every pair of requests.
    const OwnedBatch owned({60, 7, 33});
    const std::vector<double> reference = rows_of(owned, plan_of(StructureSchedule::batch_list_first, 1));
    for (const int search : {1, 2, 5}) {
        for (const StructureSchedule schedule : kSchedules) {
            BatchPlan p = plan_of(schedule, 4);
            p.search_threads = search;
            EXPECT_TRUE(same_bits(rows_of(owned, p), reference)) << search << " " << static_cast<int>(schedule);
        }
    }
}

TEST(BatchDriver, ScheduleChoiceOverridesOnlyWhatItSets) {
    BatchPlan plan = plan_of(StructureSchedule::batch_list_first, 5, 40);
    plan.reset_control = true;
    ScheduleChoice choice;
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
    EXPECT_TRUE(changed.reset_control);
    EXPECT_EQ(changed.cutoff, plan.cutoff);
}

TEST(BatchDriver, TaskAccessorsNameBatchAtoms) {
    // Under both numberings (per-structure search from 0, batch list from the batch index), a
    // neighbour entry names the same batch atom and the home entry is the atom's own.
    const OwnedBatch owned({5, 9, 4});
    std::vector<std::vector<std::vector<std::int64_t>>> by_schedule;
    for (const StructureSchedule schedule : kSchedules) {
        std::mutex mutex;
        std::vector<std::vector<std::int64_t>> rows(static_cast<std::size_t>(owned.offsets.back()));
        run_structures(owned.view(), plan_of(schedule, 2), fresh_control(), [&](const StructureTask& task) {
            task.for_each_atom([&](std::int64_t i) {
                const NeighborView view = task.neighbors(i);
                std::vector<std::int64_t> atoms;
                int self = 0;
                for (std::int64_t k = 0; k < view.count; ++k) {
                    const std::int64_t j = task.neighbor_atom(view.neighbors[k]);
                    EXPECT_GE(j, task.first);
                    EXPECT_LT(j, task.first + task.count);
                    EXPECT_EQ(task.of_neighbor(owned.numbers, view.neighbors[k]), owned.numbers[static_cast<std::size_t>(j)]);
                    if (task.is_self(view, k, i)) {
                        ++self;
                        EXPECT_EQ(j, task.atom(i));
                    }
                    atoms.push_back(j);
                }
                EXPECT_EQ(self, 1);
                const std::lock_guard<std::mutex> lock(mutex);
                rows[static_cast<std::size_t>(task.atom(i))] = atoms;
            });
        });
        by_schedule.push_back(rows);
    }
    for (std::size_t k = 1; k < by_schedule.size(); ++k) EXPECT_EQ(by_schedule[k], by_schedule[0]) << k;
}

}  // namespace
}  // namespace orbiquant
