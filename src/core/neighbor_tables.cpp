// The grid tables of one structure's search: the bins, the centres, the candidate images of the
// kept bins and their sort into bin order, by the team for large structures; the tables of small
// boxes are in neighbor_small_tables.cpp.
#include "core/neighbor_tables.hpp"
#include "core/cpu_features.hpp"
#include "core/lane_compress.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/parallel.hpp"

#include <immintrin.h>

#include <sys/mman.h>

namespace orbiquant {
namespace neighbor_search {

void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (bytes < 2 * kHuge) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

// Smallest share of one structure's table passes worth a thread of its own: centres binned,
// images tested.
constexpr std::int64_t kMinTableAtomsPerThread = 4096;
constexpr std::int64_t kMinTableImagesPerThread = 65536;
// Images of the bin sort worth a thread of their own (each task reads every candidate's key).
constexpr std::int64_t kMinSortImagesPerPart = 8192;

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

inline const std::int64_t* near_of(const SearchTables& t, int k) {
    return k == 0 ? t.near_x.data() : k == 1 ? t.near_y.data() : t.near_z.data();
}

// Whether some bin in [from, to] (kept-range coordinates along axis k, within the range) lies
// next to a centre's bin along that axis.
inline bool near_some_centre(const SearchTables& t, int k, std::int64_t from, std::int64_t to) {
    const std::int64_t* near = near_of(t, k);
    return near[to - t.rlo[k] + 1] - near[from - t.rlo[k]] > 0;
}

// Records a candidate whose bin lies in the kept range (its dense key, or its coordinates), and,
// for sparse tables, next to some centre's bin along every axis.
inline void add_candidate(const SearchTables& t, ScratchVector<Candidate>& out, std::int32_t translation,
                          std::int32_t source, const std::int32_t b[3]) {
    if (!in_range(t, b)) return;
    if (t.near_axes && !(near_some_centre(t, 0, b[0], b[0]) && near_some_centre(t, 1, b[1], b[1]) &&
                         near_some_centre(t, 2, b[2], b[2]))) {
        return;
    }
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

// Atoms per chunk of the table passes: chunk_size_for(n) over a team, all of them at once on one
// thread (the extents merge to the same values for any split).
inline std::int64_t atom_chunk(std::int64_t n, int threads) {
    return threads <= 1 ? std::max<std::int64_t>(1, n) : chunk_size_for(n);
}

// body(chunk, begin, end) for every chunk of atom_chunk(n, threads) atoms, split over `threads`
// in tasks of several consecutive chunks: a chunk of a mid-sized structure is far less work than
// taking it from the shared counter of the loop.
constexpr std::int64_t kMinAtomsPerTask = 1024;

template <class Body>
void for_atom_chunks(std::int64_t n, int threads, Body&& body) {
    if (threads <= 1) {
        if (n > 0) body(std::int64_t(0), std::int64_t(0), n);
        return;
    }
    const std::int64_t chunk = atom_chunk(n, threads);
    const std::int64_t n_chunks = (n + chunk - 1) / chunk;
    // Never fewer tasks than threads: the team keeps its size.
    const std::int64_t per_task =
        std::max<std::int64_t>(1, std::min(kMinAtomsPerTask / chunk, n_chunks / std::max(1, threads)));
    parallel_for_chunks(n_chunks, per_task, threads, [&](std::int64_t c0, std::int64_t c1, int) {
        for (std::int64_t c = c0; c < c1; ++c) body(c, c * chunk, std::min(n, (c + 1) * chunk));
    });
}

// t.extents, the atoms' chunks split over `threads`, and where each chunk's finite atoms go.
void set_extents(SearchTables& t, const CellGeometry& g, int threads) {
    const std::int64_t chunk = atom_chunk(t.n, threads);
    const std::int64_t n_chunks = (t.n + chunk - 1) / chunk;
    t.extent_chunks.resize(static_cast<std::size_t>(n_chunks));
    for_atom_chunks(t.n, threads, [&](std::int64_t c, std::int64_t begin, std::int64_t end) {
        AtomExtents e;
        e.add(g, t.positions, begin, end);
        t.extent_chunks[static_cast<std::size_t>(c)] = e;
    });
    t.extents = AtomExtents();
    t.finite_before.resize(static_cast<std::size_t>(n_chunks));
    for (std::int64_t c = 0; c < n_chunks; ++c) {
        t.finite_before[static_cast<std::size_t>(c)] = t.extents.finite;
        t.extents.merge(t.extent_chunks[static_cast<std::size_t>(c)]);
    }
}

// Centre bins, the finite atoms in one array per coordinate, and the range of bins next to the
// centres, the atoms split over `threads` in the chunks of set_extents. Returns false when no
// centre can have an entry (no atom with a finite position).
bool set_centres(SearchTables& t, int threads) {
    t.centre_bins.resize(static_cast<std::size_t>(3 * t.n));
    const std::size_t finite = static_cast<std::size_t>(t.extents.finite);
    t.finite_atoms.resize(finite);
    t.x.resize(finite);
    t.y.resize(finite);
    t.z.resize(finite);
    const std::int64_t chunk = atom_chunk(t.n, threads);
    const std::int64_t n_chunks = (t.n + chunk - 1) / chunk;
    t.chunk_bounds.assign(static_cast<std::size_t>(6 * n_chunks), 0);
    for_atom_chunks(t.n, threads, [&](std::int64_t c, std::int64_t begin, std::int64_t end) {
        std::int64_t* bounds = t.chunk_bounds.data() + 6 * c;
        std::int64_t bmin[3] = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::max()};
        std::int64_t bmax[3] = {-1, -1, -1};
        std::size_t f = static_cast<std::size_t>(t.finite_before[static_cast<std::size_t>(c)]);
        for (std::int64_t i = begin; i < end; ++i) {
            const double* r = t.positions + 3 * i;
            std::int32_t* b = t.centre_bins.data() + 3 * i;
            if (!finite3(r)) {
                b[0] = b[1] = b[2] = -1;
                continue;
            }
            t.finite_atoms[f] = static_cast<std::int32_t>(i);
            t.x[f] = r[0];
            t.y[f] = r[1];
            t.z[f] = r[2];
            ++f;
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

// The sparse table's bins next to some centre's bin along each axis (a far atom among wrapped
// ones makes the kept range long, most of it next to no centre), for axes of at most a few bins
// per atom.
void set_near_axes(SearchTables& t) {
    t.near_axes = false;
    if (t.dense) return;
    const std::int64_t most = 64 * t.n + 4096;
    if (t.dims[0] > most || t.dims[1] > most || t.dims[2] > most) return;
    ScratchVector<std::int64_t>* axes[3] = {&t.near_x, &t.near_y, &t.near_z};
    for (int k = 0; k < 3; ++k) axes[k]->assign(static_cast<std::size_t>(t.dims[k] + 1), 0);
    for (const std::int32_t i : t.finite_atoms) {
        const std::int32_t* b = t.centre_bins.data() + 3 * i;
        for (int k = 0; k < 3; ++k) {
            std::int64_t* near = axes[k]->data();
            const std::int64_t from = std::max(t.rlo[k], b[k] - std::int64_t(1));
            const std::int64_t to = std::min(t.rlo[k] + t.dims[k] - 1, b[k] + std::int64_t(1));
            for (std::int64_t c = from; c <= to; ++c) near[c - t.rlo[k] + 1] = 1;
        }
    }
    for (int k = 0; k < 3; ++k) {
        std::int64_t* near = axes[k]->data();
        for (std::int64_t c = 0; c < t.dims[k]; ++c) near[c + 1] += near[c];
    }
    t.near_axes = true;
}

// The images q of translation v that are finite and inside the window on every tested axis,
// their indices stored ascending from out[0] on (room for m + kWindowSelectSlack): their number.
// Comparisons only, the same in every copy, so every copy selects the same images.
std::int64_t window_select_generic(const CandidateWindow& w, const double* x, const double* y, const double* z,
                                   std::int64_t m, const double v[3], std::int32_t* out) {
    const double v0 = v[0], v1 = v[1], v2 = v[2];
    const double big = std::numeric_limits<double>::max();
    const bool open0 = !w.test_axis[0], open1 = !w.test_axis[1], open2 = !w.test_axis[2];
    const double wlo0 = w.wlo[0], wlo1 = w.wlo[1], wlo2 = w.wlo[2];
    const double whi0 = w.whi[0], whi1 = w.whi[1], whi2 = w.whi[2];
    std::int64_t found = 0;
    for (std::int64_t q = 0; q < m; ++q) {
        const double p0 = x[q] + v0, p1 = y[q] + v1, p2 = z[q] + v2;
        const bool finite = (std::fabs(p0) <= big) & (std::fabs(p1) <= big) & (std::fabs(p2) <= big);
        const bool in0 = open0 | ((p0 >= wlo0) & (p0 <= whi0));
        const bool in1 = open1 | ((p1 >= wlo1) & (p1 <= whi1));
        const bool in2 = open2 | ((p2 >= wlo2) & (p2 <= whi2));
        out[found] = static_cast<std::int32_t>(q);
        found += (finite & in0 & in1 & in2) ? 1 : 0;
    }
    return found;
}

// The window tests of four images (p0, p1, p2 per axis) as a lane mask.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline unsigned window_mask_avx2(const CandidateWindow& w, __m256d p0,
                                                                              __m256d p1, __m256d p2) {
    const __m256d big = _mm256_set1_pd(std::numeric_limits<double>::max());
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    __m256d keep = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(p0, magnitude), big, _CMP_LE_OQ),
                                 _mm256_cmp_pd(_mm256_and_pd(p1, magnitude), big, _CMP_LE_OQ));
    keep = _mm256_and_pd(keep, _mm256_cmp_pd(_mm256_and_pd(p2, magnitude), big, _CMP_LE_OQ));
    const __m256d p[3] = {p0, p1, p2};
    for (int k = 0; k < 3; ++k) {
        if (!w.test_axis[k]) continue;
        const __m256d in = _mm256_and_pd(_mm256_cmp_pd(p[k], _mm256_set1_pd(w.wlo[k]), _CMP_GE_OQ),
                                         _mm256_cmp_pd(p[k], _mm256_set1_pd(w.whi[k]), _CMP_LE_OQ));
        keep = _mm256_and_pd(keep, in);
    }
    return static_cast<unsigned>(_mm256_movemask_pd(keep));
}

[[gnu::target("avx2,fma")]] std::int64_t window_select_avx2(const CandidateWindow& w, const double* x,
                                                            const double* y, const double* z, std::int64_t m,
                                                            const double v[3], std::int32_t* out) {
    const __m256d v0 = _mm256_set1_pd(v[0]), v1 = _mm256_set1_pd(v[1]), v2 = _mm256_set1_pd(v[2]);
    std::int64_t found = 0;
    std::int64_t q = 0;
    for (; q + 4 <= m; q += 4) {
        const unsigned mask = window_mask_avx2(w, _mm256_add_pd(_mm256_loadu_pd(x + q), v0),
                                               _mm256_add_pd(_mm256_loadu_pd(y + q), v1),
                                               _mm256_add_pd(_mm256_loadu_pd(z + q), v2));
        store_set_lanes_avx2(out + found, static_cast<std::int32_t>(q), mask);
        found += __builtin_popcount(mask);
    }
    if (q < m) {
        const __m256i live = _mm256_cmpgt_epi64(_mm256_set1_epi64x(m - q), _mm256_setr_epi64x(0, 1, 2, 3));
        const unsigned mask = window_mask_avx2(w, _mm256_add_pd(_mm256_maskload_pd(x + q, live), v0),
                                               _mm256_add_pd(_mm256_maskload_pd(y + q, live), v1),
                                               _mm256_add_pd(_mm256_maskload_pd(z + q, live), v2)) &
                              static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(live)));
        store_set_lanes_avx2(out + found, static_cast<std::int32_t>(q), mask);
        found += __builtin_popcount(mask);
    }
    return found;
}

[[gnu::target("avx512f,avx512vl,avx512dq")]] std::int64_t window_select_avx512(const CandidateWindow& w,
                                                                               const double* x, const double* y,
                                                                               const double* z, std::int64_t m,
                                                                               const double v[3], std::int32_t* out) {
    const __m512d v0 = _mm512_set1_pd(v[0]), v1 = _mm512_set1_pd(v[1]), v2 = _mm512_set1_pd(v[2]);
    const __m512d big = _mm512_set1_pd(std::numeric_limits<double>::max());
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::int64_t found = 0;
    for (std::int64_t q = 0; q < m; q += 8) {
        const __mmask8 live = m - q >= 8 ? __mmask8(0xff) : static_cast<__mmask8>((1u << (m - q)) - 1u);
        const __m512d p[3] = {_mm512_add_pd(_mm512_maskz_loadu_pd(live, x + q), v0),
                              _mm512_add_pd(_mm512_maskz_loadu_pd(live, y + q), v1),
                              _mm512_add_pd(_mm512_maskz_loadu_pd(live, z + q), v2)};
        __mmask8 keep = live;
        for (int k = 0; k < 3; ++k) {
            keep &= _mm512_cmp_pd_mask(_mm512_abs_pd(p[k]), big, _CMP_LE_OQ);
            if (!w.test_axis[k]) continue;
            keep &= _mm512_cmp_pd_mask(p[k], _mm512_set1_pd(w.wlo[k]), _CMP_GE_OQ) &
                    _mm512_cmp_pd_mask(p[k], _mm512_set1_pd(w.whi[k]), _CMP_LE_OQ);
        }
        const __m256i index = _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(q)), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + found), _mm256_maskz_compress_epi32(keep, index));
        found += __builtin_popcount(static_cast<unsigned>(keep));
    }
    return found;
}

