// The tables of small structures: the two plain passes over every image of a small box, with
// their selection form in AVX-512, and the binning of axes of few bins by thresholds.
#include "core/cpu_features.hpp"
#include "core/neighbor_tables.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace orbiquant {
namespace neighbor_search {

namespace {

// Largest number of kept bins of the selection form, which passes over the keys once per bin.
constexpr std::int64_t kSelectionBins = 64;

#define ORBIQUANT_SELECTION_TARGET gnu::target("avx512f,avx512vl,avx512dq")

// Bins of eight differences p - lo along one axis: the thresholds each reaches.
[[ORBIQUANT_SELECTION_TARGET]] inline __m256i axis_bins8(__m512d a, const AxisThresholds& axis) {
    __m256i b = _mm256_setzero_si256();
    for (int k = 0; k < axis.count; ++k) {
        const __mmask8 reached = _mm512_cmp_pd_mask(a, _mm512_set1_pd(axis.at[k]), _CMP_GE_OQ);
        b = _mm256_mask_add_epi32(b, reached, b, _mm256_set1_epi32(1));
    }
    return b;
}

[[ORBIQUANT_SELECTION_TARGET]] inline __mmask8 finite8(__m512d p) {
    return _mm512_cmp_pd_mask(_mm512_sub_pd(p, p), _mm512_setzero_pd(), _CMP_EQ_OQ);
}

// The images among keys[i .. i + 16) (of `images`) whose key is `bin`, their indices stored in
// order from out[0] on (room for 16): their number.
[[ORBIQUANT_SELECTION_TARGET]] inline std::int64_t select_group(const std::int32_t* keys, std::int64_t images,
                                                               std::int64_t i, std::int32_t bin, std::int32_t* out) {
    const __mmask16 live = images - i >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (images - i)) - 1u);
    const __m512i k = _mm512_mask_loadu_epi32(_mm512_set1_epi32(-1), live, keys + i);
    const __mmask16 hit = _mm512_cmpeq_epi32_mask(k, _mm512_set1_epi32(bin));
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i index = _mm512_add_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(i)), iota);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(hit, index));
    return __builtin_popcount(static_cast<unsigned>(hit));
}

