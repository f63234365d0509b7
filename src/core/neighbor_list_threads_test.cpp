// The neighbour search on teams of threads: the same bits for every thread count, the team it
// starts, and cancellation.

#include "core/neighbor_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list_test_support.hpp"
#include "core/neighbor_rows.hpp"
#include "core/neighbor_tables.hpp"
#include "core/structure_batch.hpp"
#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using namespace neighbor_testing;

TEST(NeighborList, ThreadCountsGiveIdenticalArrays) {
    const OwnedBatch b = rattled_bcc(6, 7);  // 432 atoms
    ASSERT_EQ(b.atoms(), 432);
    const double cutoff = 3.1;
    double margin = kInf;
    std::vector<std::vector<Key>> expected;
    for (std::int64_t i = 0; i < b.atoms(); ++i) expected.push_back(brute_force_row(b, 0, i, cutoff, 1, margin));
    ASSERT_GT(margin, 1e-9);
    for (const bool prune : {false, true}) {
        for (const bool shifts : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "prune " << prune << " shifts " << shifts);
            const NeighborList serial = build(b, 1, prune, shifts, cutoff);
            expect_consistent(b, serial, shifts);
            if (shifts) {
                for (std::int64_t i = 0; i < b.atoms(); ++i) {
                    ASSERT_EQ(row_keys(serial, i), expected[i]) << "row " << i;
                }
            }
            for (const int threads : {2, 3, 7, 0}) {
                SCOPED_TRACE(::testing::Message() << "threads " << threads);
                expect_identical(build(b, threads, prune, shifts, cutoff), serial);
            }
        }
    }
}

TEST(NeighborList, LargeStructureThreadCountsGiveIdenticalArrays) {
    // 2744 atoms x 27 translations: enough images for the multi-threaded image and bin passes.
    const int reps = 14;
    const double edge = 1.5 * reps;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> rattle(-0.1, 0.1);
    std::vector<Vec3> positions;
    for (int i = 0; i < reps; ++i) {
        for (int j = 0; j < reps; ++j) {
            for (int k = 0; k < reps; ++k) {
                positions.push_back({1.5 * i + rattle(rng), 1.5 * j + rattle(rng), 1.5 * k + rattle(rng)});
            }
        }
    }
    const OwnedBatch b = single(cubic(edge), positions);
    const NeighborList serial = build(b, 1, false, true, 2.0);
    expect_consistent(b, serial, true);
    for (const int threads : {2, 7, 0}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        expect_identical(build(b, threads, false, true, 2.0), serial);
    }
}

// The tables of a structure large enough that the atom passes, the candidates and the bin sort
// are all split over the team are those of one thread, bit for bit, NaN atoms among them; so are
// those of a mid-sized structure whose binning and image candidates go to the team.
TEST(NeighborList, TablesOfALargeStructureAreTheSameOnEveryTeam) {
    const struct {
        Cell box;
        std::size_t atoms;
        double cutoff;
        std::size_t min_images;
    } cases[] = {{cubic(72.0), 70000, 2.5, 70000}, {cubic(40.0), 11000, 6.0, 16384}};
    for (const auto& c : cases) {
        std::vector<Vec3> positions = random_positions(c.box, c.atoms, 47);
        for (const std::size_t i : {std::size_t(3), c.atoms / 3, c.atoms / 2 + 1, c.atoms - 1}) {
            positions[i][i % 3] = kNaN;
        }
        const OwnedBatch b = single(c.box, positions);
        for (const bool prune : {false, true}) {
            const NeighborRequest request{c.cutoff, 1, prune, true};
            neighbor_search::SearchTables serial;
            neighbor_search::prepare_tables(serial, b.view(), 0, request, 1);
            ASSERT_GT(serial.px.size(), c.min_images);
            for (const int threads : {2, 3, 8}) {
                SCOPED_TRACE(::testing::Message() << c.atoms << " atoms, prune " << prune << " threads " << threads);
                neighbor_search::SearchTables team;
                neighbor_search::prepare_tables(team, b.view(), 0, request, threads);
                expect_same_table(team, serial);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(team.lo[k], serial.lo[k]);
                    EXPECT_EQ(team.width[k], serial.width[k]);
                }
                EXPECT_TRUE(same_table_bits(team.finite_atoms, serial.finite_atoms));
                EXPECT_TRUE(same_table_bits(team.x, serial.x));
            }
        }
    }
}