using WindowSelect = std::int64_t (*)(const CandidateWindow&, const double*, const double*, const double*,
                                      std::int64_t, const double[3], std::int32_t*);
constexpr SimdCopies<WindowSelect> kWindowSelect{window_select_generic, nullptr, window_select_avx2,
                                                 window_select_avx512};

}  // namespace

std::int64_t window_select(SimdPath path, const CandidateWindow& w, const double* x, const double* y,
                           const double* z, std::int64_t m, const double v[3], std::int32_t* out) {
    return kWindowSelect.at(path)(w, x, y, z, m, v, out);
}

namespace {

// The candidates of one translation for the finite atoms [q0, q1), ascending, appended to `out`.
// A translation whose images all lie outside the kept bins adds nothing; one whose images all lie
// inside is binned in one pass; otherwise each image is tested against the window before its bins
// are computed. `block` holds three bins per atom of the range, plus kWindowSelectSlack.
void translation_candidates(const SearchTables& t, const CandidateWindow& w, const Translation& tr,
                            std::int32_t index, ScratchVector<Candidate>& out, std::int32_t* block,
                            std::int64_t q0, std::int64_t q1) {
    bool outside = false, inside = true;
    for (int k = 0; k < 3; ++k) {
        const double l = w.rmin[k] + tr.v[k], h = w.rmax[k] + tr.v[k];
        if (!is_finite_value(l) || !is_finite_value(h)) inside = false;
        if (!w.test_axis[k]) continue;
        if (h < w.wlo[k] || l > w.whi[k]) outside = true;
        if (l < w.wlo[k] || h > w.whi[k]) inside = false;
    }
    if (!outside && t.near_axes) {
        // The images' bins along axis k lie between those of the extreme atoms (rounded addition
        // and the binning are monotonic): a translation that puts them all in bins next to no
        // centre's adds nothing.
        for (int k = 0; k < 3 && !outside; ++k) {
            const double l = w.rmin[k] + tr.v[k], h = w.rmax[k] + tr.v[k];
            if (!is_finite_value(l) || !is_finite_value(h)) continue;
            const std::int64_t from = std::max(t.rlo[k], bin_coord(l, t.lo[k], t.width[k], t.bins[k]));
            const std::int64_t to = std::min(t.rlo[k] + t.dims[k] - 1, bin_coord(h, t.lo[k], t.width[k], t.bins[k]));
            if (from > to || !near_some_centre(t, k, from, to)) outside = true;
        }
    }
    if (outside) return;
    const std::int64_t m = q1 - q0;
    const double* x = t.x.data() + q0;
    const double* y = t.y.data() + q0;
    const double* z = t.z.data() + q0;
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
            add_candidate(t, out, index, static_cast<std::int32_t>(q0 + q), b);
        }
        return;
    }
    std::int32_t* selected = block;
    const std::int64_t count = kWindowSelect.at(t.simd_path)(w, x, y, z, m, tr.v, selected);
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t q = selected[k];
        const double p[3] = {x[q] + v0, y[q] + v1, z[q] + v2};
        std::int32_t b[3];
        bin_of(t, p, b);
        add_candidate(t, out, index, static_cast<std::int32_t>(q0 + q), b);
    }
}

