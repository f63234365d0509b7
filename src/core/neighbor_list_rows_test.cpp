// The neighbour list's rows: known rows of small structures, brute force, pruning, the join of
// the structures of a batch, rows of a range of atoms, and the forms that write into given storage.

#include "core/neighbor_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list_test_support.hpp"
#include "core/neighbor_rows.hpp"
#include "core/neighbor_tables.hpp"
#include "core/parallel.hpp"
#include "core/structure_batch.hpp"
#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using namespace neighbor_testing;

// Each atom count is tried, and even with atoms present the batch has no structures to search. The
// offsets still get one slot per atom plus one, all zero: 4 atoms give {0, 0, 0, 0, 0}. Every
// entry array stays empty, and the requested cutoff is still recorded.
TEST(NeighborList, EmptyBatchHasZeroRowOffsets) {
    for (const int n_atoms : {0, 1, 4}) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << n_atoms << " atoms, threads " << threads);
            // The arguments after the batch are threads, prune, shifts and cutoff, in that order,
            // as in every build call in these tests.
            const NeighborList list = build(zero_structures(n_atoms), threads, false, true, 2.5);
            EXPECT_EQ(list.cutoff, 2.5);
            EXPECT_EQ(list.row_offsets, std::vector<std::int64_t>(static_cast<std::size_t>(n_atoms) + 1, 0));
            EXPECT_TRUE(list.neighbors.empty());
            EXPECT_TRUE(list.shifts.empty());
            EXPECT_TRUE(list.vectors.empty());
            EXPECT_TRUE(list.distances_squared.empty());
        }
    }
}

// The cell edge is 3 and the cutoff is 1, so the nearest translated image is 3 away and only the
// atom itself is left: neighbour 0, zero shift, zero vector, distance squared 0. Pruning never
// removes this home entry.
TEST(NeighborList, OneAtomCubicThreeCutoffOneIsSelfOnly) {
    const OwnedBatch b = single(cubic(3.0), {{0, 0, 0}});
    for (const int threads : {1, 2}) {
        for (const bool prune : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads << " prune " << prune);
            const NeighborList list = build(b, threads, prune, true, 1.0);
            EXPECT_EQ(list.row_offsets, (std::vector<std::int64_t>{0, 1}));
            EXPECT_EQ(list.neighbors, (std::vector<std::int32_t>{0}));
            EXPECT_EQ(list.shifts, (std::vector<std::int32_t>{0, 0, 0}));
            EXPECT_EQ(list.vectors, (std::vector<double>{0, 0, 0}));
            EXPECT_EQ(list.distances_squared, (std::vector<double>{0}));
            // The view of row 0 points into the list's arrays, and is_self_neighbor recognises
            // entry 0 as atom 0 with a zero shift.
            const NeighborView row = neighbors_of(list, 0);
            ASSERT_EQ(row.count, 1);
            EXPECT_TRUE(is_self_neighbor(row.neighbors, row.shifts, 0, 0));
        }
    }
}

// One atom in a cell of edge 2 with cutoff 2 puts all six face images at distance squared 4, which
// equals the cutoff squared 4. So entries exactly at the cutoff are included, giving six images
// plus the home entry.
TEST(NeighborList, SevenEntriesAtExactlyTheCutoffInScanOrder) {
    // Images at -2 lie in the bin below the centre's, those at +2 in the centre's own bin
    // after the home image: the z, y, x scan gives this order.
    const std::vector<std::int32_t> shifts = {0, 0, -1, 0, -1, 0, -1, 0, 0, 0, 0, 0,
                                              0, 0, 1,  0, 1,  0, 1,  0, 0};
    std::vector<double> vectors;
    // The cell's rows are (2,0,0), (0,2,0) and (0,0,2), so each vector is just twice its shift:
    // shift (0,0,-1) gives vector (0,0,-2).
    for (const std::int32_t s : shifts) vectors.push_back(2.0 * s);
    const OwnedBatch b = single(cubic(2.0), {{0, 0, 0}});
    for (const int threads : {1, 2, 3, 0}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        const NeighborList list = build(b, threads, false, true, 2.0);
        EXPECT_EQ(list.row_offsets, (std::vector<std::int64_t>{0, 7}));
        EXPECT_EQ(list.neighbors, std::vector<std::int32_t>(7, 0));
        EXPECT_EQ(list.shifts, shifts);
        EXPECT_EQ(list.vectors, vectors);
        // The home image sits fourth in scan order, so its zero distance is the fourth value among
        // six 4s.
        EXPECT_EQ(list.distances_squared, (std::vector<double>{4, 4, 4, 0, 4, 4, 4}));
        const NeighborView row = neighbors_of(list, 0);
        // Only entry 3, the zero shift back to atom 0, counts as the atom itself.
        for (std::uint64_t k = 0; k < 7; ++k) EXPECT_EQ(is_self_neighbor(row.neighbors, row.shifts, k, 0), k == 3);

        // Without shifts, the same seven vectors are stored, the zero one included; only the shift
        // triples are dropped.
        const NeighborList bare = build(b, threads, false, false, 2.0);
        EXPECT_TRUE(bare.shifts.empty());
        EXPECT_EQ(bare.vectors, vectors);
    }
}

