#include "core/neighbor_list.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/checked_math.hpp"
#include "core/parallel.hpp"
#include "core/scratch_vector.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

namespace {

// How the search of a structure proceeds:
//  - The image box (translations -n_k .. n_k) defines a grid of bins at least one cutoff
//    wide over the extent of all its images; a row lists the accepted images of the 3 x 3 x 3
//    bins around the centre's bin, bins z, y, x ascending, images of a bin in enumeration
//    order (translation a, b, c ascending, then atom).
//  - Only the images in bins next to some centre's bin can ever be scanned, so only those are
//    generated and binned: for a large structure a thin shell around the atoms, not the whole
//    box. The rows are the same as over the whole box, entry for entry.
//  - Entries are counted first, then written straight into the destination, so the result is
//    allocated once at its exact size. The count pass keeps what it found (table indices for
//    one structure, whole entries for small structures of a batch) within a byte budget, so
//    the write pass rarely scans again.
//  - Work is split into many more chunks than threads, taken by whichever thread is free;
//    every chunk writes its own rows, so the result is the same for any team.

// Smallest amount of work (atoms plus expected entries) worth a thread of its own.
constexpr std::int64_t kMinWorkPerThread = 16384;
// The same for the passes that build one structure's tables: centres binned, images tested.
constexpr std::int64_t kMinTableAtomsPerThread = 32768;
constexpr std::int64_t kMinTableImagesPerThread = 262144;

struct CellGeometry {
    double a[9];
    double inv[9];  // inv[3 r + k]: column k is reciprocal vector k without 2 pi
    double det;
};

CellGeometry cell_geometry(const double* cell) {
    CellGeometry g;
    std::memcpy(g.a, cell, sizeof(g.a));
    const double* a = g.a;
    const double det = cell_determinant(a);
    if (cell_is_singular(det)) throw std::invalid_argument("cell matrix is singular");
    g.det = det;
    double* inv = g.inv;
    inv[0] = (a[4] * a[8] - a[5] * a[7]) / det;
    inv[3] = (a[5] * a[6] - a[3] * a[8]) / det;
    inv[6] = (a[3] * a[7] - a[4] * a[6]) / det;
    inv[1] = (a[2] * a[7] - a[1] * a[8]) / det;
    inv[4] = (a[0] * a[8] - a[2] * a[6]) / det;
    inv[7] = (a[1] * a[6] - a[0] * a[7]) / det;
    inv[2] = (a[1] * a[5] - a[2] * a[4]) / det;
    inv[5] = (a[2] * a[3] - a[0] * a[5]) / det;
    inv[8] = (a[0] * a[4] - a[1] * a[3]) / det;
    return g;
}

inline double fractional(const CellGeometry& g, const double* p, int k) {
    return (g.inv[k] * p[0] + g.inv[3 + k] * p[1]) + g.inv[6 + k] * p[2];
}

inline bool finite3(const double* p) {
    return is_finite_value(p[0]) && is_finite_value(p[1]) && is_finite_value(p[2]);
}

// Translations per direction. An image within the cutoff needs |n_k| <= cutoff |b_k| plus the
// spread of the atoms' fractional coordinates along k; the count covers that with a margin for
// rounding (extra translations cost only time: the distance test decides). For atoms wrapped
// into one cell (spread below 1) it is floor(cutoff |b_k| + 1), unless rounding puts the bound
// on an integer.
void image_counts(const CellGeometry& g, const double* positions, std::int64_t n, double cutoff,
                  std::int64_t counts[3]) {
    double umin[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::infinity()};
    double umax[3] = {-umin[0], -umin[1], -umin[2]};
    for (std::int64_t j = 0; j < n; ++j) {
        for (int k = 0; k < 3; ++k) {
            const double u = fractional(g, positions + 3 * j, k);
            if (!std::isfinite(u)) continue;
            if (u < umin[k]) umin[k] = u;
            if (u > umax[k]) umax[k] = u;
        }
    }
    double images = static_cast<double>(n);
    for (int k = 0; k < 3; ++k) {
        const double spread = umax[k] >= umin[k] ? umax[k] - umin[k] : 0.0;
        const double length =
            std::sqrt((g.inv[k] * g.inv[k] + g.inv[3 + k] * g.inv[3 + k]) + g.inv[6 + k] * g.inv[6 + k]);
        const double reach = cutoff * length;
        const double wrapped = std::floor(reach + std::max(1.0, spread));
        const double bound = reach + spread;
        const double needed = std::floor(bound + 1e-9 * (1.0 + bound));
        const double count = std::max(wrapped, needed);
        // 2 n + 1 translations must stay a 32-bit count.
        if (!double_fits(count, 1.0, 1073741823.0)) {
            throw std::length_error("neighbor search needs too many periodic images");
        }
        counts[k] = static_cast<std::int64_t>(count);
        images *= static_cast<double>(2 * counts[k] + 1);
    }
    if (images > static_cast<double>(max_neighbor_images)) {
        throw std::length_error("neighbor search needs too many periodic images");
    }
}

std::string entries_message(double cutoff, const char* amount, double entries) {
    char text[200];
    std::snprintf(text, sizeof(text), "neighbor cutoff %.6g %s %.3g neighbor entries; at most %lld are allowed",
                  cutoff, amount, entries, static_cast<long long>(max_neighbor_entries));
    return text;
}

// Entries of a structure of n atoms at uniform density: each atom sees the atoms of
// the cutoff sphere. A request far beyond the budget is refused before any table exists.
void check_entry_estimate(std::int64_t n, double det, double cutoff) {
    if (n == 0) return;
    const double sphere = 4.0 / 3.0 * 3.141592653589793 * cutoff * cutoff * cutoff;
    const double atoms = static_cast<double>(n);
    const double estimate = atoms + atoms * atoms * (sphere / std::fabs(det));
    if (!(estimate <= static_cast<double>(max_neighbor_entries))) {
        throw std::length_error(entries_message(cutoff, "would give about", estimate));
    }
}

void check_entry_total(std::int64_t total, double cutoff) {
    if (total > max_neighbor_entries) {
        throw std::length_error(entries_message(cutoff, "gives", static_cast<double>(total)));
    }
}

// trunc((p - lo) / width), lowered to bins - 1 and raised to 0 (NaN counts as 0). The
// cast truncates exactly like trunc for the values that reach it.
inline std::int64_t bin_coord(double p, double lo, double width, std::int64_t bins) {
    const double q = (p - lo) / width;
    if (!(q >= 0.0)) return 0;
    const double top = static_cast<double>(bins - 1);
    if (q >= top) return bins - 1;
    return static_cast<std::int64_t>(q);
}

// One periodic image of the pruned enumeration.
struct Image {
    double p[3];
    std::int32_t atom;
    std::int32_t shift[3];
};

// One translation of the image box.
struct Translation {
    double v[3];
    std::int32_t shift[3];
};

// An image that can be scanned, before sorting: its source (translation and atom, or an index
// into the pruned list) and its bin.
struct Candidate {
    std::int32_t translation;  // index into the kept translations; -1 for a pruned image
    std::int32_t source;       // index into the finite atoms, or into the pruned list
    std::int32_t key;          // dense: bin index within the kept range
    std::int32_t bin[3];       // sparse: bin coordinates
};

struct SparseBin {
    std::int64_t iz, iy, ix;
    std::int64_t begin, end;
};

// Tables of one structure's search, kept per thread and reused by the next search on that
// thread (within the scratch budget).
struct SearchTables {
    double cutoff = 0.0;
    double cutoff_squared = 0.0;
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

