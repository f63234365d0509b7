// Expansion of one atom's neighbour density: weights, real solid harmonics, the two
// radial bases and the per-workspace caches of radial values.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "local/soap.hpp"
#include "local/soap_vec.hpp"

#include "core/exp_array.hpp"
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

namespace {

// Lanes of v into out: all of them, or the first `count` (the last chunk of neighbours).
template <class Vec, bool Full>
[[gnu::always_inline]] inline void store_lanes(double* out, const Vec& v, std::size_t count) {
    if constexpr (Full) {
        __builtin_memcpy(out, &v, sizeof(Vec));
    } else {
        double lanes[sizeof(Vec) / sizeof(double)];
        __builtin_memcpy(lanes, &v, sizeof(Vec));
        for (std::size_t q = 0; q < count; ++q) out[q] = lanes[q];
    }
}

// r^l P_l^m(cos theta) (cos, sin)(m phi) = (-1)^m Pi_l^m(z, r^2) (Re, Im)(x + i y)^m, with
// Pi the Legendre recurrence in z and r^2; the sign sits in the slot factors. One chunk of
// neighbours across the lanes of Vec, the whole recurrence in registers, slot-major stores
// (out[slot n + q]). Each lane evaluates the scalar expressions in the same order, so every
// width gives the same bits; the lanes past `count` of a last chunk hold zeros and are not
// stored. Weighted: every value times its neighbour's weight w, as a product of its own.
template <class Vec, bool Full, bool Weighted>
[[gnu::always_inline]] inline void harmonics_chunk(const SoapTables& t, int l_max, std::size_t n, const double* x,
                                                   const double* y, const double* z, const double* w,
                                                   std::size_t count, double* out) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    const int L = l_max + 1;
    const double* f = t.harmonic_factors.data();
    Vec X = {}, Y = {}, Z = {}, Wt = {};
    if constexpr (Full) {
        __builtin_memcpy(&X, x, sizeof(Vec));
        __builtin_memcpy(&Y, y, sizeof(Vec));
        __builtin_memcpy(&Z, z, sizeof(Vec));
        if constexpr (Weighted) __builtin_memcpy(&Wt, w, sizeof(Vec));
    } else {
        double bx[lanes] = {}, by[lanes] = {}, bz[lanes] = {}, bw[lanes] = {};
        for (std::size_t q = 0; q < count; ++q) bx[q] = x[q], by[q] = y[q], bz[q] = z[q];
        if constexpr (Weighted) {
            for (std::size_t q = 0; q < count; ++q) bw[q] = w[q];
        }
        __builtin_memcpy(&X, bx, sizeof(Vec));
        __builtin_memcpy(&Y, by, sizeof(Vec));
        __builtin_memcpy(&Z, bz, sizeof(Vec));
        __builtin_memcpy(&Wt, bw, sizeof(Vec));
    }
    auto put = [&](std::size_t slot, const Vec& v) __attribute__((always_inline)) {
        if constexpr (Weighted) {
            store_lanes<Vec, Full>(out + slot * n, v * Wt, count);
        } else {
            store_lanes<Vec, Full>(out + slot * n, v, count);
        }
    };
    const Vec r2 = (X * X + Y * Y) + Z * Z;
    Vec re = Vec{} + 1.0, im = {};
    double pmm = 1.0;
    for (int m = 0; m <= l_max; ++m) {
        if (m > 0) {
            const Vec re_next = re * X - im * Y;
            im = re * Y + im * X;
            re = re_next;
            pmm *= double(2 * m - 1);
        }
        auto store = [&](int l, const Vec& p) __attribute__((always_inline)) {
            const int centre = l * l + l;
            if (m == 0) {
                put(std::size_t(centre), f[centre] * p);
            } else {
                put(std::size_t(centre - m), (f[centre - m] * p) * re);
                put(std::size_t(centre + m), (f[centre + m] * p) * im);
            }
        };
        Vec cur = Vec{} + pmm;  // degree l
        store(m, cur);
        if (m + 1 > l_max) continue;
        Vec prev = cur;  // degree l - 1
        cur = (double(2 * m + 1) * Z) * pmm;
        store(m + 1, cur);
        for (int l = m + 2; l <= l_max; ++l) {
            const Vec prev2 = prev;
            prev = cur;
            const double c1 = t.legendre_c1[l * L + m], c2 = t.legendre_c2[l * L + m];
            cur = (c1 * Z) * prev - (c2 * r2) * prev2;
            store(l, cur);
        }
    }
}