// The candidates of one translation for atoms [k0, k1) of a set of the plan (`atoms`; null:
// every finite atom, as translation_candidates does): each image with the tests of the
// image-by-image path, so that the candidates are those the whole translation gives for them.
void plan_candidates(const SearchTables& t, const CandidateWindow& w, const Translation& tr, std::int32_t index,
                     ScratchVector<Candidate>& out, std::int32_t* block, const std::int32_t* atoms, std::int64_t k0,
                     std::int64_t k1) {
    if (atoms == nullptr) {
        translation_candidates(t, w, tr, index, out, block, k0, k1);
        return;
    }
    const double big = std::numeric_limits<double>::max();
    for (std::int64_t k = k0; k < k1; ++k) {
        const std::int64_t q = atoms[k];
        const double p[3] = {t.x[q] + tr.v[0], t.y[q] + tr.v[1], t.z[q] + tr.v[2]};
        bool keep = true;
        for (int d = 0; d < 3; ++d) {
            keep = keep && std::fabs(p[d]) <= big && (!w.test_axis[d] || (p[d] >= w.wlo[d] && p[d] <= w.whi[d]));
        }
        if (!keep) continue;
        std::int32_t b[3];
        bin_of(t, p, b);
        add_candidate(t, out, index, static_cast<std::int32_t>(q), b);
    }
}

// each(translation, k0, k1) over the images [begin, end) of the plan's sequence, in order: the
// translation and the range of its set's atoms that falls in it.
template <class Each>
void each_plan_piece(const TranslationPlan& plan, const double* a, std::int64_t begin, std::int64_t end, Each&& each) {
    if (begin >= end) return;
    PlanCursor cur = plan_cursor(plan, begin);
    std::int64_t at = begin;
    while (at < end) {
        const TranslationRun& run = plan.runs[static_cast<std::size_t>(cur.run)];
        const std::int64_t size = plan.set_size(run.atoms);
        const Translation tr = run_translation(a, run, cur.step);
        const std::int64_t k1 = std::min(size, cur.atom + (end - at));
        each(tr, run.atoms, cur.atom, k1);
        at += k1 - cur.atom;
        cur.atom = 0;
        if (++cur.step > static_cast<std::int64_t>(run.c1) - run.c0) {
            cur.step = 0;
            ++cur.run;
        }
    }
}

