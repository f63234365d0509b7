#include "core/neighbor_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/parallel.hpp"
#include "core/scratch_vector.hpp"

namespace orbiquant {

namespace {

// One periodic image: 40 bytes, stored in bin order for the scan.
struct Image {
    double p[3];
    std::int32_t atom;
    std::int32_t shift[3];
};

struct SparseBin {
    std::int64_t iz, iy, ix;
    std::int64_t begin, end;
};

// Bin coordinates of one image, for the stable sort of the sparse table.
struct SparseKey {
    std::int64_t iz, iy, ix, index;
};

// Scratch of one search, kept per thread and reused by the next search on that thread.
struct SearchTables {
    double cutoff = 0.0;
    double cutoff_squared = 0.0;
    double lo[3] = {0, 0, 0};
    double width[3] = {1, 1, 1};
    std::int64_t bins[3] = {1, 1, 1};
    bool dense = true;
    ScratchVector<Image> images;               // pruned enumeration, or the sparse path's copy
    ScratchVector<Image> sorted;               // grouped by bin, enumeration order inside a bin
    ScratchVector<std::int32_t> bin_of_image;  // dense bin index per image
    std::vector<std::int64_t> bin_starts;      // dense: total bins + 1
    std::vector<std::int64_t> thread_counts;   // per-thread histograms of the parallel sort
    std::vector<SparseBin> sparse;             // occupied bins only, in (z, y, x) order
    ScratchVector<SparseKey> sparse_keys;
};

// Entries of a contiguous range of centres, in scan order.
struct EntryBlock {
    std::vector<std::int64_t> counts;
    ScratchVector<std::int32_t> neighbors;
    ScratchVector<std::int32_t> shifts;
    ScratchVector<double> vectors;
    ScratchVector<double> distances_squared;
};

// Scratch above this size is released after the search instead of being kept.
constexpr std::size_t kScratchKeepBytes = std::size_t(64) << 20;

template <class V>
void trim_capacity(V& v) {
    if (v.capacity() * sizeof(typename V::value_type) > kScratchKeepBytes) V().swap(v);
}

void trim_tables(SearchTables& t) {
    trim_capacity(t.images);
    trim_capacity(t.sorted);
    trim_capacity(t.bin_of_image);
    trim_capacity(t.bin_starts);
    trim_capacity(t.thread_counts);
    trim_capacity(t.sparse);
    trim_capacity(t.sparse_keys);
}

void trim_block(EntryBlock& b) {
    trim_capacity(b.counts);
    trim_capacity(b.neighbors);
    trim_capacity(b.shifts);
    trim_capacity(b.vectors);
    trim_capacity(b.distances_squared);
}

SearchTables& thread_tables() {
    thread_local SearchTables tables;
    return tables;
}

std::vector<EntryBlock>& thread_blocks() {
    thread_local std::vector<EntryBlock> blocks;
    return blocks;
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

struct CellGeometry {
    double a[9];
    double inv[9];  // inv[3 r + k]: column k is reciprocal vector k without 2 pi
};

CellGeometry cell_geometry(const double* cell) {
    CellGeometry g;
    std::memcpy(g.a, cell, sizeof(g.a));
    const double* a = g.a;
    const double det = cell_determinant(a);
    if (cell_is_singular(det)) throw std::invalid_argument("cell matrix is singular");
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

// Translations per direction. Beyond the reciprocal-length term, the box is widened by
// the spread of the atoms' fractional coordinates, so atoms that are not wrapped into
// one cell still find every image within the cutoff; for wrapped atoms (spread below 1)
// the count is floor(cutoff |b_k| + 1).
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
        const double count = std::floor(cutoff * length + std::max(1.0, spread));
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

// Images of the unpruned box, generated from their enumeration index: translation t
// outermost (a, then b, then c ascending), atom j innermost. Nothing is stored per image
// until the images are placed in bin order.
struct LatticeImages {
    const double* positions;
    const double* a;
    std::int64_t first_atom, n;
    std::int64_t counts[3];
    std::int64_t nb, nc, translations;

    std::int64_t size() const { return translations * n; }

    // Translation from its shift, in the fixed evaluation order.
    void translation(const std::int32_t shift[3], double v[3]) const {
        const double da = shift[0], db = shift[1], dc = shift[2];
        v[0] = (da * a[0] + db * a[3]) + dc * a[6];
        v[1] = (da * a[1] + db * a[4]) + dc * a[7];
        v[2] = (da * a[2] + db * a[5]) + dc * a[8];
    }

    // Shift of translation index t; the next index is reached by next_shift, without division.
    void shift_of(std::int64_t t, std::int32_t shift[3]) const {
        shift[0] = static_cast<std::int32_t>(t / (nb * nc) - counts[0]);
        shift[1] = static_cast<std::int32_t>((t / nc) % nb - counts[1]);
        shift[2] = static_cast<std::int32_t>(t % nc - counts[2]);
    }

    void next_shift(std::int32_t shift[3]) const {
        if (++shift[2] <= counts[2]) return;
        shift[2] = static_cast<std::int32_t>(-counts[2]);
        if (++shift[1] <= counts[1]) return;
        shift[1] = static_cast<std::int32_t>(-counts[1]);
        ++shift[0];
    }

    // fn(index, image) for the images [begin, end) in enumeration order.
    template <class Fn>
    void for_range(std::int64_t begin, std::int64_t end, Fn&& fn) const {
        if (begin >= end) return;
        std::int64_t j = begin % n;
        Image im;
        double v[3];
        shift_of(begin / n, im.shift);
        translation(im.shift, v);
        for (std::int64_t i = begin; i < end; ++i) {
            const double* r = positions + 3 * j;
            im.p[0] = r[0] + v[0];
            im.p[1] = r[1] + v[1];
            im.p[2] = r[2] + v[2];
            im.atom = static_cast<std::int32_t>(first_atom + j);
            fn(i, im);
            if (++j == n) {
                j = 0;
                next_shift(im.shift);
                translation(im.shift, v);
            }
        }
    }

    // Componentwise bounds of all image positions. Rounded addition is monotonic, so the
    // extreme image of a translation is the extreme atom plus that translation: the same
    // values as a pass over every image, at the cost of one pass over the atoms.
    void bounds(double lo[3], double hi[3]) const {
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
        std::int32_t shift[3];
        double v[3];
        shift_of(0, shift);
        for (std::int64_t t = 0; t < translations; ++t, next_shift(shift)) {
            translation(shift, v);
            for (int k = 0; k < 3; ++k) {
                const double l = rmin[k] + v[k], h = rmax[k] + v[k];
                if (l < lo[k]) lo[k] = l;
                if (h > hi[k]) hi[k] = h;
            }
        }
    }
};

// Images kept in a list (the pruned enumeration).
struct ListImages {
    const ScratchVector<Image>& images;

    std::int64_t size() const { return static_cast<std::int64_t>(images.size()); }

    template <class Fn>
    void for_range(std::int64_t begin, std::int64_t end, Fn&& fn) const {
        for (std::int64_t i = begin; i < end; ++i) fn(i, images[i]);
    }

    void bounds(double lo[3], double hi[3]) const {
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
};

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
                    bool near = false;
                    for (std::int64_t m = 0; m < n && !near; ++m) {
                        const double* q = positions + 3 * m;
                        const double dx = px - q[0], dy = py - q[1], dz = pz - q[2];
                        near = std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff;
                    }
                    if (!near) continue;
                    images.push_back(Image{{px, py, pz},
                                           static_cast<std::int32_t>(first_atom + j),
                                           {static_cast<std::int32_t>(-ia), static_cast<std::int32_t>(-ib),
                                            static_cast<std::int32_t>(-ic)}});
                }
            }
        }
    }
}

