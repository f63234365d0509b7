/*
 * Finds, for one centre atom, the table images within the cutoff and writes them as neighbour
 * entries. centre_runs or each_scan_range give the ranges a centre scans; scan_centre passes the
 * usual short case to one call of the copy (generic, avx2 or avx512) chosen by t.simd_path, and
 * sends longer scans through scan_range in strides with a cancel test between them. count_centre
 * and collect_centre evaluate the same expressions, so a count agrees with the indices collected.
 * emit_centre then recomputes vector and squared distance for each accepted index and writes them,
 * with the atom and optional shift, from position `at`.
 */
#include "core/neighbor_rows.hpp"
#include "core/lane_compress.hpp"

#include <immintrin.h>

#include <algorithm>

namespace orbiquant {
namespace neighbor_search {

namespace {

// Distance test of a run of consecutive table images, by instruction set. Every form computes
// v = p - r and d2 = (vx vx + vy vy) + vz vz with separate roundings (no fused multiply-add)
// and accepts d2 <= limit (false for NaN), so all forms accept the same images; indices are
// kept in table order.

// One run of the generic copy (inlined into the copy's loop over a centre's runs).
[[gnu::always_inline]] inline std::int64_t run_generic(const double* px, const double* py, const double* pz,
                                                       std::int64_t begin, std::int64_t end, double rx, double ry,
                                                       double rz, double limit, std::int32_t* accepted) {
    std::int64_t found = 0;
    // Count only: nothing is stored, so a null `accepted` needs no room at all.
    if (accepted == nullptr) {
        for (std::int64_t m = begin; m < end; ++m) {
            const double vx = px[m] - rx, vy = py[m] - ry, vz = pz[m] - rz;
            const double d2 = (vx * vx + vy * vy) + vz * vz;
            found += (d2 <= limit) ? 1 : 0;
        }
        return found;
    }
    // Branchless (acceptance is close to random).
    for (std::int64_t m = begin; m < end; ++m) {
        const double vx = px[m] - rx, vy = py[m] - ry, vz = pz[m] - rz;
        const double d2 = (vx * vx + vy * vy) + vz * vz;
        // The index is stored whether or not it passes and kept only when `found` advances, so a
        // rejected one is overwritten by the next; e.g. images 5, 6, 7 with 6 rejected: slot 0 =
        // 5, slot 1 = 6, then slot 1 = 7, found = 2. This writes one slot past the accepted ones,
        // which the slack covers.
        accepted[found] = static_cast<std::int32_t>(m);
        // A NaN d2 compares false, so an image with a NaN coordinate is never accepted.
        found += (d2 <= limit) ? 1 : 0;
    }
    return found;
}

std::int64_t scan_runs_generic(const double* px, const double* py, const double* pz, const ScanRuns& runs,
                               const double r[3], double limit, std::int32_t* accepted) {
    const double rx = r[0], ry = r[1], rz = r[2];
    std::int64_t found = 0;
    for (int k = 0; k < runs.count; ++k) {
        // Each run stores after the indices found in the runs before it, which keeps table order
        // over the whole centre.
        found += run_generic(px, py, pz, runs.begin[k], runs.end[k], rx, ry, rz, limit,
                             accepted == nullptr ? nullptr : accepted + found);
    }
    return found;
}

// The mask of the four images (x, y, z) within the limit of the centre (rx, ry, rz).
[[gnu::target("avx2"), gnu::always_inline]] inline unsigned step_avx2(__m256d x, __m256d y, __m256d z, __m256d rx,
                                                                     __m256d ry, __m256d rz, __m256d lim) {
    const __m256d vx = _mm256_sub_pd(x, rx);
    const __m256d vy = _mm256_sub_pd(y, ry);
    const __m256d vz = _mm256_sub_pd(z, rz);
    const __m256d d2 =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vx, vx), _mm256_mul_pd(vy, vy)), _mm256_mul_pd(vz, vz));
    // _CMP_LE_OQ is ordered, so a NaN lane gives 0 as the scalar d2 <= limit does; movemask puts
    // lane k in bit k.
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(d2, lim, _CMP_LE_OQ)));
}