template <class Vec, bool Weighted>
[[gnu::always_inline]] inline void harmonics_pass(const SoapTables& t, int l_max, std::size_t n, const double* x,
                                                  const double* y, const double* z, const double* w, double* out) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes) {
        harmonics_chunk<Vec, true, Weighted>(t, l_max, n, x + j, y + j, z + j, w + (Weighted ? j : 0), lanes, out + j);
    }
    if (j < n) {
        harmonics_chunk<Vec, false, Weighted>(t, l_max, n, x + j, y + j, z + j, w + (Weighted ? j : 0), n - j,
                                              out + j);
    }
}

template <class Vec>
[[gnu::always_inline]] inline void harmonics_body(const SoapTables& t, int l_max, std::size_t n, const double* x,
                                                  const double* y, const double* z, const double* w, double* out) {
    if (w != nullptr) {
        harmonics_pass<Vec, true>(t, l_max, n, x, y, z, w, out);
    } else {
        harmonics_pass<Vec, false>(t, l_max, n, x, y, z, w, out);
    }
}

void harmonics_sse(const SoapTables& t, int l_max, std::size_t n, const double* x, const double* y, const double* z,
                   const double* w, double* out) {
    harmonics_body<soap_v2>(t, l_max, n, x, y, z, w, out);
}

[[gnu::target("avx")]] void harmonics_avx(const SoapTables& t, int l_max, std::size_t n, const double* x,
                                          const double* y, const double* z, const double* w, double* out) {
    harmonics_body<soap_v4>(t, l_max, n, x, y, z, w, out);
}

[[gnu::target("avx512f")]] void harmonics_avx512(const SoapTables& t, int l_max, std::size_t n, const double* x,
                                                 const double* y, const double* z, const double* w, double* out) {
    harmonics_body<soap_v8>(t, l_max, n, x, y, z, w, out);
}

// The harmonics of n vectors, each times w[j] unless w is null.
void harmonics_of(const SoapTables& t, int l_max, std::size_t n, const double* x, const double* y, const double* z,
                  const double* w, double* out) {
    if (soap_processor_has_avx512()) return harmonics_avx512(t, l_max, n, x, y, z, w, out);
    if (soap_processor_has_avx()) return harmonics_avx(t, l_max, n, x, y, z, w, out);
    harmonics_sse(t, l_max, n, x, y, z, w, out);
}

}  // namespace

void soap_solid_harmonics_block(const SoapTables& t, int l_max, std::size_t n, const double* x, const double* y,
                                const double* z, double* out) {
    harmonics_of(t, l_max, n, x, y, z, nullptr, out);
}

void soap_solid_harmonics(const SoapTables& t, int l_max, double x, double y, double z, double* out) {
    soap_solid_harmonics_block(t, l_max, 1, &x, &y, &z, out);
}