// Pruning keeps a translated image only if some atom lies strictly inside the cutoff from it.
// Images that sit exactly on the cutoff with nothing nearer are removed.
TEST(NeighborList, PruningKeepsAnImageAtTheCutoffOnlyWhenAnAtomIsStrictlyCloser) {
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        // Alone, every translated image lies exactly one cutoff from the only atom: all go.
        const NeighborList alone = build(single(cubic(2.0), {{0, 0, 0}}), threads, true, true, 2.0);
        // All six face images of the lone atom are 2 from it and from nothing nearer, so only the
        // home entry stays.
        EXPECT_EQ(alone.row_offsets, (std::vector<std::int64_t>{0, 1}));
        EXPECT_EQ(alone.shifts, (std::vector<std::int32_t>{0, 0, 0}));

        // With a second atom at (1, 0, 0), the image of atom 0 at (2, 0, 0) is 1 away from
        // it and stays; the one at (-2, 0, 0) and those along y and z have nobody closer.
        const OwnedBatch pair = single(cubic(2.0), {{0, 0, 0}, {1, 0, 0}});
        // Keys are (neighbour, shift a, b, c). Atom 1 at (1,0,0) and its -x image at (-1,0,0) are
        // each 1 from the centre, so both stay. Atom 1's ±y and ±z images are √5 away, beyond the
        // cutoff.
        const NeighborList pruned = build(pair, threads, true, true, 2.0);
        const std::vector<Key> expected = {Key{0, 0, 0, 0}, Key{0, 1, 0, 0}, Key{1, -1, 0, 0}, Key{1, 0, 0, 0}};
        EXPECT_EQ(row_keys(pruned, 0), expected);
        const NeighborView row = neighbors_of(pruned, 0);
        // The kept +x image of atom 0 still reports its own distance from the centre (squared 4,
        // vector x 2), not its distance to atom 1, which is the reason it was kept.
        for (std::int64_t k = 0; k < row.count; ++k) {
            if (row.neighbors[k] == 0 && row.shifts[3 * k] == 1) {
                EXPECT_EQ(row.distances_squared[k], 4.0);
                EXPECT_EQ(row.vectors[3 * k], 2.0);
            }
        }
        // Unpruned, all six images of atom 0 at the cutoff are there.
        EXPECT_EQ(row_keys(build(pair, threads, false, true, 2.0), 0).size(), 9u);
    }
}

TEST(NeighborList, PrunedRowsAreTheUnprunedRowsNearSomeAtom) {
    // Dense, clustered, sparse and unwrapped structures: the pruned search keeps a translated
    // image exactly when some atom lies strictly closer than the cutoff to it.
    std::vector<std::pair<OwnedBatch, double>> cases;
    // The four cases cover random atoms in a triclinic cell, a tight cluster of 12 atoms in one
    // corner of a larger cube, 9 atoms spread through a 30-wide cube with a long cutoff, and atoms
    // placed outside the cell.
    cases.emplace_back(single(kTriclinic, random_positions(kTriclinic, 23, 5)), 4.5);
    cases.emplace_back(single(cubic(9.0), random_positions(cubic(1.5), 12, 6)), 3.0);   // one cluster
    cases.emplace_back(single(cubic(30.0), random_positions(cubic(30.0), 9, 7)), 11.0);  // sparse
    std::vector<Vec3> unwrapped = random_positions(kTriclinic, 10, 8);
    for (std::size_t j = 0; j < unwrapped.size(); ++j) {
        // Atom j is moved by (j mod 3 − 1) · 2 times the cell's second row: a third go two cells
        // back along it, a third stay, and a third go two cells forward.
        for (int k = 0; k < 3; ++k) unwrapped[j][k] += (static_cast<int>(j % 3) - 1) * 2.0 * kTriclinic[3 + k];
    }
    cases.emplace_back(single(kTriclinic, unwrapped), 3.7);
    for (const auto& [b, cutoff] : cases) {
        const NeighborList all = build(b, 1, false, true, cutoff);
        const NeighborList pruned = build(b, 1, true, true, cutoff);
        // For each entry, the expected keep rule is recomputed: always keep the home image,
        // otherwise find the closest atom to the image's position and keep the image if that atom
        // is strictly inside the cutoff.
        for (std::int64_t i = 0; i < b.atoms(); ++i) {
            std::vector<Key> expected;
            const NeighborView row = neighbors_of(all, i);
            const Vec3 centre = b.position(i);
            for (std::int64_t k = 0; k < row.count; ++k) {
                const std::int32_t* t = row.shifts + 3 * k;
                bool keep = t[0] == 0 && t[1] == 0 && t[2] == 0;
                double closest = kInf;
                for (std::int64_t m = 0; m < b.atoms(); ++m) {
                    double d2 = 0.0;
                    for (int c = 0; c < 3; ++c) {
                        // The image position is rebuilt as the centre plus the stored vector, so
                        // it matches exactly what the search reported.
                        const double d = centre[c] + row.vectors[3 * k + c] - b.position(m)[c];
                        d2 += d * d;
                    }
                    closest = std::min(closest, std::sqrt(d2));
                }
                // A closest distance within 1e-9 of the cutoff could round either way in the
                // search, so such a case is rejected rather than compared.
                ASSERT_GT(std::fabs(closest - cutoff), 1e-9);  // no case on the rounding boundary
                keep = keep || closest < cutoff;
                if (keep) expected.emplace_back(row.neighbors[k], t[0], t[1], t[2]);
            }
            // Expected keys are sorted to match row_keys, so the comparison ignores scan order.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(row_keys(pruned, i), expected) << "row " << i;
        }
    }
}