    ScratchVector<std::int32_t> centre_bins;  // three per atom; -1 for an atom with no entries
    ScratchVector<std::int32_t> finite_atoms;  // local atoms with a finite position
    ScratchVector<double> x, y, z;             // their coordinates
    ScratchVector<std::int32_t> block;         // bins of one translation's images
    ScratchVector<std::int64_t> chunk_bounds;  // per chunk of centres: least and greatest bins
    ScratchVector<Image> pruned;
    ScratchVector<Translation> translations;
    ScratchVector<Candidate> candidates;
    ScratchVector<std::int32_t> sparse_order;
    // The scanned images in bin order, one array per field.
    ScratchVector<double> px, py, pz;
    ScratchVector<std::int32_t> atom;
    ScratchVector<std::int32_t> shift;
    std::vector<std::int64_t> bin_starts;  // dense: bins of the kept range + 1
    std::vector<SparseBin> sparse;         // sparse: occupied bins in (z, y, x) order

    std::size_t capacity_bytes() const {
        return scratch_bytes(centre_bins, finite_atoms, x, y, z, block, chunk_bounds, pruned, translations, candidates, sparse_order, px, py, pz, atom, shift,
                             bin_starts, sparse);
    }
};

// Table indices of the images a centre (or a structure's centres) accepted.
struct ScanScratch {
    ScratchVector<std::int32_t> accepted;
    std::size_t capacity_bytes() const { return scratch_bytes(accepted); }
};

// Entries per centre of one call.
struct CountScratch {
    ScratchVector<std::int64_t> counts;
    std::size_t capacity_bytes() const { return scratch_bytes(counts); }
};

// The structure's atoms in a grid of bins at least a cutoff wide, for the pruning test "some
// atom lies strictly closer than the cutoff": only the 27 bins around an image can hold one.
// The test's outcome does not depend on the order in which atoms are tried, so the grid gives
// exactly the images the scan over every atom keeps.
struct PruneGrid {
    double lo[3] = {0, 0, 0};
    double width[3] = {1, 1, 1};
    std::int64_t bins[3] = {1, 1, 1};
    bool usable = false;
    ScratchVector<std::int64_t> starts;  // per bin + 1
    ScratchVector<std::int32_t> order;   // atoms grouped by bin
    ScratchVector<std::int32_t> bin_of;  // per atom; -1 for a non-finite position
    ScratchVector<std::int64_t> cursor;  // per bin, while filling

    std::size_t capacity_bytes() const { return scratch_bytes(starts, order, bin_of, cursor); }
};

void build_prune_grid(const double* positions, std::int64_t n, double cutoff, PruneGrid& grid) {
    grid.usable = false;
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::numeric_limits<double>::infinity();
        hi[k] = -std::numeric_limits<double>::infinity();
    }
    std::int64_t finite = 0;
    for (std::int64_t j = 0; j < n; ++j) {
        const double* r = positions + 3 * j;
        if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]))) continue;
        ++finite;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], r[k]);
            hi[k] = std::max(hi[k], r[k]);
        }
    }
    if (finite == 0) return;
    // Rounding of the bin coordinates must stay far below the slack between a bin's width and
    // the cutoff; coordinates far larger than the cutoff keep the plain scan.
    const double slack = 1e-8;
    for (int k = 0; k < 3; ++k) {
        if (!(std::fabs(lo[k]) < 1e6 * cutoff && std::fabs(hi[k]) < 1e6 * cutoff)) return;
    }
    const double min_width = cutoff * (1.0 + slack);
    const std::int64_t max_bins = 4 * finite + 64;
    std::int64_t total = 1;
    for (int k = 0; k < 3; ++k) {
        const double extent = hi[k] - lo[k];
        std::int64_t b = static_cast<std::int64_t>(std::min(extent / min_width, 1024.0));
        if (b < 1) b = 1;
        grid.bins[k] = b;
        total *= b;
    }
    while (total > max_bins) {  // sparse atoms: wider bins
        total = 1;
        for (int k = 0; k < 3; ++k) {
            grid.bins[k] = std::max<std::int64_t>(1, grid.bins[k] / 2);
            total *= grid.bins[k];
        }
    }
    for (int k = 0; k < 3; ++k) {
        grid.lo[k] = lo[k];
        grid.width[k] = std::max(min_width, (hi[k] - lo[k]) / static_cast<double>(grid.bins[k]));
    }
    grid.starts.assign(static_cast<std::size_t>(total) + 1, 0);
    grid.bin_of.resize(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const double* r = positions + 3 * j;
        if (!(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]))) {
            grid.bin_of[j] = -1;
            continue;
        }
        std::int64_t c[3];
        for (int k = 0; k < 3; ++k) c[k] = bin_coord(r[k], grid.lo[k], grid.width[k], grid.bins[k]);
        const std::int64_t b = c[0] + grid.bins[0] * (c[1] + grid.bins[1] * c[2]);
        grid.bin_of[j] = static_cast<std::int32_t>(b);
        ++grid.starts[b + 1];
    }
    for (std::int64_t b = 0; b < total; ++b) grid.starts[b + 1] += grid.starts[b];
    grid.order.resize(static_cast<std::size_t>(finite));
    grid.cursor.assign(grid.starts.begin(), grid.starts.end() - 1);
    for (std::int64_t j = 0; j < n; ++j) {
        if (grid.bin_of[j] >= 0) grid.order[grid.cursor[grid.bin_of[j]]++] = static_cast<std::int32_t>(j);
    }
    grid.usable = true;
}

inline bool near_some_atom(const PruneGrid& grid, const double* positions, std::int64_t n, double px, double py,
                           double pz, double cutoff) {
    const auto close = [&](std::int64_t m) {
        const double* q = positions + 3 * m;
        const double dx = px - q[0], dy = py - q[1], dz = pz - q[2];
        return std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff;
    };
    if (!grid.usable) {
        for (std::int64_t m = 0; m < n; ++m) {
            if (close(m)) return true;
        }
        return false;
    }
    const double p[3] = {px, py, pz};
    std::int64_t from[3], to[3];
    for (int k = 0; k < 3; ++k) {
        const double q = std::floor((p[k] - grid.lo[k]) / grid.width[k]);
        if (!(q >= -1.0 && q <= static_cast<double>(grid.bins[k]))) return false;  // NaN included
        const std::int64_t c = static_cast<std::int64_t>(q);
        from[k] = std::max<std::int64_t>(0, c - 1);
        to[k] = std::min<std::int64_t>(grid.bins[k] - 1, c + 1);
    }
    for (std::int64_t cz = from[2]; cz <= to[2]; ++cz) {
        for (std::int64_t cy = from[1]; cy <= to[1]; ++cy) {
            for (std::int64_t cx = from[0]; cx <= to[0]; ++cx) {
                const std::int64_t b = cx + grid.bins[0] * (cy + grid.bins[1] * cz);
                for (std::int64_t e = grid.starts[b]; e < grid.starts[b + 1]; ++e) {
                    if (close(grid.order[e])) return true;
                }
            }
        }
    }
    return false;
}

