// Periodic images in unusual cells: unequal edges, thin and skewed cells, cutoffs far below or
// above the cell, unwrapped and non-finite positions, and the search tables built for them.

#include "core/neighbor_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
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

// Edges of three different lengths, so that the three directions need different image
// counts (2 along b, 1 along a and c): an exchange of two directions' counts loses images.
TEST(NeighborList, NonCubicStructureMatchesBruteForceOnEveryThreadCount) {
    const Cell cell = {300.0, 0.0, 0.0, 0.4, 3.2, 0.0, -0.7, 0.3, 11.0};
    const OwnedBatch b = single(cell, random_positions(cell, 1056, 41));
    const double cutoff = 5.0;
    const NeighborList serial = build(b, 1, false, true, cutoff);
    expect_consistent(b, serial, true);
    for (std::int64_t i = 0; i < b.atoms(); i += 53) {
        double margin = kInf;
        const std::vector<Key> expected = brute_force_row(b, 0, i, cutoff, 3, margin);
        ASSERT_GT(margin, 1e-9) << "a pair sits on the cutoff; pick other positions";
        EXPECT_EQ(row_keys(serial, i), expected) << "row " << i;
    }
    for (const int threads : {2, 3, 8, 0}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        expect_identical(build(b, threads, false, true, cutoff), serial);
    }
    expect_identical(build(b, 3, true, true, cutoff), build(b, 1, true, true, cutoff));
}

// The awkward cells of the table tests: how thin, how skewed, how far some atoms lie outside the
// cell, and whether the atoms sit on lattice points with lattice-distance cutoffs.
struct OddCells {
    const char* name;
    double thin;    // length of the c axis against the others
    double tilt;    // largest off-diagonal part of the cell
    int unwrap;     // cells added to some atoms' fractional coordinates
    bool lattice;   // atoms on lattice points, cutoff a lattice distance
};

// `structures` random cells of kind c, of 1 to `max_atoms` atoms, a repeated atom in some and a
// non-finite one in others; each structure's cutoff goes to `cutoffs`: a lattice distance (an
// edge, a face diagonal), or a random reach from 1 to 1 + `reach`.
OwnedBatch odd_cells_batch(const OddCells& c, int structures, int max_atoms, double reach, std::mt19937& rng,
                           std::vector<double>& cutoffs) {
    std::uniform_real_distribution<double> length(2.0, 6.0), unit(0.0, 1.0), sign(-1.0, 1.0);
    OwnedBatch b;
    for (int s = 0; s < structures; ++s) {
        Cell cell;
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) cell[3 * r + k] = r == k ? length(rng) : c.tilt * length(rng) * sign(rng);
        }
        for (int k = 0; k < 3; ++k) cell[6 + k] *= c.thin;
        const int n = 1 + s % max_atoms;
        std::vector<Vec3> positions;
        for (int j = 0; j < n; ++j) {
            Vec3 u = {unit(rng), unit(rng), unit(rng)};
            if (c.lattice) u = {std::floor(3 * u[0]) / 2, std::floor(3 * u[1]) / 2, std::floor(3 * u[2]) / 2};
            if (c.unwrap != 0 && j % 2 == 1) u[j % 3] += c.unwrap;
            positions.push_back(cartesian(cell, u));
        }
        if (s % 7 == 3) positions.push_back(positions.front());
        if (s % 11 == 5) positions.push_back({kNaN, 0.0, 1.0});
        append_structure(b, cell, positions);
        const Vec3 edge = {cell[3 * (s % 3)], cell[3 * (s % 3) + 1], cell[3 * (s % 3) + 2]};
        const double along = std::sqrt((edge[0] * edge[0] + edge[1] * edge[1]) + edge[2] * edge[2]);
        cutoffs.push_back(c.lattice || s % 4 == 0 ? along * (s % 2 == 0 ? 1.0 : 0.5) : 1.0 + reach * unit(rng));
    }
    return b;
}