// Atoms without a finite position spread over a structure large enough that the atoms are
// gathered and binned by several threads: each chunk's atoms must land at their own places.
TEST(NeighborList, NonFiniteAtomsOfALargeStructureOnEveryTeam) {
    const Cell box = cubic(40.0);
    const std::vector<Vec3> good = random_positions(box, 12000, 43);
    const std::vector<std::size_t> bad_at = {0, 1, 4999, 5000, 5001, 8190, 8191, 12003};
    // NaN only: an infinite coordinate widens its axis to a single bin, and the search to n^2.
    const std::vector<Vec3> bad = {{kNaN, 1.0, 1.0}, {1.0, kNaN, 1.0}, {kNaN, kNaN, kNaN}, {1.0, 1.0, kNaN},
                                   {kNaN, 2.0, 3.0}, {2.0, kNaN, 3.0}, {2.0, 3.0, kNaN},  {kNaN, kNaN, 0.5}};
    std::vector<Vec3> positions;
    std::vector<std::int64_t> remap;  // atom of `with` -> atom of `without`, -1 for a bad one
    for (std::size_t g = 0, k = 0; g < good.size() || k < bad.size();) {
        if (k < bad.size() && positions.size() == bad_at[k]) {
            positions.push_back(bad[k++]);
            remap.push_back(-1);
        } else {
            positions.push_back(good[g]);
            remap.push_back(static_cast<std::int64_t>(g++));
        }
    }
    const OwnedBatch with = single(box, positions);
    const OwnedBatch without = single(box, good);
    const double cutoff = 2.0;
    for (const bool prune : {false, true}) {
        const NeighborList reference = build(without, 1, prune, true, cutoff);
        const NeighborList serial = build(with, 1, prune, true, cutoff);
        for (std::int64_t i = 0; i < with.atoms(); ++i) {
            SCOPED_TRACE(::testing::Message() << "prune " << prune << " row " << i);
            if (remap[i] < 0) {
                ASSERT_EQ(neighbors_of(serial, i).count, 0);
                ASSERT_EQ(std::count(serial.neighbors.begin(), serial.neighbors.end(), i), 0);
                continue;
            }
            std::vector<Key> keys = row_keys(serial, i);
            for (Key& k : keys) std::get<0>(k) = static_cast<std::int32_t>(remap[std::get<0>(k)]);
            std::sort(keys.begin(), keys.end());
            ASSERT_EQ(keys, row_keys(reference, remap[i]));
        }
        for (const int threads : {2, 3, 8, 0}) {
            SCOPED_TRACE(::testing::Message() << "prune " << prune << " threads " << threads);
            expect_identical(build(with, threads, prune, true, cutoff), serial);
            expect_identical(build(without, threads, prune, true, cutoff), reference);
        }
    }
}