// The pruned enumeration: home images first, then translated images near some atom.
void enumerate_pruned_images(const CellGeometry& g, const double* positions, std::int64_t first_atom,
                             std::int64_t n, const std::int64_t counts[3], double cutoff,
                             ScratchVector<Image>& images) {
    const double* a = g.a;
    images.clear();
    images.reserve(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const double* r = positions + 3 * j;
        images.push_back(Image{{r[0], r[1], r[2]}, static_cast<std::int32_t>(first_atom + j), {0, 0, 0}});
    }
    const ScratchLease<PruneGrid> grid;
    build_prune_grid(positions, n, cutoff, *grid);
    for (std::int64_t ia = -counts[0]; ia <= counts[0]; ++ia) {
        for (std::int64_t ib = -counts[1]; ib <= counts[1]; ++ib) {
            for (std::int64_t ic = -counts[2]; ic <= counts[2]; ++ic) {
                if (ia == 0 && ib == 0 && ic == 0) continue;
                for (std::int64_t j = 0; j < n; ++j) {
                    const double* r = positions + 3 * j;
                    const double g0 = fractional(g, r, 0) - static_cast<double>(ia);
                    const double g1 = fractional(g, r, 1) - static_cast<double>(ib);
                    const double g2 = fractional(g, r, 2) - static_cast<double>(ic);
                    const double px = (g0 * a[0] + g1 * a[3]) + g2 * a[6];
                    const double py = (g0 * a[1] + g1 * a[4]) + g2 * a[7];
                    const double pz = (g0 * a[2] + g1 * a[5]) + g2 * a[8];
                    if (!near_some_atom(*grid, positions, n, px, py, pz, cutoff)) continue;
                    images.push_back(Image{{px, py, pz},
                                           static_cast<std::int32_t>(first_atom + j),
                                           {static_cast<std::int32_t>(-ia), static_cast<std::int32_t>(-ib),
                                            static_cast<std::int32_t>(-ic)}});
                }
            }
        }
    }
}

// Translation from its shift, in the fixed evaluation order.
inline void translation_of(const double* a, const std::int32_t shift[3], double v[3]) {
    const double da = shift[0], db = shift[1], dc = shift[2];
    v[0] = (da * a[0] + db * a[3]) + dc * a[6];
    v[1] = (da * a[1] + db * a[4]) + dc * a[7];
    v[2] = (da * a[2] + db * a[5]) + dc * a[8];
}

// Componentwise bounds of the images of the whole box. Rounded addition is monotonic, so the
// extreme image of a translation is the extreme atom plus that translation: the same values as
// a pass over every image, at the cost of one pass over the atoms and one over the translations.
void lattice_bounds(const double* a, const double* positions, std::int64_t n, const std::int64_t counts[3],
                    double lo[3], double hi[3]) {
    double rmin[3], rmax[3];
    for (int k = 0; k < 3; ++k) {
        rmin[k] = lo[k] = std::numeric_limits<double>::infinity();
        rmax[k] = hi[k] = -std::numeric_limits<double>::infinity();
    }
    for (std::int64_t j = 0; j < n; ++j) {
        for (int k = 0; k < 3; ++k) {
            const double p = positions[3 * j + k];
            if (p < rmin[k]) rmin[k] = p;
            if (p > rmax[k]) rmax[k] = p;
        }
    }
    // Per axis the extremes come from the extreme translation components; still walk every
    // translation, since the sums of three rounded products need not be monotonic.
    std::int32_t shift[3];
    double v[3];
    for (std::int64_t ia = -counts[0]; ia <= counts[0]; ++ia) {
        for (std::int64_t ib = -counts[1]; ib <= counts[1]; ++ib) {
            for (std::int64_t ic = -counts[2]; ic <= counts[2]; ++ic) {
                shift[0] = static_cast<std::int32_t>(ia);
                shift[1] = static_cast<std::int32_t>(ib);
                shift[2] = static_cast<std::int32_t>(ic);
                translation_of(a, shift, v);
                for (int k = 0; k < 3; ++k) {
                    const double l = rmin[k] + v[k], h = rmax[k] + v[k];
                    if (l < lo[k]) lo[k] = l;
                    if (h > hi[k]) hi[k] = h;
                }
            }
        }
    }
}

void pruned_bounds(const ScratchVector<Image>& images, double lo[3], double hi[3]) {
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::numeric_limits<double>::infinity();
        hi[k] = -std::numeric_limits<double>::infinity();
    }
    for (const Image& im : images) {
        for (int k = 0; k < 3; ++k) {
            if (im.p[k] < lo[k]) lo[k] = im.p[k];
            if (im.p[k] > hi[k]) hi[k] = im.p[k];
        }
    }
}

// Bins over [lo, hi] padded by 1e-10, at least one cutoff wide. NaN coordinates never widen
// the box: their atoms match nothing anyway.
void set_grid(SearchTables& t, const double lo[3], const double hi[3]) {
    for (int k = 0; k < 3; ++k) {
        t.lo[k] = lo[k] - 1e-10;
        const double extent = (hi[k] + 1e-10) - t.lo[k];
        std::int64_t bins = 1;
        if (is_finite_value(extent)) {
            const double q = std::trunc(extent / t.cutoff);
            // Bins per axis stay 32-bit; beyond that they simply grow wider than the cutoff.
            if (q >= 2147483647.0) {
                bins = 2147483647;
            } else if (q > 0.0) {
                bins = static_cast<std::int64_t>(q);
            }
        }
        t.bins[k] = bins;
        t.width[k] = std::max(extent / static_cast<double>(bins), t.cutoff);
    }
}

inline void bin_of(const SearchTables& t, const double* p, std::int32_t out[3]) {
    for (int k = 0; k < 3; ++k) out[k] = static_cast<std::int32_t>(bin_coord(p[k], t.lo[k], t.width[k], t.bins[k]));
}

inline bool in_range(const SearchTables& t, const std::int32_t b[3]) {
    return b[0] >= t.rlo[0] && b[0] < t.rlo[0] + t.dims[0] && b[1] >= t.rlo[1] && b[1] < t.rlo[1] + t.dims[1] &&
           b[2] >= t.rlo[2] && b[2] < t.rlo[2] + t.dims[2];
}

// Records a candidate whose bin lies in the kept range (its dense key, or its coordinates).
inline void add_candidate(const SearchTables& t, ScratchVector<Candidate>& out, std::int32_t translation,
                          std::int32_t source, const std::int32_t b[3]) {
    if (!in_range(t, b)) return;
    // Written in place: a record built on the stack and copied stalls on store forwarding.
    out.emplace_back();
    Candidate& c = out.back();
    c.translation = translation;
    c.source = source;
    if (t.dense) {
        c.key = static_cast<std::int32_t>((b[0] - t.rlo[0]) +
                                          t.dims[0] * ((b[1] - t.rlo[1]) + t.dims[1] * (b[2] - t.rlo[2])));
    } else {
        c.bin[0] = b[0];
        c.bin[1] = b[1];
        c.bin[2] = b[2];
    }
}