// fn(index, q, shift, p) for every image [begin, end) of the plan's sequence, in order: its
// number, its finite atom, its translation's shift and its position, x[q] + the translation as
// translation_of evaluates it (the part of a and b computed once per run). The control is tested
// every few thousand images.
template <class Fn>
void each_plan_image(const SearchTables& t, const double* a, std::int64_t begin, std::int64_t end,
                     const ComputeControl* control, Fn&& fn) {
    if (begin >= end) return;
    const TranslationPlan& plan = t.plan;
    PlanCursor cur = plan_cursor(plan, begin);
    std::int64_t at = begin;
    std::int64_t since_test = 0;
    while (at < end) {
        const TranslationRun& run = plan.runs[static_cast<std::size_t>(cur.run)];
        const std::int32_t* atoms = plan.set_data(run.atoms);
        const std::int64_t size = plan.set_size(run.atoms);
        const double da = run.a, db = run.b;
        const double base[3] = {da * a[0] + db * a[3], da * a[1] + db * a[4], da * a[2] + db * a[5]};
        const std::int64_t steps = static_cast<std::int64_t>(run.c1) - run.c0 + 1;
        for (; cur.step < steps && at < end; ++cur.step) {
            const std::int32_t shift[3] = {run.a, run.b, static_cast<std::int32_t>(run.c0 + cur.step)};
            const double dc = shift[2];
            const double v[3] = {base[0] + dc * a[6], base[1] + dc * a[7], base[2] + dc * a[8]};
            const std::int64_t k1 = std::min(size, cur.atom + (end - at));
            since_test += k1 - cur.atom + 16;
            if (since_test >= 16384) {
                stop_if_cancelled(control);
                since_test = 0;
            }
            for (std::int64_t k = cur.atom; k < k1; ++k, ++at) {
                const std::int64_t q = atoms == nullptr ? k : atoms[k];
                const double p[3] = {t.x[q] + v[0], t.y[q] + v[1], t.z[q] + v[2]};
                fn(at, q, shift, p);
            }
            if (k1 < size) {
                cur.atom = k1;
                return;
            }
            cur.atom = 0;
        }
        cur.step = 0;
        ++cur.run;
    }
}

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
// ascending within one), from the translations of the plan and only those that add some kept:
// in t.candidates, or, when the team builds them, in `parts` (chunks of the plan's images in
// order) whenever the tables are dense; the sparse form joins them into t.candidates.
void lattice_candidates(SearchTables& t, const CellGeometry& g, int threads, CandidateChunks& parts,
                        std::int64_t& n_parts, const ComputeControl* control) {
    const CandidateWindow w = candidate_window(t);
    t.translations.clear();
    t.candidates.clear();
    n_parts = 0;
    const std::int64_t m = static_cast<std::int64_t>(t.finite_atoms.size());
    const TranslationPlan& plan = t.plan;
    const std::int64_t images = plan.images();
    if (m == 0 || images == 0) return;
    const int team = team_or_alone(threads, images, kMinTableImagesPerThread);
    if (team <= 1) {
        t.block.resize(static_cast<std::size_t>(3 * m + kWindowSelectSlack));
        for (const TranslationRun& run : plan.runs) {
            const std::int32_t* atoms = plan.set_data(run.atoms);
            const std::int64_t size = plan.set_size(run.atoms);
            for (std::int64_t step = 0; step <= static_cast<std::int64_t>(run.c1) - run.c0; ++step) {
                stop_if_cancelled(control);
                const Translation tr = run_translation(g.a, run, step);
                const std::size_t before = t.candidates.size();
                plan_candidates(t, w, tr, static_cast<std::int32_t>(t.translations.size()), t.candidates,
                                t.block.data(), atoms, 0, size);
                if (t.candidates.size() > before) t.translations.push_back(tr);
            }
        }
        return;
    }
    // Chunks of the images (translations ascending, atoms ascending within one) in parallel, each
    // with its own kept translations: a translation whose images fill the box (the home cell of a
    // large structure) is shared out like the others.
    const std::int64_t chunk = chunk_size_for(images);
    n_parts = (images + chunk - 1) / chunk;
    std::vector<CandidateChunk>& chunks = parts.chunks;
    if (chunks.size() < static_cast<std::size_t>(n_parts)) chunks.resize(static_cast<std::size_t>(n_parts));
    parallel_for_chunks(images, chunk, team, [&](std::int64_t begin, std::int64_t end, int) {
        stop_if_cancelled(control);
        const ScratchLease<BlockScratch> block;
        block->bins.resize(static_cast<std::size_t>(3 * std::min(m, end - begin) + kWindowSelectSlack));
        CandidateChunk& mine = chunks[static_cast<std::size_t>(begin / chunk)];
        mine.translations.clear();
        mine.candidates.clear();
        each_plan_piece(plan, g.a, begin, end, [&](const Translation& tr, std::int32_t set, std::int64_t k0,
                                                   std::int64_t k1) {
            const std::size_t before = mine.candidates.size();
            plan_candidates(t, w, tr, static_cast<std::int32_t>(mine.translations.size()), mine.candidates,
                            block->bins.data(), plan.set_data(set), k0, k1);
            if (mine.candidates.size() > before) mine.translations.push_back(tr);
        });
    });
    if (t.dense) return;
    // Joined in chunk order, the translation numbers moved up by the translations kept before.
    for (std::int64_t c = 0; c < n_parts; ++c) {
        const CandidateChunk& part = chunks[static_cast<std::size_t>(c)];
        const std::int32_t offset = static_cast<std::int32_t>(t.translations.size());
        t.translations.insert(t.translations.end(), part.translations.begin(), part.translations.end());
        const std::size_t at = t.candidates.size();
        t.candidates.insert(t.candidates.end(), part.candidates.begin(), part.candidates.end());
        for (std::size_t k = at; k < t.candidates.size(); ++k) t.candidates[k].translation += offset;
    }
    n_parts = 0;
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
inline void place(SearchTables& t, const Candidate& c, const Translation* translations, std::size_t slot) {
    if (c.translation < 0) {
        const Image& im = t.pruned[c.source];
        t.px[slot] = im.p[0];
        t.py[slot] = im.p[1];
        t.pz[slot] = im.p[2];
        t.atom[slot] = im.atom;
        std::memcpy(t.shift.data() + 3 * slot, im.shift, sizeof(im.shift));
        return;
    }
    const Translation& tr = translations[c.translation];
    t.px[slot] = t.x[c.source] + tr.v[0];
    t.py[slot] = t.y[c.source] + tr.v[1];
    t.pz[slot] = t.z[c.source] + tr.v[2];
    t.atom[slot] = static_cast<std::int32_t>(t.first + t.finite_atoms[c.source]);
    std::memcpy(t.shift.data() + 3 * slot, tr.shift, sizeof(tr.shift));
}

// Places the candidates of `spans` (in enumeration order) in bin order (z, y, x), keeping
// enumeration order inside a bin: a counting sort over the kept bins. The candidates, taken as
// one sequence, are split into consecutive parts of equal length; each part counts its keys into
// a histogram of its own, which the prefix sums turn into the part's first slot in every bin
// (bin by bin, parts in order), and then places its own candidates from there. Within a bin the
// parts' candidates follow one another in part order, so the table is the same for any split.
// Candidates placed between tests of the control.
constexpr std::int64_t kSortCancelStride = 65536;

void sort_dense(SearchTables& t, const CandidateSpan* spans, std::int64_t n_spans, int threads,
                const ComputeControl* control) {
    ScratchVector<std::int64_t>& span_starts = t.span_starts;
    span_starts.resize(static_cast<std::size_t>(n_spans + 1));
    span_starts[0] = 0;
    for (std::int64_t k = 0; k < n_spans; ++k) span_starts[k + 1] = span_starts[k] + (spans[k].end - spans[k].begin);
    const std::int64_t m = span_starts[n_spans];
    size_table(t, m);
    const std::int64_t nbins = t.dims[0] * t.dims[1] * t.dims[2];
    const int parts = team_or_alone(threads, m, kMinSortImagesPerPart);
    const std::size_t stride = static_cast<std::size_t>(nbins);
    t.part_cursors.assign(static_cast<std::size_t>(parts) * stride, 0);
    // fn(candidate, translations) for the candidates of part p, in sequence order.
    const auto each_of_part = [&](std::int64_t p, auto&& fn) {
        const BlockRange r = static_block(m, static_cast<int>(p), parts);
        std::int64_t k = std::upper_bound(span_starts.data(), span_starts.data() + n_spans + 1, r.begin) -
                         span_starts.data() - 1;
        for (std::int64_t at = r.begin; at < r.end; ++k) {
            const std::int64_t from = at - span_starts[k];
            const std::int64_t to = std::min(r.end, span_starts[k + 1]) - span_starts[k];
            for (std::int64_t piece = from; piece < to; piece += kSortCancelStride) {
                stop_if_cancelled(control);
                const Candidate* last = spans[k].begin + std::min(to, piece + kSortCancelStride);
                for (const Candidate* c = spans[k].begin + piece; c != last; ++c) fn(*c, spans[k].translations);
            }
            at = span_starts[k] + to;
        }
    };
    parallel_for_chunks(parts, 1, parts, [&](std::int64_t p, std::int64_t, int) {
        std::int64_t* counts = t.part_cursors.data() + static_cast<std::size_t>(p) * stride;
        each_of_part(p, [counts](const Candidate& c, const Translation*) { ++counts[c.key]; });
    });
    t.bin_starts.resize(static_cast<std::size_t>(nbins + 1));
    std::int64_t* starts = t.bin_starts.data();
    std::int64_t running = 0;
    for (std::int64_t b = 0; b < nbins; ++b) {
        starts[b] = running;
        for (int p = 0; p < parts; ++p) {
            std::int64_t& slot = t.part_cursors[static_cast<std::size_t>(p) * stride + static_cast<std::size_t>(b)];
            const std::int64_t count = slot;
            slot = running;
            running += count;
        }
    }
    starts[nbins] = running;
    parallel_for_chunks(parts, 1, parts, [&](std::int64_t p, std::int64_t, int) {
        std::int64_t* cursors = t.part_cursors.data() + static_cast<std::size_t>(p) * stride;
        each_of_part(p, [&](const Candidate& c, const Translation* translations) {
            place(t, c, translations, static_cast<std::size_t>(cursors[c.key]++));
        });
    });
}

// The sparse form: a stable sort of the candidates by bin, and the occupied bins in order, when
// a tiny cutoff over a wide box makes a table per bin too large.
void sort_sparse(SearchTables& t) {
    const std::int64_t m = static_cast<std::int64_t>(t.candidates.size());
    size_table(t, m);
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
        place(t, c, t.translations.data(), static_cast<std::size_t>(i));
        if (t.sparse.empty() || t.sparse.back().iz != c.bin[2] || t.sparse.back().iy != c.bin[1] ||
            t.sparse.back().ix != c.bin[0]) {
            t.sparse.push_back({c.bin[2], c.bin[1], c.bin[0], i, i});
        }
        t.sparse.back().end = i + 1;
    }
}