TEST(NeighborList, PreCancelledControl) {
    struct Row {
        const char* description;
        OwnedBatch batch;
        int threads;
        std::int64_t structure;  // >= 0: build_structure_neighbor_list for it
        bool throws;
    };
    const std::vector<Row> table = {
        {"one structure, serial", rattled_bcc(3, 1), 1, -1, true},
        {"one structure, two-pass", rattled_bcc(3, 1), 2, -1, true},
        {"one structure, default team", rattled_bcc(3, 1), 0, -1, true},
        {"one structure without atoms, serial", single(cubic(3), {}), 1, -1, true},
        {"one structure without atoms, two-pass", single(cubic(3), {}), 2, -1, true},
        {"several structures, serial", mixed_batch(), 1, -1, true},
        {"several structures, parallel", mixed_batch(), 3, -1, true},
        {"several structures, default team", mixed_batch(), 0, -1, true},
        {"structure 2 alone, serial", mixed_batch(), 1, 2, true},
        {"structure 2 alone, two-pass", mixed_batch(), 2, 2, true},
        {"zero structures, serial", zero_structures(3), 1, -1, false},
        {"zero structures, parallel", zero_structures(3), 4, -1, false},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.description);
        const ControlPtr control = std::make_shared<ComputeControl>();
        control->cancel();
        const StructureBatch batch = row.batch.view();
        const std::string got = outcome([&] {
            if (row.structure >= 0) {
                build_structure_neighbor_list(batch, static_cast<std::uint64_t>(row.structure), control, row.threads,
                                              kMixedCutoff, false, true);
            } else {
                build_neighbor_list(batch, control, row.threads, false, true, kMixedCutoff);
            }
        });
        EXPECT_EQ(got, row.throws ? kCancelled : "");
        EXPECT_TRUE(control->is_cancelled());

        // A control that is set but not cancelled changes nothing.
        if (row.structure < 0) {
            const ControlPtr idle = std::make_shared<ComputeControl>();
            expect_identical(build(row.batch, row.threads, false, true, kMixedCutoff, idle),
                             build(row.batch, row.threads, false, true, kMixedCutoff));
        }
    }
}

// Structures are skipped once the control is cancelled, so a singular cell after a cancel
// is never searched: the call ends with CancelledError, on any schedule.
TEST(NeighborList, CancelledBeforeALaterSingularCell) {
    OwnedBatch b = mixed_batch();
    std::fill(b.cells.begin() + 9 * 4, b.cells.begin() + 9 * 5, 0.0);
    for (const int threads : {1, 3, 0}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        EXPECT_EQ(outcome([&] { build(b, threads, false, true, kMixedCutoff); }),
                  error<std::invalid_argument>(kSingular));
        const ControlPtr control = std::make_shared<ComputeControl>();
        control->cancel();
        EXPECT_EQ(outcome([&] { build(b, threads, false, true, kMixedCutoff, control); }), kCancelled);
        NeighborList out;
        EXPECT_EQ(outcome([&] {
                      build_neighbor_list_into(out, b.view(), control, NeighborRequest{kMixedCutoff, threads, true, true});
                  }),
                  kCancelled);
    }
}

// Threads of this process.
int task_count() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

// The team a search starts is the thread request, lowered only where the work is small. Each
// case runs in a fresh process, whose thread count grows by exactly the team's size less one.
TEST(NeighborListDeathTest, TeamFollowsTheThreadRequestAndTheWork) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* description;
        OwnedBatch batch;
        int threads;
        int extra_threads;
    };
    const std::vector<Row> table = {
        {"one structure, one thread", rattled_bcc(12, 3), 1, 0},
        {"one structure, two threads", rattled_bcc(12, 3), 2, 1},
        {"one structure, three threads", rattled_bcc(12, 3), 3, 2},
        {"small structure: one thread whatever the request", rattled_bcc(2, 3), 4, 0},
        {"small batch: one thread whatever the request", mixed_batch(), 4, 0},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.description);
        EXPECT_EXIT(
            {
                // ThreadSanitizer starts a thread of its own with the process's first one.
                std::thread([] {}).join();
                const int before = task_count();
                build(row.batch, row.threads, false, true, 3.1);
                std::_Exit(task_count() - before);
            },
            ::testing::ExitedWithCode(row.extra_threads), "");
    }
}

}  // namespace
}  // namespace orbiquant