// Bins the images of `source` and places them in bin order. NaN coordinates never widen
// the box: their atoms match nothing anyway.
template <class Source>
void set_bins(SearchTables& t, const Source& source, int threads) {
    const std::int64_t n = source.size();
    double lo[3], hi[3];
    source.bounds(lo, hi);
    double total = 1.0;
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
        total *= static_cast<double>(bins);
    }
    // A dense table costs memory per bin; a tiny cutoff over a wide box keeps only the
    // occupied bins instead (same bins, same order, found by search).
    t.dense = total <= 4.0 * static_cast<double>(n) + 4096.0 && total < 2147483647.0;
    t.sorted.resize(static_cast<std::size_t>(n));

    if (t.dense) {
        const std::int64_t nbins = t.bins[0] * t.bins[1] * t.bins[2];
        t.bin_of_image.resize(static_cast<std::size_t>(n));
        const int team = (threads > 1 && n >= 65536) ? threads : 1;
        // Histogram per thread over its contiguous block of images, so that placing the
        // blocks bin by bin in thread order keeps enumeration order inside each bin.
        t.thread_counts.assign(static_cast<std::size_t>(team) * static_cast<std::size_t>(nbins + 1), 0);
        t.bin_starts.assign(static_cast<std::size_t>(nbins + 1), 0);
        // Separate regions, not barriers: a barrier inside a one-thread inline region
        // would bind to an enclosing team and deadlock.
        int used = 1;
        parallel_region(team, [&](int thread, int size, const ParallelErrorCarrier&) {
            if (thread == 0) used = size;
            const BlockRange block = static_block(n, thread, size);
            std::int64_t* counts = t.thread_counts.data() + static_cast<std::size_t>(thread) * (nbins + 1);
            source.for_range(block.begin, block.end, [&](std::int64_t i, const Image& im) {
                const std::int64_t ix = bin_coord(im.p[0], t.lo[0], t.width[0], t.bins[0]);
                const std::int64_t iy = bin_coord(im.p[1], t.lo[1], t.width[1], t.bins[1]);
                const std::int64_t iz = bin_coord(im.p[2], t.lo[2], t.width[2], t.bins[2]);
                const std::int64_t b = ix + t.bins[0] * (iy + t.bins[1] * iz);
                t.bin_of_image[i] = static_cast<std::int32_t>(b);
                ++counts[b];
            });
        });
        // Global write position of every (bin, thread) pair, bins outermost.
        std::int64_t running = 0;
        for (std::int64_t b = 0; b < nbins; ++b) {
            t.bin_starts[b] = running;
            for (int th = 0; th < used; ++th) {
                std::int64_t& c = t.thread_counts[static_cast<std::size_t>(th) * (nbins + 1) + b];
                const std::int64_t here = c;
                c = running;
                running += here;
            }
        }
        t.bin_starts[nbins] = running;
        // Histogram block h is scattered with its own positions, whatever team runs it.
        parallel_for_static(used, used, [&](std::int64_t h) {
            const BlockRange block = static_block(n, static_cast<int>(h), used);
            std::int64_t* counts = t.thread_counts.data() + static_cast<std::size_t>(h) * (nbins + 1);
            source.for_range(block.begin, block.end, [&](std::int64_t i, const Image& im) {
                t.sorted[counts[t.bin_of_image[i]]++] = im;
            });
        });
        return;
    }

    // Sparse: stable sort of the images by (z, y, x) bin coordinates.
    ScratchVector<SparseKey>& keys = t.sparse_keys;
    keys.resize(static_cast<std::size_t>(n));
    ScratchVector<Image>& listed = t.images;
    listed.resize(static_cast<std::size_t>(n));
    source.for_range(0, n, [&](std::int64_t i, const Image& im) {
        keys[i] = {bin_coord(im.p[2], t.lo[2], t.width[2], t.bins[2]),
                   bin_coord(im.p[1], t.lo[1], t.width[1], t.bins[1]),
                   bin_coord(im.p[0], t.lo[0], t.width[0], t.bins[0]), i};
        if (&listed[i] != &im) listed[i] = im;
    });
    std::stable_sort(keys.begin(), keys.end(), [](const SparseKey& l, const SparseKey& r) {
        if (l.iz != r.iz) return l.iz < r.iz;
        if (l.iy != r.iy) return l.iy < r.iy;
        return l.ix < r.ix;
    });
    t.sparse.clear();
    for (std::int64_t i = 0; i < n; ++i) {
        t.sorted[i] = listed[keys[i].index];
        if (t.sparse.empty() || t.sparse.back().iz != keys[i].iz || t.sparse.back().iy != keys[i].iy ||
            t.sparse.back().ix != keys[i].ix) {
            t.sparse.push_back({keys[i].iz, keys[i].iy, keys[i].ix, i, i});
        }
        t.sparse.back().end = i + 1;
    }
}