// Centre bins and the range of bins next to them, the centres split over `threads`. Returns
// false when no centre can have an entry (no atom with a finite position).
bool set_centres(SearchTables& t, int threads) {
    t.centre_bins.resize(static_cast<std::size_t>(3 * t.n));
    const std::int64_t chunk = chunk_size_for(t.n);
    const std::int64_t n_chunks = (t.n + chunk - 1) / chunk;
    t.chunk_bounds.assign(static_cast<std::size_t>(6 * n_chunks), 0);
    parallel_for_chunks(t.n, chunk, threads, [&](std::int64_t begin, std::int64_t end, int) {
        std::int64_t* bounds = t.chunk_bounds.data() + 6 * (begin / chunk);
        std::int64_t bmin[3] = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::max()};
        std::int64_t bmax[3] = {-1, -1, -1};
        for (std::int64_t i = begin; i < end; ++i) {
            const double* r = t.positions + 3 * i;
            std::int32_t* b = t.centre_bins.data() + 3 * i;
            if (!finite3(r)) {
                b[0] = b[1] = b[2] = -1;
                continue;
            }
            bin_of(t, r, b);
            for (int k = 0; k < 3; ++k) {
                bmin[k] = std::min<std::int64_t>(bmin[k], b[k]);
                bmax[k] = std::max<std::int64_t>(bmax[k], b[k]);
            }
        }
        for (int k = 0; k < 3; ++k) {
            bounds[k] = bmin[k];
            bounds[3 + k] = bmax[k];
        }
    });
    std::int64_t bmin[3] = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                            std::numeric_limits<std::int64_t>::max()};
    std::int64_t bmax[3] = {-1, -1, -1};
    for (std::int64_t c = 0; c < n_chunks; ++c) {
        const std::int64_t* bounds = t.chunk_bounds.data() + 6 * c;
        for (int k = 0; k < 3; ++k) {
            bmin[k] = std::min(bmin[k], bounds[k]);
            bmax[k] = std::max(bmax[k], bounds[3 + k]);
        }
    }
    if (bmax[0] < 0) return false;
    for (int k = 0; k < 3; ++k) {
        t.rlo[k] = std::max<std::int64_t>(0, bmin[k] - 1);
        t.dims[k] = std::min(t.bins[k] - 1, bmax[k] + 1) - t.rlo[k] + 1;
    }
    return true;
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