TEST(NeighborList, MatchesBruteForceOnTinyTriclinicStructure) {
    // Only 4 random atoms are used, so a brute force over translations is cheap enough.
    const OwnedBatch b = single(kTriclinic, random_positions(kTriclinic, 4, 11));
    const double cutoff = 4.0;
    double margin = kInf;
    std::vector<std::vector<Key>> expected;
    // brute_force_row builds each expected row and lowers margin as pairs come near the cutoff.
    for (std::int64_t i = 0; i < b.atoms(); ++i) expected.push_back(brute_force_row(b, 0, i, cutoff, 5, margin));
    // A margin of 1e-8 or less means some pair is within rounding of the cutoff, and the expected
    // rows could then differ from the search for that reason alone.
    ASSERT_GT(margin, 1e-8) << "a pair sits on the cutoff; pick other positions";
    for (const bool prune : {false, true}) {
        for (const int threads : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "prune " << prune << " threads " << threads);
            const NeighborList list = build(b, threads, prune, true, cutoff);
            expect_consistent(b, list, true);
            for (std::int64_t i = 0; i < b.atoms(); ++i) EXPECT_EQ(row_keys(list, i), expected[i]) << "row " << i;
        }
    }
}

// A one-structure search numbers its rows from 0 but reports neighbour indices batch-wide. Its
// offsets are the whole batch's offsets for that structure's atoms minus the first of them: if the
// structure starts at atom 5 and whole.row_offsets[5] is 40, then part.row_offsets[k] =
// whole.row_offsets[5 + k] − 40.
TEST(NeighborList, StructureSearchHasLocalRowsAndBatchWideIndices) {
    const OwnedBatch b = mixed_batch();
    const NeighborList whole = build(b, 1, false, true, kMixedCutoff);
    for (std::int64_t s = 0; s < b.structures(); ++s) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << "structure " << s << " threads " << threads);
            // The arguments ask for no pruning and with shifts, the same settings as the
            // whole-batch build above.
            const StructureNeighbors part = build_structure_neighbor_list(
                b.view(), static_cast<std::uint64_t>(s), nullptr, threads, kMixedCutoff, false, true);
            const std::int64_t first = b.offsets[s], n = b.offsets[s + 1] - first;
            ASSERT_EQ(part.row_offsets.size(), static_cast<std::size_t>(n + 1));
            EXPECT_EQ(part.row_offsets[0], 0);
            const std::int64_t base = whole.row_offsets[first];
            for (std::int64_t k = 0; k <= n; ++k) {
                EXPECT_EQ(part.row_offsets[k], whole.row_offsets[first + k] - base);
            }
            const std::int64_t end = whole.row_offsets[first + n];
            EXPECT_EQ(part.neighbors, slice(whole.neighbors, base, end));
            EXPECT_EQ(part.shifts, slice(whole.shifts, 3 * base, 3 * end));
            // Vectors and squared distances must match bit for bit, so the single-structure path
            // has to compute exactly like the batch path.
            EXPECT_TRUE(same_bits(part.vectors, slice(whole.vectors, 3 * base, 3 * end)));
            EXPECT_TRUE(same_bits(part.distances_squared, slice(whole.distances_squared, base, end)));
            // Every neighbour index stays within the structure's own atoms [first, first + n), so
            // no structure sees another's atoms.
            for (const std::int32_t j : part.neighbors) {
                EXPECT_GE(j, first);
                EXPECT_LT(j, first + n);
            }
        }
    }
}