[[gnu::target("avx2")]] std::int64_t scan_runs_avx2(const double* px, const double* py, const double* pz,
                                                    const ScanRuns& runs, const double r[3], double limit,
                                                    std::int32_t* accepted) {
    const __m256d rx = _mm256_set1_pd(r[0]), ry = _mm256_set1_pd(r[1]), rz = _mm256_set1_pd(r[2]);
    const __m256d lim = _mm256_set1_pd(limit);
    const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
    std::int64_t found = 0;
    for (int k = 0; k < runs.count; ++k) {
        const std::int64_t end = runs.end[k];
        std::int64_t m = runs.begin[k];
        // Whole groups of four; m + 4 <= end keeps the unmasked loads inside the run.
        for (; m + 4 <= end; m += 4) {
            const unsigned mask = step_avx2(_mm256_loadu_pd(px + m), _mm256_loadu_pd(py + m), _mm256_loadu_pd(pz + m),
                                            rx, ry, rz, lim);
            if (accepted != nullptr) store_set_lanes_avx2(accepted + found, static_cast<std::int32_t>(m), mask);
            found += __builtin_popcount(mask);
        }
        if (m < end) {
            // The last one to three images in one masked step: short bin runs would otherwise
            // spend more on a scalar tail than on their vector steps.
            const __m256i live = _mm256_cmpgt_epi64(_mm256_set1_epi64x(end - m), lanes);
            // Masked loads give 0.0 in dead lanes, which can pass the test for a centre near the
            // origin, so the result is anded with the live lanes.
            const unsigned mask = step_avx2(_mm256_maskload_pd(px + m, live), _mm256_maskload_pd(py + m, live),
                                            _mm256_maskload_pd(pz + m, live), rx, ry, rz, lim) &
                                  static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(live)));
            if (accepted != nullptr) store_set_lanes_avx2(accepted + found, static_cast<std::int32_t>(m), mask);
            found += __builtin_popcount(mask);
        }
    }
    return found;
}

[[gnu::target("avx512f,avx512vl")]] std::int64_t scan_runs_avx512(const double* px, const double* py,
                                                                  const double* pz, const ScanRuns& runs,
                                                                  const double r[3], double limit,
                                                                  std::int32_t* accepted) {
    const __m512d rx = _mm512_set1_pd(r[0]), ry = _mm512_set1_pd(r[1]), rz = _mm512_set1_pd(r[2]);
    const __m512d lim = _mm512_set1_pd(limit);
    const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::int64_t found = 0;
    for (int k = 0; k < runs.count; ++k) {
        const std::int64_t end = runs.end[k];
        for (std::int64_t m = runs.begin[k]; m < end; m += 8) {
            // Each step, the tail included, is one masked step; e.g. end - m = 5 gives (1 << 5) -
            // 1 = 0x1f, lanes 0 to 4.
            const __mmask8 live = end - m >= 8 ? __mmask8(0xff) : static_cast<__mmask8>((1u << (end - m)) - 1u);
            const __m512d vx = _mm512_sub_pd(_mm512_maskz_loadu_pd(live, px + m), rx);
            const __m512d vy = _mm512_sub_pd(_mm512_maskz_loadu_pd(live, py + m), ry);
            const __m512d vz = _mm512_sub_pd(_mm512_maskz_loadu_pd(live, pz + m), rz);
            const __m512d d2 =
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(vx, vx), _mm512_mul_pd(vy, vy)), _mm512_mul_pd(vz, vz));
            // The compare is masked by `live`, so zeroed dead lanes are never counted.
            const __mmask8 hit = _mm512_mask_cmp_pd_mask(live, d2, lim, _CMP_LE_OQ);
            if (accepted != nullptr) {
                const __m256i index = _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(m)), step);
                // Compressed in a register and stored whole: the buffer has room for 8 beyond the run.
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(accepted + found),
                                    _mm256_maskz_compress_epi32(hit, index));
            }
            found += __builtin_popcount(static_cast<unsigned>(hit));
        }
    }
    return found;
}

using ScanRunsFn = std::int64_t (*)(const double*, const double*, const double*, const ScanRuns&, const double[3],
                                    double, std::int32_t*);
// The copies, looked up by SimdPath through at(); scan_centre and scan_runs use the one named by
// the path.
constexpr SimdCopies<ScanRunsFn> kScanRuns{scan_runs_generic, nullptr, scan_runs_avx2, scan_runs_avx512};

enum class ScanMode { count, collect };