// fn(slot, shift, q, p) for every image the count pass of the accepted table kept a key
// for, with the slot of the table it takes, by the same parts on a team of `team`: the place
// pass repeats only the image positions.
template <class Fn>
void replay_accepted(const SearchTables& t, int team, const ComputeControl* control, Fn&& fn) {
    const TranslationPlan& plan = t.plan;
    const std::int64_t images = plan.images();
    const std::int64_t parts = t.accepted_parts;
    const std::size_t stride = static_cast<std::size_t>(t.accepted_stride);
    // The parts' first slots per bin, copied: a row may be written more than once.
    std::vector<std::int64_t> cursors(t.part_cursors.begin(), t.part_cursors.begin() + parts * stride);
    parallel_for_chunks(parts, 1, team, [&](std::int64_t part, std::int64_t, int) {
        const BlockRange range = static_block(images, static_cast<int>(part), static_cast<int>(parts));
        std::int64_t* cursor = cursors.data() + static_cast<std::size_t>(part) * stride;
        const std::int32_t* keys = t.image_keys.data();
        each_plan_image(t, t.cell, range.begin, range.end, control,
                        [&](std::int64_t at, std::int64_t q, const std::int32_t* shift, const double* p) {
            const std::int64_t key = keys[at];
            if (key >= 0) fn(cursor[key]++, shift, q, p);
        });
    });
}

