#include "featomic/lode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/log_gamma.hpp"
#include "core/math_constants.hpp"
#include "core/thread_scratch.hpp"
#include "featomic/gto_basis.hpp"
#include "featomic/spherical_expansion.hpp"

namespace orbiquant {

namespace {

constexpr double kEulerGamma = 0.5772156649015329;
constexpr double kPi32 = 5.568327996831708;  // pi^(3/2)
constexpr double kFourSqrtPi = 7.0898154036220635;

// Kummer's transformation switches to the large-|z| forms below this z.
constexpr double kTransformBelow = -8.0;
constexpr int kTransformedTerms = 500;
constexpr int kAsymptoticTerms = 30;

constexpr std::size_t kRadialCacheReserve = 512;
// A structure's vectors are taken in passes whose tables stay within this many bytes (one pass
// for most cells), and the centres of a chunk take a pass in slices whose table stays within a
// core's cache. Neither size changes a result: every coefficient sums its vectors in order.
constexpr std::size_t kPassBytes = std::size_t(32) << 20;
constexpr std::size_t kSliceBytes = std::size_t(192) << 10;
// Centres per chunk at least, so that each slice of the table serves several.
constexpr std::int64_t kCentresPerChunk = 8;

[[noreturn]] void integral_overflow() { throw std::invalid_argument("Featomic radial integral overflow"); }
[[noreturn]] void too_many_vectors() {
    throw std::invalid_argument("too many LODE reciprocal vectors for the current cell and k_cutoff");
}

void cross(const double* u, const double* v, double* out) {
    out[0] = u[1] * v[2] - u[2] * v[1];
    out[1] = u[2] * v[0] - u[0] * v[2];
    out[2] = u[0] * v[1] - u[1] * v[0];
}

double dot(const double* u, const double* v) { return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]; }

double norm(const double* u) { return std::sqrt(dot(u, u)); }

// M(a, b, z) by the plain series.
double series_1f1(double a, double b, double z) {
    return confluent_series([&](int j) { return (a + j - 1) * z / ((b + j - 1) * j); });
}

// exp(z) M(e, b, -z) = M(b - e, b, z), z < 0: the series in y = -z while it converges,
// else the two asymptotic sums of large y.
double kummer_transformed(double e, double b, double z) {
    const double y = -z;
    if (y <= std::fabs(b) + 30.0 || e < 0.0) {
        double sum = 1.0, v = 1.0;
        for (int j = 1; j <= kTransformedTerms; ++j) {
            v = v * (e + j - 1) * y / ((b + j - 1) * j);
            sum += v;
            if (!is_finite_value(sum)) break;
            if (sum != 0.0 && std::fabs(v / sum) < 1e-15) return std::exp(z) * sum;
        }
        // Not converged: y is far beyond the series' reach, where the asymptotic form holds.
    }
    double s1 = 1.0, s2 = 1.0, w1 = 1.0, w2 = 1.0;
    for (int j = 1; j <= kAsymptoticTerms; ++j) {
        w1 = -w1 * (j + e - b) * (e + j - 1) / (y * j);
        s1 += w1;
        w2 = -w2 * (e - j) * (j + b - e - 1) / (y * j);
        s2 += w2;
    }
    int sign_b = 1, sign_be = 1, sign_e = 1;
    const double lb = log_gamma(b, sign_b);
    const double lbe = log_gamma(b - e, sign_be);
    const double le = log_gamma(e, sign_e);
    // Gamma of a negative e is negative on every other unit interval: its sign is kept.
    return std::cos(kPi * e) * (sign_b * sign_be) * std::exp(lb - lbe + z) * std::pow(y, -e) * s1 +
           std::pow(y, e - b) * (sign_b * sign_e) * std::exp(lb - le) * s2;
}

// Counts that drive loops are converted only after a range check.
std::int32_t small_count(double x) {
    if (!double_fits(x, 0.0, 2147483647.0)) integral_overflow();
    return static_cast<std::int32_t>(x);
}

// One structure's tables for one pass over its vectors, read by every worker of its team; kept by
// the thread that runs the structure, between structures and calls.
struct LodeScratch {
    std::vector<LodeKVector> vectors;
    std::vector<double> phase_cos, phase_sin;    // [k][atom]: cos and sin of k . r
    std::vector<double> factor_cos, factor_sin;  // [species][k]: C_s(k), D_s(k)
    std::vector<double> weight;                  // 2 (4 pi / V) phi(k)
    std::vector<double> table;                   // per l: [k][(m + l) N + n] of f_l R_ln Y_lm
    std::vector<std::int32_t> present;
    std::vector<char> seen;
    std::size_t capacity_bytes() const {
        return vectors.capacity() * sizeof(LodeKVector) +
               scratch_bytes(phase_cos, phase_sin, factor_cos, factor_sin, weight, table, present, seen);
    }
};

// What one worker of a structure's team needs for its vectors and centres.
struct LodeWorkerScratch {
    std::vector<double> even, odd;  // E(k), O(k) of one centre and species, one slice
    std::vector<double> harmonics, legendre;
    std::vector<double> plain;
    std::vector<double> sum_cos, sum_sin;  // per species: the structure factors of one vector
    std::size_t capacity_bytes() const {
        return scratch_bytes(even, odd, harmonics, legendre, plain, sum_cos, sum_sin);
    }
};

// The calling thread's LODE bases (a type of its own, so a lease never hands out the
// real-space instance).
struct LodeGtoCache : GtoBasisCache {};

struct LodePlan {
    const FeatomicParameters* parameters = nullptr;
    const std::vector<GtoRadialBasis>* bases = nullptr;
    const std::int32_t* atom_species = nullptr;
    std::int64_t S = 0, N = 0, L = 0;
    std::int64_t features = 0;  // S * block
    std::int64_t block = 0;     // S L^2 N: one centre-species block
};

// The L N orthonormalised radial integrals of |k| into `out`; `plain` holds N doubles.
void radial_integrals(const LodePlan& plan, double k, double* plain, double* out) {
    const std::int64_t N = plan.N;
    for (std::int64_t l = 0; l < plan.L; ++l) {
        const GtoRadialBasis& basis = (*plan.bases)[static_cast<std::size_t>(l)];
        for (std::int64_t n = 0; n < N; ++n) {
            const std::size_t nn = static_cast<std::size_t>(n);
            const double sigma = basis.sigma[nn];
            const double y = k * sigma / std::sqrt(2.0);
            const double Y = l == 0 ? 1.0 : std::pow(y, static_cast<double>(l));
            const double z = -k * k * sigma * sigma / 2.0;
            const double a = (static_cast<double>(l) + static_cast<double>(n) + 3.0) / 2.0;
            const double b = static_cast<double>(l) + 1.5;
            plain[n] = hypergeometric_1f1(a, b, z) * (basis.gamma_nl[nn] / basis.gamma_l) * basis.sigma_pow[nn] *
                       kSqrtPiOver2 * Y;
        }
        for (std::int64_t n = 0; n < N; ++n) {
            double sum = 0.0;
            for (std::int64_t m = 0; m < N; ++m) {
                sum += basis.transform[static_cast<std::size_t>(m)][static_cast<std::size_t>(n)] * plain[m];
            }
            if (!is_finite_value(sum)) integral_overflow();
            out[l * N + n] = sum;
        }
    }
}

// Vectors per pass for a structure of `atoms` atoms, and per slice of a pass.
std::size_t pass_size(const LodePlan& plan, std::int64_t atoms) {
    const std::size_t per_vector =
        sizeof(LodeKVector) +
        sizeof(double) * static_cast<std::size_t>(2 * atoms + 2 * plan.S + 1 + plan.L * plan.L * plan.N);
    return std::max<std::size_t>(1, kPassBytes / per_vector);
}

std::size_t slice_size(const LodePlan& plan) {
    return std::max<std::size_t>(1, kSliceBytes / (sizeof(double) * static_cast<std::size_t>(plan.L * plan.L * plan.N)));
}

void lode_structure(const LodePlan& plan, const StructureTask& task, double* out) {
    if (task.count == 0) return;
    const FeatomicParameters& p = *plan.parameters;
    const StructureBatch& batch = task.batch;
    LodeReciprocalVectors enumeration(batch.cells + 9 * task.index, p.k_cutoff);
    const ScratchLease<LodeScratch> lease;
    LodeScratch& s = *lease;

    const std::int64_t S = plan.S, N = plan.N, L = plan.L, atoms = task.count;
    const std::size_t pass = pass_size(plan, atoms), slice = slice_size(plan);
    const std::size_t A = static_cast<std::size_t>(atoms);
    s.vectors.resize(pass);
    s.phase_cos.resize(pass * A);
    s.phase_sin.resize(pass * A);
    s.factor_cos.resize(static_cast<std::size_t>(S) * pass);
    s.factor_sin.resize(static_cast<std::size_t>(S) * pass);
    s.weight.resize(pass);
    s.table.resize(static_cast<std::size_t>(L * L * N) * pass);

    const std::int32_t* species = plan.atom_species + task.output_row(0).value;
    s.seen.assign(static_cast<std::size_t>(S), 0);
    s.present.clear();
    for (std::int64_t i = 0; i < atoms; ++i) {
        if (!s.seen[static_cast<std::size_t>(species[i])]) {
            s.seen[static_cast<std::size_t>(species[i])] = 1;
            s.present.push_back(species[i]);
        }
    }
    const double volume_factor = 2.0 * (4.0 * kPi / enumeration.volume());
    const double* positions = batch.positions + 3 * task.output_row(0).value;

    // Two steps per pass, each shared by the structure's team: every vector's tables, then every
    // centre. Each value is computed on its own (sums run over atoms or vectors in their order),
    // so the team changes no bit; few meeting points keep a busy machine's descheduled threads
    // from stalling the rest often.
    for (;;) {
        if (task.control->is_cancelled()) return;
        const std::size_t K = enumeration.next(s.vectors.data(), pass);
        if (K == 0) break;
        const std::int64_t vectors = static_cast<std::int64_t>(K);
        // Per vector: the weight, the radial integrals times harmonics, every atom's phase and the
        // structure factors (the atoms in their order).
        task.for_each_chunk(vectors, chunk_size_for(vectors), [&](std::int64_t begin, std::int64_t end) {
            const ScratchLease<LodeWorkerScratch> worker;
            const ScratchLease<LodeRadialCache> cache;
            cache->use_key(p.max_radial, p.max_angular, p.radial_radius, static_cast<std::size_t>(L * N));
            worker->harmonics.resize(static_cast<std::size_t>(L * L));
            worker->legendre.resize(static_cast<std::size_t>(L * (L + 1) / 2));
            worker->plain.resize(static_cast<std::size_t>(N));
            worker->sum_cos.resize(static_cast<std::size_t>(S));
            worker->sum_sin.resize(static_cast<std::size_t>(S));
            double* sum_cos = worker->sum_cos.data();
            double* sum_sin = worker->sum_sin.data();
            for (std::size_t k = static_cast<std::size_t>(begin); k < static_cast<std::size_t>(end); ++k) {
                const LodeKVector& kv = s.vectors[k];
                s.weight[k] = volume_factor * lode_potential(p.exponent, kv.k_norm, p.density_width);
                featomic_real_spherical_harmonics(kv.k_hat[0], kv.k_hat[1], kv.k_hat[2], static_cast<int>(L - 1),
                                                  worker->harmonics.data(), worker->legendre.data());
                const double* R = cache->find_or_insert(kv.k_norm, [&](double* values) {
                    radial_integrals(plan, kv.k_norm, worker->plain.data(), values);
                });
                for (std::int64_t l = 0; l < L; ++l) {
                    // i^l of the plane-wave expansion, with the pair k, -k folded into E or O.
                    const double f = (l % 4 == 0 || l % 4 == 3) ? 1.0 : -1.0;
                    const std::size_t width = static_cast<std::size_t>((2 * l + 1) * N);
                    double* row = s.table.data() + static_cast<std::size_t>(l * l * N) * pass + k * width;
                    for (std::int64_t m = -l; m <= l; ++m) {
                        const double Y = worker->harmonics[static_cast<std::size_t>(l * l + l + m)];
                        for (std::int64_t n = 0; n < N; ++n) row[(m + l) * N + n] = (f * R[l * N + n]) * Y;
                    }
                }
                double* c = s.phase_cos.data() + k * A;
                double* sn = s.phase_sin.data() + k * A;
                for (std::size_t i = 0; i < A; ++i) {
                    const double phase = dot(kv.k, positions + 3 * i);
                    c[i] = std::cos(phase);
                    sn[i] = std::sin(phase);
                }
                // Summed in this worker's own memory: neighbouring vectors belong to other workers.
                for (const std::int32_t sp : s.present) sum_cos[sp] = sum_sin[sp] = 0.0;
                for (std::size_t i = 0; i < A; ++i) {
                    sum_cos[species[i]] += c[i];
                    sum_sin[species[i]] += sn[i];
                }
                for (const std::int32_t sp : s.present) {
                    s.factor_cos[static_cast<std::size_t>(sp) * pass + k] = sum_cos[sp];
                    s.factor_sin[static_cast<std::size_t>(sp) * pass + k] = sum_sin[sp];
                }
            }
        });
        if (task.control->is_cancelled()) return;
        // Every centre gains this pass's vectors in their order, slice by slice; the centres of a
        // chunk share each slice of the table while it is in cache.
        const std::int64_t centres = std::max(chunk_size_for(atoms), kCentresPerChunk);
        task.for_each_chunk(atoms, centres, [&](std::int64_t first, std::int64_t last) {
            const ScratchLease<LodeWorkerScratch> worker;
            worker->even.resize(slice);
            worker->odd.resize(slice);
            double* even = worker->even.data();
            double* odd = worker->odd.data();
            for (std::size_t k0 = 0; k0 < K; k0 += slice) {
                const std::size_t k1 = std::min(K, k0 + slice);
                for (std::int64_t i = first; i < last; ++i) {
                    if (task.control->is_cancelled()) return;
                    const double* ca = s.phase_cos.data() + i;  // vector k at k A
                    const double* sa = s.phase_sin.data() + i;
                    double* centre = out + task.output_row(i).value * plan.features + species[i] * plan.block;
                    for (const std::int32_t sp : s.present) {
                        const double* C = s.factor_cos.data() + static_cast<std::size_t>(sp) * pass;
                        const double* D = s.factor_sin.data() + static_cast<std::size_t>(sp) * pass;
                        for (std::size_t k = k0; k < k1; ++k) {
                            const double w = s.weight[k];
                            const double cos_a = ca[k * A], sin_a = sa[k * A];
                            even[k - k0] = w * (C[k] * cos_a + D[k] * sin_a);
                            odd[k - k0] = w * (C[k] * sin_a - D[k] * cos_a);
                        }
                        for (std::int64_t l = 0; l < L; ++l) {
                            const double* T = l % 2 == 0 ? even : odd;
                            const std::size_t width = static_cast<std::size_t>((2 * l + 1) * N);
                            const double* table = s.table.data() + static_cast<std::size_t>(l * l * N) * pass;
                            // The (m, n) entries of channel l are contiguous in the row; each one
                            // sums its vectors in their order, across slices and passes too.
                            double* __restrict acc = centre + (sp * L * L + l * l) * N;
                            for (std::size_t k = k0; k < k1; ++k) {
                                const double t = T[k - k0];
                                const double* __restrict g = table + k * width;
                                for (std::size_t j = 0; j < width; ++j) acc[j] += g[j] * t;
                            }
                        }
                    }
                }
            }
        });
    }
}

}  // namespace

