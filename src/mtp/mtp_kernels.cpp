/*
 * Computes one descriptor row per atom in two ways. The options path checks the options and sizes
 * L, F and the rank blocks in checked arithmetic. mtp_options_atom then sums each neighbour's
 * radial channels times outer powers of its unit vector into moment tensors of ranks 0..r, and
 * writes rank-0 moments, full traces and per-rank Frobenius products. The text-potential path
 * builds a Mlip2Plan once per model, with densely renumbered slots. mtp_mlip2_atom sums the basic
 * moments, applies the product rows in order and copies the mapped slots after a constant 1. Both
 * per-atom routines reuse a caller-owned MtpScratch.
 */
#include "mtp/mtp_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/math_constants.hpp"

namespace orbiquant {

namespace {

// 3^m for the ranks 0 .. mtp_options_max_rank, and the start of rank m in a buffer that holds
// every rank of one channel: (3^m - 1) / 2.
constexpr std::int64_t kPow3[] = {1, 3, 9, 27, 81, 243};
constexpr std::int64_t kRankStart[] = {0, 1, 4, 13, 40, 121, 364};

[[noreturn]] void too_large() { throw std::overflow_error("MTP feature count is too large"); }

using Int128 = __int128;

}  // namespace

// L = R × S × B, with each product overflow-checked. Nothing is validated, so zero or negative
// counts pass through; for example 2 × 2 × 3 = 12.
std::int64_t mtp_options_channel_count(const MtpOptions& o) {
    std::int64_t l = 0;
    if (!checked_mul(o.radial_funcs_count, static_cast<std::int64_t>(o.species.size()), l) ||
        !checked_mul(l, o.radial_basis_size, l)) {
        too_large();
    }
    return l;
}

std::int64_t mtp_options_feature_count(const MtpOptions& o) {
    const std::int64_t l = mtp_options_channel_count(o);
    const Int128 big_l = l;
    // L (L + 1) is even, so the division is exact; it fits in 128 bits since |L| < 2^63.
    Int128 pairs = 0;
    // Worked example: L = 12 and r = 5 give 12 × 13 × 6 = 936, halved to 468. The second term adds
    // 12 × (5 / 2 + 1) = 36, so F = 504.
    if (__builtin_mul_overflow(big_l * (big_l + 1), Int128(o.max_rank) + 1, &pairs)) too_large();
    pairs /= 2;
    // r / 2 is C++ integer division, which truncates toward zero, so r = -3 gives -1 and the term
    // becomes L × 0.
    const Int128 features = pairs + big_l * (Int128(o.max_rank / 2) + 1);
    if (features > Int128(INT64_MAX) || features < Int128(INT64_MIN)) too_large();
    return static_cast<std::int64_t>(features);
}

namespace {

// The first rule the options break, or null.
const char* mtp_options_error(const MtpOptions& o) {
    if (!std::isfinite(o.min_dist) || !(o.min_dist >= 0.0)) {
        return "invalid MTP parameters: min_dist must be finite and non-negative";
    }
    if (!std::isfinite(o.max_dist)) return "invalid MTP parameters: max_dist must be finite";
    // The comparison is strict, so equal bounds fail; this keeps positive the span that
    // mtp_options_atom divides by.
    if (!(o.min_dist < o.max_dist)) return "invalid MTP parameters: min_dist must be less than max_dist";
    if (o.radial_basis_size < 1) return "invalid MTP parameters: radial_basis_size must be at least 1";
    if (o.radial_funcs_count < 1) return "invalid MTP parameters: radial_funcs_count must be at least 1";
    if (o.max_rank < 0 || o.max_rank > mtp_options_max_rank) {
        return "invalid MTP parameters: max_rank must be in 0..5";
    }
    if (o.num_threads < 0) return "invalid MTP parameters: num_threads must not be negative";
    return nullptr;
}

}  // namespace

bool mtp_options_valid(const MtpOptions& o) { return mtp_options_error(o) == nullptr; }

void validate_mtp_options(const MtpOptions& o) {
    if (const char* message = mtp_options_error(o)) throw std::invalid_argument(message);
}

MtpOptionsLayout make_mtp_options_layout(const MtpOptions& o) {
    MtpOptionsLayout layout;
    layout.radial_funcs = o.radial_funcs_count;
    layout.basis_size = o.radial_basis_size;
    layout.channels = mtp_options_channel_count(o);
    layout.max_rank = o.max_rank;
    layout.features = mtp_options_feature_count(o);
    layout.min_dist = o.min_dist;
    layout.max_dist = o.max_dist;
    layout.rank_block[0] = 0;
    // rank_block[m + 1] = rank_block[m] + L × 3^m. For L = 12 and r = 5 the starts are 0, 12, 48,
    // 156, 480 and 1452, and the length is 4368.
    for (int m = 0; m <= layout.max_rank; ++m) {
        std::int64_t size = 0;
        if (!checked_mul(layout.channels, kPow3[m], size) ||
            !checked_add(layout.rank_block[m], size, layout.rank_block[m + 1])) {
            too_large();
        }
    }
    return layout;
}

Mlip2Plan make_mlip2_plan(const OfficialMtpModel& model) {
    Mlip2Plan plan;
    plan.species = model.species_count;
    plan.radial_funcs = model.radial_funcs_count;
    plan.basis_size = model.radial_basis_size;
    plan.max_degree = 0;
    for (const auto& row : model.alpha_index_basic) {
        // Summed in 64 bits so that three large int32 exponents cannot overflow; with no basic
        // rows D stays 0.
        plan.max_degree = std::max(plan.max_degree, std::int64_t(row[1]) + row[2] + row[3]);
    }
    plan.features = static_cast<std::int64_t>(model.alpha_moment_mapping.size()) + 1;
    plan.repulsive = model.radial_basis_type == "RBChebyshev_repuls";

    const std::int64_t basic = static_cast<std::int64_t>(model.alpha_index_basic.size());
    // Collects only slots at or above the basic count that a product row reads or writes, or that
    // the mapping names; row[2] is the multiplier, not a slot.
    std::vector<std::int32_t> named;
    for (const auto& row : model.alpha_index_times) {
        for (const std::int32_t slot : {row[0], row[1], row[3]}) {
            if (slot >= basic) named.push_back(slot);
        }
    }
    for (const std::int32_t slot : model.alpha_moment_mapping) {
        if (slot >= basic) named.push_back(slot);
    }
    // Sorting and de-duplicating make a slot's position in named its offset after the basic slots.
    // Example: basic = 1, product row {0, 0, 3, 1} and mapping {0, 1} give named = {1} and two
    // moment slots.
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    const auto dense = [&](std::int32_t slot) -> std::int32_t {
        if (slot < basic) return slot;
        const auto it = std::lower_bound(named.begin(), named.end(), slot);
        return static_cast<std::int32_t>(basic + (it - named.begin()));
    };
    plan.moment_slots = basic + static_cast<std::int64_t>(named.size());
    plan.times.reserve(model.alpha_index_times.size());
    for (const auto& row : model.alpha_index_times) {
        plan.times.push_back({dense(row[0]), dense(row[1]), row[2], dense(row[3])});
    }
    plan.mapping.reserve(model.alpha_moment_mapping.size());
    for (const std::int32_t slot : model.alpha_moment_mapping) plan.mapping.push_back(dense(slot));
    return plan;
}

void mtp_options_atom(const MtpOptionsLayout& layout, const MtpCentre& centre, double* row, MtpScratch& scratch) {
    const std::int64_t L = layout.channels, R = layout.radial_funcs, B = layout.basis_size;
    const std::int64_t RB = R * B;  // the channels of one neighbour species, contiguous
    const int r_max = layout.max_rank;
    // Rank m of every channel is one block, component-major: component J of channel c is
    // entry J L + c, so that one neighbour's channels are contiguous for every component.
    const std::int64_t* block = layout.rank_block;
    // moments is zeroed for every atom because neighbours add into it. tensor is only resized,
    // since each neighbour overwrites all of it before reading.
    scratch.moments.assign(static_cast<std::size_t>(block[r_max + 1]), 0.0);
    // One neighbour's contribution g u_j1 ... u_jm to its RB channels, every rank, the same
    // component-major order: rank m starts at RB (3^m - 1) / 2.
    scratch.tensor.resize(static_cast<std::size_t>(RB * kRankStart[r_max + 1]));
    double* moments = scratch.moments.data();
    double* tensor = scratch.tensor.data();

    const double min_dist = layout.min_dist, max_dist = layout.max_dist;
    const double span = max_dist - min_dist;
    const NeighborView& view = centre.view;
    for (std::int64_t k = 0; k < view.count; ++k) {
        if (is_self_neighbor(view.neighbors, view.shifts, static_cast<std::uint64_t>(k), centre.row)) continue;
        const std::int64_t s = centre.atom_species[view.neighbors[k]];
        if (s < 0) continue;
        double d2 = view.distances_squared[k];
        if (d2 < 0.0) d2 = 0.0;
        const double r = std::sqrt(d2);
        // Both bounds are inclusive, and r = 0 is excluded because w = 1 / r divides by it. At r =
        // max_dist, x = 1 and cos π = -1, so f_c = 0 and the neighbour adds only zeros.
        if (r <= 0.0 || r < min_dist || r > max_dist) continue;
        // x runs 0..1 over the range, and t = 2x - 1 maps it to -1..1. f_c = ((1 + cos πx) / 2)^2
        // falls from 1 at min_dist to 0 at max_dist.
        const double x = (r - min_dist) / span;
        const double t = 2.0 * x - 1.0;
        const double half = (1.0 + std::cos(kPi * x)) * 0.5;
        const double fc = half * half;
        const double w = 1.0 / r;
        const double* v = view.vectors + 3 * k;
        const double u[3] = {v[0] * w, v[1] * w, v[2] * w};

        // Channel values g = x^p f_c T_b(t), channel (p, b) at p B + b within the species block.
        double* g = tensor;
        for (std::int64_t p = 0; p < R; ++p) {
            const double base = (p == 0 ? 1.0 : std::pow(x, static_cast<double>(p))) * fc;
            double t_older = 1.0, t_old = t;
            // Chebyshev recurrence T_b = 2t T_(b-1) - T_(b-2), seeded with T_0 = 1 and T_1 = t. At
            // min_dist, t = -1 gives 1, -1, 1 for b = 0..2, and x = 0 zeroes every p > 0 channel.
            for (std::int64_t b = 0; b < B; ++b) {
                double tb;
                if (b == 0) {
                    tb = 1.0;
                } else if (b == 1) {
                    tb = t;
                } else {
                    tb = (2.0 * t) * t_old - t_older;
                    t_older = t_old;
                    t_old = tb;
                }
                g[p * B + b] = base * tb;
            }
        }
        // Rank 0 has one component, so channel (p, b) of neighbour species s lands at s R B + p B
        // + b.
        double* target = moments + s * RB;
        for (std::int64_t c = 0; c < RB; ++c) target[c] += g[c];
        // Component (j_1, ..., j_m) is g u_j1 ... u_jm multiplied left to right: the rank-(m-1)
        // component without j_m, times u_jm.
        for (int m = 1; m <= r_max; ++m) {
            const double* lower = tensor + RB * kRankStart[m - 1];
            // The new index j becomes the most significant base-3 digit: component J of rank m-1
            // times u_j goes to J + 3^(m-1) j. So (j1 = 0, j2 = 2) of rank 2 is component 6.
            double* upper = tensor + RB * kRankStart[m];
            const std::int64_t n = kPow3[m - 1];
            for (int j = 0; j < 3; ++j) {
                const double uj = u[j];
                for (std::int64_t J = 0; J < n; ++J) {
                    const double* from = lower + J * RB;
                    double* to = upper + (J + n * j) * RB;
                    for (std::int64_t c = 0; c < RB; ++c) to[c] = from[c] * uj;
                }
            }
            double* rank = moments + block[m] + s * RB;
            for (std::int64_t J = 0; J < kPow3[m]; ++J) {
                const double* from = upper + J * RB;
                double* to = rank + J * L;
                for (std::int64_t c = 0; c < RB; ++c) to[c] += from[c];
            }
        }
    }

    // Full traces of rank 2q: components (i_1, i_1, ..., i_q, i_q), i_1 varying slowest. The
    // pair (i_k, i_k) sits at digits 2k - 2 and 2k - 1 of the component number: 4 i_k 9^(k-1).
    constexpr std::int64_t pow9[] = {1, 9, 81};
    // r ≤ 5 means q ≤ 2 with at most 9 components per trace. For q = 1 the indices are 0, 4, 8;
    // for q = 2, n = 4 (i_1 = i_2 = 1) gives 4 + 36 = 40.
    std::int64_t trace_index[3][9];
    for (int q = 1; q <= r_max / 2; ++q) {
        for (std::int64_t n = 0; n < kPow3[q]; ++n) {
            std::int64_t J = 0, rest = n;
            for (int k = q; k >= 1; --k) {  // i_q is the last base-3 digit of n
                J += 4 * (rest % 3) * pow9[k - 1];
                rest /= 3;
            }
            trace_index[q][n] = J;
        }
    }
    // Each channel writes its rank-0 value, then one trace per even rank: L (r / 2 + 1) columns,
    // the second term of F.
    std::int64_t col = 0;
    for (std::int64_t c = 0; c < L; ++c) {
        row[col++] = moments[c];
        for (int q = 1; q <= r_max / 2; ++q) {
            const double* M = moments + block[2 * q] + c;
            double sum = 0.0;
            for (std::int64_t n = 0; n < kPow3[q]; ++n) sum += M[trace_index[q][n] * L];
            row[col++] = sum;
        }
    }
    // Frobenius products: each pair's sum starts at 0 and adds its components in ascending J,
    // accumulated in place in the row, all pairs of one component at a time.
    for (int m = 0; m <= r_max; ++m) {
        double* pairs = row + col;
        // Pairs (c, c2) with c2 ≥ c, ordered by c then c2. L = 6 gives 21 pairs per rank, and the
        // r + 1 ranks give the first term of F.
        const std::int64_t n_pairs = L * (L + 1) / 2;
        std::fill(pairs, pairs + n_pairs, 0.0);
        for (std::int64_t J = 0; J < kPow3[m]; ++J) {
            const double* a = moments + block[m] + J * L;
            double* out = pairs;
            for (std::int64_t c = 0; c < L; ++c) {
                const double ac = a[c];
                for (std::int64_t c2 = c; c2 < L; ++c2) out[c2 - c] += ac * a[c2];
                out += L - c;
            }
        }
        col += n_pairs;
    }
}

void mtp_mlip2_atom(const OfficialMtpModel& model, const Mlip2Plan& plan, const MtpCentre& centre,
                    std::int64_t centre_species, double* row, MtpScratch& scratch) {
    const std::int64_t S = plan.species, R = plan.radial_funcs, B = plan.basis_size, D = plan.max_degree;
    scratch.moments.assign(static_cast<std::size_t>(plan.moment_slots), 0.0);
    scratch.basis.resize(static_cast<std::size_t>(B));
    scratch.radial.resize(static_cast<std::size_t>(R));
    scratch.powers.resize(static_cast<std::size_t>(4 * (D + 1)));
    double* moments = scratch.moments.data();
    double* basis = scratch.basis.data();
    double* radial = scratch.radial.data();
    double* rp = scratch.powers.data();
    double* xp = rp + (D + 1);
    double* yp = xp + (D + 1);
    double* zp = yp + (D + 1);

    const double min_dist = model.min_dist, max_dist = model.max_dist, scaling = model.scaling;
    const double span = max_dist - min_dist, mid_sum = min_dist + max_dist;
    const double* coeffs = model.radial_coeffs.data();
    const NeighborView& view = centre.view;
    for (std::int64_t k = 0; k < view.count; ++k) {
        if (is_self_neighbor(view.neighbors, view.shifts, static_cast<std::uint64_t>(k), centre.row)) continue;
        const std::int64_t js = centre.atom_species[view.neighbors[k]];
        if (js < 0) continue;
        double d2 = view.distances_squared[k];
        if (d2 < 0.0) d2 = 0.0;
        const double r = std::sqrt(d2);
        // There is no lower cutoff here: any positive r up to max_dist counts. At r = max_dist, q
        // = 0 makes every basis value zero.
        if (r <= 0.0 || r > max_dist) continue;

        // With the repulsive basis, distances below min_dist use min_dist. For min 1, max 3 and r
        // = 0.5: plain s = -1.5, q = -2.5; repulsive s = -1, q = -2.
        const double c = plan.repulsive ? std::max(min_dist, r) : r;
        const double s = (2.0 * c - mid_sum) / span;
        const double q = c - max_dist;
        basis[0] = q * q;
        if (B > 1) basis[1] = (s * q) * q;
        // basis[b] = T_b(s) q^2 by the Chebyshev recurrence. The recurrence is linear, so scaling
        // afterwards gives the same values as scaling the seeds.
        for (std::int64_t b = 2; b < B; ++b) basis[b] = (2.0 * s) * basis[b - 1] - basis[b - 2];
        for (std::int64_t b = 0; b < B; ++b) basis[b] *= scaling;

        // Centre species selects the row block, neighbour species the block within it.
        const double* pair = coeffs + (S * centre_species + js) * R * B;
        for (std::int64_t mu = 0; mu < R; ++mu) {
            const double* cf = pair + mu * B;
            double f = 0.0;
            for (std::int64_t b = 0; b < B; ++b) f += cf[b] * basis[b];
            radial[mu] = f;
        }

        const double* v = view.vectors + 3 * k;
        rp[0] = xp[0] = yp[0] = zp[0] = 1.0;
        // v is not normalised. Dividing by r^(a+b+c) below turns x^a y^b z^c into powers of the
        // unit direction, so an x-axis neighbour at 0.5 with a = 1 gives 1.
        for (std::int64_t n = 1; n <= D; ++n) {
            rp[n] = rp[n - 1] * r;
            xp[n] = xp[n - 1] * v[0];
            yp[n] = yp[n - 1] * v[1];
            zp[n] = zp[n - 1] * v[2];
        }
        std::int64_t m = 0;
        for (const auto& basic : model.alpha_index_basic) {
            const std::int32_t mu = basic[0], a = basic[1], b = basic[2], cz = basic[3];
            moments[m++] += (((xp[a] * yp[b]) * zp[cz]) * radial[mu]) / rp[a + b + cz];
        }
    }
    // A product row may read moments that earlier rows have just produced.
    for (const auto& times : plan.times) {
        // Rows are applied in file order after all neighbours; for example, {0, 0, 3, 1} sets m1
        // += 3 m0^2.
        moments[times[3]] += (static_cast<double>(times[2]) * moments[times[0]]) * moments[times[1]];
    }
    row[0] = 1.0;
    const std::int64_t K = plan.features - 1;
    const std::int32_t* mapping = plan.mapping.data();
    for (std::int64_t n = 0; n < K; ++n) row[n + 1] = moments[mapping[n]];
}

}  // namespace orbiquant