// The small table by selection, for a box of few bins whose axes bin by thresholds: the images'
// positions and keys in enumeration order, eight at a time within each translation, then for
// each bin in order the images of that key, in enumeration order, sixteen keys at a time. The
// same table as the counting sort (the same sums, the same bins), without its chains of
// increments through memory.
[[ORBIQUANT_SELECTION_TARGET]] void small_table_by_selection(SearchTables& t,
                                                                           const AxisThresholds th[3],
                                                                           std::int64_t total) {
    const std::int64_t m = static_cast<std::int64_t>(t.finite_atoms.size());
    const std::int64_t images = total * m;
    const std::int64_t nbins = t.dims[0] * t.dims[1] * t.dims[2];
    const std::size_t padded = static_cast<std::size_t>(images) + 16;
    t.image_p.resize(3 * padded);
    t.image_source.resize(padded);
    t.block.resize(padded);
    t.sparse_order.resize(padded);
    double* ix = t.image_p.data();
    double* iy = ix + padded;
    double* iz = iy + padded;
    // Translation number << 16 | atom (among the finite ones): images are at most kSmallTableImages.
    std::int32_t* source = t.image_source.data();
    std::int32_t* keys = t.block.data();
    std::int32_t* order = t.sparse_order.data();
    const double* x = t.x.data();
    const double* y = t.y.data();
    const double* z = t.z.data();
    const __m512d lo0 = _mm512_set1_pd(t.lo[0]), lo1 = _mm512_set1_pd(t.lo[1]), lo2 = _mm512_set1_pd(t.lo[2]);
    const __m256i rlo0 = _mm256_set1_epi32(static_cast<std::int32_t>(t.rlo[0]));
    const __m256i rlo1 = _mm256_set1_epi32(static_cast<std::int32_t>(t.rlo[1]));
    const __m256i rlo2 = _mm256_set1_epi32(static_cast<std::int32_t>(t.rlo[2]));
    const __m256i dim0 = _mm256_set1_epi32(static_cast<std::int32_t>(t.dims[0]));
    const __m256i dim1 = _mm256_set1_epi32(static_cast<std::int32_t>(t.dims[1]));
    const __m256i dim2 = _mm256_set1_epi32(static_cast<std::int32_t>(t.dims[2]));
    const __m256i none = _mm256_set1_epi32(-1), zero = _mm256_setzero_si256();
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (std::int64_t index = 0; index < total; ++index) {
        const Translation& tr = t.translations[static_cast<std::size_t>(index)];
        const __m512d v0 = _mm512_set1_pd(tr.v[0]), v1 = _mm512_set1_pd(tr.v[1]), v2 = _mm512_set1_pd(tr.v[2]);
        const std::int64_t at = index * m;
        for (std::int64_t q = 0; q < m; q += 8) {
            const __mmask8 live = m - q >= 8 ? __mmask8(0xff) : static_cast<__mmask8>((1u << (m - q)) - 1u);
            // The same sums as one image at a time: x + v, rounded once.
            const __m512d px = _mm512_add_pd(_mm512_maskz_loadu_pd(live, x + q), v0);
            const __m512d py = _mm512_add_pd(_mm512_maskz_loadu_pd(live, y + q), v1);
            const __m512d pz = _mm512_add_pd(_mm512_maskz_loadu_pd(live, z + q), v2);
            _mm512_mask_storeu_pd(ix + at + q, live, px);
            _mm512_mask_storeu_pd(iy + at + q, live, py);
            _mm512_mask_storeu_pd(iz + at + q, live, pz);
            const __m256i bx = _mm256_sub_epi32(axis_bins8(_mm512_sub_pd(px, lo0), th[0]), rlo0);
            const __m256i by = _mm256_sub_epi32(axis_bins8(_mm512_sub_pd(py, lo1), th[1]), rlo1);
            const __m256i bz = _mm256_sub_epi32(axis_bins8(_mm512_sub_pd(pz, lo2), th[2]), rlo2);
            const __mmask8 inside = _mm256_cmpge_epi32_mask(bx, zero) & _mm256_cmplt_epi32_mask(bx, dim0) &
                                    _mm256_cmpge_epi32_mask(by, zero) & _mm256_cmplt_epi32_mask(by, dim1) &
                                    _mm256_cmpge_epi32_mask(bz, zero) & _mm256_cmplt_epi32_mask(bz, dim2);
            const __mmask8 kept = inside & finite8(px) & finite8(py) & finite8(pz) & live;
            const __m256i key =
                _mm256_add_epi32(bx, _mm256_mullo_epi32(dim0, _mm256_add_epi32(by, _mm256_mullo_epi32(dim1, bz))));
            _mm256_mask_storeu_epi32(keys + at + q, live, _mm256_mask_blend_epi32(kept, none, key));
            const __m256i code = _mm256_add_epi32(
                _mm256_set1_epi32(static_cast<std::int32_t>((index << 16) + q)), lanes);
            _mm256_mask_storeu_epi32(source + at + q, live, code);
        }
    }
    // The bins present in each group of sixteen keys (at most kSelectionBins bins, one bit each):
    // images come translation by translation, so a group meets few bins, and a bin's pass skips
    // the groups it is absent from (they would add nothing). Keys beyond the images read as -1,
    // and a negative key sets no bit (a shift by 64 or more gives 0).
    const std::int64_t groups = (images + 15) / 16;
    t.part_cursors.resize(static_cast<std::size_t>(groups));
    std::uint64_t* present = reinterpret_cast<std::uint64_t*>(t.part_cursors.data());
    const __m512i one = _mm512_set1_epi64(1);
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::int64_t i = 16 * g;
        const __mmask16 live = images - i >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (images - i)) - 1u);
        const __m256i none8 = _mm256_set1_epi32(-1);
        const __m256i k0 = _mm256_mask_loadu_epi32(none8, static_cast<__mmask8>(live), keys + i);
        const __m256i k1 = _mm256_mask_loadu_epi32(none8, static_cast<__mmask8>(live >> 8), keys + i + 8);
        const __m512i low = _mm512_maskz_sllv_epi64(0xff, one, _mm512_maskz_cvtepi32_epi64(0xff, k0));
        const __m512i high = _mm512_maskz_sllv_epi64(0xff, one, _mm512_maskz_cvtepi32_epi64(0xff, k1));
        alignas(64) std::uint64_t bits[8];
        _mm512_store_si512(bits, _mm512_or_si512(low, high));
        present[g] = ((bits[0] | bits[1]) | (bits[2] | bits[3])) | ((bits[4] | bits[5]) | (bits[6] | bits[7]));
    }
    // With at most 64 groups, the groups of each bin as one word, walked bit by bit.
    std::uint64_t groups_of[kSelectionBins] = {};
    const bool by_bin = groups <= 64;
    if (by_bin) {
        for (std::int64_t g = 0; g < groups; ++g) {
            for (std::uint64_t bins_met = present[g]; bins_met != 0; bins_met &= bins_met - 1) {
                groups_of[__builtin_ctzll(bins_met)] |= std::uint64_t(1) << g;
            }
        }
    }
    // Images of each bin in enumeration order.
    std::int64_t* starts = t.bin_starts.data();
    std::int64_t placed = 0;
    for (std::int64_t b = 0; b < nbins; ++b) {
        starts[b] = placed;
        const std::int32_t bin = static_cast<std::int32_t>(b);
        if (by_bin) {
            for (std::uint64_t met = groups_of[b]; met != 0; met &= met - 1) {
                placed += select_group(keys, images, 16 * __builtin_ctzll(met), bin, order + placed);
            }
            continue;
        }
        for (std::int64_t g = 0; g < groups; ++g) {
            if (((present[g] >> b) & 1u) != 0) placed += select_group(keys, images, 16 * g, bin, order + placed);
        }
    }
    starts[nbins] = placed;
    size_table(t, placed);
    double* tx = t.px.data();
    double* ty = t.py.data();
    double* tz = t.pz.data();
    std::int32_t* atom = t.atom.data();
    std::int32_t* shift = t.shift.data();
    const std::int32_t* finite_atoms = t.finite_atoms.data();
    const Translation* translations = t.translations.data();
    const std::int32_t first = static_cast<std::int32_t>(t.first);
    for (std::int64_t s = 0; s < placed; ++s) {
        const std::int32_t src = order[s];
        const std::int32_t code = source[src];
        tx[s] = ix[src];
        ty[s] = iy[src];
        tz[s] = iz[src];
        atom[s] = first + finite_atoms[code & 0xffff];
        std::memcpy(shift + 3 * s, translations[code >> 16].shift, 3 * sizeof(std::int32_t));
    }
}

}  // namespace

