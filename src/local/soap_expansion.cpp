// Expansion of one atom's neighbour density: weights, real solid harmonics, the two
// radial bases and the per-workspace caches of radial values.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "local/soap.hpp"

#include "core/math_constants.hpp"

namespace orbiquant {

namespace {

constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::uint64_t mix_bits(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

constexpr std::size_t kSlotBytes = sizeof(std::uint64_t) + sizeof(std::uint32_t);

std::size_t index_slots(std::size_t blocks) {
    std::size_t slots = 16;
    while (slots < 2 * blocks) slots *= 2;
    return slots;
}

// Blocks that fit in the byte bound with their index (a power of two of at least two slots per block).
std::size_t max_blocks(std::size_t block_size) {
    const std::size_t block_bytes = std::max<std::size_t>(1, block_size) * sizeof(double);
    std::size_t blocks = SoapRadialCache::max_bytes / (block_bytes + 2 * kSlotBytes);
    const std::size_t index_bytes = index_slots(blocks) * kSlotBytes;
    if (blocks * block_bytes + index_bytes > SoapRadialCache::max_bytes) {
        blocks = index_bytes < SoapRadialCache::max_bytes ? (SoapRadialCache::max_bytes - index_bytes) / block_bytes : 0;
    }
    return std::max<std::size_t>(1, blocks);
}

}  // namespace

void SoapRadialCache::clear() {
    count_ = 0;
    blocks_.clear();
    std::fill(slot_blocks_.begin(), slot_blocks_.end(), kEmpty);
}

void SoapRadialCache::bind(std::uint64_t key, const std::vector<double>& key_values, std::uint64_t call_id,
                           std::size_t block_size) {
    if (verified_call_ == call_id && tag_ == key && block_size_ == block_size) return;
    // The key is a fast pre-check; the values it stands for decide.
    const bool same = tag_ == key && block_size_ == block_size && tag_values_.size() == key_values.size() &&
                      std::memcmp(tag_values_.data(), key_values.data(), key_values.size() * sizeof(double)) == 0;
    if (!same) {
        clear();
        if (block_size_ != block_size) {
            std::vector<double>().swap(blocks_);
            std::vector<std::uint64_t>().swap(slot_keys_);
            std::vector<std::uint32_t>().swap(slot_blocks_);
        }
        tag_ = key;
        tag_values_ = key_values;
        block_size_ = block_size;
    }
    verified_call_ = call_id;
}

void SoapRadialCache::grow_index() {
    const std::size_t blocks = max_blocks(block_size_);
    const std::size_t slots = index_slots(blocks);
    slot_keys_.assign(slots, 0);
    slot_blocks_.assign(slots, kEmpty);
    blocks_.reserve(blocks * block_size_);
}

const double* SoapRadialCache::find(std::uint64_t bits) const {
    if (count_ == 0) return nullptr;
    const std::size_t mask = slot_keys_.size() - 1;
    for (std::size_t s = mix_bits(bits) & mask;; s = (s + 1) & mask) {
        const std::uint32_t b = slot_blocks_[s];
        if (b == kEmpty) return nullptr;
        if (slot_keys_[s] == bits) return blocks_.data() + std::size_t(b) * block_size_;
    }
}

double* SoapRadialCache::insert(std::uint64_t bits) {
    if (slot_keys_.empty()) grow_index();
    if (count_ >= max_blocks(block_size_)) clear();  // the byte bound: start over
    const std::size_t mask = slot_keys_.size() - 1;
    std::size_t s = mix_bits(bits) & mask;
    while (slot_blocks_[s] != kEmpty) s = (s + 1) & mask;
    slot_keys_[s] = bits;
    slot_blocks_[s] = static_cast<std::uint32_t>(count_);
    ++count_;
    blocks_.resize(count_ * block_size_);
    return blocks_.data() + (count_ - 1) * block_size_;
}

bool SoapRadialCache::make_room(std::size_t blocks) {
    const std::size_t limit = max_blocks(block_size_);
    if (blocks > limit) return false;
    if (count_ + blocks > limit) clear();
    return true;
}

std::size_t SoapRadialCache::bytes() const {
    return blocks_.capacity() * sizeof(double) + slot_keys_.capacity() * sizeof(std::uint64_t) +
           slot_blocks_.capacity() * sizeof(std::uint32_t);
}

double soap_neighbor_weight(const SoapOptions& o, bool is_centre, std::uint64_t species, double r) {
    double w = 1.0;
    if (o.weighting_has_function) {
        const double x = r / o.weighting_r0;
        switch (o.weighting_function) {
            case soap_weight_poly:
                if (r > o.weighting_r0) {
                    w = 0.0;
                } else {
                    // (1 - x)^2 (1 + 2x) rounds slightly below 0 next to x = 1.
                    const double base = ((x + x) * x) * x + 1.0 - (3.0 * x) * x;
                    w = o.weighting_c * std::pow(std::max(0.0, base), o.weighting_m);
                }
                break;
            case soap_weight_pow:
                w = o.weighting_c / (std::pow(x, o.weighting_m) + o.weighting_d);
                break;
            case soap_weight_exp:
                w = o.weighting_c / (std::exp(-x) + o.weighting_d);
                break;
            default:
                throw std::invalid_argument("invalid SOAP weighting function");
        }
    }
    if (is_centre && o.weighting_has_w0) w = o.weighting_w0;
    if (!o.species_weights.empty()) w *= o.species_weights[species];
    return w;
}

// r^l P_l^m(cos theta) (cos, sin)(m phi) = (-1)^m Pi_l^m(z, r^2) (Re, Im)(x + i y)^m, with
// Pi the Legendre recurrence in z and r^2; the sign sits in the slot factors. All n
// vectors at once, slot-major (out[slot n + j]); scratch holds 6 n values.
void soap_solid_harmonics_block(const SoapTables& t, int l_max, std::size_t n, const double* x, const double* y,
                                const double* z, double* out, double* scratch) {
    const int L = l_max + 1;
    const double* f = t.harmonic_factors.data();
    double* r2 = scratch;
    double* re = scratch + n;
    double* im = scratch + 2 * n;
    double* p0 = scratch + 3 * n;  // three rotating degrees of Pi
    double* p1 = scratch + 4 * n;
    double* p2 = scratch + 5 * n;
    for (std::size_t j = 0; j < n; ++j) {
        r2[j] = (x[j] * x[j] + y[j] * y[j]) + z[j] * z[j];
        re[j] = 1.0;
        im[j] = 0.0;
    }
    auto store = [&](int l, int m, const double* p) {
        const int centre = l * l + l;
        if (m == 0) {
            double* o = out + std::size_t(centre) * n;
            const double fc = f[centre];
            for (std::size_t j = 0; j < n; ++j) o[j] = fc * p[j];
        } else {
            double* oc = out + std::size_t(centre - m) * n;
            double* os = out + std::size_t(centre + m) * n;
            const double fc = f[centre - m], fs = f[centre + m];
            for (std::size_t j = 0; j < n; ++j) {
                oc[j] = (fc * p[j]) * re[j];
                os[j] = (fs * p[j]) * im[j];
            }
        }
    };
    double pmm = 1.0;
    for (int m = 0; m <= l_max; ++m) {
        if (m > 0) {
            for (std::size_t j = 0; j < n; ++j) {
                const double re_next = re[j] * x[j] - im[j] * y[j];
                im[j] = re[j] * y[j] + im[j] * x[j];
                re[j] = re_next;
            }
            pmm *= double(2 * m - 1);
        }
        double* cur = p0;   // degree l
        double* prev = p1;  // degree l - 1
        double* prev2 = p2;  // degree l - 2
        for (std::size_t j = 0; j < n; ++j) cur[j] = pmm;
        store(m, m, cur);
        if (m + 1 > l_max) continue;
        std::swap(prev, cur);
        const double c = double(2 * m + 1);
        for (std::size_t j = 0; j < n; ++j) cur[j] = (c * z[j]) * pmm;
        store(m + 1, m, cur);
        for (int l = m + 2; l <= l_max; ++l) {
            std::swap(prev2, prev);
            std::swap(prev, cur);  // prev: l - 1, prev2: l - 2, cur: free
            const double c1 = t.legendre_c1[l * L + m], c2 = t.legendre_c2[l * L + m];
            for (std::size_t j = 0; j < n; ++j) cur[j] = (c1 * z[j]) * prev[j] - (c2 * r2[j]) * prev2[j];
            store(l, m, cur);
        }
    }
}

void soap_solid_harmonics(const SoapTables& t, int l_max, double x, double y, double z, double* out) {
    double scratch[6];
    soap_solid_harmonics_block(t, l_max, 1, &x, &y, &z, out, scratch);
}

namespace {

// sums[(l^2 + i) N + n'] = sum over the block's slots j of (w_j Y_j,l^2+i) R_j,lN+n', in slot
// order. Two orders at a time with their N running sums in registers; the arithmetic is
// that of the plain loop, so every N gives the same bits.
template <std::size_t NT>
void accumulate_fixed(std::size_t L, std::size_t stride, const double* weights, const double* harmonics,
                      const double* const* rows, std::size_t begin, std::size_t end, double* sums) {
    for (std::size_t l = 0; l < L; ++l) {
        const std::size_t i_end = (l + 1) * (l + 1);
        std::size_t i = l * l;
        for (; i + 1 < i_end; i += 2) {
            double a0[NT] = {}, a1[NT] = {};
            for (std::size_t j = begin; j < end; ++j) {
                const double wj = weights[j];
                const double y0 = wj * harmonics[i * stride + j];
                const double y1 = wj * harmonics[(i + 1) * stride + j];
                const double* r = rows[j] + l * NT;
                for (std::size_t q = 0; q < NT; ++q) {
                    a0[q] += y0 * r[q];
                    a1[q] += y1 * r[q];
                }
            }
            for (std::size_t q = 0; q < NT; ++q) {
                sums[i * NT + q] = a0[q];
                sums[(i + 1) * NT + q] = a1[q];
            }
        }
        if (i < i_end) {
            double a0[NT] = {};
            for (std::size_t j = begin; j < end; ++j) {
                const double y0 = weights[j] * harmonics[i * stride + j];
                const double* r = rows[j] + l * NT;
                for (std::size_t q = 0; q < NT; ++q) a0[q] += y0 * r[q];
            }
            for (std::size_t q = 0; q < NT; ++q) sums[i * NT + q] = a0[q];
        }
    }
}

void accumulate_any(std::size_t L, std::size_t stride, std::size_t N, const double* weights, const double* harmonics,
                    const double* const* rows, std::size_t begin, std::size_t end, double* sums) {
    std::fill(sums, sums + L * L * N, 0.0);
    for (std::size_t j = begin; j < end; ++j) {
        const double wj = weights[j];
        for (std::size_t l = 0; l < L; ++l) {
            const double* rl = rows[j] + l * N;
            for (std::size_t i = l * l; i < (l + 1) * (l + 1); ++i) {
                const double yw = wj * harmonics[i * stride + j];
                double* acc = sums + i * N;
                for (std::size_t q = 0; q < N; ++q) acc[q] += yw * rl[q];
            }
        }
    }
}

template <std::size_t... Ns>
struct Accumulators {
    static void run(std::size_t L, std::size_t stride, std::size_t N, const double* weights, const double* harmonics,
                    const double* const* rows, std::size_t begin, std::size_t end, double* sums) {
        bool done = false;
        ((N == Ns && !done ? (accumulate_fixed<Ns>(L, stride, weights, harmonics, rows, begin, end, sums), done = true)
                           : false),
         ...);
        if (!done) accumulate_any(L, stride, N, weights, harmonics, rows, begin, end, sums);
    }
};

using BlockAccumulator = Accumulators<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16>;

// gto_a exp(-gto_b d2) for every (l, n), index l N + n; one exponential per distinct gto_b.
void gto_block(const SoapTables& t, double d2, double* out, double* exponentials) {
    const std::size_t distinct = t.gto_distinct_b.size();
    for (std::size_t k = 0; k < distinct; ++k) exponentials[k] = std::exp(-t.gto_distinct_b[k] * d2);
    const std::size_t count = t.gto_a.size();
    const double* a = t.gto_a.data();
    if (t.gto_b_by_n) {
        // Exponents that repeat over l: the exponentials of one l serve every l.
        const std::size_t N = distinct;
        for (std::size_t k = 0; k < count; k += N) {
            for (std::size_t q = 0; q < N; ++q) out[k + q] = a[k + q] * exponentials[q];
        }
        return;
    }
    const std::uint32_t* index = t.gto_b_index.data();
    for (std::size_t k = 0; k < count; ++k) out[k] = a[k] * exponentials[index[k]];
}

// exp(-a (r^2 + r_g^2)) i_l(2 a r r_g) on the grid, index l G + g, by the forward recurrence.
void poly_block(const SoapOptions& o, const SoapTables& t, double r, double* out) {
    const std::size_t G = o.radial_grid.size();
    const int l_max = o.l_max;
    const double a = t.poly_a;
    std::fill(out, out + (std::size_t(l_max) + 1) * G, 0.0);
    for (std::size_t g = 0; g < G; ++g) {
        const double rg = o.radial_grid[g];
        if (r <= 1e-14) {
            out[g] = std::exp(-a * (rg * rg));
            continue;
        }
        if (rg <= 1e-14) {
            out[g] = std::exp(-a * (r * r));
            continue;
        }
        const double q = 0.25 / ((a * r) * rg);
        const double d1 = rg - r, d2 = rg + r;
        const double e1 = std::exp(-a * (d1 * d1));
        const double e2 = std::exp(-a * (d2 * d2));
        const double b0 = (e1 - e2) * q;
        out[g] = b0;
        if (l_max >= 1) out[G + g] = ((e2 + e1) - 2.0 * b0) * q;
        for (int l = 2; l <= l_max; ++l) {
            const double next = out[(l - 2) * G + g] - (double(4 * l - 2) * q) * out[(l - 1) * G + g];
            out[l * G + g] = std::max(0.0, next);
        }
    }
}

}  // namespace

void soap_expand_atom(const SoapAtomContext& ctx, std::uint64_t atom, SoapWorkspace& ws) {
    const SoapOptions& o = ctx.options;
    const SoapTables& t = ctx.tables;
    const std::size_t L = static_cast<std::size_t>(o.l_max) + 1;
    const std::size_t L2 = L * L;
    const std::size_t N = static_cast<std::size_t>(o.n_max);
    const std::size_t S = o.species.size();
    const std::size_t W = static_cast<std::size_t>(ctx.block_count);
    const bool summed = o.compression == soap_summed_species;

    std::fill(ws.coefficients.begin(), ws.coefficients.end(), 0.0);
    const NeighborView view = neighbors_of(ctx.list, static_cast<std::int64_t>(atom));
    const std::size_t n = static_cast<std::size_t>(view.count);
    ws.harmonics.resize(n * L2);
    ws.vec_x.resize(n);
    ws.vec_y.resize(n);
    ws.vec_z.resize(n);
    ws.distances_squared.resize(n);
    ws.distances.resize(n);
    ws.is_centre.resize(n);
    ws.weights.resize(n);
    if (summed) ws.neighbor_species.resize(n);

    // Entries grouped by species, row order kept within each group (a stable counting sort).
    std::uint64_t* offsets = ws.species_offsets.data();
    const bool grouped = !(summed || S == 1);
    auto species_of = [&](std::size_t k) {
        return static_cast<std::size_t>(ctx.atom_species[view.neighbors[k] - ctx.first_row]);
    };
    if (!grouped) {
        offsets[0] = 0;
        offsets[1] = n;
    } else {
        std::uint64_t* counts = ws.species_counts.data();
        std::fill(counts, counts + S, 0);
        for (std::size_t k = 0; k < n; ++k) ++counts[species_of(k)];
        offsets[0] = 0;
        for (std::size_t s = 0; s < S; ++s) offsets[s + 1] = offsets[s] + counts[s];
        for (std::size_t s = 0; s < S; ++s) counts[s] = offsets[s];  // now the next free slot
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t j = grouped ? ws.species_counts[species_of(k)]++ : k;
        const double* v = view.vectors + 3 * k;
        ws.vec_x[j] = v[0];
        ws.vec_y[j] = v[1];
        ws.vec_z[j] = v[2];
        const double d2 = view.distances_squared[k];
        ws.distances_squared[j] = d2;
        ws.distances[j] = std::sqrt(d2);
        ws.is_centre[j] = is_self_neighbor(view.neighbors, view.shifts, k, static_cast<std::int64_t>(atom)) ? 1 : 0;
        if (summed) ws.neighbor_species[j] = static_cast<std::int32_t>(species_of(k));
    }
    ws.legendre_scratch.resize(6 * n);
    soap_solid_harmonics_block(t, o.l_max, n, ws.vec_x.data(), ws.vec_y.data(), ws.vec_z.data(), ws.harmonics.data(),
                               ws.legendre_scratch.data());
    for (std::size_t w = 0; w < (summed ? 1 : W); ++w) {
        for (std::size_t j = offsets[w]; j < offsets[w + 1]; ++j) {
            const std::uint64_t species = summed ? static_cast<std::uint64_t>(ws.neighbor_species[j]) : w;
            ws.weights[j] = soap_neighbor_weight(o, ws.is_centre[j] != 0, species, ws.distances[j]);
        }
    }

    double* coefficients = ws.coefficients.data();
    if (o.radial_basis == soap_gto) {
        const std::size_t LN = L * N;
        ws.radial_rows.resize(n);
        double* exponentials = ws.exponentials.data();
        SoapRadialCache& cache = ws.gto_cache;
        // Blocks are read in place; room for every neighbour is made first, so that no
        // clearing can overwrite a block of this atom.
        if ((o.compression != soap_full || o.inner_average) && cache.worth_using() && cache.make_room(n)) {
            std::size_t hits = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const double d2 = ws.distances_squared[j];
                const std::uint64_t key = bits_of(d2);
                const double* block = cache.find(key);
                if (block == nullptr) {
                    double* fresh = cache.insert(key);
                    gto_block(t, d2, fresh, exponentials);
                    block = fresh;
                } else {
                    ++hits;
                }
                ws.radial_rows[j] = block;
            }
            cache.record_use(hits, n);
        } else {
            ws.gto_radial.resize(n * LN);
            double* radial = ws.gto_radial.data();
            for (std::size_t j = 0; j < n; ++j) {
                gto_block(t, ws.distances_squared[j], radial + j * LN, exponentials);
                ws.radial_rows[j] = radial + j * LN;
            }
        }
        double* sums = ws.m_sums.data();
        const double* betas = o.betas.data();
        const double* const* rows = ws.radial_rows.data();
        for (std::size_t w = 0; w < W; ++w) {
            const std::size_t begin = offsets[w], end = offsets[w + 1];
            if (begin == end) continue;
            BlockAccumulator::run(L, n, N, ws.weights.data(), ws.harmonics.data(), rows, begin, end, sums);
            // Contraction with the radial weights betas, per degree.
            for (std::size_t l = 0; l < L; ++l) {
                const double* bl = betas + l * N * N;
                for (std::size_t nn = 0; nn < N; ++nn) {
                    const double* brow = bl + nn * N;
                    double* c = coefficients + (w * N + nn) * L2;
                    for (std::size_t i = l * l; i < (l + 1) * (l + 1); ++i) {
                        const double* s = sums + i * N;
                        double dot = 0.0;
                        for (std::size_t q = 0; q < N; ++q) dot += brow[q] * s[q];
                        c[i] += t.pi_1_5 * dot;
                    }
                }
            }
        }
        return;
    }