namespace {

// sums[(l^2 + i) N + n'] = sum over the block's slots j of wy[(l^2 + i) stride + j] R_j,lN+n',
// in slot order, wy being the weighted harmonics. Two orders at a time with their N running
// sums in registers, n' across the lanes of Vec (the last N % lanes in scalars): each lane adds
// its own terms in slot order, so the bits are those of the plain loop for every N and Vec.
template <class Vec, std::size_t NT>
[[gnu::always_inline]] inline void accumulate_fixed(std::size_t L, std::size_t stride, const double* wy,
                                                    const double* const* rows, std::size_t begin, std::size_t end,
                                                    double* sums) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    constexpr std::size_t V = NT / lanes;
    constexpr std::size_t T = NT % lanes;
    constexpr std::size_t head = V * lanes;
    // Loads and stores through memcpy, written out here: a helper returning Vec would be a
    // function of its own, compiled without the caller's wider registers.
    for (std::size_t l = 0; l < L; ++l) {
        const std::size_t i_end = (l + 1) * (l + 1);
        const std::size_t off = l * NT;
        std::size_t i = l * l;
        for (; i + 1 < i_end; i += 2) {
            Vec a0[V > 0 ? V : 1] = {}, a1[V > 0 ? V : 1] = {};
            double t0[T > 0 ? T : 1] = {}, t1[T > 0 ? T : 1] = {};
            const double* h0 = wy + i * stride;
            const double* h1 = h0 + stride;
            for (std::size_t j = begin; j < end; ++j) {
                const double* r = rows[j] + off;
                const double y0 = h0[j], y1 = h1[j];
                for (std::size_t v = 0; v < V; ++v) {
                    Vec rv;
                    __builtin_memcpy(&rv, r + lanes * v, sizeof rv);
                    a0[v] += y0 * rv;
                    a1[v] += y1 * rv;
                }
                for (std::size_t q = 0; q < T; ++q) {
                    t0[q] += y0 * r[head + q];
                    t1[q] += y1 * r[head + q];
                }
            }
            for (std::size_t v = 0; v < V; ++v) {
                __builtin_memcpy(sums + i * NT + lanes * v, &a0[v], sizeof(Vec));
                __builtin_memcpy(sums + (i + 1) * NT + lanes * v, &a1[v], sizeof(Vec));
            }
            for (std::size_t q = 0; q < T; ++q) {
                sums[i * NT + head + q] = t0[q];
                sums[(i + 1) * NT + head + q] = t1[q];
            }
        }
        if (i < i_end) {
            const double* h0 = wy + i * stride;
            soap_scaled_row_sum<Vec, NT>(
                begin, end, [h0](std::size_t j) { return h0[j]; }, [rows, off](std::size_t j) { return rows[j] + off; },
                sums + i * NT);
        }
    }
}

template <std::size_t NT>
void accumulate_sse(std::size_t L, std::size_t stride, const double* wy, const double* const* rows, std::size_t begin,
                    std::size_t end, double* sums) {
    accumulate_fixed<soap_v2, NT>(L, stride, wy, rows, begin, end, sums);
}

// The same lanes four wide where the processor has them (no fused multiply-add: the target
// adds only the wider registers, so the bits stay those of the two-wide form).
template <std::size_t NT>
[[gnu::target("avx")]] void accumulate_avx(std::size_t L, std::size_t stride, const double* wy,
                                           const double* const* rows, std::size_t begin, std::size_t end,
                                           double* sums) {
    accumulate_fixed<soap_v4, NT>(L, stride, wy, rows, begin, end, sums);
}

// Where the radial values of slot j at degree l are: rows[j] + l l_stride, times scale + l N
// when scale is not null (the products gto_a e, formed in registers as a row would hold them).
struct RadialSource {
    const double* const* rows;
    std::size_t l_stride;
    const double* scale;
};

// G orders i .. i + G - 1 of one degree at once, all their N running sums in registers: the
// slot's N radial values are loaded once for the G orders. Each lane adds its own terms in
// slot order, so the bits are those of the plain loop. NT a multiple of the lanes of Vec.
template <class Vec, std::size_t NT, std::size_t G, bool Scaled>
[[gnu::always_inline]] inline void accumulate_orders(std::size_t stride, const double* wy, const double* const* rows,
                                                     std::size_t off, const double* scale, std::size_t begin,
                                                     std::size_t end, std::size_t i, double* sums) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    constexpr std::size_t V = NT / lanes;
    static_assert(V * lanes == NT, "whole vectors only");
    Vec acc[G][V] = {};
    Vec av[V] = {};
    if constexpr (Scaled) __builtin_memcpy(av, scale, sizeof av);
    const double* h = wy + i * stride;
    for (std::size_t j = begin; j < end; ++j) {
        const double* r = rows[j] + off;
        Vec rv[V];
        for (std::size_t v = 0; v < V; ++v) {
            __builtin_memcpy(&rv[v], r + lanes * v, sizeof(Vec));
            if constexpr (Scaled) rv[v] = av[v] * rv[v];
        }
        for (std::size_t g = 0; g < G; ++g) {
            const double y = h[g * stride + j];
            for (std::size_t v = 0; v < V; ++v) acc[g][v] += y * rv[v];
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t v = 0; v < V; ++v) __builtin_memcpy(sums + (i + g) * NT + lanes * v, &acc[g][v], sizeof(Vec));
    }
}