// The join of one-structure searches of `b`'s structures: batch-wide rows and indices.
NeighborList join_of_separate_searches(const OwnedBatch& b, bool prune, bool shifts, double cutoff) {
    // Each structure is searched alone on one thread. The joined offsets are rebased by the
    // running entry total and the indices by the structure's first atom; for example, a first
    // structure with 3 atoms and 10 entries shifts the second structure's offsets by 10 and its
    // indices by 3.
    NeighborList joined;
    joined.cutoff = cutoff;
    // Starting from the single 0 lets each part add only its offsets after its own leading 0.
    joined.row_offsets = {0};
    for (std::int64_t s = 0; s < b.structures(); ++s) {
        const NeighborList part = build(extract(b, s), 1, prune, shifts, cutoff);
        const std::int64_t base = joined.row_offsets.back();
        for (std::size_t k = 1; k < part.row_offsets.size(); ++k) joined.row_offsets.push_back(base + part.row_offsets[k]);
        for (const std::int32_t j : part.neighbors) joined.neighbors.push_back(j + static_cast<std::int32_t>(b.offsets[s]));
        joined.shifts.insert(joined.shifts.end(), part.shifts.begin(), part.shifts.end());
        joined.vectors.insert(joined.vectors.end(), part.vectors.begin(), part.vectors.end());
        joined.distances_squared.insert(joined.distances_squared.end(), part.distances_squared.begin(),
                                        part.distances_squared.end());
    }
    return joined;
}

// The joined rows serve as the reference: the batch search must equal them exactly for each thread
// count, with and without pruning.
TEST(NeighborList, BatchIsTheJoinOfSeparateStructures) {
    const OwnedBatch b = mixed_batch();
    for (const bool prune : {false, true}) {
        const NeighborList joined = join_of_separate_searches(b, prune, true, kMixedCutoff);
        ASSERT_EQ(joined.row_offsets.size(), static_cast<std::size_t>(b.atoms() + 1));
        for (const int threads : {1, 2, 5}) {
            SCOPED_TRACE(::testing::Message() << "prune " << prune << " threads " << threads);
            const NeighborList list = build(b, threads, prune, true, kMixedCutoff);
            expect_identical(list, joined);
            expect_consistent(b, list, true);
        }
    }
}

// Many small structures give far more entries than the batch search keeps from its first pass,
// and some structures are too large to keep at all: kept, searched again and large structures
// must all join into the separate searches' rows.
TEST(NeighborList, BatchOfManySmallStructuresIsTheJoinOfSeparateSearches) {
    // The fixed seed makes the 1500 structures the same on every run, and so the entry count too.
    OwnedBatch b;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> length(3.0, 6.0), tilt(-0.4, 0.4);
    for (int s = 0; s < 1500; ++s) {
        Cell cell;
        for (int r = 0; r < 3; ++r) {
            // Each diagonal entry gets a length in [3, 6) and every entry gets a tilt in [−0.4,
            // 0.4), which gives a skewed, non-singular-looking cell.
            for (int c = 0; c < 3; ++c) cell[3 * r + c] = (r == c ? length(rng) : 0.0) + tilt(rng);
        }
        // Structures have between 1 and 8 atoms, cycling with s.
        std::vector<Vec3> positions = random_positions(cell, 1 + s % 8, static_cast<unsigned>(s));
        if (s % 5 == 0) {
            // In every fifth structure, coordinate s mod 3 of each atom is pushed out by twice
            // that axis's diagonal entry, which leaves the atoms outside the cell.
            for (Vec3& r : positions) r[s % 3] += 2.0 * cell[s % 3 * 3 + s % 3];  // unwrapped
        }
        append_structure(b, cell, positions);
        // At s = 250, 750 and 1250, a rattled bcc structure is appended after the small one. Its
        // first nine cell values and its atom positions are copied across.
        if (s % 500 == 250) {
            const OwnedBatch large = rattled_bcc(7, static_cast<unsigned>(s));
            append_structure(b, {large.cells[0], large.cells[1], large.cells[2], large.cells[3], large.cells[4],
                                 large.cells[5], large.cells[6], large.cells[7], large.cells[8]},
                             [&] {
                                 std::vector<Vec3> p;
                                 for (std::int64_t i = 0; i < large.atoms(); ++i) p.push_back(large.position(i));
                                 return p;
                             }());
        }
    }
    const double cutoff = 7.0;
    for (const bool shifts : {true, false}) {
        const NeighborList joined = join_of_separate_searches(b, false, shifts, cutoff);
        // This checks that the batch really yields over 2^20 = 1,048,576 entries, the size the
        // comment above relies on.
        ASSERT_GT(joined.neighbors.size(), std::size_t(1) << 20);
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << "shifts " << shifts << " threads " << threads);
            // Results must be identical with and without shifts, so the path that drops shifts
            // must join the rows in the same way.
            expect_identical(build(b, threads, false, shifts, cutoff), joined);
        }
    }
}

