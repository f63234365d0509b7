/*
 * Tests the periodic neighbour-list builder. Batches are built in owned vectors and handed out as
 * non-owning StructureBatch views. The resulting rows are checked against brute-force enumeration
 * of lattice images, against lists built on other thread counts, and against one-structure
 * searches joined together. Lists are compared bit for bit, so every schedule must give the same
 * entries in the same order; the internal search tables are likewise compared across their build
 * forms and teams. The error cases fix which failure wins: the cutoff before the offsets, both
 * before a cancel, and a cancel before a later singular cell.
 */
#include "core/neighbor_list.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_rows.hpp"
#include "core/neighbor_tables.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {
namespace {

using Vec3 = std::array<double, 3>;
using Cell = std::array<double, 9>;  // rows a, b, c

// Quiet NaN, used as a bad cutoff, as a non-finite atom coordinate and as a broken cell entry.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Expected outcomes are compared as whole strings, so these messages must match the library's text
// exactly.
const char* const kCutoffMessage = "neighbor cutoff must be finite and positive";
const char* const kSingular = "cell matrix is singular";

using testing_support::error;
using testing_support::outcome;

// The outcome a cancelled call must give. It is built with the same error() helper as every other
// expected failure, so both sides of each comparison come from one formatter.
const std::string kCancelled = error<CancelledError>("descriptor computation cancelled");

// Owns the five arrays of a batch; empty arrays get non-null pointers, as from NumPy.
struct OwnedBatch {
    // One atomic number per atom; its length sets n_atoms, and the other per-atom arrays must
    // agree with it.
    std::vector<std::int32_t> numbers;
    // Three Cartesian coordinates per atom, flattened, so atom i occupies entries 3i to 3i+2.
    std::vector<double> positions;
    // Nine numbers per structure: the rows a, b and c of its cell.
    std::vector<double> cells;
    // Three periodic flags per structure; append_structure sets all of them to 1.
    std::vector<std::int32_t> pbc;
    // Structure s owns atoms [offsets[s], offsets[s+1]). The leading 0 means a fresh batch has no
    // structures, and each appended structure pushes its end.
    std::vector<std::int64_t> offsets{0};

    // One zeroed static array per element type, nine entries long, the size of one cell.
    template <class T>
    static const T* pointer(const std::vector<T>& v) {
        static const T dummy[9] = {};
        return v.empty() ? dummy : v.data();
    }

    // There is one more offset than structures: {0} gives 0 structures, and {0, 5, 5} gives 2, the
    // second without atoms.
    std::int64_t n_structures() const { return static_cast<std::int64_t>(offsets.size()) - 1; }
    std::int64_t n_atoms() const { return static_cast<std::int64_t>(numbers.size()); }

    // The view holds raw pointers into this object's vectors. It is valid only while the batch
    // lives and none of its vectors is resized.
    StructureBatch view() const {
        StructureBatch b;
        b.numbers = pointer(numbers);
        b.positions = pointer(positions);
        b.cells = pointer(cells);
        b.pbc = pointer(pbc);
        b.offsets = pointer(offsets);
        b.n_structures = n_structures();
        b.n_atoms = n_atoms();
        return b;
    }

    // Copies atom i's coordinates; i is a batch-wide index, not local to a structure.
    Vec3 position(std::int64_t i) const {
        const double* p = positions.data() + 3 * i;
        return {p[0], p[1], p[2]};
    }
    // Pointer to the nine entries of structure s: row a first, then b, then c.
    const double* cell(std::int64_t s) const { return cells.data() + 9 * s; }
};

// Edge times the identity, so rows a, b and c point along x, y and z.
Cell cubic(double edge) { return {edge, 0, 0, 0, edge, 0, 0, 0, edge}; }

// Lower-triangular rows: a along x, b in the xy plane, c with all three parts. The edge lengths
// are near 3, so small cutoffs already reach neighbouring cells.
const Cell kTriclinic = {3.0, 0.0, 0.0, 0.6, 2.8, 0.0, -0.4, 0.5, 3.2};

// Maps fractional to Cartesian as u0 a + u1 b + u2 c, reading the cell row by row. For cubic(2)
// and u = (0.5, 0, 1) it gives (1, 0, 2).
Vec3 cartesian(const Cell& c, const Vec3& u) {
    return {u[0] * c[0] + u[1] * c[3] + u[2] * c[6], u[0] * c[1] + u[1] * c[4] + u[2] * c[7],
            u[0] * c[2] + u[1] * c[5] + u[2] * c[8]};
}

// Draws n fractional triples in [0, 1) and maps each through the cell, so every atom lies inside
// it. A given seed gives the same positions on every run with the same standard library.
std::vector<Vec3> random_positions(const Cell& cell, int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Vec3> out;
    for (int i = 0; i < n; ++i) {
        const Vec3 u = {unit(rng), unit(rng), unit(rng)};
        out.push_back(cartesian(cell, u));
    }
    return out;
}

// Each atom gets atomic number 14, the cell is copied, and all three axes are periodic. The new
// end offset is the previous one plus the atom count, so an empty position list appends a
// structure with no atoms whose two offsets are equal.
void append_structure(OwnedBatch& b, const Cell& cell, const std::vector<Vec3>& positions) {
    for (const Vec3& p : positions) {
        b.numbers.push_back(14);
        b.positions.insert(b.positions.end(), p.begin(), p.end());
    }
    b.cells.insert(b.cells.end(), cell.begin(), cell.end());
    b.pbc.insert(b.pbc.end(), {1, 1, 1});
    b.offsets.push_back(b.offsets.back() + static_cast<std::int64_t>(positions.size()));
}

// A one-structure batch, so neighbour indices in its list are local and start at 0.
OwnedBatch single(const Cell& cell, const std::vector<Vec3>& positions) {
    OwnedBatch b;
    append_structure(b, cell, positions);
    return b;
}

// Adds atoms at the origin but no structure. offsets stays {0}, so every atom lies outside all
// structures and should get an empty row.
OwnedBatch zero_structures(int n_atoms) {
    OwnedBatch b;
    for (int i = 0; i < n_atoms; ++i) {
        b.numbers.push_back(1);
        b.positions.insert(b.positions.end(), {0.0, 0.0, 0.0});
    }
    return b;
}

// Structure s as a batch of its own (atom indices local to it).
OwnedBatch extract(const OwnedBatch& b, std::int64_t s) {
    // Copies atoms offsets[s] to offsets[s+1] - 1 and cell s into a fresh one-structure batch. Its
    // list numbers neighbours from 0, so a caller adds offsets[s] to get batch-wide indices.
    std::vector<Vec3> positions;
    for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1]; ++i) positions.push_back(b.position(i));
    Cell cell;
    std::copy(b.cell(s), b.cell(s) + 9, cell.begin());
    return single(cell, positions);
}

// Structures of different cells and sizes, with empty ones in the middle and at the end.
const double kMixedCutoff = 3.0;
// The offsets end up {0, 5, 5, 12, 13, 17, 17, 20}: seven structures over twenty atoms. The single
// atom of structure 3 sits in a 2.5 cube, so at kMixedCutoff 3 it sees its own translated images.
OwnedBatch mixed_batch() {
    OwnedBatch b;
    append_structure(b, kTriclinic, random_positions(kTriclinic, 5, 1));
    append_structure(b, cubic(3.1), {});
    append_structure(b, cubic(3.1), random_positions(cubic(3.1), 7, 2));
    append_structure(b, cubic(2.5), {{0.1, 0.2, 0.3}});
    const Cell box = {4.0, 0, 0, 0, 3.5, 0, 0, 0, 2.9};
    append_structure(b, box, random_positions(box, 4, 3));
    append_structure(b, cubic(3.0), {});
    append_structure(b, kTriclinic, random_positions(kTriclinic, 3, 4));
    return b;
}

// A rattled, sheared bcc supercell of 2 reps^3 atoms, lattice constant 2.
OwnedBatch rattled_bcc(int reps, unsigned seed) {
    // The cell edge is 2 reps, with b sheared along x by 0.15 edge and c by (0.1, -0.05) edge.
    // Each unit cell holds a corner atom and a body-centre atom at fractional offset 0.5, and
    // every Cartesian coordinate is then rattled within ±0.08. For reps 6 this gives 2 × 216 = 432
    // atoms in a cell of edge 12.
    const double edge = 2.0 * reps;
    const Cell cell = {edge, 0.0, 0.0, 0.15 * edge, edge, 0.0, 0.1 * edge, -0.05 * edge, edge};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> rattle(-0.08, 0.08);
    std::vector<Vec3> positions;
    for (int i = 0; i < reps; ++i) {
        for (int j = 0; j < reps; ++j) {
            for (int k = 0; k < reps; ++k) {
                for (const double basis : {0.0, 0.5}) {
                    const Vec3 u = {(i + basis) / reps, (j + basis) / reps, (k + basis) / reps};
                    Vec3 r = cartesian(cell, u);
                    for (double& x : r) x += rattle(rng);
                    positions.push_back(r);
                }
            }
        }
    }
    return single(cell, positions);
}

// Reorders the arguments into build_neighbor_list's order: view, control, threads, prune, shifts,
// cutoff. The control defaults to none.
NeighborList build(const OwnedBatch& b, int threads, bool prune, bool shifts, double cutoff,
                   const ControlPtr& control = nullptr) {
    return build_neighbor_list(b.view(), control, threads, prune, shifts, cutoff);
}