// The table of a box of far more images than atoms, holding only the images some centre
// accepts: a centre scans an image exactly when their bins differ by at most one along each
// axis, and accepts it by d2 <= cutoff^2 on the same differences, so the test below, made
// against the centres of the bins around each image, keeps every image a row can hold, in the
// same bins and the same order; the others would never be part of a row. The images tested are
// those of the plan (translations that can bring an image within the cutoff of some atom), in
// two passes split over the team in consecutive parts of the plan's sequence: each part counts
// its accepted images per bin, the prefix sums (bin by bin, parts in order) give each part its
// first slot in every bin, and each part places its own, computing the same image positions.
// So nothing but the table grows with the images, the table holds no more images than the rows
// entries, and it is the same for any split.
void accepted_lattice_table(SearchTables& t, const CellGeometry& g, int threads, const ComputeControl* control,
                            bool direct) {
    const CandidateWindow w = candidate_window(t);
    const std::int64_t m = static_cast<std::int64_t>(t.finite_atoms.size());
    const std::int64_t nbins = t.dims[0] * t.dims[1] * t.dims[2];
    const auto key_of = [&t](const std::int32_t* b) {
        return (b[0] - t.rlo[0]) + t.dims[0] * ((b[1] - t.rlo[1]) + t.dims[1] * (b[2] - t.rlo[2]));
    };
    // The finite centres by kept bin (every centre's bin is in the kept range), atoms ascending.
    t.centre_starts.assign(static_cast<std::size_t>(nbins + 1), 0);
    std::int64_t* cstarts = t.centre_starts.data();
    for (std::int64_t q = 0; q < m; ++q) ++cstarts[key_of(t.centre_bins.data() + 3 * t.finite_atoms[q]) + 1];
    for (std::int64_t b = 0; b < nbins; ++b) cstarts[b + 1] += cstarts[b];
    t.part_cursors.assign(t.centre_starts.begin(), t.centre_starts.end() - 1);
    t.centre_p.resize(static_cast<std::size_t>(3 * m));
    double* cx = t.centre_p.data();
    double* cy = cx + m;
    double* cz = cy + m;
    for (std::int64_t q = 0; q < m; ++q) {
        const std::int64_t slot = t.part_cursors[key_of(t.centre_bins.data() + 3 * t.finite_atoms[q])]++;
        cx[slot] = t.x[q];
        cy[slot] = t.y[q];
        cz[slot] = t.z[q];
    }
    const double limit = t.cutoff_squared;
    const std::int64_t top[3] = {t.rlo[0] + t.dims[0] - 1, t.rlo[1] + t.dims[1] - 1, t.rlo[2] + t.dims[2] - 1};
    // Where few centres make it cheap, each kept bin lists the centres of the bins around it
    // (t.near_centres, their coordinates, from t.near_starts), so that an image is tested against
    // one list; the outcome, some centre accepting it, does not depend on the order of the tests.
    const bool listed = 27 * m <= (std::int64_t(1) << 20);
    if (listed) {
        t.near_starts.assign(static_cast<std::size_t>(nbins + 1), 0);
        std::int64_t* ns = t.near_starts.data();
        const auto each_around = [&](std::int64_t q, auto&& fn) {
            const std::int32_t* b = t.centre_bins.data() + 3 * t.finite_atoms[q];
            for (std::int64_t z = std::max<std::int64_t>(t.rlo[2], b[2] - 1); z <= std::min<std::int64_t>(top[2], b[2] + 1); ++z) {
                for (std::int64_t y = std::max<std::int64_t>(t.rlo[1], b[1] - 1); y <= std::min<std::int64_t>(top[1], b[1] + 1); ++y) {
                    for (std::int64_t x = std::max<std::int64_t>(t.rlo[0], b[0] - 1); x <= std::min<std::int64_t>(top[0], b[0] + 1); ++x) {
                        fn((x - t.rlo[0]) + t.dims[0] * ((y - t.rlo[1]) + t.dims[1] * (z - t.rlo[2])));
                    }
                }
            }
        };
        for (std::int64_t q = 0; q < m; ++q) each_around(q, [ns](std::int64_t key) { ++ns[key + 1]; });
        for (std::int64_t b = 0; b < nbins; ++b) ns[b + 1] += ns[b];
        t.part_cursors.assign(t.near_starts.begin(), t.near_starts.end() - 1);
        t.near_p.resize(static_cast<std::size_t>(3 * ns[nbins]));
        double* np = t.near_p.data();
        for (std::int64_t q = 0; q < m; ++q) {
            each_around(q, [&](std::int64_t key) {
                const std::int64_t slot = t.part_cursors[static_cast<std::size_t>(key)]++;
                np[3 * slot] = t.x[q];
                np[3 * slot + 1] = t.y[q];
                np[3 * slot + 2] = t.z[q];
            });
        }
    }
    // Bins by comparisons where every axis has few (a thin cell's grid): the same bins.
    AxisThresholds th[3];
    const bool by_thresholds = axis_thresholds(t.width[0], t.bins[0], th[0]) &&
                               axis_thresholds(t.width[1], t.bins[1], th[1]) &&
                               axis_thresholds(t.width[2], t.bins[2], th[2]);
    // The image's key when some centre accepts it, else -1.
    const auto accepted_key = [&](const double p[3]) -> std::int64_t {
        std::int32_t b[3];
        if (by_thresholds) {
            for (int k = 0; k < 3; ++k) b[k] = bin_by_thresholds(p[k], t.lo[k], th[k]);
        } else {
            bin_of(t, p, b);
        }
        if (!in_range(t, b)) return -1;
        if (listed) {
            const std::int64_t key = key_of(b);
            const double* np = t.near_p.data();
            for (std::int64_t c = t.near_starts[static_cast<std::size_t>(key)], e = t.near_starts[static_cast<std::size_t>(key) + 1];
                 c < e; ++c) {
                const double vx = p[0] - np[3 * c], vy = p[1] - np[3 * c + 1], vz = p[2] - np[3 * c + 2];
                const double d2 = (vx * vx + vy * vy) + vz * vz;
                if (d2 <= limit) return key;
            }
            return -1;
        }
        const std::int64_t x0 = std::max<std::int64_t>(t.rlo[0], b[0] - 1), x1 = std::min<std::int64_t>(top[0], b[0] + 1);
        const std::int64_t y0 = std::max<std::int64_t>(t.rlo[1], b[1] - 1), y1 = std::min<std::int64_t>(top[1], b[1] + 1);
        const std::int64_t z0 = std::max<std::int64_t>(t.rlo[2], b[2] - 1), z1 = std::min<std::int64_t>(top[2], b[2] + 1);
        for (std::int64_t z = z0; z <= z1; ++z) {
            for (std::int64_t y = y0; y <= y1; ++y) {
                const std::int64_t row = t.dims[0] * ((y - t.rlo[1]) + t.dims[1] * (z - t.rlo[2])) - t.rlo[0];
                for (std::int64_t c = cstarts[row + x0]; c < cstarts[row + x1 + 1]; ++c) {
                    const double vx = p[0] - cx[c], vy = p[1] - cy[c], vz = p[2] - cz[c];
                    const double d2 = (vx * vx + vy * vy) + vz * vz;
                    if (d2 <= limit) return key_of(b);
                }
            }
        }
        return -1;
    };
    const TranslationPlan& plan = t.plan;
    const std::int64_t images = plan.images();
    const int team = team_or_alone(threads, images, kMinTableImagesPerThread);
    // Several parts per thread keep the team busy; the parts' counts per bin stay small.
    const std::int64_t most_parts = std::max<std::int64_t>(1, (std::int64_t(1) << 22) / (nbins + 1));
    const std::int64_t parts = team <= 1 ? 1 : std::min<std::int64_t>({4 * team, most_parts, images});
    // The count pass keeps each tested image's key (-1: not accepted) where that costs little
    // against the table, so that the place pass repeats only the image positions; always for a
    // lone atom's direct row, where 4 bytes per image replace the table's 40.
    const bool keep_keys = direct || images <= (std::int64_t(32) << 20);
    if (keep_keys) t.image_keys.resize(static_cast<std::size_t>(images));
    // fn(translation, q, key, p) for every accepted image of part `part`, in sequence order;
    // `replay`: the keys are those the count pass kept.
    const auto each_accepted = [&](std::int64_t part, bool replay, auto&& fn) {
        const BlockRange range = static_block(images, static_cast<int>(part), static_cast<int>(parts));
        std::int32_t* keys = keep_keys ? t.image_keys.data() : nullptr;
        std::int64_t at = range.begin;
        std::int64_t since_test = 0;
        each_plan_piece(plan, g.a, range.begin, range.end,
                        [&](const Translation& tr, std::int32_t set, std::int64_t k0, std::int64_t k1) {
            since_test += k1 - k0 + 64;
            if (since_test >= 16384) {
                stop_if_cancelled(control);
                since_test = 0;
            }
            const std::int64_t first = at;
            at += k1 - k0;
            for (int k = 0; k < 3; ++k) {
                if (!w.test_axis[k]) continue;
                if (w.rmax[k] + tr.v[k] < w.wlo[k] || w.rmin[k] + tr.v[k] > w.whi[k]) {
                    if (keys != nullptr && !replay) std::fill(keys + first, keys + at, -1);
                    return;
                }
            }
            const std::int32_t* atoms = plan.set_data(set);
            for (std::int64_t k = k0; k < k1; ++k) {
                const std::int64_t q = atoms == nullptr ? k : atoms[k];
                const double p[3] = {t.x[q] + tr.v[0], t.y[q] + tr.v[1], t.z[q] + tr.v[2]};
                std::int64_t key;
                if (keys == nullptr) {
                    key = accepted_key(p);
                } else if (replay) {
                    key = keys[first + k - k0];
                } else {
                    key = accepted_key(p);
                    keys[first + k - k0] = static_cast<std::int32_t>(key);
                }
                if (key >= 0) fn(tr, q, key, p);
            }
        });
    };
    // Each part's counts on cache lines of their own: the threads increment them all the time.
    const std::size_t stride = (static_cast<std::size_t>(nbins) + 15) / 8 * 8;
    t.part_cursors.assign(static_cast<std::size_t>(parts) * stride, 0);
    parallel_for_chunks(parts, 1, team, [&](std::int64_t part, std::int64_t, int) {
        std::int64_t* counts = t.part_cursors.data() + static_cast<std::size_t>(part) * stride;
        if (!keep_keys) {
            each_accepted(part, false, [counts](const Translation&, std::int64_t, std::int64_t key, const double*) {
                ++counts[key];
            });
            return;
        }
        // Every image's key (an image outside the window lies in no kept bin: -1 too).
        const BlockRange range = static_block(images, static_cast<int>(part), static_cast<int>(parts));
        std::int32_t* keys = t.image_keys.data();
        each_plan_image(t, g.a, range.begin, range.end, control,
                        [&](std::int64_t at, std::int64_t, const std::int32_t*, const double* p) {
            const std::int64_t key = accepted_key(p);
            keys[at] = static_cast<std::int32_t>(key);
            if (key >= 0) ++counts[key];
        });
    });
    t.bin_starts.resize(static_cast<std::size_t>(nbins + 1));
    std::int64_t* starts = t.bin_starts.data();
    std::int64_t kept = 0;
    for (std::int64_t b = 0; b < nbins; ++b) {
        starts[b] = kept;
        for (std::int64_t part = 0; part < parts; ++part) {
            std::int64_t& slot = t.part_cursors[static_cast<std::size_t>(part) * stride + static_cast<std::size_t>(b)];
            const std::int64_t count = slot;
            slot = kept;
            kept += count;
        }
    }
    starts[nbins] = kept;
    t.accepted_parts = parts;
    t.accepted_stride = static_cast<std::int64_t>(stride);
    if (keep_keys && direct) {
        // A lone atom's row is the table itself, in the table's order: written straight into the
        // destination later (write_direct_row), no table in between.
        t.direct = true;
        t.direct_entries = kept;
        return;
    }
    check_table_images(kept, t.cutoff);
    size_table(t, kept);
    stop_if_cancelled(control);
    const auto place = [&t](std::int64_t slot, const std::int32_t* shift, std::int64_t q, const double* p) {
        t.px[slot] = p[0];
        t.py[slot] = p[1];
        t.pz[slot] = p[2];
        t.atom[slot] = static_cast<std::int32_t>(t.first + t.finite_atoms[q]);
        std::memcpy(t.shift.data() + 3 * slot, shift, 3 * sizeof(std::int32_t));
    };
    if (keep_keys) {
        replay_accepted(t, team, control, place);
        return;
    }
    parallel_for_chunks(parts, 1, team, [&](std::int64_t part, std::int64_t, int) {
        std::int64_t* cursors = t.part_cursors.data() + static_cast<std::size_t>(part) * stride;
        each_accepted(part, true, [&](const Translation& tr, std::int64_t q, std::int64_t key, const double* p) {
            place(cursors[key]++, tr.shift, q, p);
        });
    });
}

}  // namespace