CandidateWindow candidate_window(SearchTables& t) {
    CandidateWindow w;
    for (int k = 0; k < 3; ++k) {
        w.rmin[k] = std::numeric_limits<double>::infinity();
        w.rmax[k] = -std::numeric_limits<double>::infinity();
    }
    t.finite_atoms.clear();
    t.x.clear();
    t.y.clear();
    t.z.clear();
    for (std::int64_t j = 0; j < t.n; ++j) {
        const double* r = t.positions + 3 * j;
        if (!finite3(r)) continue;
        t.finite_atoms.push_back(static_cast<std::int32_t>(j));
        t.x.push_back(r[0]);
        t.y.push_back(r[1]);
        t.z.push_back(r[2]);
        for (int k = 0; k < 3; ++k) {
            w.rmin[k] = std::min(w.rmin[k], r[k]);
            w.rmax[k] = std::max(w.rmax[k], r[k]);
        }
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

// The candidates of one translation, atoms ascending, appended to `out`. A translation whose
// images all lie outside the kept bins adds nothing; one whose images all lie inside is binned
// in one pass; otherwise each image is tested against the window before its bins are computed.
// `block` holds three bins per finite atom.
void translation_candidates(const SearchTables& t, const CandidateWindow& w, const Translation& tr,
                            std::int32_t index, ScratchVector<Candidate>& out, std::int32_t* block) {
    bool outside = false, inside = true;
    for (int k = 0; k < 3; ++k) {
        const double l = w.rmin[k] + tr.v[k], h = w.rmax[k] + tr.v[k];
        if (!is_finite_value(l) || !is_finite_value(h)) inside = false;
        if (!w.test_axis[k]) continue;
        if (h < w.wlo[k] || l > w.whi[k]) outside = true;
        if (l < w.wlo[k] || h > w.whi[k]) inside = false;
    }
    if (outside) return;
    const std::int64_t m = static_cast<std::int64_t>(t.finite_atoms.size());
    const double* x = t.x.data();
    const double* y = t.y.data();
    const double* z = t.z.data();
    const double v0 = tr.v[0], v1 = tr.v[1], v2 = tr.v[2];
    if (inside) {
        std::int32_t* bx = block;
        std::int32_t* by = bx + m;
        std::int32_t* bz = by + m;
        const double lo0 = t.lo[0], lo1 = t.lo[1], lo2 = t.lo[2];
        const double w0 = t.width[0], w1 = t.width[1], w2 = t.width[2];
        const double t0 = w.top[0], t1 = w.top[1], t2 = w.top[2];
        for (std::int64_t q = 0; q < m; ++q) {
            bx[q] = bin_coord_flat(x[q] + v0, lo0, w0, t0);
            by[q] = bin_coord_flat(y[q] + v1, lo1, w1, t1);
            bz[q] = bin_coord_flat(z[q] + v2, lo2, w2, t2);
        }
        for (std::int64_t q = 0; q < m; ++q) {
            const std::int32_t b[3] = {bx[q], by[q], bz[q]};
            add_candidate(t, out, index, static_cast<std::int32_t>(q), b);
        }
        return;
    }
    for (std::int64_t q = 0; q < m; ++q) {
        const double p[3] = {x[q] + v0, y[q] + v1, z[q] + v2};
        bool near = finite3(p);
        for (int k = 0; k < 3; ++k) {
            if (w.test_axis[k] && !(p[k] >= w.wlo[k] && p[k] <= w.whi[k])) near = false;
        }
        if (!near) continue;
        std::int32_t b[3];
        bin_of(t, p, b);
        add_candidate(t, out, index, static_cast<std::int32_t>(q), b);
    }
}

// Translations of the box by number, a outermost, then b, then c, each ascending: the first
// of a range by division, the following ones by stepping.
struct BoxTranslations {
    const double* a;
    std::int64_t counts[3];

    Translation at(std::int64_t index) const {
        const std::int64_t nb = 2 * counts[1] + 1, nc = 2 * counts[2] + 1;
        Translation tr;
        tr.shift[0] = static_cast<std::int32_t>(index / (nb * nc) - counts[0]);
        tr.shift[1] = static_cast<std::int32_t>((index / nc) % nb - counts[1]);
        tr.shift[2] = static_cast<std::int32_t>(index % nc - counts[2]);
        translation_of(a, tr.shift, tr.v);
        return tr;
    }

    void step(Translation& tr) const {
        if (++tr.shift[2] > counts[2]) {
            tr.shift[2] = static_cast<std::int32_t>(-counts[2]);
            if (++tr.shift[1] > counts[1]) {
                tr.shift[1] = static_cast<std::int32_t>(-counts[1]);
                ++tr.shift[0];
            }
        }
        translation_of(a, tr.shift, tr.v);
    }
};

// Candidates and kept translations of one chunk of the box, for the parallel form.
struct CandidateChunk {
    ScratchVector<Translation> translations;
    ScratchVector<Candidate> candidates;
    std::size_t capacity_bytes() const { return scratch_bytes(translations, candidates); }
};

struct CandidateChunks {
    std::vector<CandidateChunk> chunks;
    std::size_t capacity_bytes() const {
        std::size_t bytes = 0;
        for (const CandidateChunk& c : chunks) bytes += c.capacity_bytes();
        return bytes;
    }
};

struct BlockScratch {
    ScratchVector<std::int32_t> bins;
    std::size_t capacity_bytes() const { return scratch_bytes(bins); }
};

// The candidates of the image box in enumeration order (translations ascending, atoms
// ascending within one), only the translations that add some kept.
void lattice_candidates(SearchTables& t, const CellGeometry& g, const std::int64_t counts[3], int threads) {
    const CandidateWindow w = candidate_window(t);
    t.translations.clear();
    t.candidates.clear();
    const std::int64_t m = static_cast<std::int64_t>(t.finite_atoms.size());
    if (m == 0) return;
    const std::int64_t total = (2 * counts[0] + 1) * (2 * counts[1] + 1) * (2 * counts[2] + 1);
    const BoxTranslations box{g.a, {counts[0], counts[1], counts[2]}};
    if (threads <= 1 || total * m < 2 * kMinTableImagesPerThread) {
        t.block.resize(static_cast<std::size_t>(3 * m));
        Translation tr = box.at(0);
        for (std::int64_t index = 0; index < total; ++index, box.step(tr)) {
            const std::size_t before = t.candidates.size();
            translation_candidates(t, w, tr, static_cast<std::int32_t>(t.translations.size()), t.candidates,
                                   t.block.data());
            if (t.candidates.size() > before) t.translations.push_back(tr);
        }
        return;
    }
    // Chunks of translations in parallel, each with its own kept translations, then joined in
    // chunk order with the translation numbers moved up by the translations kept before.
    const std::int64_t chunk = chunk_size_for(total);
    const std::int64_t n_chunks = (total + chunk - 1) / chunk;
    const ScratchLease<CandidateChunks> lease;
    std::vector<CandidateChunk>& chunks = lease->chunks;
    if (chunks.size() < static_cast<std::size_t>(n_chunks)) chunks.resize(static_cast<std::size_t>(n_chunks));
    parallel_for_chunks(total, chunk, threads, [&](std::int64_t begin, std::int64_t end, int) {
        const ScratchLease<BlockScratch> block;
        block->bins.resize(static_cast<std::size_t>(3 * m));
        CandidateChunk& mine = chunks[static_cast<std::size_t>(begin / chunk)];
        mine.translations.clear();
        mine.candidates.clear();
        Translation tr = box.at(begin);
        for (std::int64_t index = begin; index < end; ++index, box.step(tr)) {
            const std::size_t before = mine.candidates.size();
            translation_candidates(t, w, tr, static_cast<std::int32_t>(mine.translations.size()), mine.candidates,
                                   block->bins.data());
            if (mine.candidates.size() > before) mine.translations.push_back(tr);
        }
    });
    for (std::int64_t c = 0; c < n_chunks; ++c) {
        const CandidateChunk& part = chunks[static_cast<std::size_t>(c)];
        const std::int32_t offset = static_cast<std::int32_t>(t.translations.size());
        t.translations.insert(t.translations.end(), part.translations.begin(), part.translations.end());
        const std::size_t at = t.candidates.size();
        t.candidates.insert(t.candidates.end(), part.candidates.begin(), part.candidates.end());
        for (std::size_t k = at; k < t.candidates.size(); ++k) t.candidates[k].translation += offset;
    }
}

void pruned_candidates(SearchTables& t) {
    t.candidates.clear();
    const std::int64_t m = static_cast<std::int64_t>(t.pruned.size());
    for (std::int64_t i = 0; i < m; ++i) {
        const Image& im = t.pruned[i];
        if (!finite3(im.p)) continue;
        std::int32_t b[3];
        bin_of(t, im.p, b);
        add_candidate(t, t.candidates, -1, static_cast<std::int32_t>(i), b);
    }
}

// Writes candidate c as image `slot` of the sorted table.
inline void place(SearchTables& t, const Candidate& c, std::size_t slot) {
    if (c.translation < 0) {
        const Image& im = t.pruned[c.source];
        t.px[slot] = im.p[0];
        t.py[slot] = im.p[1];
        t.pz[slot] = im.p[2];
        t.atom[slot] = im.atom;
        std::memcpy(t.shift.data() + 3 * slot, im.shift, sizeof(im.shift));
        return;
    }
    const Translation& tr = t.translations[c.translation];
    t.px[slot] = t.x[c.source] + tr.v[0];
    t.py[slot] = t.y[c.source] + tr.v[1];
    t.pz[slot] = t.z[c.source] + tr.v[2];
    t.atom[slot] = static_cast<std::int32_t>(t.first + t.finite_atoms[c.source]);
    std::memcpy(t.shift.data() + 3 * slot, tr.shift, sizeof(tr.shift));
}

// Places the candidates in bin order (z, y, x), keeping enumeration order inside a bin: a
// counting sort over the kept bins, or a stable sort of the occupied ones when a tiny cutoff
// over a wide box makes a table per bin too large.
void sort_candidates(SearchTables& t) {
    const std::int64_t m = static_cast<std::int64_t>(t.candidates.size());
    t.px.resize(static_cast<std::size_t>(m));
    t.py.resize(static_cast<std::size_t>(m));
    t.pz.resize(static_cast<std::size_t>(m));
    t.atom.resize(static_cast<std::size_t>(m));
    t.shift.resize(static_cast<std::size_t>(3 * m));
    t.sparse.clear();
    if (t.dense) {
        const std::int64_t nbins = t.dims[0] * t.dims[1] * t.dims[2];
        t.bin_starts.assign(static_cast<std::size_t>(nbins + 1), 0);
        std::int64_t* starts = t.bin_starts.data();
        for (const Candidate& c : t.candidates) ++starts[c.key + 1];
        for (std::int64_t b = 0; b < nbins; ++b) starts[b + 1] += starts[b];
        // Place with a running position per bin, then restore the starts.
        for (const Candidate& c : t.candidates) place(t, c, static_cast<std::size_t>(starts[c.key]++));
        for (std::int64_t b = nbins; b > 0; --b) starts[b] = starts[b - 1];
        starts[0] = 0;
        return;
    }
    ScratchVector<std::int32_t>& order = t.sparse_order;
    order.resize(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) order[i] = static_cast<std::int32_t>(i);
    const Candidate* cand = t.candidates.data();
    std::stable_sort(order.begin(), order.end(), [cand](std::int32_t l, std::int32_t r) {
        const Candidate& a = cand[l];
        const Candidate& b = cand[r];
        if (a.bin[2] != b.bin[2]) return a.bin[2] < b.bin[2];
        if (a.bin[1] != b.bin[1]) return a.bin[1] < b.bin[1];
        return a.bin[0] < b.bin[0];
    });
    for (std::int64_t i = 0; i < m; ++i) {
        const Candidate& c = cand[order[i]];
        place(t, c, static_cast<std::size_t>(i));
        if (t.sparse.empty() || t.sparse.back().iz != c.bin[2] || t.sparse.back().iy != c.bin[1] ||
            t.sparse.back().ix != c.bin[0]) {
            t.sparse.push_back({c.bin[2], c.bin[1], c.bin[0], i, i});
        }
        t.sparse.back().end = i + 1;
    }
}

// Everything the scan of structure s needs, built by `threads` (1 inside a worker). Checks, in
// order: the cell, the image count, the expected number of entries.
void prepare_tables(SearchTables& t, const StructureBatch& batch, std::int64_t s, const NeighborRequest& request,
                    int threads) {
    const CellGeometry g = cell_geometry(batch.cells + 9 * s);
    t.first = batch.offsets[s];
    t.n = batch.offsets[s + 1] - t.first;
    t.positions = batch.positions + 3 * t.first;
    t.cutoff = request.cutoff;
    t.cutoff_squared = request.cutoff * request.cutoff;
    std::int64_t counts[3];
    image_counts(g, t.positions, t.n, t.cutoff, counts);
    check_entry_estimate(t.n, g.det, t.cutoff);
    t.empty = true;
    t.candidates.clear();
    t.px.clear();
    if (t.n == 0) return;
    double lo[3], hi[3];
    if (request.prune_images) {
        enumerate_pruned_images(g, t.positions, t.first, t.n, counts, t.cutoff, t.pruned);
        pruned_bounds(t.pruned, lo, hi);
    } else {
        lattice_bounds(g.a, t.positions, t.n, counts, lo, hi);
    }
    set_grid(t, lo, hi);
    // Each extra region costs a wait for its slowest thread on a busy machine: the table
    // passes go to the team only for structures large enough to gain from it.
    if (!set_centres(t, t.n >= kMinTableAtomsPerThread * 2 ? threads : 1)) return;
    // A table per kept bin, unless a tiny cutoff over a wide box makes it far larger than the
    // atoms: then only the occupied bins are kept (same bins, same order, found by search).
    const double kept_bins = static_cast<double>(t.dims[0]) * static_cast<double>(t.dims[1]) *
                             static_cast<double>(t.dims[2]);
    t.dense = kept_bins <= 4.0 * static_cast<double>(t.n) + 4096.0 && kept_bins < 2147483647.0;
    if (request.prune_images) {
        pruned_candidates(t);
    } else {
        lattice_candidates(t, g, counts, threads);
    }
    if (t.candidates.empty()) return;
    sort_candidates(t);
    t.empty = false;
}

enum class ScanMode { count, collect };

// The accepted images of centre i (local index) in scan order: counted, or their table
// indices collected in scratch.accepted. Both modes evaluate the same expressions, so they
// agree entry for entry.
// Collected indices go to scratch.accepted from position `base` on.
template <ScanMode Mode>
std::int64_t scan_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, std::size_t base = 0) {
    const std::int32_t* cb = t.centre_bins.data() + 3 * i;
    if (t.empty || cb[0] < 0) return 0;
    const double* r = t.positions + 3 * i;
    const double rx = r[0], ry = r[1], rz = r[2];
    const double limit = t.cutoff_squared;
    const double* px = t.px.data();
    const double* py = t.py.data();
    const double* pz = t.pz.data();
    std::int64_t found = 0;
    std::int32_t* accepted = scratch.accepted.data() + base;
    auto scan_range = [&](std::int64_t begin, std::int64_t end) {
        if constexpr (Mode == ScanMode::count) {
            std::int64_t c = 0;
            for (std::int64_t m = begin; m < end; ++m) {
                const double vx = px[m] - rx, vy = py[m] - ry, vz = pz[m] - rz;
                const double d2 = (vx * vx + vy * vy) + vz * vz;
                c += (d2 <= limit) ? 1 : 0;
            }
            found += c;
        } else {
            // Branchless (acceptance is close to random): keep the indices of accepted images.
            const std::size_t needed = base + static_cast<std::size_t>(found + (end - begin));
            if (scratch.accepted.size() < needed) {
                scratch.accepted.resize(2 * needed);
                accepted = scratch.accepted.data() + base;
            }
            for (std::int64_t m = begin; m < end; ++m) {
                const double vx = px[m] - rx, vy = py[m] - ry, vz = pz[m] - rz;
                const double d2 = (vx * vx + vy * vy) + vz * vz;
                accepted[found] = static_cast<std::int32_t>(m);
                found += (d2 <= limit) ? 1 : 0;
            }
        }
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
                scan_range(t.bin_starts[row + x0], t.bin_starts[row + x1 + 1]);
            } else {
                const SparseBin probe{z, y, x0, 0, 0};
                auto it = std::lower_bound(t.sparse.begin(), t.sparse.end(), probe,
                                           [](const SparseBin& l, const SparseBin& r) {
                                               if (l.iz != r.iz) return l.iz < r.iz;
                                               if (l.iy != r.iy) return l.iy < r.iy;
                                               return l.ix < r.ix;
                                           });
                for (; it != t.sparse.end() && it->iz == z && it->iy == y && it->ix <= x1; ++it) {
                    scan_range(it->begin, it->end);
                }
            }
        }
    }
    return found;
}