// Every degree's orders in near-equal groups of at most eight (so that 2 l + 1 = 9 makes 5 +
// 4, not 8 + 1).
template <class Vec, std::size_t NT, bool Scaled>
[[gnu::always_inline]] inline void accumulate_grouped(std::size_t L, std::size_t stride, const double* wy,
                                                      const RadialSource& src, std::size_t begin, std::size_t end,
                                                      double* sums) {
    constexpr std::size_t max_group = 8;
    const double* const* rows = src.rows;
    for (std::size_t l = 0; l < L; ++l) {
        const std::size_t off = l * src.l_stride;
        const double* scale = Scaled ? src.scale + l * NT : nullptr;
        std::size_t i = l * l;
        std::size_t left = 2 * l + 1;
        while (left > 0) {
            const std::size_t groups = (left + max_group - 1) / max_group;
            const std::size_t g = (left + groups - 1) / groups;
            switch (g) {
#define SOAP_ORDERS(G) accumulate_orders<Vec, NT, G, Scaled>(stride, wy, rows, off, scale, begin, end, i, sums)
                case 1: SOAP_ORDERS(1); break;
                case 2: SOAP_ORDERS(2); break;
                case 3: SOAP_ORDERS(3); break;
                case 4: SOAP_ORDERS(4); break;
                case 5: SOAP_ORDERS(5); break;
                case 6: SOAP_ORDERS(6); break;
                case 7: SOAP_ORDERS(7); break;
                default: SOAP_ORDERS(8); break;
#undef SOAP_ORDERS
            }
            i += g;
            left -= g;
        }
    }
}

// Eight lanes where the processor has them (no fused multiply-add), for N a multiple of four.
template <std::size_t NT>
[[gnu::target("avx512f")]] void accumulate_avx512(std::size_t L, std::size_t stride, const double* wy,
                                                  const RadialSource& src, std::size_t begin, std::size_t end,
                                                  double* sums) {
    using Vec = std::conditional_t<NT % 8 == 0, soap_v8, soap_v4>;
    if (src.scale != nullptr) {
        accumulate_grouped<Vec, NT, true>(L, stride, wy, src, begin, end, sums);
    } else {
        accumulate_grouped<Vec, NT, false>(L, stride, wy, src, begin, end, sums);
    }
}

using WideAccumulateFunction = void (*)(std::size_t, std::size_t, const double*, const RadialSource&, std::size_t,
                                        std::size_t, double*);

// The eight-lane accumulation for this N, or null (no such registers, or N not a multiple of
// four up to 16).
WideAccumulateFunction wide_accumulator(std::size_t N) {
    if (!soap_processor_has_avx512()) return nullptr;
    switch (N) {
        case 4: return accumulate_avx512<4>;
        case 8: return accumulate_avx512<8>;
        case 12: return accumulate_avx512<12>;
        case 16: return accumulate_avx512<16>;
        default: return nullptr;
    }
}

void accumulate_any(std::size_t L, std::size_t stride, std::size_t N, const double* wy, const double* const* rows,
                    std::size_t begin, std::size_t end, double* sums) {
    std::fill(sums, sums + L * L * N, 0.0);
    for (std::size_t j = begin; j < end; ++j) {
        for (std::size_t l = 0; l < L; ++l) {
            const double* rl = rows[j] + l * N;
            for (std::size_t i = l * l; i < (l + 1) * (l + 1); ++i) {
                const double yw = wy[i * stride + j];
                double* acc = sums + i * N;
                for (std::size_t q = 0; q < N; ++q) acc[q] += yw * rl[q];
            }
        }
    }
}