namespace {

// Images of the kept bins at uniform density, at most those of the whole box.
constexpr double kHeavyTableImages = static_cast<double>(1 << 20);

// Whether the kept bins hold far more images than there are atoms (over a million, and four
// per atom): the full table, its candidates and translations would then cost about 100 bytes per
// image whatever the rows hold, where the accepted images cost 40 bytes per image at most one
// per entry.
bool image_heavy(const SearchTables& t, const CellGeometry& g, double box_images) {
    double volume = 1.0;
    for (int k = 0; k < 3; ++k) volume *= static_cast<double>(t.dims[k]) * t.width[k];
    double images = static_cast<double>(t.n) * (volume / std::fabs(g.det));
    if (!(images <= box_images)) images = box_images;  // NaN included
    return images > kHeavyTableImages && images > 4.0 * static_cast<double>(t.n);
}

}  // namespace

void write_direct_row(const SearchTables& t, int threads, const NeighborArrays& out, std::int64_t at) {
    const double* r = t.positions;
    const std::int32_t atom = static_cast<std::int32_t>(t.first + t.finite_atoms[0]);
    replay_accepted(t, team_or_alone(threads, t.direct_entries, kMinTableImagesPerThread), t.control,
                    [&](std::int64_t slot, const std::int32_t* shift, std::int64_t, const double* p) {
                        const std::int64_t k = at + slot;
                        const double vx = p[0] - r[0], vy = p[1] - r[1], vz = p[2] - r[2];
                        out.neighbors[k] = atom;
                        out.vectors[3 * k] = vx;
                        out.vectors[3 * k + 1] = vy;
                        out.vectors[3 * k + 2] = vz;
                        out.distances_squared[k] = (vx * vx + vy * vy) + vz * vz;
                        if (out.shifts != nullptr) std::memcpy(out.shifts + 3 * k, shift, 3 * sizeof(std::int32_t));
                    });
}