// Atoms far outside the cell among wrapped ones make the kept bins a long, mostly empty range:
// the sparse table keeps only images next to some centre's bin, and every row is still every
// image of the box within the cutoff (found here by brute force with the scan's arithmetic), in
// the order the rows define: bins z, y, x ascending, then translation (a, b, c ascending), then atom.
TEST(NeighborList, FarAtomsGiveEveryImageInRowOrder) {
    // In each case, atom 4 is moved far_cells lattice vectors along far_axis, and atom 21 half as
    // far back along the next axis. The 90.5 case also leaves atom 4 half a cell off its lattice
    // position.
    const struct {
        Cell cell;
        int far_axis;
        double far_cells;
        unsigned seed;
    } cases[] = {{cubic(6.0), 2, 200.0, 3}, {{6.0, 0, 0, 1.5, 5.5, 0, -0.7, 0.9, 6.5}, 0, -150.0, 4},
                 {cubic(5.0), 1, 90.5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "far along " << c.far_axis << " by " << c.far_cells);
        std::vector<Vec3> positions = random_positions(c.cell, 30, c.seed);
        for (int k = 0; k < 3; ++k) positions[4][k] += c.far_cells * c.cell[3 * c.far_axis + k];
        for (int k = 0; k < 3; ++k) positions[21][k] -= 0.5 * c.far_cells * c.cell[3 * ((c.far_axis + 1) % 3) + k];
        const OwnedBatch b = single(c.cell, positions);
        const double cutoff = 2.5;
        // The request fields are cutoff, threads, prune and shifts, matching the build call below,
        // so the tables checked here are the ones that search uses.
        const NeighborRequest request{cutoff, 1, false, true};
        neighbor_search::SearchTables t;
        neighbor_search::prepare_tables(t, b.view(), 0, request, 1);
        // The far atoms must make the search pick the sparse table with near_axes. Otherwise the
        // test would not exercise the path it is about.
        ASSERT_FALSE(t.dense);
        ASSERT_TRUE(t.near_axes);
        const NeighborList list = build(b, 1, false, true, cutoff);
        const neighbor_search::CellGeometry g = neighbor_search::cell_geometry(c.cell.data());
        neighbor_search::AtomExtents e;
        e.add(g, b.view().positions, 0, 30);
        std::int64_t counts[3];
        // counts[k] bounds the translations the search tries along axis k, so the brute force
        // below enumerates shifts from −counts[k] to counts[k].
        neighbor_search::image_counts(g, e, 30, cutoff, counts);
        // This maps a coordinate along axis k to its bin with the same table bounds, width and bin
        // count the search uses.
        const auto bin = [&](double p, int k) { return neighbor_search::bin_coord(p, t.lo[k], t.width[k], t.bins[k]); };
        for (int i = 0; i < 30; ++i) {
            const double* r = b.view().positions + 3 * i;
            std::int64_t cb[3];
            for (int k = 0; k < 3; ++k) cb[k] = bin(r[k], k);
            // (bin z, y, x, translation, atom) of every image within the cutoff of centre i.
            std::vector<std::array<std::int64_t, 5>> want;
            std::int64_t index = 0;
            for (std::int64_t ia = -counts[0]; ia <= counts[0]; ++ia) {
                for (std::int64_t ib = -counts[1]; ib <= counts[1]; ++ib) {
                    // index counts translations with a slowest and c fastest, the ordinal the row
                    // order sorts on.
                    for (std::int64_t ic = -counts[2]; ic <= counts[2]; ++ic, ++index) {
                        const std::int32_t shift[3] = {static_cast<std::int32_t>(ia), static_cast<std::int32_t>(ib),
                                                       static_cast<std::int32_t>(ic)};
                        double v[3];
                        neighbor_search::translation_of(g.a, shift, v);
                        for (int j = 0; j < 30; ++j) {
                            const double* q = b.view().positions + 3 * j;
                            const double p[3] = {q[0] + v[0], q[1] + v[1], q[2] + v[2]};
                            const double vx = p[0] - r[0], vy = p[1] - r[1], vz = p[2] - r[2];
                            // The sum is grouped as (x² + y²) + z² and compared with ≤ cutoff², so
                            // a pair at the boundary is decided exactly as the search decides it.
                            if (!((vx * vx + vy * vy) + vz * vz <= cutoff * cutoff)) continue;
                            const std::int64_t pb[3] = {bin(p[0], 0), bin(p[1], 1), bin(p[2], 2)};
                            // Each found image must lie within one bin of the centre on every
                            // axis, since the scan only looks at neighbouring bins.
                            ASSERT_TRUE(std::abs(pb[0] - cb[0]) <= 1 && std::abs(pb[1] - cb[1]) <= 1 &&
                                        std::abs(pb[2] - cb[2]) <= 1);
                            // The key is stored z first, so sorting gives bins z, y, x ascending,
                            // then translation, then atom.
                            want.push_back({pb[2], pb[1], pb[0], index, j});
                        }
                    }
                }
            }
            std::sort(want.begin(), want.end());
            const NeighborView row = neighbors_of(list, i);
            ASSERT_EQ(row.count, static_cast<std::int64_t>(want.size())) << "centre " << i;
            // The translation ordinal is rebuilt from the shift as ((a + counts[0]) · nb + (b +
            // counts[1])) · nc + (c + counts[2]). With all counts 1, shift (0,0,0) gives (1·3 +
            // 1)·3 + 1 = 13, the fourteenth translation enumerated.
            const std::int64_t nb = 2 * counts[1] + 1, nc = 2 * counts[2] + 1;
            for (std::int64_t k = 0; k < row.count; ++k) {
                const std::int64_t translation = ((row.shifts[3 * k] + counts[0]) * nb + (row.shifts[3 * k + 1] + counts[1])) * nc +
                                                 (row.shifts[3 * k + 2] + counts[2]);
                EXPECT_EQ(row.neighbors[k], want[static_cast<std::size_t>(k)][4]) << "centre " << i << " entry " << k;
                EXPECT_EQ(translation, want[static_cast<std::size_t>(k)][3]) << "centre " << i << " entry " << k;
            }
        }
    }
}