// Writes the `found` entries collected for centre i from position `at` of `out`: the same
// expressions again, so vectors and squared distances are those tested.
void emit_centre(const SearchTables& t, std::int64_t i, const std::int32_t* accepted, std::int64_t found,
                 const NeighborArrays& out, std::int64_t at) {
    const double* r = t.positions + 3 * i;
    const double rx = r[0], ry = r[1], rz = r[2];
    const double* px = t.px.data();
    const double* py = t.py.data();
    const double* pz = t.pz.data();
    std::int32_t* nb = out.neighbors + at;
    double* vec = out.vectors + 3 * at;
    double* dist = out.distances_squared + at;
    std::int32_t* sh = out.shifts ? out.shifts + 3 * at : nullptr;
    const std::int32_t* atoms = t.atom.data();
    const std::int32_t* shifts = t.shift.data();
    for (std::int64_t k = 0; k < found; ++k) {
        const std::int64_t m = accepted[k];
        const double vx = px[m] - rx, vy = py[m] - ry, vz = pz[m] - rz;
        nb[k] = atoms[m];
        vec[3 * k] = vx;
        vec[3 * k + 1] = vy;
        vec[3 * k + 2] = vz;
        dist[k] = (vx * vx + vy * vy) + vz * vz;
        if (sh) {
            sh[3 * k] = shifts[3 * m];
            sh[3 * k + 1] = shifts[3 * m + 1];
            sh[3 * k + 2] = shifts[3 * m + 2];
        }
    }
}

void fill_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, const NeighborArrays& out,
                 std::int64_t at) {
    const std::int64_t found = scan_centre<ScanMode::collect>(t, i, scratch);
    emit_centre(t, i, scratch.accepted.data(), found, out, at);
}

// Entries of finished structures kept until the result is allocated, so that small
// structures are searched once; bounded in bytes, the rest are searched again.
struct StageBuffer {
    ScratchVector<std::int32_t> neighbors;
    ScratchVector<std::int32_t> shifts;
    ScratchVector<double> vectors;
    ScratchVector<double> distances_squared;
    void clear() {
        neighbors.clear();
        shifts.clear();
        vectors.clear();
        distances_squared.clear();
    }
    std::size_t capacity_bytes() const { return scratch_bytes(neighbors, shifts, vectors, distances_squared); }
};

struct StageScratch {
    std::vector<StageBuffer> chunks;
    ScratchVector<std::int64_t> staged_at;  // per structure: its first entry in its chunk's buffer, or -1
    std::size_t capacity_bytes() const {
        std::size_t bytes = scratch_bytes(staged_at);
        for (const StageBuffer& b : chunks) bytes += b.capacity_bytes();
        return bytes;
    }
};