// Compares raw bytes, which is stricter than ==: two NaNs with equal bits match, while +0 and -0
// differ. Empty vectors skip memcmp, since their data() may be null.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Integers are compared with == and doubles by their bits, so two builds must agree on every entry
// and on its position.
void expect_identical(const NeighborList& a, const NeighborList& b) {
    EXPECT_EQ(a.cutoff, b.cutoff);
    EXPECT_EQ(a.row_offsets, b.row_offsets);
    EXPECT_EQ(a.neighbors, b.neighbors);
    EXPECT_EQ(a.shifts, b.shifts);
    EXPECT_TRUE(same_bits(a.vectors, b.vectors)) << "vectors differ";
    EXPECT_TRUE(same_bits(a.distances_squared, b.distances_squared)) << "squared distances differ";
}

// Every row of the list is consistent with its own entries: sizes, vectors equal to the
// image position minus the centre, squared distances of those vectors within the cutoff.
void expect_consistent(const OwnedBatch& b, const NeighborList& list, bool shifts) {
    // The shape checks come first and use ASSERT, because the row loops below index the arrays
    // through row_offsets and would read past them if the sizes were wrong.
    const std::int64_t n = b.n_atoms();
    ASSERT_EQ(list.row_offsets.size(), static_cast<std::size_t>(n + 1));
    ASSERT_EQ(list.row_offsets[0], 0);
    const std::size_t total = static_cast<std::size_t>(list.row_offsets[n]);
    ASSERT_EQ(list.neighbors.size(), total);
    ASSERT_EQ(list.vectors.size(), 3 * total);
    ASSERT_EQ(list.distances_squared.size(), total);
    // Shifts take three slots per entry when requested and none otherwise.
    ASSERT_EQ(list.shifts.size(), shifts ? 3 * total : 0);
    for (std::int64_t s = 0; s < b.n_structures(); ++s) {
        // Only atoms inside some structure are visited. A neighbour from outside its centre's
        // structure fails one of the two bounds checks.
        for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1]; ++i) {
            const NeighborView row = neighbors_of(list, i);
            ASSERT_GE(row.count, 0);
            const Vec3 ri = b.position(i);
            int self = 0;
            for (std::int64_t k = 0; k < row.count; ++k) {
                const std::int32_t j = row.neighbors[k];
                ASSERT_GE(j, b.offsets[s]);
                ASSERT_LT(j, b.offsets[s + 1]);
                const double* v = row.vectors + 3 * k;
                // Exact equality: the stored value must be the squared length of the stored
                // vector, summed as (x^2 + y^2) + z^2.
                EXPECT_EQ(row.distances_squared[k], (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
                // Entries exactly at the cutoff pass, because the bound is inclusive.
                EXPECT_LE(row.distances_squared[k], list.cutoff * list.cutoff);
                // Without shifts the image cannot be rebuilt from the atom, so only the distance
                // checks apply.
                if (!shifts) continue;
                const std::int32_t* S = row.shifts + 3 * k;
                const double* c = b.cell(s);
                const Vec3 rj = b.position(j);
                for (int d = 0; d < 3; ++d) {
                    // The image of atom j is its position plus S[0] a + S[1] b + S[2] c. The
                    // stored vector must equal that image minus the centre to within 1e-10, since
                    // the two sums may round differently.
                    const double image = rj[d] + S[0] * c[d] + S[1] * c[3 + d] + S[2] * c[6 + d];
                    EXPECT_NEAR(v[d], image - ri[d], 1e-10);
                }
                if (is_self_neighbor(row.neighbors, row.shifts, static_cast<std::uint64_t>(k), i)) ++self;
            }
            if (shifts) {
                // Each row needs one self entry: the centre's own untranslated image, at distance
                // 0, lies inside any positive cutoff.
                EXPECT_EQ(self, 1) << "self entries in row " << i;
            }
        }
    }
}

template <class T>
std::vector<T> slice(const std::vector<T>& v, std::int64_t begin, std::int64_t end) {
    // Copies the half-open range [begin, end). Callers pass entry offsets, multiplied by 3 for the
    // vector and shift arrays.
    return std::vector<T>(v.begin() + begin, v.begin() + end);
}

using Key = std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>;  // neighbour, shift