// Rows [begin, end) of a prepared search equal those rows of the whole search, and every other
// row is empty, for one or several threads, with and without pruning and shifts, whether the
// count pass kept no indices (every chunk scanned again), some or all of them.
enum class Staged { none, some, all };
// This prints a staging in SCOPED_TRACE messages as none, some or all.
std::ostream& operator<<(std::ostream& out, Staged s) {
    return out << (s == Staged::none ? "none" : s == Staged::some ? "some" : "all");
}
// Each staging is tried with one thread and with three.
constexpr std::pair<int, Staged> kStagings[] = {{1, Staged::none}, {1, Staged::some}, {1, Staged::all},
                                                {3, Staged::none}, {3, Staged::some}, {3, Staged::all}};

TEST(NeighborList, RowsOfARangeOfAtomsAreTheWholeSearchsRows) {
    // The third cell row (0.4, 0.7, 8.5) gives a cell tall along z and sheared in x and y.
    const Cell skewed = {3.0, 0.0, 0.0, 2.6, 1.2, 0.0, 0.4, 0.7, 8.5};
    std::vector<Vec3> unwrapped = random_positions(skewed, 40, 5);
    // Every third atom is raised by 3 · 8.5 = 25.5 in z, which puts it outside the cell.
    for (std::size_t i = 0; i < unwrapped.size(); i += 3) unwrapped[i][2] += 3.0 * 8.5;
    const struct {
        const char* name;
        OwnedBatch batch;
        double cutoff;
    } cases[] = {
        {"bcc", rattled_bcc(9, 3), 3.1},
        {"skewed", single(skewed, random_positions(skewed, 60, 4)), 4.0},
        {"unwrapped", single(skewed, unwrapped), 3.5},
        {"one atom", single(cubic(2.0), {{0, 0, 0}}), 2.0},
    };
    for (const auto& c : cases) {
        const std::int64_t n = c.batch.atoms();
        for (const bool prune : {false, true}) {
            for (const bool shifts : {true, false}) {
                for (const auto& [threads, stage] : kStagings) {
                    SCOPED_TRACE(::testing::Message() << c.name << " prune " << prune << " shifts " << shifts
                                                      << " threads " << threads << " stage " << stage);
                    const NeighborList whole = build(c.batch, threads, prune, shifts, c.cutoff);
                    // A stage budget of 0 bytes keeps no indices from the count pass, 400 bytes
                    // keeps only part of them, and the full limit from the memory budget keeps
                    // them all.
                    const std::size_t stage_bytes =
                        stage == Staged::none ? 0
                        : stage == Staged::some ? 400
                                                : index_stage_limit_bytes(neighbor_memory_budget_bytes(),
                                                                          neighbor_entry_bytes(shifts));
                    const StructureRowSearch search(c.batch.view(), 0, nullptr,
                                                    NeighborRequest{c.cutoff, threads, prune, shifts},
                                                    StructureRowSearch::unchecked, stage_bytes);
                    ASSERT_EQ(search.atoms(), n);
                    const std::int64_t again = search.chunks_scanned_again();
                    // This is the ceiling of n over the chunk size: if chunk_size_for(60) were 16,
                    // it would give (60 + 15) / 16 = 4.
                    const std::int64_t chunks = (n + chunk_size_for(n) - 1) / chunk_size_for(n);
                    // A single atom makes one chunk, so whether it is scanned again depends only
                    // on whether its indices fit, and up to 1 is allowed.
                    if (n == 1) {
                        EXPECT_LE(again, 1);
                    } else if (stage == Staged::none) {
                        EXPECT_EQ(again, chunks);
                    } else if (stage == Staged::some) {
                        EXPECT_GT(again, 0);
                        EXPECT_LT(again, chunks);
                    } else {
                        EXPECT_EQ(again, 0);
                    }
                    // The per-atom counts from the count pass must already equal the whole
                    // search's row lengths.
                    for (std::int64_t i = 0; i < n; ++i) {
                        EXPECT_EQ(search.row_counts()[i], whole.row_offsets[i + 1] - whole.row_offsets[i]);
                    }
                    // For n = 60, the ranges are the whole list, the first row, rows 20 to 49, the
                    // last row and the empty range at 30.
                    const std::pair<std::int64_t, std::int64_t> ranges[] = {
                        {0, n}, {0, 1}, {n / 3, n / 3 + n / 2}, {n - 1, n}, {n / 2, n / 2}};
                    for (const auto& [begin, end] : ranges) {
                        NeighborList part;
                        // Leftover data is placed in the list first, so rows_into must replace
                        // storage rather than append to it.
                        part.vectors.assign(5, 1.0);  // reused storage is overwritten
                        search.rows_into(part, begin, end);
                        ASSERT_EQ(part.row_offsets.size(), static_cast<std::size_t>(n + 1));
                        EXPECT_EQ(part.cutoff, c.cutoff);
                        const std::int64_t first = whole.row_offsets[begin];
                        for (std::int64_t i = 0; i <= n; ++i) {
                            // Offsets outside the range stay flat: 0 before begin and the range
                            // total after end. With whole offsets {0, 3, 7, 12} and range [1, 2),
                            // first is 3 and last is 7, giving {0, 0, 4, 4}.
                            const std::int64_t expected = std::clamp(whole.row_offsets[i], first, whole.row_offsets[end]) - first;
                            ASSERT_EQ(part.row_offsets[i], expected) << "row offset " << i;
                        }
                        const std::int64_t last = whole.row_offsets[end];
                        EXPECT_EQ(part.neighbors, slice(whole.neighbors, first, last));
                        // When shifts are not requested, no shift entries are written at all.
                        EXPECT_EQ(part.shifts, shifts ? slice(whole.shifts, 3 * first, 3 * last) : std::vector<std::int32_t>{});
                        EXPECT_TRUE(same_bits(part.vectors, slice(whole.vectors, 3 * first, 3 * last)));
                        EXPECT_TRUE(same_bits(part.distances_squared, slice(whole.distances_squared, first, last)));
                    }
                }
            }
        }
    }
}