struct IndexStageScratch {
    std::vector<ScratchVector<std::int32_t>> chunks;
    std::vector<char> staged;
    std::size_t capacity_bytes() const {
        std::size_t bytes = scratch_bytes(staged);
        for (const auto& c : chunks) bytes += scratch_bytes(c);
        return bytes;
    }
};

constexpr std::size_t kIndexStageBytes = std::size_t(12) << 20;       // table indices of one call
constexpr std::size_t kStageBytes = std::size_t(32) << 20;            // all staged entries of a call
constexpr double kStageStructureBytes = static_cast<double>(1 << 20);  // one structure, estimated

void check_arguments(const StructureBatch& batch, double cutoff) {
    if (!(cutoff > 0.0) || !is_finite_value(cutoff)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    check_batch_offsets(batch);
    if (batch.n_atoms > std::numeric_limits<std::int32_t>::max()) {
        throw std::length_error("structure batch has more atoms than 32-bit neighbor indices can address");
    }
}

// Expected entries of the structures [begin, end) at uniform density, for the team size only.
double expected_work(const StructureBatch& batch, std::int64_t begin, std::int64_t end, double cutoff) {
    const double sphere = 4.0 / 3.0 * 3.141592653589793 * cutoff * cutoff * cutoff;
    double work = 0.0;
    for (std::int64_t s = begin; s < end && work < 1e18; ++s) {
        const double n = static_cast<double>(batch.offsets[s + 1] - batch.offsets[s]);
        const double det = std::fabs(cell_determinant(batch.cells + 9 * s));
        work += n;
        if (n > 0 && det > 0 && std::isfinite(det)) work += std::min(1e18, n * n * (sphere / det));
    }
    return work;
}

int team_for(int threads, double work) {
    return threads_for_work(threads, static_cast<std::int64_t>(std::min(work, 9e18)), kMinWorkPerThread);
}

// The search of structures [s0, s1) of the batch, rows from the first atom of s0: one
// structure over its centres, several over the structures, both in chunks taken by whichever
// thread is free. Count pass, then one allocation at the exact size, then fill pass.
void search(const StructureBatch& batch, std::int64_t s0, std::int64_t s1, const ControlPtr& control,
            const NeighborRequest& request, const NeighborAllocator& allocate) {
    const std::int64_t row0 = batch.offsets[s0];
    const std::int64_t rows = batch.offsets[s1] - row0;
    const int requested = request.num_threads == 1 ? 1 : resolve_thread_count(request.num_threads);
    const ScratchLease<CountScratch> count_scratch;
    ScratchVector<std::int64_t>& counts = count_scratch->counts;
    counts.assign(static_cast<std::size_t>(rows), 0);

    if (s1 - s0 == 1) {
        const ScratchLease<SearchTables> lease;
        SearchTables& t = *lease;
        const int team = team_for(requested, expected_work(batch, s0, s1, request.cutoff));
        prepare_tables(t, batch, s0, request, team);
        const std::int64_t chunk = chunk_size_for(t.n);
        const std::int64_t n_chunks = (t.n + chunk - 1) / chunk;
        // The count pass keeps the accepted table indices of whole chunks while their bytes stay
        // within budget, so the fill pass writes those chunks without scanning again.
        const ScratchLease<IndexStageScratch> stage_lease;
        IndexStageScratch& stage = *stage_lease;
        if (stage.chunks.size() < static_cast<std::size_t>(n_chunks)) {
            stage.chunks.resize(static_cast<std::size_t>(n_chunks));
        }
        stage.staged.assign(static_cast<std::size_t>(n_chunks), 0);
        std::atomic<std::size_t> staged_bytes{0};
        parallel_for_chunks(t.n, chunk, team, [&](std::int64_t begin, std::int64_t end, int) {
            const ScratchLease<ScanScratch> scan;
            const std::size_t c = static_cast<std::size_t>(begin / chunk);
            if (staged_bytes.load(std::memory_order_relaxed) >= kIndexStageBytes) {
                for (std::int64_t i = begin; i < end; ++i) {
                    if (is_cancelled(control)) continue;
                    counts[i] = scan_centre<ScanMode::count>(t, i, *scan);
                }
                return;
            }
            ScratchVector<std::int32_t>& kept = stage.chunks[c];
            kept.clear();
            for (std::int64_t i = begin; i < end; ++i) {
                if (is_cancelled(control)) continue;
                const std::int64_t found = scan_centre<ScanMode::collect>(t, i, *scan);
                kept.insert(kept.end(), scan->accepted.data(), scan->accepted.data() + found);
                counts[i] = found;
            }
            stage.staged[c] = 1;
            staged_bytes.fetch_add(kept.size() * sizeof(std::int32_t), std::memory_order_relaxed);
        });
        throw_if_cancelled(control);
        std::int64_t total = 0;
        for (std::int64_t i = 0; i < rows; ++i) total += counts[i];
        check_entry_total(total, request.cutoff);
        NeighborArrays out = allocate(total);
        if (!request.with_shifts) out.shifts = nullptr;
        out.row_offsets[0] = 0;
        for (std::int64_t i = 0; i < rows; ++i) out.row_offsets[i + 1] = out.row_offsets[i] + counts[i];
        parallel_for_chunks(t.n, chunk, team, [&](std::int64_t begin, std::int64_t end, int) {
            const std::size_t c = static_cast<std::size_t>(begin / chunk);
            if (stage.staged[c]) {
                const std::int32_t* kept = stage.chunks[c].data();
                for (std::int64_t i = begin; i < end; ++i) {
                    const std::int64_t found = counts[i];
                    emit_centre(t, i, kept, found, out, out.row_offsets[i]);
                    kept += found;
                }
                return;
            }
            const ScratchLease<ScanScratch> scan;
            for (std::int64_t i = begin; i < end; ++i) {
                if (is_cancelled(control)) continue;
                fill_centre(t, i, *scan, out, out.row_offsets[i]);
            }
        });
        throw_if_cancelled(control);
        return;
    }

    // Several structures, each searched by one worker alone. A structure's entries are staged
    // in its chunk's buffer while the staging budget lasts; the others are counted now and
    // searched again once the result exists.
    const int team = team_for(requested, expected_work(batch, s0, s1, request.cutoff));
    const std::int64_t n_structures = s1 - s0;
    const std::int64_t chunk = chunk_size_for(n_structures);
    const std::int64_t n_chunks = (n_structures + chunk - 1) / chunk;
    const ScratchLease<StageScratch> stage_lease(std::size_t(48) << 20);
    StageScratch& stage = *stage_lease;
    if (stage.chunks.size() < static_cast<std::size_t>(n_chunks)) stage.chunks.resize(static_cast<std::size_t>(n_chunks));
    stage.staged_at.assign(static_cast<std::size_t>(n_structures), -1);
    std::atomic<std::size_t> staged_bytes{0};
    const double sphere = 4.0 / 3.0 * 3.141592653589793 * request.cutoff * request.cutoff * request.cutoff;
    const double entry_bytes = request.with_shifts ? 48.0 : 36.0;
    parallel_for_chunks(n_structures, chunk, team, [&](std::int64_t begin, std::int64_t end, int) {
        const ScratchLease<SearchTables> lease;
        const ScratchLease<ScanScratch> scan;
        SearchTables& t = *lease;
        StageBuffer& buffer = stage.chunks[static_cast<std::size_t>(begin / chunk)];
        buffer.clear();
        for (std::int64_t s = s0 + begin; s < s0 + end; ++s) {
            if (is_cancelled(control)) continue;
            prepare_tables(t, batch, s, request, 1);
            std::int64_t* c = counts.data() + (t.first - row0);
            const double n = static_cast<double>(t.n);
            const bool staged = staged_bytes.load(std::memory_order_relaxed) < kStageBytes &&
                                (n + n * n * (sphere / std::fabs(cell_determinant(batch.cells + 9 * s)))) *
                                        entry_bytes <= kStageStructureBytes;
            if (!staged) {
                for (std::int64_t i = 0; i < t.n; ++i) {
                    if (is_cancelled(control)) continue;
                    c[i] = scan_centre<ScanMode::count>(t, i, *scan);
                }
                continue;
            }
            // All of the structure's accepted indices first, then its entries in one go.
            std::size_t kept = 0;
            for (std::int64_t i = 0; i < t.n; ++i) {
                if (is_cancelled(control)) continue;
                c[i] = scan_centre<ScanMode::collect>(t, i, *scan, kept);
                kept += static_cast<std::size_t>(c[i]);
            }
            const std::size_t at = buffer.neighbors.size();
            stage.staged_at[s - s0] = static_cast<std::int64_t>(at);
            const std::size_t grown = at + kept;
            buffer.neighbors.resize(grown);
            buffer.vectors.resize(3 * grown);
            buffer.distances_squared.resize(grown);
            if (request.with_shifts) buffer.shifts.resize(3 * grown);
            const NeighborArrays into{nullptr, buffer.neighbors.data(),
                                      request.with_shifts ? buffer.shifts.data() : nullptr, buffer.vectors.data(),
                                      buffer.distances_squared.data()};
            const std::int32_t* accepted = scan->accepted.data();
            std::int64_t written = static_cast<std::int64_t>(at);
            for (std::int64_t i = 0; i < t.n; ++i) {
                emit_centre(t, i, accepted, c[i], into, written);
                accepted += c[i];
                written += c[i];
            }
            staged_bytes.fetch_add(static_cast<std::size_t>(static_cast<double>(buffer.neighbors.size() - at) *
                                                            entry_bytes),
                                   std::memory_order_relaxed);
        }
    });
    throw_if_cancelled(control);
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < rows; ++i) total += counts[i];
    check_entry_total(total, request.cutoff);
    NeighborArrays out = allocate(total);
    if (!request.with_shifts) out.shifts = nullptr;
    out.row_offsets[0] = 0;
    for (std::int64_t i = 0; i < rows; ++i) out.row_offsets[i + 1] = out.row_offsets[i] + counts[i];
    parallel_for_chunks(n_structures, chunk, team, [&](std::int64_t begin, std::int64_t end, int) {
        const ScratchLease<SearchTables> lease;
        const ScratchLease<ScanScratch> scan;
        SearchTables& t = *lease;
        const StageBuffer& buffer = stage.chunks[static_cast<std::size_t>(begin / chunk)];
        for (std::int64_t s = s0 + begin; s < s0 + end; ++s) {
            if (is_cancelled(control)) continue;
            const std::int64_t first = batch.offsets[s] - row0;
            const std::int64_t at = out.row_offsets[first];
            const std::int64_t count = out.row_offsets[batch.offsets[s + 1] - row0] - at;
            if (count == 0) continue;
            const std::int64_t from = stage.staged_at[s - s0];
            if (from >= 0) {
                const std::size_t k = static_cast<std::size_t>(count);
                std::memcpy(out.neighbors + at, buffer.neighbors.data() + from, k * sizeof(std::int32_t));
                std::memcpy(out.vectors + 3 * at, buffer.vectors.data() + 3 * from, 3 * k * sizeof(double));
                std::memcpy(out.distances_squared + at, buffer.distances_squared.data() + from, k * sizeof(double));
                if (out.shifts) {
                    std::memcpy(out.shifts + 3 * at, buffer.shifts.data() + 3 * from, 3 * k * sizeof(std::int32_t));
                }
                continue;
            }
            prepare_tables(t, batch, s, request, 1);
            for (std::int64_t i = 0; i < t.n; ++i) {
                if (is_cancelled(control)) continue;
                fill_centre(t, i, *scan, out, out.row_offsets[first + i]);
            }
        }
    });
    throw_if_cancelled(control);
}

