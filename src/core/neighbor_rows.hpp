#pragma once
// Counting and writing the rows of one structure's search: the scan of a centre's 3 x 3 x 3
// bins, and the entries it accepted written into the destination. Internal to the search.

#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "core/cpu_features.hpp"
#include "core/neighbor_list.hpp"
#include "core/neighbor_tables.hpp"
#include "core/scratch_vector.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {
namespace neighbor_search {

// Table indices of the images a centre (or a structure's centres) accepted.
struct ScanScratch {
    ScratchVector<std::int32_t> accepted;
    std::size_t capacity_bytes() const { return scratch_bytes(accepted); }
};

// The distance test of images [begin, end) of a table (coordinates px, py, pz) against centre r:
// the number with d2 <= limit, and, unless `accepted` is null, their indices stored in table
// order from accepted[0] on, which needs room for end - begin + kScanRunSlack indices. Copies
// generic, avx2 and avx512 (SimdPath), all with the same arithmetic, so they accept the same
// images; the search takes the copy of the path in force when its tables were built, tests force
// each (`path` must be supported).
constexpr std::size_t kScanRunSlack = 8;
std::int64_t scan_run(SimdPath path, const double* px, const double* py, const double* pz, std::int64_t begin,
                      std::int64_t end, const double r[3], double limit, std::int32_t* accepted);

// The runs of table images one centre scans, in scan order: at most one per (y, z) row of its
// 3 x 3 x 3 bins.
struct ScanRuns {
    static constexpr int kMax = 9;
    int count = 0;
    std::int64_t images = 0;  // over all runs
    std::int64_t begin[kMax], end[kMax];
};

// scan_run over every run in order, the accepted indices of each following those of the runs
// before it (room for runs.images + kScanRunSlack).
std::int64_t scan_runs(SimdPath path, const double* px, const double* py, const double* pz, const ScanRuns& runs,
                       const double r[3], double limit, std::int32_t* accepted);

// fn(begin, end) for the ranges of table images centre i (local index) scans, in scan order:
// bins z, y, x ascending, ranges that follow one another in the table joined.
template <class Fn>
void each_scan_range(const SearchTables& t, std::int64_t i, Fn&& fn) {
    const std::int32_t* cb = t.centre_bins.data() + 3 * i;
    if (t.empty || cb[0] < 0) return;
    std::int64_t run_begin = 0, run_end = 0;
    auto range = [&](std::int64_t begin, std::int64_t end) {
        if (begin == end) return;
        if (begin != run_end) {
            if (run_begin != run_end) fn(run_begin, run_end);
            run_begin = begin;
        }
        run_end = end;
    };
    const std::int64_t cx = cb[0], cy = cb[1], cz = cb[2];
    const std::int64_t z0 = std::max<std::int64_t>(0, cz - 1), z1 = std::min(t.bins[2] - 1, cz + 1);
    const std::int64_t y0 = std::max<std::int64_t>(0, cy - 1), y1 = std::min(t.bins[1] - 1, cy + 1);
    const std::int64_t x0 = std::max<std::int64_t>(0, cx - 1), x1 = std::min(t.bins[0] - 1, cx + 1);
    for (std::int64_t z = z0; z <= z1; ++z) {
        for (std::int64_t y = y0; y <= y1; ++y) {
            if (t.dense) {
                // Bins x0..x1 of one (y, z) row are consecutive: one contiguous range.
                const std::int64_t row = t.dims[0] * ((y - t.rlo[1]) + t.dims[1] * (z - t.rlo[2])) - t.rlo[0];
                range(t.bin_starts[row + x0], t.bin_starts[row + x1 + 1]);
            } else {
                const SparseBin probe{z, y, x0, 0, 0};
                auto it = std::lower_bound(t.sparse.begin(), t.sparse.end(), probe,
                                           [](const SparseBin& l, const SparseBin& r) {
                                               if (l.iz != r.iz) return l.iz < r.iz;
                                               if (l.iy != r.iy) return l.iy < r.iy;
                                               return l.ix < r.ix;
                                           });
                for (; it != t.sparse.end() && it->iz == z && it->iy == y && it->ix <= x1; ++it) {
                    range(it->begin, it->end);
                }
            }
        }
    }
    if (run_begin != run_end) fn(run_begin, run_end);
}

// The runs centre i scans, or false when they do not fit in `runs`: the ranges of
// each_scan_range, except that in a dense table each (y, z) row of bins is a run of its own
// (rows that meet in the table are not joined; the images and their order are the same).
inline bool centre_runs(const SearchTables& t, std::int64_t i, ScanRuns& runs) {
    runs.count = 0;
    runs.images = 0;
    const std::int32_t* cb = t.centre_bins.data() + 3 * i;
    if (t.empty || cb[0] < 0) return true;
    if (t.dense) {
        const std::int64_t cx = cb[0], cy = cb[1], cz = cb[2];
        const std::int64_t z0 = std::max<std::int64_t>(0, cz - 1), z1 = std::min(t.bins[2] - 1, cz + 1);
        const std::int64_t y0 = std::max<std::int64_t>(0, cy - 1), y1 = std::min(t.bins[1] - 1, cy + 1);
        const std::int64_t x0 = std::max<std::int64_t>(0, cx - 1), x1 = std::min(t.bins[0] - 1, cx + 1);
        const std::int64_t row_step = t.dims[0], plane_step = t.dims[0] * t.dims[1];
        const std::int64_t* plane =
            t.bin_starts.data() + (t.dims[0] * ((y0 - t.rlo[1]) + t.dims[1] * (z0 - t.rlo[2])) - t.rlo[0]);
        for (std::int64_t z = z0; z <= z1; ++z, plane += plane_step) {
            const std::int64_t* row = plane;
            for (std::int64_t y = y0; y <= y1; ++y, row += row_step) {
                const std::int64_t begin = row[x0], end = row[x1 + 1];
                runs.begin[runs.count] = begin;
                runs.end[runs.count] = end;
                runs.count += begin != end ? 1 : 0;
                runs.images += end - begin;
            }
        }
        return true;
    }
    bool fits = true;
    each_scan_range(t, i, [&](std::int64_t begin, std::int64_t end) {
        if (runs.count == ScanRuns::kMax) {
            fits = false;
            return;
        }
        runs.begin[runs.count] = begin;
        runs.end[runs.count] = end;
        ++runs.count;
        runs.images += end - begin;
    });
    return fits;
}

// Images of a run tested between tests of the search's control (t.control): a row of millions
// of entries (a thin cell) is cancelled within a few milliseconds.
constexpr std::int64_t kScanCancelStride = std::int64_t(1) << 18;

// The distance test of table images [begin, end) against centre i: their number, and, unless
// `accepted` is null, their indices from accepted[0] on (room for end - begin + kScanRunSlack).
std::int64_t scan_range(const SearchTables& t, std::int64_t i, std::int64_t begin, std::int64_t end,
                        std::int32_t* accepted);

// The accepted images of centre i (local index) in scan order: their number, or their table
// indices collected in scratch.accepted from position `base` on. Both evaluate the same
// expressions, so they agree entry for entry.
std::int64_t count_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch);
std::int64_t collect_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, std::size_t base = 0);

// Writes the `found` entries collected for centre i from position `at` of `out`: the same
// expressions again, so vectors and squared distances are those tested.
void emit_centre(const SearchTables& t, std::int64_t i, const std::int32_t* accepted, std::int64_t found,
                 const NeighborArrays& out, std::int64_t at);

// collect_centre, then emit_centre.
void fill_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, const NeighborArrays& out,
                 std::int64_t at);

}  // namespace neighbor_search
}  // namespace orbiquant