void LodeRadialCache::use_key(std::int32_t max_radial, std::int32_t max_angular, double radius, std::size_t width) {
    if (valid_ && max_radial_ == max_radial && max_angular_ == max_angular && radius_ == radius && width_ == width) {
        return;
    }
    valid_ = false;
    index_.clear();
    values_.clear();
    width_ = width;
    max_entries_ = std::max<std::size_t>(1, max_bytes_ / (width * sizeof(double) + node_bytes + sizeof(void*)));
    index_.reserve(std::min(kRadialCacheReserve, max_entries_));
    max_radial_ = max_radial;
    max_angular_ = max_angular;
    radius_ = radius;
    valid_ = true;
}

std::size_t LodeRadialCache::capacity_bytes() const {
    return scratch_bytes(values_) + index_.bucket_count() * sizeof(void*) + index_.size() * node_bytes;
}

LodeReciprocalVectors::LodeReciprocalVectors(const double* cell, double k_cutoff) {
    const double det = cell_determinant(cell);
    if (cell_is_singular(det)) throw std::invalid_argument("cell matrix is singular");
    volume_ = std::fabs(det);
    const double* a1 = cell;
    const double* a2 = cell + 3;
    const double* a3 = cell + 6;
    const double scale = 2.0 * kPi / det;
    double c[3];
    cross(a2, a3, c);
    for (int i = 0; i < 3; ++i) b_[0][i] = scale * c[i];
    cross(a3, a1, c);
    for (int i = 0; i < 3; ++i) b_[1][i] = scale * c[i];
    cross(a1, a2, c);
    for (int i = 0; i < 3; ++i) b_[2][i] = scale * c[i];
    double b23[3];
    cross(b_[1], b_[2], b23);
    const double reciprocal_volume = std::fabs(dot(b_[0], b23));
    const int pairs[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    for (int i = 0; i < 3; ++i) {
        double bc[3];
        cross(b_[pairs[i][0]], b_[pairs[i][1]], bc);
        const double count = std::max(1.0, std::ceil(k_cutoff * norm(bc) / reciprocal_volume));
        if (!double_fits(count, 1.0, 2147483647.0)) too_many_vectors();
        n_[i] = static_cast<std::int32_t>(count);
    }
    // Candidates of the three phases: n3; n2 (2 n3 + 1); n1 (2 n2 + 1)(2 n3 + 1).
    const std::int64_t w2 = 2 * static_cast<std::int64_t>(n_[1]) + 1;
    const std::int64_t w3 = 2 * static_cast<std::int64_t>(n_[2]) + 1;
    std::int64_t p1 = 0, p2 = 0, plane = 0, total = 0;
    if (!checked_mul(n_[1], w3, p1) || !checked_mul(w2, w3, plane) || !checked_mul(n_[0], plane, p2) ||
        !checked_add(n_[2], p1, total) || !checked_add(total, p2, total) || total > max_lode_candidates) {
        too_many_vectors();
    }
    phase_end_[0] = n_[2];
    phase_end_[1] = n_[2] + p1;
    phase_end_[2] = total;
    k_cutoff2_ = k_cutoff * k_cutoff;
}

std::size_t LodeReciprocalVectors::next(LodeKVector* out, std::size_t capacity) {
    const std::int64_t n2 = n_[1], n3 = n_[2];
    const std::int64_t w3 = 2 * n3 + 1;
    const std::int64_t plane = (2 * n2 + 1) * w3;
    std::size_t written = 0;
    while (written < capacity && cursor_ < phase_end_[2]) {
        const std::int64_t c = cursor_++;
        std::int64_t h1 = 0, h2 = 0, h3 = 0;
        if (c < phase_end_[0]) {
            h3 = c + 1;
        } else if (c < phase_end_[1]) {
            const std::int64_t r = c - phase_end_[0];
            h2 = r / w3 + 1;
            h3 = r % w3 - n3;
        } else {
            const std::int64_t r = c - phase_end_[1];
            h1 = r / plane + 1;
            h2 = (r % plane) / w3 - n2;
            h3 = r % w3 - n3;
        }
        const double f1 = static_cast<double>(h1), f2 = static_cast<double>(h2), f3 = static_cast<double>(h3);
        double k[3];
        for (int i = 0; i < 3; ++i) k[i] = (f1 * b_[0][i] + f2 * b_[1][i]) + f3 * b_[2][i];
        const double k2 = dot(k, k);
        if (!(k2 < k_cutoff2_)) continue;
        LodeKVector& v = out[written++];
        v.k_norm = std::sqrt(k2);
        for (int i = 0; i < 3; ++i) {
            v.k[i] = k[i];
            v.k_hat[i] = k[i] / v.k_norm;
        }
    }
    return written;
}

std::vector<LodeKVector> lode_reciprocal_vectors(const double* cell, double k_cutoff) {
    LodeReciprocalVectors enumeration(cell, k_cutoff);
    std::vector<LodeKVector> all;
    LodeKVector block[256];
    for (std::size_t n; (n = enumeration.next(block, 256)) > 0;) all.insert(all.end(), block, block + n);
    return all;
}

double lode_exponential_integral(double x) {
    if (!(x > 0.0)) return std::numeric_limits<double>::infinity();
    if (x < 1.0) {
        double sum = 0.0, u = 1.0;
        for (int j = 1; j <= 199; ++j) {
            u *= -x / j;  // (-x)^j / j!
            const double t = u / j;
            sum += t;
            if (std::fabs(t) < 2e-16 * std::max(std::fabs(sum), 1.0)) break;
        }
        return -kEulerGamma - std::log(x) - sum;
    }
    // exp(-x) / (x + 1 - 1 / (x + 3 - 4 / (x + 5 - ...))) by the modified Lentz method; from
    // x = 1 on it converges in a few dozen terms.
    constexpr double tiny = 1e-300;
    double b = x + 1.0, c = 1.0 / tiny, d = 1.0 / b, h = d;
    for (int i = 1; i <= 1000; ++i) {
        const double an = -static_cast<double>(i) * i;
        b += 2.0;
        d = 1.0 / (an * d + b);
        c = b + an / c;
        const double step = c * d;
        h *= step;
        if (std::fabs(step - 1.0) < 4e-16) break;
    }
    return h * std::exp(-x);
}

double lode_potential(int p, double k, double sigma) {
    const double x = k * k * sigma * sigma / 2.0;
    if (p == 1) return 4.0 * kPi * std::exp(-x) / (k * k);
    const double g = std::tgamma(p / 2.0);
    if (!is_finite_value(g) || !(g > 0.0)) throw std::invalid_argument("Featomic radial basis is numerically singular");
    const double pre = std::pow(2.0 * sigma * sigma, (3.0 - p) / 2.0) * kPi32 / g;
    const double e = std::exp(-x);
    switch (p) {
        case 2: return pre * std::sqrt(kPi / x) * std::erfc(std::sqrt(x));
        case 3: return pre * lode_exponential_integral(x);
        case 4: return pre * 2.0 * (e - std::sqrt(kPi * x) * std::erfc(std::sqrt(x)));
        case 5: return pre * (e - x * lode_exponential_integral(x));
        case 6: return pre * (kFourSqrtPi * std::pow(x, 1.5) * std::erfc(std::sqrt(x)) + (2.0 - 4.0 * x) * e) / 3.0;
        case 7: return pre * (x * x * lode_exponential_integral(x) / 2.0 + (1.0 - x) * e / 2.0);
        case 8:
            return pre * (-2.0 / 15.0) *
                   (kFourSqrtPi * std::pow(x, 2.5) * std::erfc(std::sqrt(x)) + (2.0 * x - 3.0 - 4.0 * x * x) * e);
        case 9: return pre * ((x * x - x + 2.0) * e / 6.0 - x * x * x * lode_exponential_integral(x) / 6.0);
        default: throw std::invalid_argument("LODE exponent must be between 1 and 9");
    }
}

double hypergeometric_1f1(double a, double b, double z) {
    if (z >= 0.0) return series_1f1(a, b, z);
    const double d = b - a;
    const double y = -z;
    if (d > 0.0) {
        if (z >= kTransformBelow) return series_1f1(a, b, z);
        if (d < 2.0) return kummer_transformed(d, b, z);
        // M at e = d from e_0 = d - int(d) and e_0 + 1 by the three-term recurrence in e.
        const std::int32_t c = small_count(d);
        const double e0 = d - c;
        double f0 = kummer_transformed(e0, b, z);
        double f1 = kummer_transformed(e0 + 1.0, b, z);
        for (std::int32_t i = 2; i <= c; ++i) {
            const double e = e0 + i - 1;
            const double f2 = ((2.0 * e - b - z) * f1 + (b - e) * f0) / e;
            f0 = f1;
            f1 = f2;
        }
        return f1;
    }
    if (std::fabs(d - std::round(d)) <= 1e-12) {
        // b - a a non-positive integer: exp(z) times a polynomial in y.
        const std::int32_t q = small_count(-std::round(d));
        double sum = 1.0, u = 1.0;
        for (std::int32_t j = 1; j <= q; ++j) {
            u = u * (j - q - 1) * y / ((b + j - 1) * j);
            sum += u;
        }
        return std::exp(z) * sum;
    }
    if (z < kTransformBelow) return kummer_transformed(d, b, z);
    return series_1f1(a, b, z);
}

void compute_featomic_lode(const StructureBatch& batch, const FeatomicParameters& parameters, BatchPlan batch_plan,
                           const std::function<void()>& checks, const std::vector<std::int32_t>& atom_species,
                           double* out, const ControlPtr& control) {
    LodePlan plan;
    const auto lode_checks = [&] {
        if (parameters.exponent > 9) throw std::invalid_argument("LODE exponent must be between 1 and 9");
        plan.parameters = &parameters;
        plan.atom_species = atom_species.data();
        plan.S = static_cast<std::int64_t>(parameters.species.size());
        plan.N = static_cast<std::int64_t>(parameters.max_radial) + 1;
        plan.L = static_cast<std::int64_t>(parameters.max_angular) + 1;
        plan.features = featomic_spherical_feature_count(parameters, FeatomicSphericalKind::lode);
        plan.block = plan.S > 0 ? plan.features / plan.S : 0;
    };
    const ScratchLease<LodeGtoCache> cache(gto_cache_keep_bytes);
    auto prepare = [&] {
        // Every cell first, on the calling thread: a bad structure fails before any work.
        check_structures_in_order(batch, control, [&](std::int64_t s) {
            LodeReciprocalVectors enumeration(batch.cells + 9 * s, parameters.k_cutoff);
            LodeKVector first;
            if (enumeration.next(&first, 1) == 0) {
                throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
            }
        });
        // Such a basis sized the result as an empty placeholder: refused before any kernel.
        check_gto_basis_size(parameters.max_radial, parameters.max_angular);
        plan.bases = &cache->bases_for(parameters.max_radial, parameters.max_angular, parameters.radial_radius);
    };
    // No batch validator runs here: a NaN position would give NaN rows as a result.
    batch_plan.schedule = StructureSchedule::structures_without_list;
    batch_plan.num_threads = parameters.num_threads;
    const auto call_checks = [&](int k) {
        if (k == 0) checks();
        if (k == 1) lode_checks();
    };
    run_structures(batch, batch_plan, control, CallChecks{call_checks}, prepare,
                   [&](const StructureTask& task) { lode_structure(plan, task, out); });
}

}  // namespace orbiquant