template <std::size_t... Ns>
struct Accumulators {
    // Rows of L N radial values per slot.
    static void run(std::size_t L, std::size_t stride, std::size_t N, const double* wy, const double* const* rows,
                    std::size_t begin, std::size_t end, double* sums) {
        if (const WideAccumulateFunction wide = wide_accumulator(N)) {
            return wide(L, stride, wy, RadialSource{rows, N, nullptr}, begin, end, sums);
        }
        bool done = false;
        const bool avx = soap_processor_has_avx();
        ((N == Ns && !done ? ((avx && Ns >= 4 ? accumulate_avx<Ns> : accumulate_sse<Ns>)(L, stride, wy, rows, begin,
                                                                                       end, sums),
                              done = true)
                           : false),
         ...);
        if (!done) accumulate_any(L, stride, N, wy, rows, begin, end, sums);
    }
};

using BlockAccumulator = Accumulators<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16>;

// out[k] = a[k] e[index[k]] (index null: e[k]) for k < count; unaliased, so the caller's
// registers serve.
[[gnu::always_inline]] inline void scale_into(double* __restrict out, const double* __restrict a,
                                              const double* __restrict e, const std::uint32_t* __restrict index,
                                              std::size_t count) {
    if (index == nullptr) {
        for (std::size_t k = 0; k < count; ++k) out[k] = a[k] * e[k];
    } else {
        for (std::size_t k = 0; k < count; ++k) out[k] = a[k] * e[index[k]];
    }
}

// One exponential per (l, n) when at most a quarter of them repeat: recomputing a repeated
// one gives the same bits and costs less than gathering the rows from the distinct ones.
bool gto_exp_per_value(const SoapTables& t) {
    return t.gto_b_each || (!t.gto_b_by_n && 4 * t.gto_distinct_b.size() >= 3 * t.gto_a.size());
}

// Exponentials per distance: every exponent its own, or the distinct ones.
std::size_t gto_exponent_count(const SoapTables& t) {
    return gto_exp_per_value(t) ? t.gto_a.size() : t.gto_distinct_b.size();
}

// exp(-gto_b d2[j]) for the count distances d2, gto_exponent_count of them per distance, all
// in one exp_array call over args. Element-wise, so every clone gives the same bits.
[[gnu::target_clones("avx512f", "avx", "default")]] void gto_exponentials(const SoapTables& t, const double* d2,
                                                                        std::size_t count, double* args) {
    const double* b = gto_exp_per_value(t) ? t.gto_b.data() : t.gto_distinct_b.data();
    const std::size_t D = gto_exponent_count(t);
    for (std::size_t j = 0; j < count; ++j) {
        const double d = d2[j];
        double* arg = args + j * D;
        for (std::size_t k = 0; k < D; ++k) arg[k] = -b[k] * d;
    }
    exp_array(args, args, count * D);
}

// Radial values gto_a[k] exp(-gto_b[k] d2[j]) for k < L N into rows[j].
[[gnu::target_clones("avx512f", "avx", "default")]] void gto_rows(const SoapTables& t, const double* d2,
                                                                std::size_t count, double* const* rows,
                                                                double* args) {
    const std::size_t LN = t.gto_a.size();
    const double* a = t.gto_a.data();
    const std::size_t D = gto_exponent_count(t);
    gto_exponentials(t, d2, count, args);
    if (t.gto_b_by_n) {
        // Exponents that repeat over l: the exponentials of one l serve every l.
        for (std::size_t j = 0; j < count; ++j) {
            for (std::size_t k = 0; k < LN; k += D) scale_into(rows[j] + k, a + k, args + j * D, nullptr, D);
        }
        return;
    }
    const std::uint32_t* index = gto_exp_per_value(t) ? nullptr : t.gto_b_index.data();
    for (std::size_t j = 0; j < count; ++j) scale_into(rows[j], a, args + j * D, index, LN);
}