// The table of a small box (few images) in two plain passes over every image: bins counted,
// then images placed. The same table as the candidates and their sort give (images of the kept
// bins in enumeration order within each), without the per-translation windows, the candidate
// records or the split sort, which cost more than the images themselves for a tiny cell.
void small_lattice_table(SearchTables& t, const CellGeometry& g, const std::int64_t counts[3], bool selection) {
    // The selection form has an AVX-512 copy only.
    const bool selection_copy = active_simd_path() == SimdPath::avx512;
    const CandidateWindow w = candidate_window(t);
    const std::int64_t m = static_cast<std::int64_t>(t.finite_atoms.size());
    const std::int64_t total = (2 * counts[0] + 1) * (2 * counts[1] + 1) * (2 * counts[2] + 1);
    const BoxTranslations box{g.a, {counts[0], counts[1], counts[2]}};
    const std::int64_t nbins = t.dims[0] * t.dims[1] * t.dims[2];
    t.translations.resize(static_cast<std::size_t>(total));
    // Keys of every image, then three bin coordinates per atom of one translation.
    t.block.resize(static_cast<std::size_t>(total * m + 3 * m));
    t.bin_starts.assign(static_cast<std::size_t>(nbins + 1), 0);
    std::int64_t* starts = t.bin_starts.data();
    std::int32_t* keys = t.block.data();
    std::int32_t* bx = keys + total * m;
    std::int32_t* by = bx + m;
    std::int32_t* bz = by + m;
    const double* x = t.x.data();
    const double* y = t.y.data();
    const double* z = t.z.data();
    const double lo0 = t.lo[0], lo1 = t.lo[1], lo2 = t.lo[2];
    const double w0 = t.width[0], w1 = t.width[1], w2 = t.width[2];
    const double top0 = static_cast<double>(t.bins[0] - 1), top1 = static_cast<double>(t.bins[1] - 1),
                 top2 = static_cast<double>(t.bins[2] - 1);
    AxisThresholds th[3];
    const bool by_thresholds = is_finite_value(lo0) && is_finite_value(lo1) && is_finite_value(lo2) &&
                               axis_thresholds(w0, t.bins[0], th[0]) && axis_thresholds(w1, t.bins[1], th[1]) &&
                               axis_thresholds(w2, t.bins[2], th[2]);
    // (The selection packs a translation number and an atom into 16 bits each.)
    if (selection && by_thresholds && nbins <= kSelectionBins && total < 32768 && m < 65536 && selection_copy) {
        Translation tr = box.at(0);
        for (std::int64_t index = 0; index < total; ++index, box.step(tr)) {
            t.translations[static_cast<std::size_t>(index)] = tr;
        }
        small_table_by_selection(t, th, total);
        return;
    }
    Translation tr = box.at(0);
    std::int64_t kept = 0;
    for (std::int64_t index = 0; index < total; ++index, box.step(tr)) {
        t.translations[static_cast<std::size_t>(index)] = tr;
        const double v0 = tr.v[0], v1 = tr.v[1], v2 = tr.v[2];
        if (by_thresholds) {
            for (std::int64_t q = 0; q < m; ++q) {
                bx[q] = bin_by_thresholds(x[q] + v0, lo0, th[0]);
                by[q] = bin_by_thresholds(y[q] + v1, lo1, th[1]);
                bz[q] = bin_by_thresholds(z[q] + v2, lo2, th[2]);
            }
        } else {
            for (std::int64_t q = 0; q < m; ++q) {
                bx[q] = bin_coord_flat(x[q] + v0, lo0, w0, top0);
                by[q] = bin_coord_flat(y[q] + v1, lo1, w1, top1);
                bz[q] = bin_coord_flat(z[q] + v2, lo2, w2, top2);
            }
        }
        // Rounded addition is monotonic: the images of a translation are all finite when its
        // extreme ones are.
        bool finite = true;
        for (int k = 0; k < 3; ++k) {
            if (!is_finite_value(w.rmin[k] + tr.v[k]) || !is_finite_value(w.rmax[k] + tr.v[k])) finite = false;
        }
        std::int32_t* key = keys + index * m;
        for (std::int64_t q = 0; q < m; ++q) {
            const std::int32_t b[3] = {bx[q], by[q], bz[q]};
            key[q] = -1;
            if (!in_range(t, b)) continue;
            if (!finite) {
                const double p[3] = {x[q] + v0, y[q] + v1, z[q] + v2};
                if (!finite3(p)) continue;
            }
            key[q] = static_cast<std::int32_t>((b[0] - t.rlo[0]) +
                                               t.dims[0] * ((b[1] - t.rlo[1]) + t.dims[1] * (b[2] - t.rlo[2])));
            ++starts[key[q] + 1];
            ++kept;
        }
    }
    size_table(t, kept);
    for (std::int64_t b = 0; b < nbins; ++b) starts[b + 1] += starts[b];
    t.part_cursors.assign(t.bin_starts.begin(), t.bin_starts.end() - 1);
    std::int64_t* cursors = t.part_cursors.data();
    double* px = t.px.data();
    double* py = t.py.data();
    double* pz = t.pz.data();
    std::int32_t* atom = t.atom.data();
    std::int32_t* shift = t.shift.data();
    const std::int32_t* finite_atoms = t.finite_atoms.data();
    for (std::int64_t index = 0; index < total; ++index) {
        const Translation& at = t.translations[static_cast<std::size_t>(index)];
        for (std::int64_t q = 0; q < m; ++q) {
            const std::int32_t key = keys[index * m + q];
            if (key < 0) continue;
            const std::int64_t slot = cursors[key]++;
            px[slot] = x[q] + at.v[0];
            py[slot] = y[q] + at.v[1];
            pz[slot] = z[q] + at.v[2];
            atom[slot] = static_cast<std::int32_t>(t.first + finite_atoms[q]);
            std::memcpy(shift + 3 * slot, at.shift, sizeof(at.shift));
        }
    }
}