namespace orbiquant {
namespace {

using namespace neighbor_testing;

// One or two atoms in a cell 1e-5 thick: rows of hundreds of thousands of entries each, which a
// team splits into pieces of the scan, or, for a lone atom, writes straight from its accepted
// images without a table. Every team gives the arrays of one thread appending the structure to a
// list (from a table), and each row holds every image within the cutoff (by brute force over the
// columns of translations).
TEST(NeighborList, ThinCellRowsAreTheSameOnEveryTeam) {
    const Cell thin = {5.0, 0, 0, 0, 5.0, 0, 0, 0, 1e-5};
    const std::vector<Vec3> two = {{0.0, 0.0, 0.0}, {1.3, 2.1, 0.4e-5}};
    for (const std::size_t atoms : {std::size_t(1), std::size_t(2)}) {
        SCOPED_TRACE(::testing::Message() << atoms << " atoms");
        const std::vector<Vec3> positions(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(atoms));
        const OwnedBatch b = single(thin, positions);
        const double cutoff = 3.0;
        const NeighborList serial = build(b, 1, false, true, cutoff);
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads);
            if (threads > 1) expect_identical(build(b, threads, false, true, cutoff), serial);
            for (const bool shifts : {true, false}) {
                NeighborList lone = build_structure_neighbor_list(b.view(), 0, nullptr, threads, cutoff, false, shifts);
                if (!shifts) {
                    EXPECT_TRUE(lone.shifts.empty());
                    lone.shifts = serial.shifts;
                }
                lone.cutoff = serial.cutoff;
                expect_identical(lone, serial);
            }
        }
        const std::int64_t nc = 300002;
        for (std::size_t i = 0; i < atoms; ++i) {
            std::vector<Key> want;
            for (std::size_t j = 0; j < atoms; ++j) {
                for (int na = -1; na <= 1; ++na) {
                    for (int nb = -1; nb <= 1; ++nb) {
                        for (std::int64_t k = -nc; k <= nc; ++k) {
                            const double v[3] = {positions[j][0] + 5.0 * na - positions[i][0],
                                                 positions[j][1] + 5.0 * nb - positions[i][1],
                                                 positions[j][2] + 1e-5 * static_cast<double>(k) - positions[i][2]};
                            if ((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2] <= cutoff * cutoff) {
                                want.emplace_back(static_cast<std::int32_t>(j), na, nb, static_cast<int>(k));
                            }
                        }
                    }
                }
            }
            std::sort(want.begin(), want.end());
            ASSERT_GT(want.size(), 500000u);
            EXPECT_EQ(row_keys(serial, static_cast<std::int64_t>(i)), want) << "row " << i;
        }
    }
}

}  // namespace
}  // namespace orbiquant

namespace orbiquant {
namespace {

using namespace neighbor_testing;

// A cancel that comes while the long rows of a thin cell are written (here from the allocator,
// once the rows are counted) ends the search with CancelledError, from one thread or a team.
TEST(NeighborList, CancelWhileThinCellRowsAreWrittenEndsTheSearch) {
    const Cell thin = {5.0, 0, 0, 0, 5.0, 0, 0, 0, 1e-5};
    const OwnedBatch b = single(thin, {{0.0, 0.0, 0.0}, {1.3, 2.1, 0.4e-5}});
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        const ControlPtr control = std::make_shared<ComputeControl>();
        NeighborList list;
        const NeighborAllocator allocate = [&](std::int64_t total) {
            control->cancel();
            list.row_offsets.assign(static_cast<std::size_t>(b.atoms()) + 1, 0);
            list.neighbors.resize(static_cast<std::size_t>(total));
            list.shifts.resize(static_cast<std::size_t>(3 * total));
            list.vectors.resize(static_cast<std::size_t>(3 * total));
            list.distances_squared.resize(static_cast<std::size_t>(total));
            return NeighborArrays{list.row_offsets.data(), list.neighbors.data(), list.shifts.data(),
                                  list.vectors.data(), list.distances_squared.data()};
        };
        EXPECT_EQ(outcome([&] {
                      build_neighbor_list_to(b.view(), control, NeighborRequest{3.0, threads, false, true}, allocate);
                  }),
                  kCancelled);
    }
}

}  // namespace
}  // namespace orbiquant