namespace {

// Refuses, before anything is built, a structure whose table or held rows will pass the memory
// budget by the lower bounds of its entries; looked at only when the estimate at uniform density
// comes within a factor 8 of the budget.
void check_bounded_memory(const CellGeometry& g, const SearchTables& t, const std::int64_t counts[3],
                          const NeighborRequest& request, HeldRows held) {
    const double n = static_cast<double>(t.n);
    const double entry_bytes = static_cast<double>(neighbor_entry_bytes(request.with_shifts));
    if (!passes_memory_budget(8.0 * (n + uniform_pair_estimate(n, g.det, t.cutoff)) * entry_bytes)) return;
    const EntryBounds bounds = entry_lower_bounds(g, t.positions, t.n, counts, t.cutoff);
    if (!bounds.known) return;
    check_table_images(static_cast<std::int64_t>(bounds.largest_row), t.cutoff);
    const double rows = held == HeldRows::all ? n + 1.0 : 2.0;
    check_result_budget(held == HeldRows::all ? bounds.total : bounds.largest_row, entry_bytes, rows, t.cutoff,
                        "would give about");
}

}  // namespace

void prepare_tables(SearchTables& t, const StructureBatch& batch, std::int64_t s, const NeighborRequest& request,
                    int threads, TableForm form, const ComputeControl* control, HeldRows held, bool direct_rows) {
    stop_if_cancelled(control);
    t.control = control;
    t.simd_path = active_simd_path();
    t.direct = false;
    t.direct_entries = 0;
    std::memcpy(t.cell, batch.cells + 9 * s, sizeof(t.cell));
    const CellGeometry g = cell_geometry(batch.cells + 9 * s);
    t.first = batch.offsets[s];
    t.n = batch.offsets[s + 1] - t.first;
    t.positions = batch.positions + 3 * t.first;
    t.cutoff = request.cutoff;
    t.cutoff_squared = request.cutoff * request.cutoff;
    // Each extra region costs a wait for its slowest thread on a busy machine: the table
    // passes go to the team only for structures large enough to gain from it.
    const int atom_team = team_or_alone(threads, t.n, kMinTableAtomsPerThread);
    set_extents(t, g, atom_team);
    std::int64_t counts[3];
    image_counts(g, t.extents, t.n, t.cutoff, counts, t.positions);
    check_entry_estimate(t.n, g.det, t.cutoff);
    check_image_budget(g, t.n, t.cutoff);
    check_bounded_memory(g, t, counts, request, held);
    t.empty = true;
    t.candidates.clear();
    t.px.clear();
    if (t.n == 0) return;
    double lo[3], hi[3];
    if (request.prune_images) {
        enumerate_pruned_images(g, t.positions, t.first, t.n, counts, t.cutoff, t.pruned, control);
        pruned_bounds(t.pruned, lo, hi);
    } else {
        lattice_bounds(g.a, t.extents, counts, lo, hi);
    }
    set_grid(t, lo, hi);
    stop_if_cancelled(control);
    if (!set_centres(t, atom_team)) return;
    stop_if_cancelled(control);
    // A table per kept bin, unless a tiny cutoff over a wide box makes it far larger than the
    // atoms: then only the occupied bins are kept (same bins, same order, found by search).
    const double kept_bins = static_cast<double>(t.dims[0]) * static_cast<double>(t.dims[1]) *
                             static_cast<double>(t.dims[2]);
    t.dense = kept_bins <= 4.0 * static_cast<double>(t.n) + 4096.0 && kept_bins < 2147483647.0;
    set_near_axes(t);
    const std::int64_t box_images = (2 * counts[0] + 1) * (2 * counts[1] + 1) * (2 * counts[2] + 1) * t.n;
    if (t.dense && !request.prune_images &&
        (form == TableForm::accepted ||
         (form == TableForm::automatic && image_heavy(t, g, static_cast<double>(box_images))))) {
        const double reach[3] = {t.cutoff, t.cutoff, t.cutoff};
        plan_translations(g, counts, t.x.data(), t.y.data(), t.z.data(), static_cast<std::int64_t>(t.finite_atoms.size()),
                          reach, t.cutoff, t.plan, control);
        accepted_lattice_table(t, g, threads, control, direct_rows && t.n == 1 && t.finite_atoms.size() == 1);
        t.empty = t.direct ? t.direct_entries == 0 : t.px.empty();
        return;
    }
    if (t.dense && !request.prune_images &&
        (form == TableForm::small || form == TableForm::small_portable ||
         (form == TableForm::automatic && threads <= 1 && box_images <= kSmallTableImages))) {
        small_lattice_table(t, g, counts, form != TableForm::small_portable);
        t.empty = t.px.empty();
        return;
    }
    const ScratchLease<CandidateChunks> parts;
    std::int64_t n_parts = 0;
    if (request.prune_images) {
        pruned_candidates(t);
    } else {
        // An image is scanned only from a centre whose bin is next to its own along every axis.
        const double reach[3] = {2.0 * t.width[0], 2.0 * t.width[1], 2.0 * t.width[2]};
        plan_translations(g, counts, t.x.data(), t.y.data(), t.z.data(), static_cast<std::int64_t>(t.finite_atoms.size()),
                          reach, 0.0, t.plan, control);
        lattice_candidates(t, g, threads, *parts, n_parts, control);
    }
    stop_if_cancelled(control);
    if (!t.dense) {
        if (t.candidates.empty()) return;
        sort_sparse(t);
        t.empty = false;
        return;
    }
    ScratchVector<CandidateSpan>& spans = t.spans;
    spans.clear();
    if (n_parts == 0) {
        spans.push_back({t.candidates.data(), t.candidates.data() + t.candidates.size(), t.translations.data()});
    }
    for (std::int64_t c = 0; c < n_parts; ++c) {
        const CandidateChunk& part = parts->chunks[static_cast<std::size_t>(c)];
        spans.push_back({part.candidates.data(), part.candidates.data() + part.candidates.size(),
                         part.translations.data()});
    }
    sort_dense(t, spans.data(), static_cast<std::int64_t>(spans.size()), threads, control);
    t.empty = t.px.empty();
}

}  // namespace neighbor_search
}  // namespace orbiquant