// Counts (Mode count) or collects from scratch.accepted[base] on (Mode collect) the accepted
// images of centre i, by the same scan in both modes.
template <ScanMode Mode>
std::int64_t scan_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, std::size_t base = 0) {
    ScanRuns runs;
    // The fast path needs runs that fit in ScanRuns and no more images than one cancel stride, so
    // it needs no cancel test; otherwise the ranges go through scan_range, which tests the control
    // between strides.
    if (centre_runs(t, i, runs) && runs.images <= kScanCancelStride) {
        // The usual centre: its few runs in one call of the copy chosen with the tables.
        const double* r = t.positions + 3 * i;
        const ScanRunsFn scan = kScanRuns.at(t.simd_path);
        if constexpr (Mode == ScanMode::count) {
            return scan(t.px.data(), t.py.data(), t.pz.data(), runs, r, t.cutoff_squared, nullptr);
        } else {
            // Room for the earlier entries from base, every image of the runs and the slack the
            // stores may write past the last hit; the size is doubled so that later centres seldom
            // grow it again.
            const std::size_t needed = base + static_cast<std::size_t>(runs.images) + kScanRunSlack;
            if (scratch.accepted.size() < needed) scratch.accepted.resize(2 * needed);
            return scan(t.px.data(), t.py.data(), t.pz.data(), runs, r, t.cutoff_squared,
                        scratch.accepted.data() + base);
        }
    }
    std::int64_t found = 0;
    each_scan_range(t, i, [&](std::int64_t begin, std::int64_t end) {
        if constexpr (Mode == ScanMode::count) {
            found += scan_range(t, i, begin, end, nullptr);
        } else {
            // Room for the entries this centre has found so far plus the whole next range and its
            // slack.
            const std::size_t needed = base + static_cast<std::size_t>(found + (end - begin)) + kScanRunSlack;
            if (scratch.accepted.size() < needed) scratch.accepted.resize(2 * needed);
            found += scan_range(t, i, begin, end, scratch.accepted.data() + base + found);
        }
    });
    return found;
}

}  // namespace

std::int64_t scan_runs(SimdPath path, const double* px, const double* py, const double* pz, const ScanRuns& runs,
                       const double r[3], double limit, std::int32_t* accepted) {
    return kScanRuns.at(path)(px, py, pz, runs, r, limit, accepted);
}

std::int64_t scan_run(SimdPath path, const double* px, const double* py, const double* pz, std::int64_t begin,
                      std::int64_t end, const double r[3], double limit, std::int32_t* accepted) {
    // One range as a single run, so the run copies serve a plain range too.
    ScanRuns runs;
    runs.count = 1;
    runs.begin[0] = begin;
    runs.end[0] = end;
    runs.images = end - begin;
    return scan_runs(path, px, py, pz, runs, r, limit, accepted);
}

std::int64_t scan_range(const SearchTables& t, std::int64_t i, std::int64_t begin, std::int64_t end,
                        std::int32_t* accepted) {
    const double* r = t.positions + 3 * i;
    std::int64_t found = 0;
    for (std::int64_t from = begin; from < end; from += kScanCancelStride) {
        // The control is tested only when the range is longer than one stride; e.g. 600000 images
        // are scanned as 262144, 262144 and 75712, with a test before each piece.
        if (end - begin > kScanCancelStride) stop_if_cancelled(t.control);
        const std::int64_t to = std::min(end, from + kScanCancelStride);
        found += scan_run(t.simd_path, t.px.data(), t.py.data(), t.pz.data(), from, to, r, t.cutoff_squared,
                          accepted == nullptr ? nullptr : accepted + found);
    }
    return found;
}

std::int64_t count_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch) {
    return scan_centre<ScanMode::count>(t, i, scratch);
}

std::int64_t collect_centre(const SearchTables& t, std::int64_t i, ScanScratch& scratch, std::size_t base) {
    return scan_centre<ScanMode::collect>(t, i, scratch, base);
}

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
    // Shifts are optional: with no shift array in `out`, only atoms, vectors and squared distances
    // are written.
    std::int32_t* sh = out.shifts ? out.shifts + 3 * at : nullptr;
    const std::int32_t* atoms = t.atom.data();
    const std::int32_t* shifts = t.shift.data();
    for (std::int64_t k = 0; k < found; ++k) {
        // kScanCancelStride is a power of two, so this is k % stride == stride - 1: one control
        // test per 262144 entries written.
        if ((k & (kScanCancelStride - 1)) == kScanCancelStride - 1) stop_if_cancelled(t.control);
        const std::int64_t m = accepted[k];
        // The same expressions as the scan, so the vector and squared distance written are bit for
        // bit those that passed the test.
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
    // Collected from base 0, so the indices start at scratch.accepted[0], where emit_centre reads
    // them.
    const std::int64_t found = collect_centre(t, i, scratch);
    emit_centre(t, i, scratch.accepted.data(), found, out, at);
}

}  // namespace neighbor_search
}  // namespace orbiquant