// Contraction of one block's sums with the radial weights betas, per degree: coefficient
// (n, l^2 + i) += pi_1_5 times the sum over n' in order of betas(n, n') s(l^2 + i, n'), the n
// side by side (element-wise, so every clone gives the same bits). bt is betas transposed per
// l (index l N N + n' N + n); dots holds N doubles.
[[gnu::target_clones("avx", "default")]] void contract_betas(const double* __restrict bt,
                                                              const double* __restrict sums, double* __restrict c,
                                                              std::size_t L, std::size_t N, double pi_1_5,
                                                              double* __restrict dots) {
    const std::size_t L2 = L * L;
    for (std::size_t l = 0; l < L; ++l) {
        const double* bl = bt + l * N * N;
        for (std::size_t i = l * l; i < (l + 1) * (l + 1); ++i) {
            const double* sv = sums + i * N;
            for (std::size_t nn = 0; nn < N; ++nn) dots[nn] = 0.0;
            for (std::size_t q = 0; q < N; ++q) {
                const double s = sv[q];
                const double* b = bl + q * N;
                for (std::size_t nn = 0; nn < N; ++nn) dots[nn] += b[nn] * s;
            }
            for (std::size_t nn = 0; nn < N; ++nn) c[nn * L2 + i] += pi_1_5 * dots[nn];
        }
    }
}