// Destination in a list's own vectors, sized exactly; resize keeps earlier storage, so a
// reused list faults in nothing new.
NeighborAllocator list_allocator(NeighborList& list, std::int64_t rows, bool with_shifts) {
    return [&list, rows, with_shifts](std::int64_t total) {
        const std::size_t n = static_cast<std::size_t>(total);
        list.row_offsets.resize(static_cast<std::size_t>(rows) + 1);
        list.neighbors.resize(n);
        list.vectors.resize(3 * n);
        list.distances_squared.resize(n);
        list.shifts.resize(with_shifts ? 3 * n : 0);
        return NeighborArrays{list.row_offsets.data(), list.neighbors.data(),
                              with_shifts ? list.shifts.data() : nullptr, list.vectors.data(),
                              list.distances_squared.data()};
    };
}

}  // namespace

void check_batch_offsets(const StructureBatch& batch) {
    if (batch.n_structures <= 0) return;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (batch.offsets[s + 1] < batch.offsets[s]) throw std::invalid_argument("offsets must be monotonic");
    }
    if (batch.offsets[0] != 0 || batch.offsets[batch.n_structures] != batch.n_atoms) {
        throw std::invalid_argument("offsets do not describe the flattened arrays");
    }
}

void build_neighbor_list_to(const StructureBatch& batch, const ControlPtr& control, const NeighborRequest& request,
                            const NeighborAllocator& allocate) {
    check_arguments(batch, request.cutoff);
    if (batch.n_structures == 0) {
        const NeighborArrays arrays = allocate(0);
        std::fill(arrays.row_offsets, arrays.row_offsets + batch.n_atoms + 1, 0);
        return;
    }
    search(batch, 0, batch.n_structures, control, request, allocate);
}

void build_neighbor_list_into(NeighborList& out, const StructureBatch& batch, const ControlPtr& control,
                              const NeighborRequest& request) {
    out.cutoff = request.cutoff;
    build_neighbor_list_to(batch, control, request, list_allocator(out, batch.n_atoms, request.with_shifts));
}

NeighborList build_neighbor_list(const StructureBatch& batch, const ControlPtr& control, int num_threads,
                                 bool prune_images, bool with_shifts, double cutoff) {
    NeighborList list;
    build_neighbor_list_into(list, batch, control, NeighborRequest{cutoff, num_threads, prune_images, with_shifts});
    return list;
}

StructureNeighbors build_structure_neighbor_list(const StructureBatch& batch, std::uint64_t s,
                                                 const ControlPtr& control, int num_threads, double cutoff,
                                                 bool prune_images, bool with_shifts) {
    const std::int64_t index = static_cast<std::int64_t>(s);
    StructureNeighbors result;
    result.cutoff = cutoff;
    const NeighborRequest request{cutoff, num_threads, prune_images, with_shifts};
    search(batch, index, index + 1, control, request,
           list_allocator(result, batch.offsets[index + 1] - batch.offsets[index], with_shifts));
    return result;
}

}  // namespace orbiquant