void prepare_tables(SearchTables& t, const StructureBatch& batch, std::int64_t s, double cutoff, bool prune,
                    int threads) {
    const CellGeometry g = cell_geometry(batch.cells + 9 * s);
    const std::int64_t first = batch.offsets[s];
    const std::int64_t n = batch.offsets[s + 1] - first;
    const double* positions = batch.positions + 3 * first;
    t.cutoff = cutoff;
    t.cutoff_squared = cutoff * cutoff;
    std::int64_t counts[3];
    image_counts(g, positions, n, cutoff, counts);
    t.sorted.clear();
    t.sparse.clear();
    if (prune) {
        enumerate_pruned_images(g, positions, first, n, counts, cutoff, t.images);
        if (!t.images.empty()) set_bins(t, ListImages{t.images}, threads);
        return;
    }
    const std::int64_t nb = 2 * counts[1] + 1, nc = 2 * counts[2] + 1;
    const LatticeImages lattice{positions, g.a, first, n, {counts[0], counts[1], counts[2]},
                                nb,        nc,  (2 * counts[0] + 1) * nb * nc};
    if (lattice.size() > 0) set_bins(t, lattice, threads);
}

// Index buffer of one centre's accepted candidates, per thread.
ScratchVector<std::int64_t>& thread_accepted() {
    thread_local ScratchVector<std::int64_t> accepted;
    return accepted;
}