// The same contraction with the degree's betas held in registers and G orders at a time (G
// independent chains of additions), eight lanes of n; each lane adds in the same order.
template <class Vec, std::size_t NT, std::size_t G>
[[gnu::always_inline]] inline void contract_orders(const Vec (&b)[NT][NT / (sizeof(Vec) / sizeof(double))],
                                                   const double* sums, double* c, std::size_t L2, double pi_1_5,
                                                   std::size_t i) {
    constexpr std::size_t lanes = sizeof(Vec) / sizeof(double);
    constexpr std::size_t V = NT / lanes;
    Vec d[G][V] = {};
    for (std::size_t q = 0; q < NT; ++q) {
        for (std::size_t g = 0; g < G; ++g) {
            const double s = sums[(i + g) * NT + q];
            for (std::size_t v = 0; v < V; ++v) d[g][v] += b[q][v] * s;
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        double dots[NT];
        __builtin_memcpy(dots, d[g], sizeof dots);
        for (std::size_t nn = 0; nn < NT; ++nn) c[nn * L2 + i + g] += pi_1_5 * dots[nn];
    }
}

template <std::size_t NT>
[[gnu::target("avx512f")]] void contract_betas_avx512(const double* bt, const double* sums, double* c, std::size_t L,
                                                      double pi_1_5) {
    using Vec = soap_v8;
    constexpr std::size_t V = NT / 8;
    static_assert(V * 8 == NT, "whole vectors only");
    const std::size_t L2 = L * L;
    for (std::size_t l = 0; l < L; ++l) {
        Vec b[NT][V];
        __builtin_memcpy(b, bt + l * NT * NT, sizeof b);
        std::size_t i = l * l;
        const std::size_t end = (l + 1) * (l + 1);
        for (; i + 4 <= end; i += 4) contract_orders<Vec, NT, 4>(b, sums, c, L2, pi_1_5, i);
        switch (end - i) {
            case 3: contract_orders<Vec, NT, 3>(b, sums, c, L2, pi_1_5, i); break;
            case 2: contract_orders<Vec, NT, 2>(b, sums, c, L2, pi_1_5, i); break;
            case 1: contract_orders<Vec, NT, 1>(b, sums, c, L2, pi_1_5, i); break;
            default: break;
        }
    }
}

void contract_block(const double* bt, const double* sums, double* c, std::size_t L, std::size_t N, double pi_1_5,
                    double* dots) {
    if (soap_processor_has_avx512()) {
        if (N == 8) return contract_betas_avx512<8>(bt, sums, c, L, pi_1_5);
        if (N == 16) return contract_betas_avx512<16>(bt, sums, c, L, pi_1_5);
    }
    contract_betas(bt, sums, c, L, N, pi_1_5, dots);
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
    for (std::size_t w = 0; w < (summed ? 1 : W); ++w) {
        for (std::size_t j = offsets[w]; j < offsets[w + 1]; ++j) {
            const std::uint64_t species = summed ? static_cast<std::uint64_t>(ws.neighbor_species[j]) : w;
            ws.weights[j] = soap_neighbor_weight(o, ws.is_centre[j] != 0, species, ws.distances[j]);
        }
    }
    // The Gaussian-type sums use only the weighted harmonics w_j Y_j: those are stored.
    harmonics_of(t, o.l_max, n, ws.vec_x.data(), ws.vec_y.data(), ws.vec_z.data(),
                 o.radial_basis == soap_gto ? ws.weights.data() : nullptr, ws.harmonics.data());

    double* coefficients = ws.coefficients.data();
    if (o.radial_basis == soap_gto) {
        const std::size_t LN = L * N;
        ws.radial_rows.resize(n);
        SoapRadialCache& cache = ws.gto_cache;
        const std::size_t D = gto_exponent_count(t);
        ws.exponentials.resize(n * D);
        // With the eight-lane sums and exponentials that fill whole rows (shared over l, or one
        // per value), the products gto_a e are formed in registers: no rows are written.
        const WideAccumulateFunction wide = wide_accumulator(N);
        RadialSource source{ws.radial_rows.data(), N, nullptr};
        // Blocks are read in place; room for every neighbour is made first, so that no
        // clearing can overwrite a block of this atom.
        if ((o.compression != soap_full || o.inner_average) && cache.worth_using() && cache.make_room(n)) {
            // The distances not yet cached, with their fresh blocks, filled together.
            ws.gto_radial.resize(n);
            ws.radial_fill.resize(n);
            double* missing = ws.gto_radial.data();
            std::size_t misses = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const double d2 = ws.distances_squared[j];
                const std::uint64_t key = bits_of(d2);
                const double* block = cache.find(key);
                if (block == nullptr) {
                    double* fresh = cache.insert(key);
                    missing[misses] = d2;
                    ws.radial_fill[misses++] = fresh;
                    block = fresh;
                }
                ws.radial_rows[j] = block;
            }
            gto_rows(t, missing, misses, ws.radial_fill.data(), ws.exponentials.data());
            cache.record_use(n - misses, n);
        } else if (wide != nullptr && (t.gto_b_by_n || gto_exp_per_value(t))) {
            double* e = ws.exponentials.data();
            gto_exponentials(t, ws.distances_squared.data(), n, e);
            for (std::size_t j = 0; j < n; ++j) ws.radial_rows[j] = e + j * D;
            source = RadialSource{ws.radial_rows.data(), t.gto_b_by_n ? 0 : N, t.gto_a.data()};
        } else {
            ws.gto_radial.resize(n * LN);
            double* radial = ws.gto_radial.data();
            ws.radial_fill.resize(n);
            for (std::size_t j = 0; j < n; ++j) ws.radial_fill[j] = radial + j * LN;
            gto_rows(t, ws.distances_squared.data(), n, ws.radial_fill.data(), ws.exponentials.data());
            std::copy(ws.radial_fill.begin(), ws.radial_fill.end(), ws.radial_rows.begin());
        }
        const double* wy = ws.harmonics.data();  // weighted
        double* sums = ws.m_sums.data();
        const double* const* rows = ws.radial_rows.data();
        for (std::size_t w = 0; w < W; ++w) {
            const std::size_t begin = offsets[w], end = offsets[w + 1];
            if (begin == end) continue;
            if (wide != nullptr) {
                wide(L, n, wy, source, begin, end, sums);
            } else {
                BlockAccumulator::run(L, n, N, wy, rows, begin, end, sums);
            }
            contract_block(t.gto_betas_t.data(), sums, coefficients + w * N * L2, L, N, t.pi_1_5, ws.m_dots.data());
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