// The plain passes of a small box build the same table as the candidates and their sort, so the
// rows scanned from it are the same entry for entry: on skewed, thin and unwrapped cells, atoms
// on lattice points with cutoffs equal to lattice distances, repeated atoms and a non-finite one.
TEST(NeighborList, SmallBoxTableEqualsTheGeneralTable) {
    const OddCells cases[] = {
        {"skewed", 1.0, 0.45, 0, false},  {"thin", 0.15, 0.2, 0, false},
        {"unwrapped", 1.0, 0.3, 2, false}, {"lattice points", 1.0, 0.0, 0, true},
        {"thin unwrapped", 0.3, 0.4, -3, false},
    };
    std::mt19937 rng(5);
    for (const OddCells& c : cases) {
        std::vector<double> cutoffs;
        const OwnedBatch b = odd_cells_batch(c, 300, 9, 6.0, rng, cutoffs);
        const StructureBatch view = b.view();
        int compared = 0;
        for (std::int64_t s = 0; s < b.structures(); ++s) {
            SCOPED_TRACE(::testing::Message() << c.name << " structure " << s);
            const NeighborRequest request{cutoffs[static_cast<std::size_t>(s)], 1, false, true};
            neighbor_search::SearchTables general;
            neighbor_search::prepare_tables(general, view, s, request, 1, neighbor_search::TableForm::general);
            if (!general.empty && general.dense) ++compared;
            // The selection form (where the processor has it) and the form that places images one by one.
            for (const auto form : {neighbor_search::TableForm::small, neighbor_search::TableForm::small_portable}) {
                SCOPED_TRACE(form == neighbor_search::TableForm::small ? "small" : "small_portable");
                neighbor_search::SearchTables small;
                neighbor_search::prepare_tables(small, view, s, request, 1, form);
                ASSERT_EQ(small.empty, general.empty);
                ASSERT_EQ(small.dense, general.dense);
                if (general.empty || !general.dense) continue;
                expect_same_table(small, general);
            }
        }
        EXPECT_GT(compared, 200) << c.name;
    }
}

// Boxes of tens of thousands of translations (a cutoff many cells wide) on both sides of the
// most the selection numbers in 16 bits: every small form still builds the general table.
TEST(NeighborList, SmallBoxFormsOfVeryWideBoxesEqualTheGeneralTable) {
    const struct {
        double cutoff;
        std::int64_t translations;  // (2 n + 1)^3
    } cases[] = {{14.5, 29791}, {16.2, 42875}};
    const OwnedBatch b = single(cubic(1.0), {{0.0, 0.0, 0.0}, {0.3, 0.1, 0.7}});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cutoff " << c.cutoff);
        const NeighborRequest request{c.cutoff, 1, false, true};
        neighbor_search::SearchTables general;
        neighbor_search::prepare_tables(general, b.view(), 0, request, 1, neighbor_search::TableForm::general);
        ASSERT_TRUE(general.dense);
        ASSERT_FALSE(general.empty);
        for (const auto form : {neighbor_search::TableForm::small, neighbor_search::TableForm::small_portable}) {
            neighbor_search::SearchTables small;
            neighbor_search::prepare_tables(small, b.view(), 0, request, 1, form);
            ASSERT_EQ(static_cast<std::int64_t>(small.translations.size()), c.translations);
            expect_same_table(small, general);
        }
    }
}

// Every row of a table, entry for entry: neighbours, shifts, vectors and squared distances.
struct TableRows {
    std::vector<std::int64_t> counts;
    std::vector<std::int32_t> neighbors, shifts;
    std::vector<double> vectors, distances_squared;
};

TableRows rows_of(const neighbor_search::SearchTables& t) {
    TableRows rows;
    neighbor_search::ScanScratch scratch;
    for (std::int64_t i = 0; i < t.n; ++i) {
        const std::int64_t found = neighbor_search::collect_centre(t, i, scratch);
        const std::size_t at = rows.neighbors.size(), k = static_cast<std::size_t>(found);
        rows.counts.push_back(found);
        rows.neighbors.resize(at + k);
        rows.shifts.resize(3 * (at + k));
        rows.vectors.resize(3 * (at + k));
        rows.distances_squared.resize(at + k);
        const NeighborArrays out{nullptr, rows.neighbors.data(), rows.shifts.data(), rows.vectors.data(),
                                 rows.distances_squared.data()};
        neighbor_search::emit_centre(t, i, scratch.accepted.data(), found, out, static_cast<std::int64_t>(at));
    }
    return rows;
}

