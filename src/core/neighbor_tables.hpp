#pragma once
// Binning of the neighbour search: the images that some centre can scan, sorted into a grid
// of bins at least one cutoff wide (bins z, y, x ascending; within a bin, enumeration order).
// Internal to the search.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/cpu_features.hpp"
#include "core/neighbor_images.hpp"
#include "core/neighbor_list.hpp"
#include "core/neighbor_translations.hpp"
#include "core/scratch_vector.hpp"
#include "core/structure_batch.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {
namespace neighbor_search {

// An image that can be scanned, before sorting: its source (translation and atom, or an index
// into the pruned list) and its bin.
struct Candidate {
    std::int32_t translation;  // index into the kept translations; -1 for a pruned image
    std::int32_t source;       // index into the finite atoms, or into the pruned list
    std::int32_t key;          // dense: bin index within the kept range
    std::int32_t bin[3];       // sparse: bin coordinates
};

// Candidates with the kept translations they refer to (translation numbers local to the span).
struct CandidateSpan {
    const Candidate* begin;
    const Candidate* end;
    const Translation* translations;
};

struct SparseBin {
    std::int64_t iz, iy, ix;
    std::int64_t begin, end;
};

// Tables of one structure's search, kept per thread and reused by the next search on that
// thread (within the scratch budget).
struct SearchTables {
    double cutoff = 0.0;
    // The SIMD path in force when the tables were built: the scan of their rows takes its copies.
    SimdPath simd_path = SimdPath::generic;
    double cutoff_squared = 0.0;
    // The search's control (may be null), tested within the scan of a long row.
    const ComputeControl* control = nullptr;
    double cell[9] = {};  // rows a, b, c of the structure's cell
    // A lone atom's accepted images not placed in a table but written as its row by
    // write_direct_row (direct): their number, and the parts and slots of the count pass.
    bool direct = false;
    std::int64_t direct_entries = 0;
    std::int64_t accepted_parts = 0;
    std::int64_t accepted_stride = 0;
    std::int64_t first = 0;  // batch index of the structure's first atom
    std::int64_t n = 0;
    const double* positions = nullptr;  // of the structure's first atom
    double lo[3] = {0, 0, 0};
    double width[3] = {1, 1, 1};
    std::int64_t bins[3] = {1, 1, 1};
    std::int64_t rlo[3] = {0, 0, 0};  // bins next to some centre's bin: [rlo, rlo + dims)
    std::int64_t dims[3] = {0, 0, 0};
    bool dense = true;
    bool empty = true;  // no image can ever be accepted
    AtomExtents extents;

    ScratchVector<AtomExtents> extent_chunks;   // partial extents per chunk of the atoms
    ScratchVector<std::int64_t> finite_before;  // per chunk: atoms with a finite position before it
    ScratchVector<std::int32_t> centre_bins;  // three per atom; -1 for an atom with no entries
    ScratchVector<std::int32_t> finite_atoms;  // local atoms with a finite position
    ScratchVector<double> x, y, z;             // their coordinates
    ScratchVector<std::int32_t> block;         // bins of one translation's images
    ScratchVector<std::int64_t> chunk_bounds;  // per chunk of centres: least and greatest bins
    ScratchVector<Image> pruned;
    ScratchVector<Translation> translations;
    ScratchVector<Candidate> candidates;
    ScratchVector<std::int32_t> sparse_order;
    ScratchVector<CandidateSpan> spans;          // the candidates to sort, in enumeration order
    ScratchVector<std::int64_t> span_starts;   // where each span starts in the sequence of all
    ScratchVector<std::int64_t> part_cursors;  // per part of the sort and kept bin
    // The scanned images in bin order, one array per field.
    ScratchVector<double> px, py, pz;
    ScratchVector<std::int32_t> atom;
    ScratchVector<std::int32_t> shift;
    // Small boxes: every image's position (x, y, z blocks) and its atom and translation.
    ScratchVector<double> image_p;
    ScratchVector<std::int32_t> image_source;
    // Boxes of far more images than atoms: the finite centres grouped by kept bin (their
    // coordinates, one block per axis) and where each bin's group starts.
    ScratchVector<double> centre_p;
    ScratchVector<std::int64_t> centre_starts;
    // ... or, for few centres, each kept bin's list of the centres around it (x, y, z each).
    ScratchVector<double> near_p;
    ScratchVector<std::int64_t> near_starts;
    ScratchVector<std::int32_t> image_keys;  // per image of the plan: its key, -1 when not accepted
    // Sparse tables: per axis, over the kept range, the number of bins before each that lie next
    // to some centre's bin along that axis (near_axes set): an image whose bin along some axis is
    // next to no centre's is never scanned, so it is not kept.
    bool near_axes = false;
    ScratchVector<std::int64_t> near_x, near_y, near_z;
    std::vector<std::int64_t> bin_starts;  // dense: bins of the kept range + 1
    std::vector<SparseBin> sparse;         // sparse: occupied bins in (z, y, x) order
    // The translations of the box whose images can lie in a bin some centre scans.
    TranslationPlan plan;