// Dropping shifts must leave every other array the same, bit for bit, as the search that keeps
// them.
TEST(NeighborList, WithoutShiftsViewsHaveNoShiftsAndNoSelfEntries) {
    const OwnedBatch batches[] = {mixed_batch(), single(kTriclinic, random_positions(kTriclinic, 6, 9))};
    for (const OwnedBatch& b : batches) {
        for (const int threads : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << b.structures() << " structures, threads " << threads);
            const NeighborList with = build(b, threads, false, true, kMixedCutoff);
            const NeighborList bare = build(b, threads, false, false, kMixedCutoff);
            EXPECT_TRUE(bare.shifts.empty());
            EXPECT_EQ(bare.row_offsets, with.row_offsets);
            EXPECT_EQ(bare.neighbors, with.neighbors);
            EXPECT_TRUE(same_bits(bare.vectors, with.vectors));
            EXPECT_TRUE(same_bits(bare.distances_squared, with.distances_squared));
            for (std::int64_t i = 0; i < b.atoms(); ++i) {
                const NeighborView row = neighbors_of(bare, i);
                // Without shifts, the view carries a null shift pointer, while its other pointers
                // start at the row's offset within the list's arrays.
                EXPECT_EQ(row.shifts, nullptr);
                EXPECT_EQ(row.count, bare.row_offsets[i + 1] - bare.row_offsets[i]);
                EXPECT_EQ(row.neighbors, bare.neighbors.data() + bare.row_offsets[i]);
                EXPECT_EQ(row.vectors, bare.vectors.data() + 3 * bare.row_offsets[i]);
                for (std::int64_t k = 0; k < row.count; ++k) {
                    // With no shifts available, is_self_neighbor reports no entry as the atom
                    // itself, even though the home vector is still stored.
                    EXPECT_FALSE(is_self_neighbor(row.neighbors, row.shifts, static_cast<std::uint64_t>(k), i));
                }
                const NeighborView shifted = neighbors_of(with, i);
                EXPECT_EQ(shifted.shifts, with.shifts.data() + 3 * with.row_offsets[i]);
            }
        }
    }
}