namespace {

// The neighbouring doubles of a positive finite a (nextafter towards 0 and towards infinity),
// by its bits: no call per step.
inline double next_below(double a) {
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof(bits));
    --bits;
    std::memcpy(&a, &bits, sizeof(bits));
    return a;
}

inline double next_above(double a) {
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof(bits));
    ++bits;
    std::memcpy(&a, &bits, sizeof(bits));
    return a;
}

}  // namespace

bool axis_thresholds(double width, std::int64_t bins, AxisThresholds& out) {
    if (bins - 1 > AxisThresholds::kMax || !(width > 0.0) || !is_finite_value(width)) return false;
    out.count = static_cast<int>(bins - 1);
    for (int k = 1; k < bins; ++k) {
        const double target = static_cast<double>(k);
        const auto reaches = [&](double a) { return a / width >= target; };
        double a = target * width;  // within an ulp or two of the threshold; positive
        if (!is_finite_value(a)) return false;
        int steps = 0;
        if (reaches(a)) {
            // Every double that reaches the target is positive: the steps stay above 0.
            for (double below = next_below(a); reaches(below); below = next_below(a)) {
                a = below;
                if (++steps > 64) return false;
            }
        } else {
            while (!reaches(a)) {
                a = next_above(a);  // at most the largest finite double steps to infinity
                if (++steps > 64) return false;
            }
        }
        out.at[k - 1] = a;
    }
    return true;
}

}  // namespace neighbor_search
}  // namespace orbiquant