    std::size_t capacity_bytes() const {
        return plan.capacity_bytes() + scratch_bytes(extent_chunks, finite_before, centre_bins, finite_atoms, x, y, z, block, chunk_bounds, pruned, translations, candidates, sparse_order, spans, span_starts, part_cursors, px, py, pz, atom, shift, image_p, image_source, centre_p, centre_starts, near_p, near_starts, image_keys, near_x, near_y, near_z,
                             bin_starts, sparse);
    }
};

// Bin coordinates along one axis of few bins by comparisons alone: the bin is the number of
// thresholds T_k (k = 1 .. bins - 1) at or below p - lo, T_k the least double whose rounded
// quotient by the width is k or more. The rounded quotient is monotonic in p - lo, so this is
// bin_coord exactly (NaN and negative differences meet no threshold), without a division.
struct AxisThresholds {
    static constexpr int kMax = 15;
    int count = 0;
    double at[kMax] = {};
};

// False (the division is used) for more than kMax + 1 bins or a width that is not finite.
bool axis_thresholds(double width, std::int64_t bins, AxisThresholds& out);

inline std::int32_t bin_by_thresholds(double p, double lo, const AxisThresholds& th) {
    const double a = p - lo;
    std::int32_t b = 0;
    for (int k = 0; k < th.count; ++k) b += a >= th.at[k] ? 1 : 0;
    return b;
}

// How the table of an unpruned box is built: by the plain passes of a small box whenever it is
// small and built by one thread (automatic), or always by one form (for tests: all give the
// same table). `small` selects the images of each bin with wide instructions where the processor
// has them and the box has few bins; `small_portable` always counts and places them one by one.
// A box of far more images than atoms (a thin cell under a long cutoff) keeps only the images
// some centre accepts (`accepted`, chosen automatically for such boxes): every row is the same.
enum class TableForm { automatic, small, small_portable, general, accepted };

// CancelledError once `control` (may be null) is cancelled. The table passes test it between
// phases and every few thousand images, so that a cancel ends a large structure's search quickly.
inline void stop_if_cancelled(const ComputeControl* control) {
    if (control != nullptr && control->is_cancelled()) throw CancelledError();
}

// What the caller holds of the rows at once, for the refusals before the tables are built: all
// of them (a list), or a row at a time at least (rows written in blocks of atoms).
enum class HeldRows { all, blocks };

// Everything the scan of structure s needs, built by `threads` (1 inside a worker). Checks, in
// order: the cell, the image count, the expected number of entries, the memory the table and
// the rows held will need at least (`held`). CancelledError when `control` is cancelled meanwhile.
// `direct_rows`: a lone atom of a thin cell may keep no table (t.direct); its row is then
// direct_entries entries long and written by write_direct_row.
void prepare_tables(SearchTables& t, const StructureBatch& batch, std::int64_t s, const NeighborRequest& request,
                    int threads, TableForm form = TableForm::automatic, const ComputeControl* control = nullptr,
                    HeldRows held = HeldRows::all, bool direct_rows = false);

// The row of the lone atom of direct tables, from out's entry `at` on, the entries those of the
// table and its scan, by a team of `threads`. CancelledError when the control is cancelled.
void write_direct_row(const SearchTables& t, int threads, const NeighborArrays& out, std::int64_t at);

// Pieces of the table passes shared by the grid tables (neighbor_tables.cpp) and the tables of
// small structures (neighbor_small_tables.cpp).

// Largest image box built by the plain two passes of a small box.
constexpr std::int64_t kSmallTableImages = 8192;

inline bool in_range(const SearchTables& t, const std::int32_t b[3]) {
    return b[0] >= t.rlo[0] && b[0] < t.rlo[0] + t.dims[0] && b[1] >= t.rlo[1] && b[1] < t.rlo[1] + t.dims[1] &&
           b[2] >= t.rlo[2] && b[2] < t.rlo[2] + t.dims[2];
}

// Bin coordinate along one axis without a branch: the same value as bin_coord (NaN and
// negative quotients give 0, quotients at or above bins - 1 give bins - 1), written so that
// loops over many images vectorise.
inline std::int32_t bin_coord_flat(double p, double lo, double width, double top) {
    double q = (p - lo) / width;
    q = q >= 0.0 ? q : 0.0;
    q = q < top ? q : top;
    return static_cast<std::int32_t>(q);
}

// The finite atoms in one array per coordinate, their bounds, and the window of the kept bins
// per axis (widened well beyond rounding; an axis of one bin, or of a non-finite extent,
// keeps everything).
struct CandidateWindow {
    double rmin[3], rmax[3];
    double wlo[3], whi[3], top[3];
    bool test_axis[3];
};

inline CandidateWindow candidate_window(const SearchTables& t) {
    CandidateWindow w;
    for (int k = 0; k < 3; ++k) {
        w.rmin[k] = t.extents.fmin[k];
        w.rmax[k] = t.extents.fmax[k];
    }
    for (int k = 0; k < 3; ++k) {
        w.top[k] = static_cast<double>(t.bins[k] - 1);
        w.test_axis[k] = t.bins[k] > 1 && is_finite_value(t.lo[k]) && is_finite_value(t.width[k]);
        w.wlo[k] = w.whi[k] = 0.0;
        if (!w.test_axis[k]) continue;
        const double pad = 1e-6 * t.width[k] + 1e-12 * (std::fabs(t.lo[k]) + t.width[k] * t.bins[k]);
        w.wlo[k] = t.lo[k] + t.width[k] * static_cast<double>(t.rlo[k]) - pad;
        w.whi[k] = t.lo[k] + t.width[k] * static_cast<double>(t.rlo[k] + t.dims[k]) + pad;
    }
    return w;
}

// The images x[q] + v (q < m) that are finite and inside window w on every tested axis, their
// indices stored ascending from out[0] on, which needs room for m + kWindowSelectSlack: their
// number. Copies by SimdPath, all with the same comparisons; the tables take the copy of the
// path in force, tests force each (`path` must be supported).
constexpr std::int64_t kWindowSelectSlack = 8;
std::int64_t window_select(SimdPath path, const CandidateWindow& w, const double* x, const double* y,
                           const double* z, std::int64_t m, const double v[3], std::int32_t* out);

// The sorted table sized for m images.
// Advice that the pages of [data, data + bytes) not yet touched be huge pages: a large table
// is then faulted in 2 MiB at a time. Advice only; nothing changes where it is not taken.
void advise_huge_pages(const void* data, std::size_t bytes);

inline void size_table(SearchTables& t, std::int64_t m) {
    t.px.resize(static_cast<std::size_t>(m));
    t.py.resize(static_cast<std::size_t>(m));
    t.pz.resize(static_cast<std::size_t>(m));
    t.atom.resize(static_cast<std::size_t>(m));
    t.shift.resize(static_cast<std::size_t>(3 * m));
    t.sparse.clear();
    advise_huge_pages(t.px.data(), t.px.size() * sizeof(double));
    advise_huge_pages(t.py.data(), t.py.size() * sizeof(double));
    advise_huge_pages(t.pz.data(), t.pz.size() * sizeof(double));
    advise_huge_pages(t.atom.data(), t.atom.size() * sizeof(std::int32_t));
    advise_huge_pages(t.shift.data(), t.shift.size() * sizeof(std::int32_t));
}

// The table of a small box (few images) in two plain passes over every image: bins counted,
// then images placed, by selection with wide instructions when `selection` and the processor
// has them. The same table as the candidates and their sort give.
void small_lattice_table(SearchTables& t, const CellGeometry& g, const std::int64_t counts[3], bool selection);

}  // namespace neighbor_search
}  // namespace orbiquant