// The table of the images some centre accepts gives every row of the general table, entry for
// entry, and holds no more images than the rows have entries: thin, skewed, unwrapped cells, atoms
// on lattice points at lattice-distance cutoffs, repeated atoms and a non-finite one.
TEST(NeighborList, AcceptedImageTableGivesTheRowsOfTheGeneralTable) {
    const OddCells cases[] = {
        {"skewed", 1.0, 0.45, 0, false},   {"thin", 0.02, 0.2, 0, false}, {"unwrapped", 1.0, 0.3, 2, false},
        {"lattice points", 1.0, 0.0, 0, true}, {"thin unwrapped", 0.05, 0.4, -3, false},
    };
    std::mt19937 rng(11);
    for (const OddCells& c : cases) {
        std::vector<double> cutoffs;
        const OwnedBatch b = odd_cells_batch(c, 60, 7, 8.0, rng, cutoffs);
        const StructureBatch view = b.view();
        int compared = 0;
        for (std::int64_t s = 0; s < b.structures(); ++s) {
            SCOPED_TRACE(::testing::Message() << c.name << " structure " << s);
            const NeighborRequest request{cutoffs[static_cast<std::size_t>(s)], 1, false, true};
            neighbor_search::SearchTables general, accepted;
            neighbor_search::prepare_tables(general, view, s, request, 1, neighbor_search::TableForm::general);
            neighbor_search::prepare_tables(accepted, view, s, request, 1, neighbor_search::TableForm::accepted);
            ASSERT_EQ(accepted.empty, general.empty);
            if (general.empty || !general.dense) continue;
            ++compared;
            const TableRows want = rows_of(general), got = rows_of(accepted);
            ASSERT_EQ(got.counts, want.counts);
            EXPECT_EQ(got.neighbors, want.neighbors);
            EXPECT_EQ(got.shifts, want.shifts);
            EXPECT_TRUE(same_table_bits(got.vectors, want.vectors));
            EXPECT_TRUE(same_table_bits(got.distances_squared, want.distances_squared));
            EXPECT_LE(accepted.px.size(), want.neighbors.size());
            EXPECT_LE(accepted.px.size(), general.px.size());
        }
        EXPECT_GT(compared, 40) << c.name;
    }
}