    // Tabulated basis: angular projections on the grid, then the quadrature.
    const std::size_t G = o.radial_grid.size();
    double* scratch = ws.poly_scratch.data();
    std::fill(scratch, scratch + W * L2 * G, 0.0);
    SoapRadialCache& cache = ws.poly_cache;
    for (std::size_t w = 0; w < W; ++w) {
        for (std::size_t j = offsets[w]; j < offsets[w + 1]; ++j) {
            const double r = ws.distances[j];
            const std::uint64_t key = bits_of(r);
            const double* block = cache.find(key);
            if (block == nullptr) {
                double* fresh = cache.insert(key);
                poly_block(o, t, r, fresh);
                block = fresh;
            }
            const double* y = ws.harmonics.data() + j;  // slot i at y[i n]
            const double wt = ws.weights[j] * kFourPi;
            double* ps = scratch + (w * L2) * G;
            const double t0 = wt * y[0];
            for (std::size_t g = 0; g < G; ++g) ps[g] += block[g] * t0;
            const double inv_r = 1.0 / r;
            double inv_pow = 1.0;
            for (std::size_t l = 1; l < L; ++l) {
                inv_pow *= inv_r;
                const double tl = r > 1e-14 ? wt * inv_pow : 0.0;
                const double* bl = block + l * G;
                for (std::size_t i = l * l; i < (l + 1) * (l + 1); ++i) {
                    const double h = y[i * n] * tl;
                    double* row = ps + i * G;
                    for (std::size_t g = 0; g < G; ++g) row[g] += bl[g] * h;
                }
            }
        }
    }
    const double* pv = t.poly_values.data();
    for (std::size_t w = 0; w < W; ++w) {
        for (std::size_t nn = 0; nn < N; ++nn) {
            double* c = coefficients + (w * N + nn) * L2;
            for (std::size_t i = 0; i < L2; ++i) {
                const double* row = scratch + (w * L2 + i) * G;
                double sum = 0.0;
                for (std::size_t g = 0; g < G; ++g) sum += pv[g * N + nn] * row[g];
                c[i] += sum;
            }
        }
    }
}

}  // namespace orbiquant