// Reads row.shifts, so the list must have been built with shifts. Sorting gives a canonical order,
// so rows compare as sets whatever order the scan wrote them in. index_offset is added to each
// neighbour index.
std::vector<Key> row_keys(const NeighborList& list, std::int64_t atom, std::int32_t index_offset = 0) {
    const NeighborView row = neighbors_of(list, atom);
    std::vector<Key> keys;
    for (std::int64_t k = 0; k < row.count; ++k) {
        keys.emplace_back(row.neighbors[k] + index_offset, row.shifts[3 * k], row.shifts[3 * k + 1],
                          row.shifts[3 * k + 2]);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// All images of the structure's atoms within the cutoff of atom i, by direct enumeration
// of the shifts in [-range, range]^3. `margin` receives the smallest |d2 - cutoff^2| seen,
// so a caller can make sure no pair sits on the boundary where rounding could decide.
std::vector<Key> brute_force_row(const OwnedBatch& b, std::int64_t s, std::int64_t i, double cutoff, int range,
                                 double& margin) {
    // The caller's range must reach every image inside the cutoff. Callers use 5 for edges near 3
    // with cutoff 4, 1 for edge 12 with cutoff 3.1, and 3 for the cell with a 3.2 edge and cutoff
    // 5. margin is only ever lowered, so one variable can be carried through many rows.
    const double* c = b.cell(s);
    const Vec3 ri = b.position(i);
    std::vector<Key> keys;
    for (std::int64_t j = b.offsets[s]; j < b.offsets[s + 1]; ++j) {
        const Vec3 rj = b.position(j);
        for (int na = -range; na <= range; ++na) {
            for (int nb = -range; nb <= range; ++nb) {
                for (int nc = -range; nc <= range; ++nc) {
                    double d2 = 0.0;
                    for (int d = 0; d < 3; ++d) {
                        // Sums over the axes in x, y, z order, which may round differently from
                        // the list's own arithmetic; hence the margin check before exact
                        // comparison.
                        const double v = rj[d] + na * c[d] + nb * c[3 + d] + nc * c[6 + d] - ri[d];
                        d2 += v * v;
                    }
                    margin = std::min(margin, std::fabs(d2 - cutoff * cutoff));
                    // Inclusive like the list: a pair exactly at the cutoff counts.
                    if (d2 <= cutoff * cutoff) keys.emplace_back(static_cast<std::int32_t>(j), na, nb, nc);
                }
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Arguments checked before any search

TEST(NeighborList, CutoffMustBeFinitePositive) {
    // -0.0 is rejected along with 0. The same message comes from every batch, including one
    // without structures and one with broken offsets, so the cutoff is checked before the offsets.
    const double bad[] = {0.0, -0.0, -1.0, kNaN, kInf, -kInf};
    OwnedBatch broken_offsets = mixed_batch();
    // The offsets become {0, 5, 1, 12, 13, 17, 17, 20}, which decrease at the third entry.
    broken_offsets.offsets[2] = 1;  // decreasing
    const OwnedBatch batches[] = {zero_structures(0), zero_structures(3), single(cubic(3), {{0, 0, 0}}),
                                  mixed_batch(), broken_offsets};
    for (const OwnedBatch& b : batches) {
        for (const double cutoff : bad) {
            SCOPED_TRACE(::testing::Message() << "cutoff " << cutoff << " structures " << b.n_structures());
            EXPECT_EQ(outcome([&] { build(b, 1, false, true, cutoff); }),
                      error<std::invalid_argument>(kCutoffMessage));
            NeighborList out;
            // NeighborRequest fields are cutoff, thread count, prune and shifts, so this request
            // asks for three threads, pruning and no shifts.
            EXPECT_EQ(outcome([&] { build_neighbor_list_into(out, b.view(), nullptr, NeighborRequest{cutoff, 3, true, false}); }),
                      error<std::invalid_argument>(kCutoffMessage));
        }
    }
    // The smallest positive double is a valid cutoff.
    EXPECT_EQ(outcome([&] { build(zero_structures(2), 1, false, true, 5e-324); }), "");
}

TEST(NeighborList, OffsetsAreCheckedBeforeAnySearch) {
    // Each row gives the offsets, whether every cell is all zeros, whether the control starts
    // cancelled, and the expected message. [0, 2, 1] also ends short of the three atoms, yet the
    // monotonic check wins, so that check runs first.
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
            // Appends one atomless structure per offset interval, so the cells and flags arrays
            // have the length the offsets imply. The three atoms are added afterwards, and
            // b.offsets is then replaced by the row's.
            for (std::size_t s = 0; s + 1 < row.offsets.size(); ++s) {
                append_structure(b, row.singular_cells ? Cell{} : cubic(3.0), {});
            }
            for (int i = 0; i < 3; ++i) {
                b.numbers.push_back(1);
                b.positions.insert(b.positions.end(), {0.5 * i, 0.0, 0.0});
            }
            b.offsets = row.offsets;
            const ControlPtr control = std::make_shared<ComputeControl>();
            // The cancel is set before the call. The expected message still comes from the offset
            // checks, so those run before the control is consulted.
            if (row.cancelled) control->cancel();
            EXPECT_EQ(outcome([&] { build(b, threads, false, true, 2.0, control); }),
                      error<std::invalid_argument>(row.expected));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Small structures with known rows

TEST(NeighborList, EmptyBatchHasZeroRowOffsets) {
    // Atoms outside every structure still get rows: row_offsets holds one zero per atom plus one,
    // and the cutoff is still recorded.
    for (const int n_atoms : {0, 1, 4}) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << n_atoms << " atoms, threads " << threads);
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

// With edge 3 and cutoff 1, the nearest translated image is 3 away. Only the self entry remains,
// with zero shift, vector and distance, for every thread count and pruning setting.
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
            const NeighborView row = neighbors_of(list, 0);
            ASSERT_EQ(row.count, 1);
            EXPECT_TRUE(is_self_neighbor(row.neighbors, row.shifts, 0, 0));
        }
    }
}

// Edge 2 and cutoff 2 put all six face images exactly on the inclusive boundary, each at squared
// distance 4. The expected order is (0,0,-1), (0,-1,0), (-1,0,0), self, (0,0,1), (0,1,0), (1,0,0),
// so the self entry is at index 3.
TEST(NeighborList, SevenEntriesAtExactlyTheCutoffInScanOrder) {
    // Images at -2 lie in the bin below the centre's, those at +2 in the centre's own bin
    // after the home image: the z, y, x scan gives this order.
    const std::vector<std::int32_t> shifts = {0, 0, -1, 0, -1, 0, -1, 0, 0, 0, 0, 0,
                                              0, 0, 1,  0, 1,  0, 1,  0, 0};
    std::vector<double> vectors;
    // The atom sits at the origin, so each vector component is twice the matching shift component.
    for (const std::int32_t s : shifts) vectors.push_back(2.0 * s);
    const OwnedBatch b = single(cubic(2.0), {{0, 0, 0}});
    // Thread count 0 is included; later tables call it the default team.
    for (const int threads : {1, 2, 3, 0}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        const NeighborList list = build(b, threads, false, true, 2.0);
        EXPECT_EQ(list.row_offsets, (std::vector<std::int64_t>{0, 7}));
        EXPECT_EQ(list.neighbors, std::vector<std::int32_t>(7, 0));
        EXPECT_EQ(list.shifts, shifts);
        EXPECT_EQ(list.vectors, vectors);
        EXPECT_EQ(list.distances_squared, (std::vector<double>{4, 4, 4, 0, 4, 4, 4}));
        const NeighborView row = neighbors_of(list, 0);
        // Only index 3 is a self entry; the six translated images of atom 0 share its index but
        // are not.
        for (std::uint64_t k = 0; k < 7; ++k) EXPECT_EQ(is_self_neighbor(row.neighbors, row.shifts, k, 0), k == 3);

        // Switching shifts off drops only the shift array; the vectors stay as they were.
        const NeighborList bare = build(b, threads, false, false, 2.0);
        EXPECT_TRUE(bare.shifts.empty());
        EXPECT_EQ(bare.vectors, vectors);
    }
}

TEST(NeighborList, PruningKeepsAnImageAtTheCutoffOnlyWhenAnAtomIsStrictlyCloser) {
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        // Alone, every translated image lies exactly one cutoff from the only atom: all go.
        const NeighborList alone = build(single(cubic(2.0), {{0, 0, 0}}), threads, true, true, 2.0);
        EXPECT_EQ(alone.row_offsets, (std::vector<std::int64_t>{0, 1}));
        EXPECT_EQ(alone.shifts, (std::vector<std::int32_t>{0, 0, 0}));

        // With a second atom at (1, 0, 0), the image of atom 0 at (2, 0, 0) is 1 away from
        // it and stays; the one at (-2, 0, 0) and those along y and z have nobody closer.
        const OwnedBatch pair = single(cubic(2.0), {{0, 0, 0}, {1, 0, 0}});
        const NeighborList pruned = build(pair, threads, true, true, 2.0);
        // Unpruned, row 0 holds nine entries: the seven images of atom 0, plus atom 1 at (1, 0, 0)
        // and its image at (-1, 0, 0), both at distance 1. Atom 1's images at (3, 0, 0) and (1,
        // ±2, 0) lie beyond 2. Pruned, these four survive.
        const std::vector<Key> expected = {Key{0, 0, 0, 0}, Key{0, 1, 0, 0}, Key{1, -1, 0, 0}, Key{1, 0, 0, 0}};
        EXPECT_EQ(row_keys(pruned, 0), expected);
        const NeighborView row = neighbors_of(pruned, 0);
        for (std::int64_t k = 0; k < row.count; ++k) {
            if (row.neighbors[k] == 0 && row.shifts[3 * k] == 1) {
                // The kept image keeps its full values, so pruning removes entries but does not
                // alter the ones it keeps.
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
    // Each case pairs a batch with its cutoff. The clustered case draws twelve positions in a 1.5
    // cube inside a 9 cell; the sparse case puts nine atoms in a 30 cube with cutoff 11.
    cases.emplace_back(single(kTriclinic, random_positions(kTriclinic, 23, 5)), 4.5);
    cases.emplace_back(single(cubic(9.0), random_positions(cubic(1.5), 12, 6)), 3.0);   // one cluster
    cases.emplace_back(single(cubic(30.0), random_positions(cubic(30.0), 9, 7)), 11.0);  // sparse
    std::vector<Vec3> unwrapped = random_positions(kTriclinic, 10, 8);
    for (std::size_t j = 0; j < unwrapped.size(); ++j) {
        // Atom j moves by (j mod 3 - 1) × 2 b, that is by -2 b, 0 or +2 b. A whole lattice
        // translation leaves its images the same set, reached through different shifts.
        for (int k = 0; k < 3; ++k) unwrapped[j][k] += (static_cast<int>(j % 3) - 1) * 2.0 * kTriclinic[3 + k];
    }
    cases.emplace_back(single(kTriclinic, unwrapped), 3.7);
    for (const auto& [b, cutoff] : cases) {
        // Only one-thread builds here; other cases compare thread counts.
        const NeighborList all = build(b, 1, false, true, cutoff);
        const NeighborList pruned = build(b, 1, true, true, cutoff);
        for (std::int64_t i = 0; i < b.n_atoms(); ++i) {
            std::vector<Key> expected;
            const NeighborView row = neighbors_of(all, i);
            const Vec3 centre = b.position(i);
            for (std::int64_t k = 0; k < row.count; ++k) {
                const std::int32_t* t = row.shifts + 3 * k;
                // The zero-shift entry is always expected, whatever the distances.
                bool keep = t[0] == 0 && t[1] == 0 && t[2] == 0;
                double closest = kInf;
                // Runs over every atom of the structure, the centre included. The image lies at
                // the centre plus the entry's vector.
                for (std::int64_t m = 0; m < b.n_atoms(); ++m) {
                    double d2 = 0.0;
                    for (int c = 0; c < 3; ++c) {
                        const double d = centre[c] + row.vectors[3 * k + c] - b.position(m)[c];
                        d2 += d * d;
                    }
                    closest = std::min(closest, std::sqrt(d2));
                }
                // ASSERT stops the row as soon as a closest distance lies within 1e-9 of the
                // cutoff, where rounding rather than geometry would decide.
                ASSERT_GT(std::fabs(closest - cutoff), 1e-9);  // no case on the rounding boundary
                keep = keep || closest < cutoff;
                if (keep) expected.emplace_back(row.neighbors[k], t[0], t[1], t[2]);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(row_keys(pruned, i), expected) << "row " << i;
        }
    }
}

TEST(NeighborList, MatchesBruteForceOnTinyTriclinicStructure) {
    // Four atoms, brute-forced over shifts -5 to 5: 11^3 = 1331 translations per pair, well past a
    // cutoff of 4 over edges near 3.
    const OwnedBatch b = single(kTriclinic, random_positions(kTriclinic, 4, 11));
    const double cutoff = 4.0;
    double margin = kInf;
    std::vector<std::vector<Key>> expected;
    for (std::int64_t i = 0; i < b.n_atoms(); ++i) expected.push_back(brute_force_row(b, 0, i, cutoff, 5, margin));
    // A margin above 1e-8 means no pair lies so near the cutoff that the two ways of summing could
    // disagree.
    ASSERT_GT(margin, 1e-8) << "a pair sits on the cutoff; pick other positions";
    for (const bool prune : {false, true}) {
        for (const int threads : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "prune " << prune << " threads " << threads);
            const NeighborList list = build(b, threads, prune, true, cutoff);
            // The same brute-force keys serve both pruning settings.
            expect_consistent(b, list, true);
            for (std::int64_t i = 0; i < b.n_atoms(); ++i) EXPECT_EQ(row_keys(list, i), expected[i]) << "row " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Thread counts, the per-structure search and the join

TEST(NeighborList, ThreadCountsGiveIdenticalArrays) {
    // rattled_bcc(6, 7) puts 2 × 6^3 = 432 atoms in a cell of edge 12, so shifts of -1 to 1
    // suffice for brute force at cutoff 3.1.
    const OwnedBatch b = rattled_bcc(6, 7);  // 432 atoms
    ASSERT_EQ(b.n_atoms(), 432);
    const double cutoff = 3.1;
    double margin = kInf;
    std::vector<std::vector<Key>> expected;
    for (std::int64_t i = 0; i < b.n_atoms(); ++i) expected.push_back(brute_force_row(b, 0, i, cutoff, 1, margin));
    ASSERT_GT(margin, 1e-9);
    for (const bool prune : {false, true}) {
        for (const bool shifts : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "prune " << prune << " shifts " << shifts);
            // The one-thread list is the reference; every other team must reproduce it bit for
            // bit.
            const NeighborList serial = build(b, 1, prune, shifts, cutoff);
            expect_consistent(b, serial, shifts);
            // row_keys needs shifts, so rows are checked against brute force only when shifts are
            // on.
            if (shifts) {
                for (std::int64_t i = 0; i < b.n_atoms(); ++i) {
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
    // 14^3 = 2744 atoms on a simple cubic grid of spacing 1.5, in a cube of edge 21, with each
    // coordinate rattled within ±0.1.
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

// Edges of three different lengths, so that the three directions need different image
// counts (2 along b, 1 along a and c): an exchange of two directions' counts loses images.
TEST(NeighborList, NonCubicStructureMatchesBruteForceOnEveryThreadCount) {
    // Rows a, b and c have lengths of about 300, 3.2 and 11, against a cutoff of 5, with 1056
    // atoms.
    const Cell cell = {300.0, 0.0, 0.0, 0.4, 3.2, 0.0, -0.7, 0.3, 11.0};
    const OwnedBatch b = single(cell, random_positions(cell, 1056, 41));
    const double cutoff = 5.0;
    const NeighborList serial = build(b, 1, false, true, cutoff);
    expect_consistent(b, serial, true);
    // Every 53rd row is checked by brute force with shifts -3 to 3, each row with its own margin.
    for (std::int64_t i = 0; i < b.n_atoms(); i += 53) {
        double margin = kInf;
        const std::vector<Key> expected = brute_force_row(b, 0, i, cutoff, 3, margin);
        ASSERT_GT(margin, 1e-9) << "a pair sits on the cutoff; pick other positions";
        EXPECT_EQ(row_keys(serial, i), expected) << "row " << i;
    }
    for (const int threads : {2, 3, 8, 0}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        expect_identical(build(b, threads, false, true, cutoff), serial);
    }
    // Pruned lists are compared only between three threads and one.
    expect_identical(build(b, 3, true, true, cutoff), build(b, 1, true, true, cutoff));
}

TEST(NeighborList, StructureSearchHasLocalRowsAndBatchWideIndices) {
    // Each structure is searched alone and must equal its slice of the whole batch's list.
    const OwnedBatch b = mixed_batch();
    const NeighborList whole = build(b, 1, false, true, kMixedCutoff);
    for (std::int64_t s = 0; s < b.n_structures(); ++s) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << "structure " << s << " threads " << threads);
            // The arguments are view, structure index, control, threads, cutoff, prune and shifts:
            // here no pruning and with shifts.
            const StructureNeighbors part = build_structure_neighbor_list(
                b.view(), static_cast<std::uint64_t>(s), nullptr, threads, kMixedCutoff, false, true);
            // first is the structure's first atom and n its atom count. For the empty structures n
            // is 0, and the part holds the single row offset 0.
            const std::int64_t first = b.offsets[s], n = b.offsets[s + 1] - first;
            ASSERT_EQ(part.row_offsets.size(), static_cast<std::size_t>(n + 1));
            EXPECT_EQ(part.row_offsets[0], 0);
            // The part's row offsets are the whole list's, rebased to start at 0. Neighbour
            // indices stay batch-wide, as the last loop checks.
            const std::int64_t base = whole.row_offsets[first];
            for (std::int64_t k = 0; k <= n; ++k) {
                EXPECT_EQ(part.row_offsets[k], whole.row_offsets[first + k] - base);
            }
            const std::int64_t end = whole.row_offsets[first + n];
            EXPECT_EQ(part.neighbors, slice(whole.neighbors, base, end));
            EXPECT_EQ(part.shifts, slice(whole.shifts, 3 * base, 3 * end));
            EXPECT_TRUE(same_bits(part.vectors, slice(whole.vectors, 3 * base, 3 * end)));
            EXPECT_TRUE(same_bits(part.distances_squared, slice(whole.distances_squared, base, end)));
            for (const std::int32_t j : part.neighbors) {
                EXPECT_GE(j, first);
                EXPECT_LT(j, first + n);
            }
        }
    }
}

// The join of one-structure searches of `b`'s structures: batch-wide rows and indices.
NeighborList join_of_separate_searches(const OwnedBatch& b, bool prune, bool shifts, double cutoff) {
    // Row offsets are rebased by the running total. Atoms outside every structure are not covered,
    // so the result has the batch's shape only when the offsets run from 0 to the atom count.
    NeighborList joined;
    joined.cutoff = cutoff;
    joined.row_offsets = {0};
    for (std::int64_t s = 0; s < b.n_structures(); ++s) {
        const NeighborList part = build(extract(b, s), 1, prune, shifts, cutoff);
        const std::int64_t base = joined.row_offsets.back();
        for (std::size_t k = 1; k < part.row_offsets.size(); ++k) joined.row_offsets.push_back(base + part.row_offsets[k]);
        // extract numbers the structure's atoms from 0, so adding offsets[s] turns them back into
        // batch-wide indices.
        for (const std::int32_t j : part.neighbors) joined.neighbors.push_back(j + static_cast<std::int32_t>(b.offsets[s]));
        joined.shifts.insert(joined.shifts.end(), part.shifts.begin(), part.shifts.end());
        joined.vectors.insert(joined.vectors.end(), part.vectors.begin(), part.vectors.end());
        joined.distances_squared.insert(joined.distances_squared.end(), part.distances_squared.begin(),
                                        part.distances_squared.end());
    }
    return joined;
}

TEST(NeighborList, BatchIsTheJoinOfSeparateStructures) {
    const OwnedBatch b = mixed_batch();
    for (const bool prune : {false, true}) {
        // The joined list comes from one-thread, one-structure builds, so every schedule is
        // compared against those.
        const NeighborList joined = join_of_separate_searches(b, prune, true, kMixedCutoff);
        ASSERT_EQ(joined.row_offsets.size(), static_cast<std::size_t>(b.n_atoms() + 1));
        for (const int threads : {1, 2, 5}) {
            SCOPED_TRACE(::testing::Message() << "prune " << prune << " threads " << threads);
            const NeighborList list = build(b, threads, prune, true, kMixedCutoff);
            // Bitwise identity: the batch search must keep each structure's rows in structure
            // order and each row's entries in the same order.
            expect_identical(list, joined);
            expect_consistent(b, list, true);
        }
    }
}

// Many small structures give far more entries than the batch search keeps from its first pass,
// and some structures are too large to keep at all: kept, searched again and large structures
// must all join into the separate searches' rows.
TEST(NeighborList, BatchOfManySmallStructuresIsTheJoinOfSeparateSearches) {
    // 1500 small structures of 1 to 8 atoms. Each cell's diagonal is drawn from 3 to 6, and every
    // entry is tilted within ±0.4, so a cutoff of 7 reaches many images of each atom.
    OwnedBatch b;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> length(3.0, 6.0), tilt(-0.4, 0.4);
    for (int s = 0; s < 1500; ++s) {
        Cell cell;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) cell[3 * r + c] = (r == c ? length(rng) : 0.0) + tilt(rng);
        }
        std::vector<Vec3> positions = random_positions(cell, 1 + s % 8, static_cast<unsigned>(s));
        if (s % 5 == 0) {
            // In every fifth structure, one Cartesian coordinate of each atom is raised by twice
            // the matching diagonal entry of its cell.
            for (Vec3& r : positions) r[s % 3] += 2.0 * cell[s % 3 * 3 + s % 3];  // unwrapped
        }
        append_structure(b, cell, positions);
        // At s = 250, 750 and 1250, a 686-atom bcc structure (reps 7) is appended as well.
        if (s % 500 == 250) {
            const OwnedBatch large = rattled_bcc(7, static_cast<unsigned>(s));
            append_structure(b, {large.cells[0], large.cells[1], large.cells[2], large.cells[3], large.cells[4],
                                 large.cells[5], large.cells[6], large.cells[7], large.cells[8]},
                             [&] {
                                 std::vector<Vec3> p;
                                 for (std::int64_t i = 0; i < large.n_atoms(); ++i) p.push_back(large.position(i));
                                 return p;
                             }());
        }
    }
    const double cutoff = 7.0;
    for (const bool shifts : {true, false}) {
        const NeighborList joined = join_of_separate_searches(b, false, shifts, cutoff);
        // More than 2^20 entries in all, which keeps the batch as large as the case intends.
        ASSERT_GT(joined.neighbors.size(), std::size_t(1) << 20);
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << "shifts " << shifts << " threads " << threads);
            expect_identical(build(b, threads, false, shifts, cutoff), joined);
        }
    }
}

template <class T>
bool same_table_bits(const T& a, const T& b) {
    // Works for any contiguous container of plain elements; the element size comes from a[0].
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// The grid, the centres' bins and the sorted images of two tables.
void expect_same_table(const neighbor_search::SearchTables& a, const neighbor_search::SearchTables& b) {
    // Grid fields are compared with ==, and the arrays by their bytes, so two tables holding the
    // same images in a different order fail.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a.bins[k], b.bins[k]);
        EXPECT_EQ(a.rlo[k], b.rlo[k]);
        EXPECT_EQ(a.dims[k], b.dims[k]);
    }
    EXPECT_TRUE(same_table_bits(a.centre_bins, b.centre_bins));
    EXPECT_EQ(a.bin_starts, b.bin_starts);
    EXPECT_TRUE(same_table_bits(a.px, b.px));
    EXPECT_TRUE(same_table_bits(a.py, b.py));
    EXPECT_TRUE(same_table_bits(a.pz, b.pz));
    EXPECT_TRUE(same_table_bits(a.atom, b.atom));
    EXPECT_TRUE(same_table_bits(a.shift, b.shift));
}

// The plain passes of a small box build the same table as the candidates and their sort, so the
// rows scanned from it are the same entry for entry: on skewed, thin and unwrapped cells, atoms
// on lattice points with cutoffs equal to lattice distances, repeated atoms and a non-finite one.
TEST(NeighborList, SmallBoxTableEqualsTheGeneralTable) {
    struct Case {
        const char* name;
        double thin;    // length of the c axis against the others
        double tilt;    // largest off-diagonal part of the cell
        int unwrap;     // cells added to some atoms' fractional coordinates
        bool lattice;   // atoms on lattice points, cutoff a lattice distance
    };
    const Case cases[] = {
        {"skewed", 1.0, 0.45, 0, false},  {"thin", 0.15, 0.2, 0, false},
        {"unwrapped", 1.0, 0.3, 2, false}, {"lattice points", 1.0, 0.0, 0, true},
        {"thin unwrapped", 0.3, 0.4, -3, false},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> length(2.0, 6.0), unit(0.0, 1.0), sign(-1.0, 1.0);
    for (const Case& c : cases) {
        OwnedBatch b;
        std::vector<double> cutoffs;
        // 300 structures per case with 1 to 9 atoms. When s mod 7 = 3 the first atom is repeated,
        // and when s mod 11 = 5 an atom with a NaN x is added.
        for (int s = 0; s < 300; ++s) {
            Cell cell;
            for (int r = 0; r < 3; ++r) {
                // Diagonal entries lie from 2 to 6; off-diagonal ones reach up to tilt × 6 either
                // way.
                for (int k = 0; k < 3; ++k) cell[3 * r + k] = r == k ? length(rng) : c.tilt * length(rng) * sign(rng);
            }
            // Only row c is scaled, so thin shortens one edge.
            for (int k = 0; k < 3; ++k) cell[6 + k] *= c.thin;
            const int n = 1 + s % 9;
            std::vector<Vec3> positions;
            for (int j = 0; j < n; ++j) {
                Vec3 u = {unit(rng), unit(rng), unit(rng)};
                // floor(3u) / 2 maps each fractional coordinate to 0, 0.5 or 1. This puts atoms on
                // the half-lattice, including points on the far faces of the cell.
                if (c.lattice) u = {std::floor(3 * u[0]) / 2, std::floor(3 * u[1]) / 2, std::floor(3 * u[2]) / 2};
                // Odd atoms move by unwrap whole cells along fractional axis j mod 3, which is a
                // lattice translation.
                if (c.unwrap != 0 && j % 2 == 1) u[j % 3] += c.unwrap;
                positions.push_back(cartesian(cell, u));
            }
            if (s % 7 == 3) positions.push_back(positions.front());
            if (s % 11 == 5) positions.push_back({kNaN, 0.0, 1.0});
            append_structure(b, cell, positions);
            // A lattice distance (an edge, a face diagonal), or a random reach over one to two cells.
            const Vec3 edge = {cell[3 * (s % 3)], cell[3 * (s % 3) + 1], cell[3 * (s % 3) + 2]};
            const double along = std::sqrt((edge[0] * edge[0] + edge[1] * edge[1]) + edge[2] * edge[2]);
            // Even s takes the whole edge s mod 3 and odd s half of it. In the lattice case every
            // cutoff is such a distance, so images fall exactly on the cutoff.
            cutoffs.push_back(c.lattice || s % 4 == 0 ? along * (s % 2 == 0 ? 1.0 : 0.5) : 1.0 + 6.0 * unit(rng));
        }
        const StructureBatch view = b.view();
        int compared = 0;
        for (std::int64_t s = 0; s < b.n_structures(); ++s) {
            SCOPED_TRACE(::testing::Message() << c.name << " structure " << s);
            const NeighborRequest request{cutoffs[static_cast<std::size_t>(s)], 1, false, true};
            neighbor_search::SearchTables general;
            // prepare_tables takes the table, view, structure, request, thread count and form; the
            // general form is the reference.
            neighbor_search::prepare_tables(general, view, s, request, 1, neighbor_search::TableForm::general);
            // Only dense, non-empty tables are compared. compared counts them, so a case cannot
            // pass by skipping nearly every structure.
            if (!general.empty && general.dense) ++compared;
            // The selection form (where the processor has it) and the form that places images one by one.
            for (const auto form : {neighbor_search::TableForm::small, neighbor_search::TableForm::small_portable}) {
                SCOPED_TRACE(form == neighbor_search::TableForm::small ? "small" : "small_portable");
                neighbor_search::SearchTables small;
                neighbor_search::prepare_tables(small, view, s, request, 1, form);
                // Emptiness and density must agree first; otherwise the comparison below would be
                // skipped for this structure.
                ASSERT_EQ(small.empty, general.empty);
                ASSERT_EQ(small.dense, general.dense);
                if (general.empty || !general.dense) continue;
                expect_same_table(small, general);
            }
        }
        // More than 200 of the 300 structures must actually have been compared.
        EXPECT_GT(compared, 200) << c.name;
    }
}

// Boxes of tens of thousands of translations (a cutoff many cells wide) on both sides of the
// most the selection numbers in 16 bits: every small form still builds the general table.
TEST(NeighborList, SmallBoxFormsOfVeryWideBoxesEqualTheGeneralTable) {
    // 29791 = 31^3 and 42875 = 35^3, so n is 15 and 17; 2^15 = 32768 lies between the two counts.
    const struct {
        double cutoff;
        std::int64_t translations;  // (2 n + 1)^3
    } cases[] = {{14.5, 29791}, {16.2, 42875}};
    // Two atoms in a unit cube: the cutoff spans many cells, so each table holds tens of thousands
    // of translations.
    const OwnedBatch b = single(cubic(1.0), {{0.0, 0.0, 0.0}, {0.3, 0.1, 0.7}});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cutoff " << c.cutoff);
        const NeighborRequest request{c.cutoff, 1, false, true};
        neighbor_search::SearchTables general;
        neighbor_search::prepare_tables(general, b.view(), 0, request, 1, neighbor_search::TableForm::general);
        // Both wide cases must build a dense, non-empty general table, or there is nothing to
        // compare.
        ASSERT_TRUE(general.dense);
        ASSERT_FALSE(general.empty);
        for (const auto form : {neighbor_search::TableForm::small, neighbor_search::TableForm::small_portable}) {
            neighbor_search::SearchTables small;
            neighbor_search::prepare_tables(small, b.view(), 0, request, 1, form);
            // Each small form must list every translation of the box.
            ASSERT_EQ(static_cast<std::int64_t>(small.translations.size()), c.translations);
            expect_same_table(small, general);
        }
    }
}

// Every row of a table, entry for entry: neighbours, shifts, vectors and squared distances.
struct TableRows {
    // counts holds each centre's entry count; the other arrays hold all rows back to back.
    std::vector<std::int64_t> counts;
    std::vector<std::int32_t> neighbors, shifts;
    std::vector<double> vectors, distances_squared;
};

// For each centre, collect_centre gathers the accepted images into the shared scratch and returns
// their count. The arrays then grow by that count, and emit_centre writes the entries at offset at
// from scratch.accepted. The two calls must run in this order for each centre, since the scratch
// is reused. NeighborArrays gets a null row-offset pointer because only entries are written.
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
    struct Case {
        const char* name;
        double thin;
        double tilt;
        int unwrap;
        bool lattice;
    };
    const Case cases[] = {
        {"skewed", 1.0, 0.45, 0, false},   {"thin", 0.02, 0.2, 0, false}, {"unwrapped", 1.0, 0.3, 2, false},
        {"lattice points", 1.0, 0.0, 0, true}, {"thin unwrapped", 0.05, 0.4, -3, false},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> length(2.0, 6.0), unit(0.0, 1.0), sign(-1.0, 1.0);
    for (const Case& c : cases) {
        OwnedBatch b;
        std::vector<double> cutoffs;
        // 60 structures per case with 1 to 7 atoms. The thin cases here squeeze row c to 2 % and 5
        // %, and the random cutoffs reach 9.
        for (int s = 0; s < 60; ++s) {
            Cell cell;
            for (int r = 0; r < 3; ++r) {
                for (int k = 0; k < 3; ++k) cell[3 * r + k] = r == k ? length(rng) : c.tilt * length(rng) * sign(rng);
            }
            for (int k = 0; k < 3; ++k) cell[6 + k] *= c.thin;
            const int n = 1 + s % 7;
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
            cutoffs.push_back(c.lattice || s % 4 == 0 ? along * (s % 2 == 0 ? 1.0 : 0.5) : 1.0 + 8.0 * unit(rng));
        }
        const StructureBatch view = b.view();
        int compared = 0;
        for (std::int64_t s = 0; s < b.n_structures(); ++s) {
            SCOPED_TRACE(::testing::Message() << c.name << " structure " << s);
            const NeighborRequest request{cutoffs[static_cast<std::size_t>(s)], 1, false, true};
            neighbor_search::SearchTables general, accepted;
            neighbor_search::prepare_tables(general, view, s, request, 1, neighbor_search::TableForm::general);
            neighbor_search::prepare_tables(accepted, view, s, request, 1, neighbor_search::TableForm::accepted);
            // Emptiness must agree; density is read from the general table only.
            ASSERT_EQ(accepted.empty, general.empty);
            if (general.empty || !general.dense) continue;
            ++compared;
            // Counts are asserted first, because the entry arrays line up only when every row has
            // the same length.
            const TableRows want = rows_of(general), got = rows_of(accepted);
            ASSERT_EQ(got.counts, want.counts);
            EXPECT_EQ(got.neighbors, want.neighbors);
            EXPECT_EQ(got.shifts, want.shifts);
            EXPECT_TRUE(same_table_bits(got.vectors, want.vectors));
            EXPECT_TRUE(same_table_bits(got.distances_squared, want.distances_squared));
            // The accepted table holds no more images than the rows have entries, and no more than
            // the general table.
            EXPECT_LE(accepted.px.size(), want.neighbors.size());
            EXPECT_LE(accepted.px.size(), general.px.size());
        }
        // More than 40 of the 60 structures must actually have been compared.
        EXPECT_GT(compared, 40) << c.name;
    }
}

// Atoms far outside the cell among wrapped ones make the kept bins a long, mostly empty range:
// the sparse table keeps only images next to some centre's bin, and every row is still every
// image of the box within the cutoff (found here by brute force with the scan's arithmetic), in
// the order the rows define: bins z, y, x ascending, then translation (a, b, c ascending), then atom.
TEST(NeighborList, FarAtomsGiveEveryImageInRowOrder) {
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
        // Atom 4 goes far_cells cells along one axis and atom 21 half as far back along the next.
        // The occupied bins then span a long, mostly empty range.
        for (int k = 0; k < 3; ++k) positions[4][k] += c.far_cells * c.cell[3 * c.far_axis + k];
        for (int k = 0; k < 3; ++k) positions[21][k] -= 0.5 * c.far_cells * c.cell[3 * ((c.far_axis + 1) % 3) + k];
        const OwnedBatch b = single(c.cell, positions);
        const double cutoff = 2.5;
        const NeighborRequest request{cutoff, 1, false, true};
        neighbor_search::SearchTables t;
        // Default form; the two asserts make sure the case reaches the sparse table with near_axes
        // set.
        neighbor_search::prepare_tables(t, b.view(), 0, request, 1);
        ASSERT_FALSE(t.dense);
        ASSERT_TRUE(t.near_axes);
        const NeighborList list = build(b, 1, false, true, cutoff);
        // The brute force reuses the library's cell geometry, atom extents and image counts, so it
        // enumerates exactly the translations the search uses. It bins with the table's own lo,
        // width and bin count.
        const neighbor_search::CellGeometry g = neighbor_search::cell_geometry(c.cell.data());
        neighbor_search::AtomExtents e;
        e.add(g, b.view().positions, 0, 30);
        std::int64_t counts[3];
        neighbor_search::image_counts(g, e, 30, cutoff, counts);
        const auto bin = [&](double p, int k) { return neighbor_search::bin_coord(p, t.lo[k], t.width[k], t.bins[k]); };
        for (int i = 0; i < 30; ++i) {
            const double* r = b.view().positions + 3 * i;
            std::int64_t cb[3];
            for (int k = 0; k < 3; ++k) cb[k] = bin(r[k], k);
            // (bin z, y, x, translation, atom) of every image within the cutoff of centre i.
            std::vector<std::array<std::int64_t, 5>> want;
            std::int64_t index = 0;
            // Translations are numbered with a outermost and c innermost; index carries that
            // number.
            for (std::int64_t ia = -counts[0]; ia <= counts[0]; ++ia) {
                for (std::int64_t ib = -counts[1]; ib <= counts[1]; ++ib) {
                    for (std::int64_t ic = -counts[2]; ic <= counts[2]; ++ic, ++index) {
                        const std::int32_t shift[3] = {static_cast<std::int32_t>(ia), static_cast<std::int32_t>(ib),
                                                       static_cast<std::int32_t>(ic)};
                        double v[3];
                        neighbor_search::translation_of(g.a, shift, v);
                        for (int j = 0; j < 30; ++j) {
                            const double* q = b.view().positions + 3 * j;
                            const double p[3] = {q[0] + v[0], q[1] + v[1], q[2] + v[2]};
                            const double vx = p[0] - r[0], vy = p[1] - r[1], vz = p[2] - r[2];
                            if (!((vx * vx + vy * vy) + vz * vz <= cutoff * cutoff)) continue;
                            const std::int64_t pb[3] = {bin(p[0], 0), bin(p[1], 1), bin(p[2], 2)};
                            // Every image within the cutoff must fall in a bin within one of the
                            // centre's bin on each axis, the neighbourhood the row is built from.
                            ASSERT_TRUE(std::abs(pb[0] - cb[0]) <= 1 && std::abs(pb[1] - cb[1]) <= 1 &&
                                        std::abs(pb[2] - cb[2]) <= 1);
                            // Bin z comes first, then y, x, translation and atom, so sorting gives
                            // the row order.
                            want.push_back({pb[2], pb[1], pb[0], index, j});
                        }
                    }
                }
            }
            std::sort(want.begin(), want.end());
            const NeighborView row = neighbors_of(list, i);
            ASSERT_EQ(row.count, static_cast<std::int64_t>(want.size())) << "centre " << i;
            // For counts {1, 1, 1}, nb = nc = 3, and shift (0, 0, 0) maps to (1 × 3 + 1) × 3 + 1 =
            // 13, the middle of 27 translations.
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

// The tables of a structure large enough that the atom passes, the candidates and the bin sort
// are all split over the team are those of one thread, bit for bit, NaN atoms among them; so are
// those of a mid-sized structure whose binning and image candidates go to the team.
TEST(NeighborList, TablesOfALargeStructureAreTheSameOnEveryTeam) {
    // Cases: 70000 atoms in a 72 cube at cutoff 2.5, and 11000 atoms in a 40 cube at cutoff 6.
    // min_images asserts each table is as large as the case needs.
    const struct {
        Cell box;
        std::size_t atoms;
        double cutoff;
        std::size_t min_images;
    } cases[] = {{cubic(72.0), 70000, 2.5, 70000}, {cubic(40.0), 11000, 6.0, 16384}};
    for (const auto& c : cases) {
        std::vector<Vec3> positions = random_positions(c.box, c.atoms, 47);
        // Four atoms, at index 3, a third of the way, just past half and at the end, get one NaN
        // coordinate on axis i mod 3.
        for (const std::size_t i : {std::size_t(3), c.atoms / 3, c.atoms / 2 + 1, c.atoms - 1}) {
            positions[i][i % 3] = kNaN;
        }
        const OwnedBatch b = single(c.box, positions);
        for (const bool prune : {false, true}) {
            const NeighborRequest request{c.cutoff, 1, prune, true};
            neighbor_search::SearchTables serial;
            // The one-thread table is the reference; prepare_tables without a form argument uses
            // its default.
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

// Rows [begin, end) of a prepared search equal those rows of the whole search, and every other
// row is empty, for one or several threads, with and without pruning and shifts.
TEST(NeighborList, RowsOfARangeOfAtomsAreTheWholeSearchsRows) {
    const Cell skewed = {3.0, 0.0, 0.0, 2.6, 1.2, 0.0, 0.4, 0.7, 8.5};
    std::vector<Vec3> unwrapped = random_positions(skewed, 40, 5);
    // Every third atom has its z coordinate raised by 3 × 8.5 = 25.5, far outside the cell.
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
        const std::int64_t n = c.batch.n_atoms();
        for (const bool prune : {false, true}) {
            for (const bool shifts : {true, false}) {
                for (const int threads : {1, 3}) {
                    SCOPED_TRACE(::testing::Message() << c.name << " prune " << prune << " shifts " << shifts
                                                      << " threads " << threads);
                    const NeighborList whole = build(c.batch, threads, prune, shifts, c.cutoff);
                    // The search is built from a request of cutoff, threads, prune and shifts. Its
                    // row_counts must match each atom's entry count in the whole list.
                    const StructureRowSearch search(c.batch.view(), 0, nullptr,
                                                    NeighborRequest{c.cutoff, threads, prune, shifts});
                    ASSERT_EQ(search.atoms(), n);
                    for (std::int64_t i = 0; i < n; ++i) {
                        EXPECT_EQ(search.row_counts()[i], whole.row_offsets[i + 1] - whole.row_offsets[i]);
                    }
                    // The ranges cover the whole structure, the first row, a middle range, the
                    // last row and an empty range.
                    const std::pair<std::int64_t, std::int64_t> ranges[] = {
                        {0, n}, {0, 1}, {n / 3, n / 3 + n / 2}, {n - 1, n}, {n / 2, n / 2}};
                    for (const auto& [begin, end] : ranges) {
                        NeighborList part;
                        part.vectors.assign(5, 1.0);  // reused storage is overwritten
                        search.rows_into(part, begin, end);
                        ASSERT_EQ(part.row_offsets.size(), static_cast<std::size_t>(n + 1));
                        EXPECT_EQ(part.cutoff, c.cutoff);
                        const std::int64_t first = whole.row_offsets[begin];
                        for (std::int64_t i = 0; i <= n; ++i) {
                            // Rows before begin are empty, and rows after end repeat the total.
                            // For example, whole offsets {0, 3, 7, 9} with range [1, 2) give first
                            // 3, last 7 and expected {0, 0, 4, 4}.
                            const std::int64_t expected = std::clamp(whole.row_offsets[i], first, whole.row_offsets[end]) - first;
                            ASSERT_EQ(part.row_offsets[i], expected) << "row offset " << i;
                        }
                        const std::int64_t last = whole.row_offsets[end];
                        EXPECT_EQ(part.neighbors, slice(whole.neighbors, first, last));
                        // Without shifts the part has no shift array at all.
                        EXPECT_EQ(part.shifts, shifts ? slice(whole.shifts, 3 * first, 3 * last) : std::vector<std::int32_t>{});
                        EXPECT_TRUE(same_bits(part.vectors, slice(whole.vectors, 3 * first, 3 * last)));
                        EXPECT_TRUE(same_bits(part.distances_squared, slice(whole.distances_squared, first, last)));
                    }
                }
            }
        }
    }
}

// The prepared search refuses what the whole search refuses, with the same errors.
TEST(NeighborList, RowSearchFailsAsTheWholeSearch) {
    const OwnedBatch good = rattled_bcc(3, 1);
    // Every cell entry is set to zero, which makes the cell singular.
    OwnedBatch singular = good;
    for (double& v : singular.cells) v = 0.0;
    OwnedBatch bad_offsets = good;
    // The last offset now points one past the 54 atoms.
    bad_offsets.offsets.back() += 1;
    const ControlPtr cancelled = std::make_shared<ComputeControl>();
    cancelled->cancel();
    const struct {
        const char* name;
        // A reference member, bound to the batches above, which outlive the case array.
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
            // Constructing the search alone must fail exactly as the whole build does, with the
            // same type and message; the temporary is discarded.
            const std::string rows = outcome([&] {
                StructureRowSearch(c.batch.view(), 0, c.control, NeighborRequest{c.cutoff, threads, false, true});
            });
            // Each case must fail, so two empty strings cannot pass as equal.
            EXPECT_NE(whole, "");
            EXPECT_EQ(rows, whole);
        }
    }
}

TEST(NeighborList, WithoutShiftsViewsHaveNoShiftsAndNoSelfEntries) {
    const OwnedBatch batches[] = {mixed_batch(), single(kTriclinic, random_positions(kTriclinic, 6, 9))};
    for (const OwnedBatch& b : batches) {
        for (const int threads : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << b.n_structures() << " structures, threads " << threads);
            // Both builds run at kMixedCutoff, including for the single triclinic structure.
            const NeighborList with = build(b, threads, false, true, kMixedCutoff);
            const NeighborList bare = build(b, threads, false, false, kMixedCutoff);
            EXPECT_TRUE(bare.shifts.empty());
            EXPECT_EQ(bare.row_offsets, with.row_offsets);
            EXPECT_EQ(bare.neighbors, with.neighbors);
            // Rows and values are the same with shifts off; only the shift array is dropped.
            EXPECT_TRUE(same_bits(bare.vectors, with.vectors));
            EXPECT_TRUE(same_bits(bare.distances_squared, with.distances_squared));
            for (std::int64_t i = 0; i < b.n_atoms(); ++i) {
                const NeighborView row = neighbors_of(bare, i);
                // The view's shift pointer is null when the list has no shifts.
                EXPECT_EQ(row.shifts, nullptr);
                EXPECT_EQ(row.count, bare.row_offsets[i + 1] - bare.row_offsets[i]);
                EXPECT_EQ(row.neighbors, bare.neighbors.data() + bare.row_offsets[i]);
                EXPECT_EQ(row.vectors, bare.vectors.data() + 3 * bare.row_offsets[i]);
                for (std::int64_t k = 0; k < row.count; ++k) {
                    // With a null shift pointer, no entry counts as a self entry, not even the
                    // centre's zero-distance one.
                    EXPECT_FALSE(is_self_neighbor(row.neighbors, row.shifts, static_cast<std::uint64_t>(k), i));
                }
                const NeighborView shifted = neighbors_of(with, i);
                // With shifts, the view points into the shift array at three times the row offset.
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
    // Structure 2's cell, entries 18 to 26, is set to zero so that it is singular.
    std::fill(singular.cells.begin() + 9 * 2, singular.cells.begin() + 9 * 3, 0.0);
    // The steps alternate sizes, teams, pruning and shift settings and include failures, so reused
    // holds storage of one shape whenever the next step needs another.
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
            // After the throw, the loop continues with the same reused list, so the following step
            // shows that a failed build leaves nothing behind in the next one.
            EXPECT_THROW(build_neighbor_list_into(reused, batch, nullptr,
                                                  NeighborRequest{step.cutoff, step.threads, step.prune, step.shifts}),
                         std::invalid_argument);
            continue;
        }
        build_neighbor_list_into(reused, batch, nullptr,
                                 NeighborRequest{step.cutoff, step.threads, step.prune, step.shifts});
        // Compared with a fresh build on the same team.
        expect_identical(reused, build(step.batch, step.threads, step.prune, step.shifts, step.cutoff));
        // Every team gives the same list (one thread appends, several stage and join).
        expect_identical(reused, build(step.batch, step.threads == 1 ? 3 : 1, step.prune, step.shifts, step.cutoff));
    }
}

// The list written into caller-owned arrays equals the list built as a NeighborList, for
// every schedule; the arrays are requested once, with the total number of entries.
TEST(NeighborList, BuildToCallerArraysEqualsTheList) {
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
        // The callback receives the total entry count and must return arrays sized for it: row
        // offsets for every atom plus one, and three shift and three vector values per entry.
        build_neighbor_list_to(c.batch.view(), nullptr, request, [&](std::int64_t total) {
            ++calls;
            // Every slot starts at -1, so any slot the build leaves unwritten breaks the
            // comparison.
            got.row_offsets.assign(static_cast<std::size_t>(c.batch.n_atoms()) + 1, -1);
            got.neighbors.assign(static_cast<std::size_t>(total), -1);
            got.shifts.assign(c.shifts ? static_cast<std::size_t>(3 * total) : 0, -1);
            got.vectors.assign(static_cast<std::size_t>(3 * total), -1.0);
            got.distances_squared.assign(static_cast<std::size_t>(total), -1.0);
            // The shift pointer is null when shifts are off.
            return NeighborArrays{got.row_offsets.data(), got.neighbors.data(),
                                  c.shifts ? got.shifts.data() : nullptr, got.vectors.data(),
                                  got.distances_squared.data()};
        });
        // got is filled only through the returned arrays, so its cutoff is set by hand.
        got.cutoff = c.cutoff;
        // One allocation call per build, whatever the schedule.
        EXPECT_EQ(calls, 1);
        expect_identical(got, expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Cancellation and errors found during the search

TEST(NeighborList, PreCancelledControl) {
    struct Row {
        const char* description;
        OwnedBatch batch;
        int threads;
        std::int64_t structure;  // >= 0: build_structure_neighbor_list for it
        bool throws;
    };
    // A cancelled control stops every search that has a structure, even one without atoms. A batch
    // with no structures returns normally.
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
        // The control stays cancelled after the call.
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
    // Structure 4's cell becomes all zeros.
    std::fill(b.cells.begin() + 9 * 4, b.cells.begin() + 9 * 5, 0.0);
    for (const int threads : {1, 3, 0}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        EXPECT_EQ(outcome([&] { build(b, threads, false, true, kMixedCutoff); }),
                  error<std::invalid_argument>(kSingular));
        const ControlPtr control = std::make_shared<ComputeControl>();
        control->cancel();
        // Same batch, same teams: the cancel wins over the later singular cell every time.
        EXPECT_EQ(outcome([&] { build(b, threads, false, true, kMixedCutoff, control); }), kCancelled);
        NeighborList out;
        EXPECT_EQ(outcome([&] {
                      // Pruning is on here, and the into form reports the cancel too.
                      build_neighbor_list_into(out, b.view(), control, NeighborRequest{kMixedCutoff, threads, true, true});
                  }),
                  kCancelled);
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
    // Structure 1 has no atoms, yet a NaN in its cell is still reported, so cells are checked
    // whether or not a structure has atoms.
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
        // A value of 0 zeroes all nine entries; any other value, here NaN, replaces entry 4, the y
        // part of b.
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
        // For a diagonal cell, the determinant is the product of the diagonal, here the first
        // entry. 1e-14 passes and the next double below it fails. The cutoff of 1e-15 keeps the
        // search to the self entry.
        const OwnedBatch below = single({std::nextafter(1e-14, 0.0), 0, 0, 0, 1, 0, 0, 0, 1}, {{0, 0, 0}});
        EXPECT_EQ(outcome([&] { build(below, threads, false, true, 1e-15); }), error<std::invalid_argument>(kSingular));
        const OwnedBatch at = single({1e-14, 0, 0, 0, 1, 0, 0, 0, 1}, {{0, 0, 0}});
        const NeighborList list = build(at, threads, false, true, 1e-15);
        // One row holding only the self entry.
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
    // An eighth structure, index 7, with two atoms 1e12 apart, appended after the mixed batch.
    append_structure(far_in_batch, cubic(1.0), {{0, 0, 0}, {1e12, 0, 0}});
    // A 1e-3 cell with cutoff 1e3 spans about 1e6 cells each way, around (2e6)^3 = 8e18
    // translations. A 1e-4 cell with cutoff 1e6 spans about 1e10 cells along one axis, more than
    // 2^32 ≈ 4.3e9.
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
        // Pruning does not change the refusal: both settings throw length_error.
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
    // 300 atoms in a unit cube, appended as structure 7.
    append_structure(in_batch, cubic(1.0), crowded);
    // About 300 centres × 300 atoms per unit volume × 4/3 π 20^3 ≈ 33510 gives 3.02e9 entries,
    // against a budget of 2^30 = 1073741824.
    const std::string refused = error<std::length_error>(
        "neighbor cutoff 20 would give about 3.02e+09 neighbor entries; at most 1073741824 are allowed");
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        EXPECT_EQ(outcome([&] { build(single(cubic(1.0), crowded), threads, false, true, 20.0); }), refused);
        EXPECT_EQ(outcome([&] { build(in_batch, threads, false, true, 20.0); }), refused);
        // Structure 7 searched alone gives the same message.
        EXPECT_EQ(outcome([&] {
                      build_structure_neighbor_list(in_batch.view(), 7, nullptr, threads, 20.0, false, true);
                  }),
                  refused);
    }
}

// ---------------------------------------------------------------------------------------------
// Unusual geometry

TEST(NeighborList, TinyCutoffOverWideCell) {
    // Millions of bins per axis: only occupied bins can be kept.
    const OwnedBatch b = single(cubic(100.0), {{1, 2, 3},
                                               {50, 10, 70},
                                               {99, 99, 0.5},
                                               {20, 80, 40},
                                               {99.99995, 50, 50},
                                               {0.00002, 50, 50},
                                               {1, 2, 3.00005}});
    // Atoms 0 and 6 are 5e-5 apart, inside the 1e-4 cutoff, so each lists the other. Atoms 1 to 3
    // are far from all others and list only themselves.
    const NeighborList serial = build(b, 1, false, true, 1e-4);
    expect_consistent(b, serial, true);
    for (std::int64_t i = 1; i < 4; ++i) {
        EXPECT_EQ(row_keys(serial, i), (std::vector<Key>{Key{static_cast<std::int32_t>(i), 0, 0, 0}})) << "row " << i;
    }
    EXPECT_EQ(row_keys(serial, 0), (std::vector<Key>{Key{0, 0, 0, 0}, Key{6, 0, 0, 0}}));
    EXPECT_EQ(row_keys(serial, 6), (std::vector<Key>{Key{0, 0, 0, 0}, Key{6, 0, 0, 0}}));
    // Across the boundary: 0.00007 apart through the image of the cell.
    EXPECT_EQ(row_keys(serial, 4), (std::vector<Key>{Key{4, 0, 0, 0}, Key{5, 1, 0, 0}}));
    // Atom 5's image with shift +1 a sits at x = 100.00002, 0.00007 from atom 4 at 99.99995; the
    // reverse entry uses shift -1.
    EXPECT_EQ(row_keys(serial, 5), (std::vector<Key>{Key{4, -1, 0, 0}, Key{5, 0, 0, 0}}));
    for (const int threads : {2, 3}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        expect_identical(build(b, threads, false, true, 1e-4), serial);
    }
    // Spread atoms only: every row is its self entry.
    const OwnedBatch spread = single(cubic(100.0), {{1, 2, 3}, {50, 10, 70}, {99, 99, 0.5}, {20, 80, 40}});
    // Pruning cannot drop a self entry, so both settings give one entry per row.
    for (const bool prune : {false, true}) {
        const NeighborList list = build(spread, 1, prune, true, 1e-4);
        EXPECT_EQ(list.row_offsets, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(list.neighbors, (std::vector<std::int32_t>{0, 1, 2, 3}));
        EXPECT_EQ(list.distances_squared, std::vector<double>(4, 0.0));
    }
}

// Entries of a row as (neighbour, image relative to the centre), rounded for set comparison.
using RelativeKey = std::tuple<std::int32_t, long long, long long, long long>;
// Rounds vectors to millionths with llround, so rows compare equal when their relative images
// match even though their shifts differ.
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
        // One atom moves by a whole lattice translation. Its images relative to any centre are
        // unchanged, but the shifts that reach them change.
        OwnedBatch moved = wrapped;
        const Vec3 t = cartesian(kTriclinic, {double(row.lattice_shift[0]), double(row.lattice_shift[1]),
                                              double(row.lattice_shift[2])});
        for (int d = 0; d < 3; ++d) moved.positions[3 * row.atom + d] += t[d];
        for (const bool prune : {false, true}) {
            for (const int threads : {1, 2}) {
                SCOPED_TRACE(::testing::Message() << row.description << " prune " << prune << " threads " << threads);
                const NeighborList list = build(moved, threads, prune, true, cutoff);
                expect_consistent(moved, list, true);
                for (std::int64_t i = 0; i < wrapped.n_atoms(); ++i) {
                    // Rows are compared by neighbour and rounded vector, not by shift.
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
        // The bad atom is index 1, between the reference's atoms 0 and 1.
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
                // remap sends each index of with to the reference's index, and -1 for the bad
                // atom. Index 1 appears in no row, so the -1 is never read.
                for (const std::int64_t i : {0, 2, 3}) {
                    std::vector<Key> keys = row_keys(list, i);
                    for (Key& k : keys) std::get<0>(k) = static_cast<std::int32_t>(remap[std::get<0>(k)]);
                    std::sort(keys.begin(), keys.end());
                    EXPECT_EQ(keys, row_keys(reference, remap[i])) << "row " << i;
                }
            }
        }
        const NeighborList lonely = build(single(cubic(3.0), {row.bad}), 1, false, true, cutoff);
        // A lone non-finite atom gets no entry at all, not even a self entry.
        EXPECT_EQ(lonely.row_offsets, (std::vector<std::int64_t>{0, 0}));
    }
}

// Atoms without a finite position spread over a structure large enough that the atoms are
// gathered and binned by several threads: each chunk's atoms must land at their own places.
TEST(NeighborList, NonFiniteAtomsOfALargeStructureOnEveryTeam) {
    const Cell box = cubic(40.0);
    const std::vector<Vec3> good = random_positions(box, 12000, 43);
    // Ascending indices at which bad atoms are inserted; the last, 12003, falls among the final
    // positions of the 12008.
    const std::vector<std::size_t> bad_at = {0, 1, 4999, 5000, 5001, 8190, 8191, 12003};
    // NaN only: an infinite coordinate widens its axis to a single bin, and the search to n^2.
    const std::vector<Vec3> bad = {{kNaN, 1.0, 1.0}, {1.0, kNaN, 1.0}, {kNaN, kNaN, kNaN}, {1.0, 1.0, kNaN},
                                   {kNaN, 2.0, 3.0}, {2.0, kNaN, 3.0}, {2.0, 3.0, kNaN},  {kNaN, kNaN, 0.5}};
    std::vector<Vec3> positions;
    std::vector<std::int64_t> remap;  // atom of `with` -> atom of `without`, -1 for a bad one
    // Merges the two lists: a bad atom goes in when the output reaches its index, otherwise the
    // next good atom does. remap records where each good atom came from.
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
        for (std::int64_t i = 0; i < with.n_atoms(); ++i) {
            SCOPED_TRACE(::testing::Message() << "prune " << prune << " row " << i);
            // A bad atom's row is empty, and its index appears in no row.
            if (remap[i] < 0) {
                ASSERT_EQ(neighbors_of(serial, i).count, 0);
                ASSERT_EQ(std::count(serial.neighbors.begin(), serial.neighbors.end(), i), 0);
                continue;
            }
            std::vector<Key> keys = row_keys(serial, i);
            for (Key& k : keys) std::get<0>(k) = static_cast<std::int32_t>(remap[std::get<0>(k)]);
            std::sort(keys.begin(), keys.end());
            // Good rows, renamed to reference indices and re-sorted, equal the rows of the
            // structure without bad atoms.
            ASSERT_EQ(keys, row_keys(reference, remap[i]));
        }
        for (const int threads : {2, 3, 8, 0}) {
            SCOPED_TRACE(::testing::Message() << "prune " << prune << " threads " << threads);
            // Lists with and without bad atoms must each match their one-thread builds bit for
            // bit.
            expect_identical(build(with, threads, prune, true, cutoff), serial);
            expect_identical(build(without, threads, prune, true, cutoff), reference);
        }
    }
}

// Threads of this process.
int task_count() {
    // On Linux, each thread of the process is a numbered entry of /proc/self/task, and . and ..
    // are skipped. If the directory cannot be opened the count is 0.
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
// case runs in a fresh process, whose OpenMP pool grows by exactly the team's size less one.
TEST(NeighborListDeathTest, TeamFollowsTheThreadRequestAndTheWork) {
    // The threadsafe style runs each death test in a freshly started process, so no earlier test's
    // threads enter the count.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* description;
        OwnedBatch batch;
        int threads;
        int extra_threads;
    };
    // The large cases use 2 × 12^3 = 3456 atoms; rattled_bcc(2) has 16 and the mixed batch 20, and
    // both are expected to stay on one thread.
    const std::vector<Row> table = {
        {"one structure, one thread", rattled_bcc(12, 3), 1, 0},
        {"one structure, two threads", rattled_bcc(12, 3), 2, 1},
        {"one structure, three threads", rattled_bcc(12, 3), 3, 2},
        {"small structure: one thread whatever the request", rattled_bcc(2, 3), 4, 0},
        {"small batch: one thread whatever the request", mixed_batch(), 4, 0},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.description);
        // The child exits with the number of threads the build added. std::_Exit ends the process
        // at once, without destructors or exit handlers, and its status is that difference.
        EXPECT_EXIT(
            {
                const int before = task_count();
                build(row.batch, row.threads, false, true, 3.1);
                std::_Exit(task_count() - before);
            },
            ::testing::ExitedWithCode(row.extra_threads), "");
    }
}

}  // namespace
}  // namespace orbiquant