TEST(NeighborList, TinyCutoffOverWideCell) {
    // Millions of bins per axis: only occupied bins can be kept.
    const OwnedBatch b = single(cubic(100.0), {{1, 2, 3},
                                               {50, 10, 70},
                                               {99, 99, 0.5},
                                               {20, 80, 40},
                                               {99.99995, 50, 50},
                                               {0.00002, 50, 50},
                                               {1, 2, 3.00005}});
    const NeighborList serial = build(b, 1, false, true, 1e-4);
    expect_consistent(b, serial, true);
    for (std::int64_t i = 1; i < 4; ++i) {
        EXPECT_EQ(row_keys(serial, i), (std::vector<Key>{Key{static_cast<std::int32_t>(i), 0, 0, 0}})) << "row " << i;
    }
    EXPECT_EQ(row_keys(serial, 0), (std::vector<Key>{Key{0, 0, 0, 0}, Key{6, 0, 0, 0}}));
    EXPECT_EQ(row_keys(serial, 6), (std::vector<Key>{Key{0, 0, 0, 0}, Key{6, 0, 0, 0}}));
    // Across the boundary: 0.00007 apart through the image of the cell.
    EXPECT_EQ(row_keys(serial, 4), (std::vector<Key>{Key{4, 0, 0, 0}, Key{5, 1, 0, 0}}));
    EXPECT_EQ(row_keys(serial, 5), (std::vector<Key>{Key{4, -1, 0, 0}, Key{5, 0, 0, 0}}));
    for (const int threads : {2, 3}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        expect_identical(build(b, threads, false, true, 1e-4), serial);
    }
    // Spread atoms only: every row is its self entry.
    const OwnedBatch spread = single(cubic(100.0), {{1, 2, 3}, {50, 10, 70}, {99, 99, 0.5}, {20, 80, 40}});
    for (const bool prune : {false, true}) {
        const NeighborList list = build(spread, 1, prune, true, 1e-4);
        EXPECT_EQ(list.row_offsets, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(list.neighbors, (std::vector<std::int32_t>{0, 1, 2, 3}));
        EXPECT_EQ(list.distances_squared, std::vector<double>(4, 0.0));
    }
}

// Entries of a row as (neighbour, image relative to the centre), rounded for set comparison.
using RelativeKey = std::tuple<std::int32_t, long long, long long, long long>;
std::vector<RelativeKey> relative_keys(const NeighborList& list, std::int64_t atom) {
    const NeighborView row = neighbors_of(list, atom);
    std::vector<RelativeKey> keys;
    for (std::int64_t k = 0; k < row.count; ++k) {
        const double* v = row.vectors + 3 * k;
        keys.emplace_back(row.neighbors[k], std::llround(v[0] * 1e6), std::llround(v[1] * 1e6),
                          std::llround(v[2] * 1e6));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(NeighborList, UnwrappedPositionsFindTheSameImages) {
    struct Row {
        const char* description;
        std::int64_t atom;
        std::array<int, 3> lattice_shift;
    };
    const std::vector<Row> table = {
        {"atom 2 moved by +3 a", 2, {3, 0, 0}},
        {"atom 0 moved by +3 (a + b + c)", 0, {3, 3, 3}},
        {"atom 4 moved by -3 b + 3 c", 4, {0, -3, 3}},
    };
    const OwnedBatch wrapped = single(kTriclinic, random_positions(kTriclinic, 5, 21));
    const double cutoff = 2.9;
    const NeighborList reference = build(wrapped, 1, false, true, cutoff);
    for (const Row& row : table) {
        OwnedBatch moved = wrapped;
        const Vec3 t = cartesian(kTriclinic, {double(row.lattice_shift[0]), double(row.lattice_shift[1]),
                                              double(row.lattice_shift[2])});
        for (int d = 0; d < 3; ++d) moved.positions[3 * row.atom + d] += t[d];
        for (const bool prune : {false, true}) {
            for (const int threads : {1, 2}) {
                SCOPED_TRACE(::testing::Message() << row.description << " prune " << prune << " threads " << threads);
                const NeighborList list = build(moved, threads, prune, true, cutoff);
                expect_consistent(moved, list, true);
                for (std::int64_t i = 0; i < wrapped.atoms(); ++i) {
                    EXPECT_EQ(relative_keys(list, i), relative_keys(reference, i)) << "row " << i;
                }
            }
        }
    }
}

TEST(NeighborList, NonFinitePositionGivesAnEmptyRowListedNowhere) {
    struct Row {
        const char* description;
        Vec3 bad;
    };
    const std::vector<Row> table = {
        {"NaN x", {kNaN, 1.0, 1.0}},
        {"NaN everywhere", {kNaN, kNaN, kNaN}},
        {"+inf y", {1.0, kInf, 1.0}},
        {"-inf z", {1.0, 1.0, -kInf}},
    };
    const std::vector<Vec3> good = random_positions(cubic(3.0), 3, 31);
    const OwnedBatch without = single(cubic(3.0), good);
    const double cutoff = 2.5;
    for (const Row& row : table) {
        const OwnedBatch with = single(cubic(3.0), {good[0], row.bad, good[1], good[2]});
        for (const bool prune : {false, true}) {
            const NeighborList reference = build(without, 1, prune, true, cutoff);
            for (const int threads : {1, 2}) {
                SCOPED_TRACE(::testing::Message() << row.description << " prune " << prune << " threads " << threads);
                const NeighborList list = build(with, threads, prune, true, cutoff);
                EXPECT_EQ(neighbors_of(list, 1).count, 0);
                EXPECT_EQ(std::count(list.neighbors.begin(), list.neighbors.end(), 1), 0);
                // The other rows are those of the structure without the bad atom.
                const std::int64_t remap[] = {0, -1, 1, 2};
                for (const std::int64_t i : {0, 2, 3}) {
                    std::vector<Key> keys = row_keys(list, i);
                    for (Key& k : keys) std::get<0>(k) = static_cast<std::int32_t>(remap[std::get<0>(k)]);
                    std::sort(keys.begin(), keys.end());
                    EXPECT_EQ(keys, row_keys(reference, remap[i])) << "row " << i;
                }
            }
        }
        const NeighborList lonely = build(single(cubic(3.0), {row.bad}), 1, false, true, cutoff);
        EXPECT_EQ(lonely.row_offsets, (std::vector<std::int64_t>{0, 0}));
    }
}

}  // namespace
}  // namespace orbiquant