TEST(NeighborList, BuildIntoReusedListEqualsFreshList) {
    struct Step {
        const char* description;
        OwnedBatch batch;
        int threads;
        bool prune;
        bool shifts;
        double cutoff;
        bool fails;
    };
    OwnedBatch singular = mixed_batch();
    // The third structure's nine cell entries are zeroed, so its cell is singular and any search
    // over it must throw invalid_argument.
    std::fill(singular.cells.begin() + 9 * 2, singular.cells.begin() + 9 * 3, 0.0);
    // The steps change size, thread count, pruning and shifts from one to the next, so storage
    // left by a previous step would show up as a mismatch. Failing steps are placed between good
    // ones to check that a throw leaves the list fit for reuse.
    const std::vector<Step> steps = {
        {"large single structure, parallel", rattled_bcc(4, 3), 2, false, true, 3.1, false},
        {"mixed batch without shifts", mixed_batch(), 1, false, false, kMixedCutoff, false},
        {"one atom, parallel form", single(cubic(3), {{0, 0, 0}}), 3, false, true, 1.0, false},
        {"mixed batch, parallel over structures", mixed_batch(), 5, true, true, kMixedCutoff, false},
        {"a failing search", singular, 3, false, true, kMixedCutoff, true},
        {"large single structure, parallel, no shifts", rattled_bcc(4, 3), 4, false, false, 3.1, false},
        {"mixed batch, serial over structures", mixed_batch(), 1, false, true, kMixedCutoff, false},
        {"a failing search, serial over structures", singular, 1, false, true, kMixedCutoff, true},
        {"mixed batch, serial over structures, pruned", mixed_batch(), 1, true, true, kMixedCutoff, false},
        {"empty batch", zero_structures(2), 2, false, true, 1.5, false},
        {"one atom, serial", single(cubic(2), {{0, 0, 0}}), 1, false, true, 2.0, false},
    };
    NeighborList reused;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.description);
        const StructureBatch batch = step.batch.view();
        if (step.fails) {
            EXPECT_THROW(build_neighbor_list_into(reused, batch, nullptr,
                                                  NeighborRequest{step.cutoff, step.threads, step.prune, step.shifts}),
                         std::invalid_argument);
            continue;
        }
        build_neighbor_list_into(reused, batch, nullptr,
                                 NeighborRequest{step.cutoff, step.threads, step.prune, step.shifts});
        expect_identical(reused, build(step.batch, step.threads, step.prune, step.shifts, step.cutoff));
        // Every team gives the same list (one thread appends, several stage and join).
        expect_identical(reused, build(step.batch, step.threads == 1 ? 3 : 1, step.prune, step.shifts, step.cutoff));
    }
}

// The list written into caller-owned arrays equals the list built as a NeighborList, for
// every schedule; the arrays are requested once, with the total number of entries.
TEST(NeighborList, BuildToCallerArraysEqualsTheList) {
    // All cases here are unpruned, so the expected list is built with prune false as well.
    struct Case {
        const char* description;
        OwnedBatch batch;
        int threads;
        bool shifts;
        double cutoff;
    };
    const std::vector<Case> cases = {
        {"large single structure, parallel", rattled_bcc(4, 3), 3, true, 3.1},
        {"large single structure, one thread", rattled_bcc(4, 3), 1, true, 3.1},
        {"mixed batch, parallel over structures", mixed_batch(), 4, true, kMixedCutoff},
        {"mixed batch without shifts, one thread", mixed_batch(), 1, false, kMixedCutoff},
        {"no structures", zero_structures(3), 2, true, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const NeighborList expected = build(c.batch, c.threads, false, c.shifts, c.cutoff);
        NeighborList got;
        int calls = 0;
        const NeighborRequest request{c.cutoff, c.threads, false, c.shifts};
        // The callback receives the total entry count and returns where to write. It is expected
        // to run once, before any entry is written.
        build_neighbor_list_to(c.batch.view(), nullptr, request, [&](std::int64_t total) {
            ++calls;
            // Every slot is filled with −1 first, so any slot the build fails to write shows up as
            // a mismatch.
            got.row_offsets.assign(static_cast<std::size_t>(c.batch.atoms()) + 1, -1);
            got.neighbors.assign(static_cast<std::size_t>(total), -1);
            got.shifts.assign(c.shifts ? static_cast<std::size_t>(3 * total) : 0, -1);
            got.vectors.assign(static_cast<std::size_t>(3 * total), -1.0);
            got.distances_squared.assign(static_cast<std::size_t>(total), -1.0);
            // The shift pointer is null when shifts are not requested, and in that case the build
            // writes no shifts.
            return NeighborArrays{got.row_offsets.data(), got.neighbors.data(),
                                  c.shifts ? got.shifts.data() : nullptr, got.vectors.data(),
                                  got.distances_squared.data()};
        });
        // The caller's arrays have no place for the cutoff, so it is set by hand before the
        // comparison.
        got.cutoff = c.cutoff;
        EXPECT_EQ(calls, 1);
        expect_identical(got, expected);
    }
}

}  // namespace
}  // namespace orbiquant