// Appends the accepted images of one centre; returns how many.
template <class Sink>
std::int64_t scan_centre(const SearchTables& t, const double* r, bool with_shifts, Sink& sink) {
    if (t.sorted.empty()) return 0;
    const std::int64_t cx = bin_coord(r[0], t.lo[0], t.width[0], t.bins[0]);
    const std::int64_t cy = bin_coord(r[1], t.lo[1], t.width[1], t.bins[1]);
    const std::int64_t cz = bin_coord(r[2], t.lo[2], t.width[2], t.bins[2]);
    const double rx = r[0], ry = r[1], rz = r[2];
    const double limit = t.cutoff_squared;
    const Image* images = t.sorted.data();
    ScratchVector<std::int64_t>& accepted = thread_accepted();
    std::size_t found = 0;
    // Candidates are tested without a branch (acceptance is close to random), keeping
    // the indices of the accepted ones in scan order.
    auto scan_range = [&](std::int64_t begin, std::int64_t end) {
        if (accepted.size() < found + static_cast<std::size_t>(end - begin)) {
            accepted.resize(2 * (found + static_cast<std::size_t>(end - begin)));
        }
        std::int64_t* out = accepted.data();
        for (std::int64_t m = begin; m < end; ++m) {
            const Image& im = images[m];
            const double vx = im.p[0] - rx, vy = im.p[1] - ry, vz = im.p[2] - rz;
            const double d2 = (vx * vx + vy * vy) + vz * vz;
            out[found] = m;
            found += (d2 <= limit) ? 1 : 0;
        }
    };
    const std::int64_t z0 = std::max<std::int64_t>(0, cz - 1), z1 = std::min(t.bins[2] - 1, cz + 1);
    const std::int64_t y0 = std::max<std::int64_t>(0, cy - 1), y1 = std::min(t.bins[1] - 1, cy + 1);
    const std::int64_t x0 = std::max<std::int64_t>(0, cx - 1), x1 = std::min(t.bins[0] - 1, cx + 1);
    for (std::int64_t z = z0; z <= z1; ++z) {
        for (std::int64_t y = y0; y <= y1; ++y) {
            if (t.dense) {
                // Bins x0..x1 of one (y, z) row are consecutive: one contiguous range.
                const std::int64_t row = t.bins[0] * (y + t.bins[1] * z);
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
    // Emit: the same expressions again, so vectors and squared distances are those tested.
    const std::size_t base = sink.neighbors.size();
    sink.neighbors.resize(base + found);
    sink.vectors.resize(3 * (base + found));
    sink.distances_squared.resize(base + found);
    if (with_shifts) sink.shifts.resize(3 * (base + found));
    std::int32_t* nb = sink.neighbors.data() + base;
    double* vec = sink.vectors.data() + 3 * base;
    double* dist = sink.distances_squared.data() + base;
    std::int32_t* sh = with_shifts ? sink.shifts.data() + 3 * base : nullptr;
    const std::int64_t* idx = accepted.data();
    for (std::size_t k = 0; k < found; ++k) {
        const Image& im = images[idx[k]];
        const double vx = im.p[0] - rx, vy = im.p[1] - ry, vz = im.p[2] - rz;
        nb[k] = im.atom;
        vec[3 * k] = vx;
        vec[3 * k + 1] = vy;
        vec[3 * k + 2] = vz;
        dist[k] = (vx * vx + vy * vy) + vz * vz;
        if (sh) {
            sh[3 * k] = im.shift[0];
            sh[3 * k + 1] = im.shift[1];
            sh[3 * k + 2] = im.shift[2];
        }
    }
    return static_cast<std::int64_t>(found);
}

void clear_entries(NeighborList& out) {
    out.neighbors.clear();
    out.shifts.clear();
    out.vectors.clear();
    out.distances_squared.clear();
}

void clear_block(EntryBlock& b) {
    b.counts.clear();
    b.neighbors.clear();
    b.shifts.clear();
    b.vectors.clear();
    b.distances_squared.clear();
}

// Scans centres [begin, end) of structure s into a block (counts per centre).
void scan_centres(const SearchTables& t, const StructureBatch& batch, std::int64_t begin, std::int64_t end,
                  const ControlPtr& control, bool with_shifts, EntryBlock& block) {
    for (std::int64_t i = begin; i < end; ++i) {
        if (is_cancelled(control)) {
            block.counts.push_back(0);
            continue;
        }
        block.counts.push_back(scan_centre(t, batch.positions + 3 * i, with_shifts, block));
    }
}

void check_arguments(const StructureBatch& batch, double cutoff) {
    if (!(cutoff > 0.0) || !is_finite_value(cutoff)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    check_batch_offsets(batch);
    if (batch.n_atoms > std::numeric_limits<std::int32_t>::max()) {
        throw std::length_error("structure batch has more atoms than 32-bit neighbor indices can address");
    }
}

// Serial search of structure s, appended straight into `out` after the entries of earlier
// structures (anything beyond them is stale storage); rows are batch-wide.
void append_structure(NeighborList& out, const StructureBatch& batch, std::int64_t s, const ControlPtr& control,
                      double cutoff, bool prune, bool with_shifts) {
    SearchTables& tables = thread_tables();
    prepare_tables(tables, batch, s, cutoff, prune, 1);
    const std::int64_t first = batch.offsets[s];
    const std::int64_t n = batch.offsets[s + 1] - first;
    const std::size_t kept = static_cast<std::size_t>(out.row_offsets[first]);
    out.neighbors.resize(kept);
    out.vectors.resize(3 * kept);
    out.distances_squared.resize(kept);
    out.shifts.resize(with_shifts ? 3 * kept : 0);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t c = 0;
        if (!is_cancelled(control)) c = scan_centre(tables, batch.positions + 3 * (first + i), with_shifts, out);
        out.row_offsets[first + i + 1] = out.row_offsets[first + i] + c;
    }
    trim_tables(tables);
}

// The search as per-thread blocks of consecutive atoms, in atom order: the centres of
// structure `only` split over the team when it is given, else the structures of the batch
// split over the team. One thread fills a single block. Returns the number of blocks.
int search_blocks(const StructureBatch& batch, std::int64_t only, const ControlPtr& control, int num_threads,
                  bool prune, bool with_shifts, double cutoff, std::vector<EntryBlock>& blocks) {
    const int threads = num_threads == 1 ? 1 : resolve_thread_count(num_threads);
    if (blocks.size() < static_cast<std::size_t>(threads)) blocks.resize(static_cast<std::size_t>(threads));
    int used = 1;
    if (only >= 0) {
        SearchTables& tables = thread_tables();
        prepare_tables(tables, batch, only, cutoff, prune, threads);
        const std::int64_t first = batch.offsets[only];
        const std::int64_t n = batch.offsets[only + 1] - first;
        parallel_region(threads, [&](int thread, int team, const ParallelErrorCarrier&) {
            if (thread == 0) used = team;
            EntryBlock& block = blocks[thread];
            clear_block(block);
            const BlockRange range = static_block(n, thread, team);
            scan_centres(tables, batch, first + range.begin, first + range.end, control, with_shifts, block);
        });
        trim_tables(tables);
    } else {
        parallel_region(threads, [&](int thread, int team, const ParallelErrorCarrier& errors) {
            if (thread == 0) used = team;
            EntryBlock& block = blocks[thread];
            clear_block(block);
            const BlockRange range = static_block(batch.n_structures, thread, team);
            SearchTables& tables = thread_tables();
            for (std::int64_t s = range.begin; s < range.end; ++s) {
                const std::int64_t first = batch.offsets[s], end = batch.offsets[s + 1];
                if (errors.stopped() || is_cancelled(control)) {
                    block.counts.insert(block.counts.end(), static_cast<std::size_t>(end - first), 0);
                    continue;
                }
                prepare_tables(tables, batch, s, cutoff, prune, 1);
                scan_centres(tables, batch, first, end, control, with_shifts, block);
            }
            trim_tables(tables);
        });
    }
    throw_if_cancelled(control);
    return used;
}

std::int64_t block_entries(const std::vector<EntryBlock>& blocks, int used) {
    std::int64_t total = 0;
    for (int b = 0; b < used; ++b) total += static_cast<std::int64_t>(blocks[b].neighbors.size());
    return total;
}

// Row offsets of all rows the blocks cover (from 0), then every block's entries copied to
// its place, blocks in parallel.
void join_blocks(const NeighborArrays& out, std::vector<EntryBlock>& blocks, int used, bool with_shifts,
                 int threads) {
    std::vector<std::int64_t> entry_start(static_cast<std::size_t>(used) + 1, 0);
    std::int64_t row = 0;
    out.row_offsets[0] = 0;
    for (int b = 0; b < used; ++b) {
        for (const std::int64_t c : blocks[b].counts) {
            out.row_offsets[row + 1] = out.row_offsets[row] + c;
            ++row;
        }
        entry_start[b + 1] = out.row_offsets[row];
    }
    parallel_for_static(used, std::min(threads, used), [&](std::int64_t b) {
        EntryBlock& block = blocks[b];
        const std::size_t at = static_cast<std::size_t>(entry_start[b]);
        const std::size_t count = block.neighbors.size();
        if (count > 0) {
            std::memcpy(out.neighbors + at, block.neighbors.data(), count * sizeof(std::int32_t));
            std::memcpy(out.vectors + 3 * at, block.vectors.data(), 3 * count * sizeof(double));
            std::memcpy(out.distances_squared + at, block.distances_squared.data(), count * sizeof(double));
            if (with_shifts) std::memcpy(out.shifts + 3 * at, block.shifts.data(), 3 * count * sizeof(std::int32_t));
        }
        trim_block(block);
    });
}

template <class List>
NeighborArrays resized_arrays(List& list, std::size_t rows, std::size_t total, bool with_shifts) {
    list.row_offsets.resize(rows + 1);
    list.neighbors.resize(total);
    list.vectors.resize(3 * total);
    list.distances_squared.resize(total);
    list.shifts.resize(with_shifts ? 3 * total : 0);
    return {list.row_offsets.data(), list.neighbors.data(), with_shifts ? list.shifts.data() : nullptr,
            list.vectors.data(), list.distances_squared.data()};
}

// Whether a search runs as the serial form, which appends without a copy.
bool runs_serially(const StructureBatch& batch, int num_threads) {
    return num_threads == 1 || resolve_thread_count(num_threads) == 1 || batch.n_structures == 0;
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

void build_neighbor_list_into(NeighborList& out, const StructureBatch& batch, const ControlPtr& control,
                              int num_threads, bool prune_images, bool with_shifts, double cutoff) {
    check_arguments(batch, cutoff);
    out.cutoff = cutoff;
    if (runs_serially(batch, num_threads)) {
        out.row_offsets.assign(static_cast<std::size_t>(batch.n_atoms) + 1, 0);
        clear_entries(out);
        for (std::int64_t s = 0; s < batch.n_structures; ++s) {
            if (is_cancelled(control)) continue;
            append_structure(out, batch, s, control, cutoff, prune_images, with_shifts);
        }
        if (batch.n_structures > 0) throw_if_cancelled(control);
        return;
    }
    std::vector<EntryBlock>& blocks = thread_blocks();
    const int used = search_blocks(batch, batch.n_structures == 1 ? 0 : -1, control, num_threads, prune_images,
                                   with_shifts, cutoff, blocks);
    // resize keeps earlier contents, so a reused list faults in nothing new.
    const NeighborArrays arrays = resized_arrays(out, static_cast<std::size_t>(batch.n_atoms),
                                                 static_cast<std::size_t>(block_entries(blocks, used)), with_shifts);
    join_blocks(arrays, blocks, used, with_shifts, resolve_thread_count(num_threads));
}

void build_neighbor_list_to(const StructureBatch& batch, const ControlPtr& control, int num_threads,
                            bool prune_images, bool with_shifts, double cutoff,
                            const std::function<NeighborArrays(std::int64_t)>& allocate) {
    check_arguments(batch, cutoff);
    if (batch.n_structures == 0) {
        const NeighborArrays arrays = allocate(0);
        std::fill(arrays.row_offsets, arrays.row_offsets + batch.n_atoms + 1, 0);
        return;
    }
    std::vector<EntryBlock>& blocks = thread_blocks();
    const int used = search_blocks(batch, batch.n_structures == 1 ? 0 : -1, control, num_threads, prune_images,
                                   with_shifts, cutoff, blocks);
    const NeighborArrays arrays = allocate(block_entries(blocks, used));
    join_blocks(arrays, blocks, used, with_shifts, resolve_thread_count(num_threads));
}

NeighborList build_neighbor_list(const StructureBatch& batch, const ControlPtr& control, int num_threads,
                                 bool prune_images, bool with_shifts, double cutoff) {
    NeighborList list;
    build_neighbor_list_into(list, batch, control, num_threads, prune_images, with_shifts, cutoff);
    return list;
}

StructureNeighbors build_structure_neighbor_list(const StructureBatch& batch, std::uint64_t s,
                                                 const ControlPtr& control, int num_threads, double cutoff,
                                                 bool prune_images, bool with_shifts) {
    const std::int64_t index = static_cast<std::int64_t>(s);
    const std::int64_t first = batch.offsets[index];
    const std::int64_t n = batch.offsets[index + 1] - first;
    StructureNeighbors result;
    if (num_threads == 1) {
        // Rows laid out batch-wide up to this structure's last atom, then made local.
        NeighborList list;
        list.row_offsets.assign(static_cast<std::size_t>(first + n) + 1, 0);
        append_structure(list, batch, index, control, cutoff, prune_images, with_shifts);
        throw_if_cancelled(control);
        result.row_offsets.assign(list.row_offsets.begin() + first, list.row_offsets.end());
        result.neighbors = std::move(list.neighbors);
        result.shifts = std::move(list.shifts);
        result.vectors = std::move(list.vectors);
        result.distances_squared = std::move(list.distances_squared);
        return result;
    }
    std::vector<EntryBlock>& blocks = thread_blocks();
    const int used = search_blocks(batch, index, control, num_threads, prune_images, with_shifts, cutoff, blocks);
    const NeighborArrays arrays = resized_arrays(result, static_cast<std::size_t>(n),
                                                 static_cast<std::size_t>(block_entries(blocks, used)), with_shifts);
    join_blocks(arrays, blocks, used, with_shifts, resolve_thread_count(num_threads));
    return result;
}

void trim_neighbor_list(NeighborList& list, std::size_t keep_bytes) {
    const std::size_t bytes = list.row_offsets.capacity() * sizeof(std::int64_t) +
                              list.neighbors.capacity() * sizeof(std::int32_t) +
                              list.shifts.capacity() * sizeof(std::int32_t) + list.vectors.capacity() * sizeof(double) +
                              list.distances_squared.capacity() * sizeof(double);
    if (bytes > keep_bytes) list = NeighborList();
}

}  // namespace orbiquant
