#pragma once
// What the neighbour list tests share: cells and positions, batches of known shape, and the
// checks of a list against its own entries and against brute force.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/neighbor_tables.hpp"
#include "core/structure_batch.hpp"
#include "core/test_support.hpp"

namespace orbiquant {

// A list's arrays (which grow without being filled) compared with plain vectors, element by element
// (found by argument-dependent lookup, the allocator being ours).
template <class T>
bool operator==(const ScratchVector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
template <class T>
bool operator==(const std::vector<T>& a, const ScratchVector<T>& b) {
    return b == a;
}

namespace neighbor_testing {

using Vec3 = std::array<double, 3>;
using Cell = std::array<double, 9>;  // rows a, b, c

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();
inline const char* const kCutoffMessage = "neighbor cutoff must be finite and positive";
inline const char* const kSingular = "cell matrix is singular";

using testing_support::error;
using testing_support::outcome;

inline const std::string kCancelled = error<CancelledError>("descriptor computation cancelled");

using testing_support::OwnedBatch;

inline Cell cubic(double edge) { return OwnedBatch::cubic(edge); }

inline const Cell kTriclinic = {3.0, 0.0, 0.0, 0.6, 2.8, 0.0, -0.4, 0.5, 3.2};

inline Vec3 cartesian(const Cell& c, const Vec3& u) {
    return {u[0] * c[0] + u[1] * c[3] + u[2] * c[6], u[0] * c[1] + u[1] * c[4] + u[2] * c[7],
            u[0] * c[2] + u[1] * c[5] + u[2] * c[8]};
}

inline std::vector<Vec3> random_positions(const Cell& cell, int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Vec3> out;
    for (int i = 0; i < n; ++i) {
        const Vec3 u = {unit(rng), unit(rng), unit(rng)};
        out.push_back(cartesian(cell, u));
    }
    return out;
}

// A structure of silicon atoms.
inline void append_structure(OwnedBatch& b, const Cell& cell, const std::vector<Vec3>& positions) {
    std::vector<double> xyz;
    for (const Vec3& p : positions) xyz.insert(xyz.end(), p.begin(), p.end());
    b.add_structure(cell, xyz, std::vector<std::int32_t>(positions.size(), 14));
}

inline OwnedBatch single(const Cell& cell, const std::vector<Vec3>& positions) {
    OwnedBatch b;
    append_structure(b, cell, positions);
    return b;
}

inline OwnedBatch zero_structures(int n_atoms) {
    OwnedBatch b;
    for (int i = 0; i < n_atoms; ++i) {
        b.numbers.push_back(1);
        b.positions.insert(b.positions.end(), {0.0, 0.0, 0.0});
    }
    return b;
}

// Structure s as a batch of its own (atom indices local to it).
inline OwnedBatch extract(const OwnedBatch& b, std::int64_t s) { return b.structure(s); }

// Structures of different cells and sizes, with empty ones in the middle and at the end.
inline const double kMixedCutoff = 3.0;
inline OwnedBatch mixed_batch() {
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
inline OwnedBatch rattled_bcc(int reps, unsigned seed) {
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

inline NeighborList build(const OwnedBatch& b, int threads, bool prune, bool shifts, double cutoff,
                   const ControlPtr& control = nullptr) {
    return build_neighbor_list(b.view(), control, threads, prune, shifts, cutoff);
}

template <class A, class B>
bool same_bits(const std::vector<double, A>& a, const std::vector<double, B>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline void expect_identical(const NeighborList& a, const NeighborList& b) {
    EXPECT_EQ(a.cutoff, b.cutoff);
    EXPECT_EQ(a.row_offsets, b.row_offsets);
    EXPECT_EQ(a.neighbors, b.neighbors);
    EXPECT_EQ(a.shifts, b.shifts);
    EXPECT_TRUE(same_bits(a.vectors, b.vectors)) << "vectors differ";
    EXPECT_TRUE(same_bits(a.distances_squared, b.distances_squared)) << "squared distances differ";
}

// Every row of the list is consistent with its own entries: sizes, vectors equal to the
// image position minus the centre, squared distances of those vectors within the cutoff.
inline void expect_consistent(const OwnedBatch& b, const NeighborList& list, bool shifts) {
    const std::int64_t n = b.atoms();
    ASSERT_EQ(list.row_offsets.size(), static_cast<std::size_t>(n + 1));
    ASSERT_EQ(list.row_offsets[0], 0);
    const std::size_t total = static_cast<std::size_t>(list.row_offsets[n]);
    ASSERT_EQ(list.neighbors.size(), total);
    ASSERT_EQ(list.vectors.size(), 3 * total);
    ASSERT_EQ(list.distances_squared.size(), total);
    ASSERT_EQ(list.shifts.size(), shifts ? 3 * total : 0);
    for (std::int64_t s = 0; s < b.structures(); ++s) {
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
                EXPECT_EQ(row.distances_squared[k], (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
                EXPECT_LE(row.distances_squared[k], list.cutoff * list.cutoff);
                if (!shifts) continue;
                const std::int32_t* S = row.shifts + 3 * k;
                const double* c = b.cell(s);
                const Vec3 rj = b.position(j);
                for (int d = 0; d < 3; ++d) {
                    const double image = rj[d] + S[0] * c[d] + S[1] * c[3 + d] + S[2] * c[6 + d];
                    EXPECT_NEAR(v[d], image - ri[d], 1e-10);
                }
                if (is_self_neighbor(row.neighbors, row.shifts, static_cast<std::uint64_t>(k), i)) ++self;
            }
            if (shifts) {
                EXPECT_EQ(self, 1) << "self entries in row " << i;
            }
        }
    }
}

template <class T, class A>
std::vector<T> slice(const std::vector<T, A>& v, std::int64_t begin, std::int64_t end) {
    return std::vector<T>(v.begin() + begin, v.begin() + end);
}

using Key = std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>;  // neighbour, shift

inline std::vector<Key> row_keys(const NeighborList& list, std::int64_t atom, std::int32_t index_offset = 0) {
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
inline std::vector<Key> brute_force_row(const OwnedBatch& b, std::int64_t s, std::int64_t i, double cutoff, int range,
                                 double& margin) {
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
                        const double v = rj[d] + na * c[d] + nb * c[3 + d] + nc * c[6 + d] - ri[d];
                        d2 += v * v;
                    }
                    margin = std::min(margin, std::fabs(d2 - cutoff * cutoff));
                    if (d2 <= cutoff * cutoff) keys.emplace_back(static_cast<std::int32_t>(j), na, nb, nc);
                }
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

template <class T>
bool same_table_bits(const T& a, const T& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// The images a table holds in the bins some centre scans (the 3 x 3 x 3 bins around each
// centre's bin), bin by bin in (z, y, x) order, each bin's images in table order: all a row can
// ever read. Images in other bins are never scanned, and a table may leave them out.
struct ScannedImages {
    std::vector<std::int64_t> bins;    // per scanned bin: x + bins_x (y + bins_y z), then its image count
    std::vector<double> p;             // three per image
    std::vector<std::int32_t> atom;
    std::vector<std::int32_t> shift;   // three per image
};

inline ScannedImages scanned_images(const neighbor_search::SearchTables& t) {
    ScannedImages out;
    if (t.empty) return out;
    std::vector<std::int64_t> scanned;
    for (std::int64_t i = 0; i < t.n; ++i) {
        const std::int32_t* cb = t.centre_bins.data() + 3 * i;
        if (cb[0] < 0) continue;
        for (std::int64_t z = std::max<std::int64_t>(0, cb[2] - 1); z <= std::min(t.bins[2] - 1, cb[2] + std::int64_t(1)); ++z) {
            for (std::int64_t y = std::max<std::int64_t>(0, cb[1] - 1); y <= std::min(t.bins[1] - 1, cb[1] + std::int64_t(1)); ++y) {
                for (std::int64_t x = std::max<std::int64_t>(0, cb[0] - 1); x <= std::min(t.bins[0] - 1, cb[0] + std::int64_t(1)); ++x) {
                    scanned.push_back(x + t.bins[0] * (y + t.bins[1] * z));
                }
            }
        }
    }
    std::sort(scanned.begin(), scanned.end());
    scanned.erase(std::unique(scanned.begin(), scanned.end()), scanned.end());
    for (const std::int64_t bin : scanned) {
        const std::int64_t x = bin % t.bins[0], y = (bin / t.bins[0]) % t.bins[1], z = bin / (t.bins[0] * t.bins[1]);
        std::int64_t begin = 0, end = 0;
        if (t.dense) {
            const std::int64_t key = (x - t.rlo[0]) + t.dims[0] * ((y - t.rlo[1]) + t.dims[1] * (z - t.rlo[2]));
            begin = t.bin_starts[static_cast<std::size_t>(key)];
            end = t.bin_starts[static_cast<std::size_t>(key) + 1];
        } else {
            for (const neighbor_search::SparseBin& sb : t.sparse) {
                if (sb.ix == x && sb.iy == y && sb.iz == z) {
                    begin = sb.begin;
                    end = sb.end;
                }
            }
        }
        out.bins.push_back(bin);
        out.bins.push_back(end - begin);
        for (std::int64_t m = begin; m < end; ++m) {
            out.p.insert(out.p.end(), {t.px[m], t.py[m], t.pz[m]});
            out.atom.push_back(t.atom[m]);
            out.shift.insert(out.shift.end(), t.shift.begin() + 3 * m, t.shift.begin() + 3 * m + 3);
        }
    }
    return out;
}

// The grid, the centres' bins and the images of every scanned bin of two tables.
inline void expect_same_table(const neighbor_search::SearchTables& a, const neighbor_search::SearchTables& b) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a.bins[k], b.bins[k]);
        EXPECT_EQ(a.rlo[k], b.rlo[k]);
        EXPECT_EQ(a.dims[k], b.dims[k]);
        EXPECT_EQ(std::memcmp(&a.lo[k], &b.lo[k], sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&a.width[k], &b.width[k], sizeof(double)), 0);
    }
    EXPECT_TRUE(same_table_bits(a.centre_bins, b.centre_bins));
    EXPECT_EQ(a.empty, b.empty);
    const ScannedImages sa = scanned_images(a), sb = scanned_images(b);
    EXPECT_EQ(sa.bins, sb.bins);
    EXPECT_TRUE(same_table_bits(sa.p, sb.p));
    EXPECT_EQ(sa.atom, sb.atom);
    EXPECT_EQ(sa.shift, sb.shift);
}

}  // namespace neighbor_testing
}  // namespace orbiquant
