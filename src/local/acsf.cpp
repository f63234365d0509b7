/*
 * Computes atom-centred symmetry function rows. Each atom gets one radial block per neighbour
 * species (a cutoff sum, Gaussian G2 and cosine G3 terms), followed by angular G4 and G5 blocks
 * per unordered species pair. compute passes run_structures a checks lambda that validates species
 * and options and builds the deduplicated tables, then a per-structure kernel. The kernel maps
 * atom species once and lets acsf_atom fill each row. acsf_atom sums radial terms while collecting
 * neighbour records, then walks neighbour pairs, caching each distinct exponential and angular
 * factor in per-thread scratch sized by prepare_scratch.
 */
#include "local/acsf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "core/checked_math.hpp"
#include "core/result_clearing.hpp"
#include "core/cosine_cutoff.hpp"
#include "core/fail.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

namespace {

// len == k * count, compared without forming k * count.
bool length_matches(std::size_t len, std::int64_t count, std::size_t k) {
    // Dividing len by k avoids the 64-bit wrap of k * count. For example, k = 3 and count =
    // 6148914691236517206 give a product that wraps to 2, yet len 2 fails here because 2 % 3 != 0.
    // A negative count never matches.
    return count >= 0 && len % k == 0 && static_cast<std::uint64_t>(len / k) == static_cast<std::uint64_t>(count);
}

// Checked arithmetic whose failures carry this message; acsf_feature_count does every sum and
// product through it.
constexpr CheckedSize feature_size{"ACSF feature count is too large"};

// (1 + lambda cos theta) / 2 turns negative for some angle only when |lambda| > 1; a
// non-integer power of it would be NaN.
bool angular_bases_stay_real(const std::vector<double>& params) {
    // Steps through (eta, zeta, lambda) triples; the k + 2 < size test stops before a trailing
    // partial triple.
    for (std::size_t k = 0; k + 2 < params.size(); k += 3) {
        const double zeta = params[k + 1], lambda = params[k + 2];
        // pow of a negative base is real for an integer zeta, so only a non-integer zeta with
        // |lambda| > 1 is refused. For example, zeta 1.5 and lambda -2 at cos theta 1 give base
        // -0.5.
        if (std::fabs(lambda) > 1.0 && std::trunc(zeta) != zeta) return false;
    }
    return true;
}

// Hash of a double consistent with ==: -0.0 and 0.0 are one value.
inline std::size_t hash_value(double v) { return std::hash<double>()(v == 0.0 ? 0.0 : v); }

// Hasher for both key types of dedup. The multiply before the xor makes the pair hash depend on
// order, so (1, -1) and (-1, 1), which are different keys, do not always collide.
struct ValueHash {
    std::size_t operator()(double v) const { return hash_value(v); }
    std::size_t operator()(const std::pair<double, double>& p) const {
        return hash_value(p.first) * 0x9E3779B97F4A7C15ull ^ hash_value(p.second);
    }
};

// Position of `value` in `distinct` (appended when new), found through `positions`.
template <class T>
std::uint64_t index_of(std::vector<T>& distinct, std::unordered_map<T, std::uint64_t, ValueHash>& positions,
                       const T& value) {
    // emplace inserts only when value is absent, offering the next free position. When value is
    // already present, the stored position is returned and distinct is left unchanged.
    const auto found = positions.emplace(value, distinct.size());
    if (found.second) distinct.push_back(value);
    return found.first->second;
}

// Distinct etas and (zeta, lambda) pairs in order of first appearance, by exact equality.
void dedup(const std::vector<double>& params, std::int64_t count, std::vector<double>& etas,
           std::vector<std::pair<double, double>>& zeta_lambda, std::vector<std::uint64_t>& eta_index,
           std::vector<std::uint64_t>& zeta_lambda_index) {
    // The maps compare with ==, so -0.0 and 0.0 merge while nearly equal values stay separate.
    std::unordered_map<double, std::uint64_t, ValueHash> eta_positions;
    std::unordered_map<std::pair<double, double>, std::uint64_t, ValueHash> pair_positions;
    eta_index.reserve(static_cast<std::size_t>(count));
    zeta_lambda_index.reserve(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) {
        // Reads 3 * count values, so params must hold that many; in compute, validate_acsf_options
        // checks this before the tables are built.
        const double eta = params[3 * k], zeta = params[3 * k + 1], lambda = params[3 * k + 2];
        eta_index.push_back(index_of(etas, eta_positions, eta));
        zeta_lambda_index.push_back(index_of(zeta_lambda, pair_positions, std::make_pair(zeta, lambda)));
    }
}

// base^zeta with the exact special cases of the angular term.
inline double angular_power(double base, double zeta) {
    // zeta 1 and zeta 2 skip pow; the square is taken only for a non-negative base, and a negative
    // base is left to pow.
    if (zeta == 1.0) return base;
    if (zeta == 2.0 && base >= 0.0) return base * base;
    return std::pow(base, zeta);
}

// Displacement, squared distance, distance, cutoff weight and species index of one neighbour, kept
// for the pair loop.
struct NeighborRecord {
    double x, y, z, d2, r, fc;
    std::int64_t species;
};

// Per-thread scratch, reused across atoms, structures and calls.
struct AcsfScratch {
    std::vector<NeighborRecord> records;
    std::vector<double> eta_factors;
    std::vector<double> angle_factors;
    std::vector<double> g5_eta_factors;
    std::vector<double> g5_angle_factors;
    std::vector<std::int32_t> atom_species;  // species index of every atom of the structure

    std::size_t capacity_bytes() const {
        return scratch_bytes(records, eta_factors, angle_factors, g5_eta_factors, g5_angle_factors, atom_species);
    }
};

// Row layout: S radial blocks of B values (cutoff sum, then N2 G2 values, then N3 G3 values),
// followed by S (S + 1) / 2 pair blocks of N4 + N5 values each.
struct AcsfLayout {
    std::int64_t species;  // S
    std::int64_t n2, n3, n4, n5;
    std::int64_t radial_stride;  // B = 1 + N2 + N3
    std::int64_t features;       // F
};

// Local atom i of `task`; `atom_species` is indexed by the structure's own atom numbering.
void acsf_atom(const AcsfOptions& options, const AcsfLayout& layout, const AcsfTables& tables,
               const StructureTask& task, const std::int32_t* atom_species, std::int64_t i, double* row,
               AcsfScratch& scratch) {
    const double r_cut = options.r_cut;
    const std::int64_t B = layout.radial_stride;
    const std::int64_t N2 = layout.n2, N3 = layout.n3, N4 = layout.n4, N5 = layout.n5;
    const bool angular = N4 > 0 || N5 > 0;
    // Zeroed first because every value below is summed into; a species or pair with no neighbours
    // stays 0.
    std::fill(row, row + layout.features, 0.0);
    const NeighborView view = task.neighbors(i);
    std::vector<NeighborRecord>& records = scratch.records;
    records.clear();
    const double* g2 = options.g2_params.data();
    const double* g3 = options.g3_params.data();
    for (std::int64_t k = 0; k < view.count; ++k) {
        if (task.is_self(view, k, i)) continue;
        // Neighbour numbers are mapped to the structure's local numbering to look up the species;
        // s then selects the radial block.
        const std::int64_t s = atom_species[task.local_atom(view.neighbors[k])];
        const double d2 = view.distances_squared[k];
        const double r = std::sqrt(d2);
        const double f = cosine_cutoff(r, r_cut);
        double* block = row + s * B;
        // block[0] is the plain cutoff sum (G1).
        block[0] += f;
        for (std::int64_t m = 0; m < N2; ++m) {
            const double delta = r - g2[2 * m + 1];
            // g2 holds (eta, r_s) pairs, giving exp(-eta (r - r_s)^2) fc.
            block[1 + m] += std::exp(-g2[2 * m] * (delta * delta)) * f;
        }
        // G3 takes one parameter per function, giving cos(r * p) fc.
        for (std::int64_t m = 0; m < N3; ++m) block[1 + N2 + m] += std::cos(r * g3[m]) * f;
        if (angular) {
            const double* v = view.vectors + 3 * k;
            // Records are kept only when some angular function exists, so radial-only rows store
            // no neighbours.
            records.push_back({v[0], v[1], v[2], d2, r, f, s});
        }
    }
    if (!angular) return;

    // prepare_scratch sized these buffers to the distinct counts of these tables before this call.
    double* eta_factors = scratch.eta_factors.data();
    double* angle_factors = scratch.angle_factors.data();
    double* g5_eta_factors = scratch.g5_eta_factors.data();
    double* g5_angle_factors = scratch.g5_angle_factors.data();
    const std::size_t n_eta = tables.distinct_etas.size(), n_angle = tables.distinct_zeta_lambda.size();
    const std::size_t n5_eta = tables.g5_distinct_etas.size(), n5_angle = tables.g5_distinct_zeta_lambda.size();
    const std::int64_t pair_stride = N4 + N5;
    const std::int64_t pair_base = layout.species * B;
    const std::size_t count = records.size();
    // Each unordered neighbour pair is visited once, since k < j.
    for (std::size_t j = 1; j < count; ++j) {
        const NeighborRecord& a = records[j];
        // A zero-distance neighbour has no defined angle, so it is left out of every pair.
        if (a.r == 0.0) continue;
        for (std::size_t k = 0; k < j; ++k) {
            const NeighborRecord& b = records[k];
            if (b.r == 0.0) continue;
            const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
            const double r_jk = std::sqrt((dx * dx + dy * dy) + dz * dz);
            // q = r_ij^2 + r_ik^2 + r_jk^2, the G4 exponent argument.
            const double q = (a.d2 + b.d2) + r_jk * r_jk;
            const double f2 = a.fc * b.fc;
            double cos_theta = ((a.x * b.x + a.y * b.y) + a.z * b.z) / (a.r * b.r);
            // Rounded vectors can put the cosine one step outside [-1, 1].
            cos_theta = std::min(1.0, std::max(-1.0, cos_theta));
            // G4 also needs j and k within r_cut of each other; G5 below ignores r_jk.
            const bool inside = r_jk <= r_cut;
            const std::int64_t lo = std::min(a.species, b.species), hi = std::max(a.species, b.species);
            // Triangular index of the unordered species pair. For S = 2, (0,0) -> 0, (0,1) -> 1
            // and (1,1) -> 2; each block is pair_stride wide and follows the S radial blocks.
            double* block = row + pair_base + (lo + hi * (hi + 1) / 2) * pair_stride;
            if (inside && N4 > 0) {
                const double d = cosine_cutoff(r_jk, r_cut) * f2;
                // Each distinct (zeta, lambda) factor and each distinct eta factor is computed
                // once per pair; the functions then index into them.
                for (std::size_t v = 0; v < n_angle; ++v) {
                    const auto& zl = tables.distinct_zeta_lambda[v];
                    angle_factors[v] = angular_power((1.0 + zl.second * cos_theta) * 0.5, zl.first);
                }
                for (std::size_t u = 0; u < n_eta; ++u) eta_factors[u] = std::exp(-tables.distinct_etas[u] * q);
                for (std::int64_t m = 0; m < N4; ++m) {
                    // 2 ((1 + lambda cos)/2)^zeta equals 2^(1 - zeta) (1 + lambda cos)^zeta. For
                    // example, zeta 2, lambda 1 and cos 0 give 2 * 0.25 = 0.5.
                    block[m] += ((2.0 * angle_factors[tables.zeta_lambda_index[m]]) * eta_factors[tables.eta_index[m]]) * d;
                }
            }
            if (N5 > 0) {
                // G5 uses only r_ij^2 + r_ik^2 and the two neighbour cutoffs in f2, with no
                // third-side term.
                const double sum = a.d2 + b.d2;
                for (std::size_t u = 0; u < n5_eta; ++u) g5_eta_factors[u] = std::exp(-tables.g5_distinct_etas[u] * sum);
                for (std::size_t v = 0; v < n5_angle; ++v) {
                    const auto& zl = tables.g5_distinct_zeta_lambda[v];
                    g5_angle_factors[v] = angular_power((1.0 + zl.second * cos_theta) * 0.5, zl.first);
                }
                for (std::int64_t m = 0; m < N5; ++m) {
                    // G5 values follow the N4 G4 values inside the same pair block.
                    block[N4 + m] +=
                        ((2.0 * g5_angle_factors[tables.g5_zeta_lambda_index[m]]) * g5_eta_factors[tables.g5_eta_index[m]]) * f2;
                }
            }
        }
    }
}

// Resizes the factor buffers to this call's distinct counts, since a reused lease may carry
// buffers sized for other tables.
void prepare_scratch(AcsfScratch& scratch, const AcsfTables& tables) {
    scratch.eta_factors.resize(tables.distinct_etas.size());
    scratch.angle_factors.resize(tables.distinct_zeta_lambda.size());
    scratch.g5_eta_factors.resize(tables.g5_distinct_etas.size());
    scratch.g5_angle_factors.resize(tables.g5_distinct_zeta_lambda.size());
}

}  // namespace

// For example, S = 2 with counts (2, 1, 3, 1) gives 2 (1 + 2 + 1) + (2 * 4 * 3) / 2 = 8 + 12 = 20.
std::int64_t acsf_feature_count(const AcsfOptions& o) {
    const std::int64_t S = static_cast<std::int64_t>(o.species.size());
    const CheckedSize& f = feature_size;
    const std::int64_t radial = f.mul(S, f.add(f.add(1, o.n_g2), o.n_g3));
    // The product is formed before halving, so it must fit in 64 bits. S (S + 1) is always even,
    // so the division is exact.
    const std::int64_t angular = f.mul(f.mul(S, f.add(o.n_g4, o.n_g5)), f.add(S, 1)) / 2;
    return f.add(radial, angular);
}

namespace {

// A term's count and its parameter list (`per` values a function), with the messages refusing them.
struct TermCount {
    std::int64_t count;
    std::size_t values;
    std::size_t per;
    const char* negative;
    const char* length;
};

// One entry for each of G2, G3, G4 and G5, so the consistency check and validation apply the same
// length rules.
std::array<TermCount, 4> term_counts(const AcsfOptions& o) {
    return {{{o.n_g2, o.g2_params.size(), 2, "invalid ACSF parameters: n_g2 must not be negative",
              "invalid ACSF parameters: g2_params must hold 2 x n_g2 values"},
             {o.n_g3, o.g3_params.size(), 1, "invalid ACSF parameters: n_g3 must not be negative",
              "invalid ACSF parameters: g3_params must hold n_g3 values"},
             {o.n_g4, o.g4_params.size(), 3, "invalid ACSF parameters: n_g4 must not be negative",
              "invalid ACSF parameters: g4_params must hold 3 x n_g4 values"},
             {o.n_g5, o.g5_params.size(), 3, "invalid ACSF parameters: n_g5 must not be negative",
              "invalid ACSF parameters: g5_params must hold 3 x n_g5 values"}}};
}

}  // namespace

// Non-throwing form used by result_shape: any negative count or mismatched length gives false.
bool acsf_counts_consistent(const AcsfOptions& o) {
    for (const TermCount& t : term_counts(o)) {
        if (!length_matches(t.values, t.count, t.per)) return false;
    }
    return true;
}

void validate_acsf_options(const AcsfOptions& o) {
    // Written as !(r_cut > 0.0) so that NaN is refused as well.
    if (!(o.r_cut > 0.0) || !is_finite_value(o.r_cut)) {
        fail("invalid ACSF parameters: r_cut must be finite and positive");
    }
    // Lengths are settled here, so the strided loops below only read k + 1 inside a complete pair
    // or triple.
    for (const TermCount& t : term_counts(o)) {
        if (t.count < 0) fail(t.negative);
        if (!length_matches(t.values, t.count, t.per)) fail(t.length);
    }
    if (o.num_threads < 0) fail("invalid ACSF parameters: num_threads must not be negative");
    // G2 and G4 are checked before the finiteness of G3 and G5, so a G4 error is reported ahead of
    // a NaN in g3_params.
    if (!all_finite(o.g2_params)) fail("ACSF parameters must be finite");
    for (std::size_t k = 0; k < o.g2_params.size(); k += 2) {
        // Only the even positions, the G2 etas, must be positive; the r_s values after them may be
        // zero or negative.
        if (!(o.g2_params[k] > 0.0)) fail("ACSF G2 eta parameters must be positive");
    }
    if (!all_finite(o.g4_params)) fail("ACSF parameters must be finite");
    for (std::size_t k = 0; k < o.g4_params.size(); k += 3) {
        // lambda only needs to be finite here, subject to the integer-zeta rule that follows.
        if (!(o.g4_params[k] > 0.0) || !(o.g4_params[k + 1] > 0.0)) fail("ACSF G4 eta and zeta parameters must be positive");
    }
    if (!angular_bases_stay_real(o.g4_params)) fail("ACSF G4 parameters with |lambda| > 1 need an integer zeta");
    if (!all_finite(o.g3_params)) fail("ACSF parameters must be finite");
    if (!all_finite(o.g5_params)) fail("ACSF parameters must be finite");
    for (std::size_t k = 0; k < o.g5_params.size(); k += 3) {
        if (!(o.g5_params[k] > 0.0) || !(o.g5_params[k + 1] > 0.0)) fail("ACSF G5 eta and zeta parameters must be positive");
    }
    if (!angular_bases_stay_real(o.g5_params)) fail("ACSF G5 parameters with |lambda| > 1 need an integer zeta");
}

// acsf_atom indexes these tables by the G4 or G5 function number m, so each params list must match
// its count.
AcsfTables build_acsf_tables(const AcsfOptions& o) {
    AcsfTables t;
    dedup(o.g4_params, o.n_g4, t.distinct_etas, t.distinct_zeta_lambda, t.eta_index, t.zeta_lambda_index);
    dedup(o.g5_params, o.n_g5, t.g5_distinct_etas, t.g5_distinct_zeta_lambda, t.g5_eta_index, t.g5_zeta_lambda_index);
    t.species_index = build_species_index(o.species);
    return t;
}

void compute_acsf_structure(const StructureTask& task, const AcsfOptions& options, const AcsfTables& tables,
                            double* out) {
    AcsfLayout layout;
    layout.species = static_cast<std::int64_t>(options.species.size());
    layout.n2 = options.n_g2;
    layout.n3 = options.n_g3;
    layout.n4 = options.n_g4;
    layout.n5 = options.n_g5;
    layout.radial_stride = 1 + layout.n2 + layout.n3;
    // The row stride in out, equal to the calculator's feature count.
    layout.features = acsf_feature_count(options);

    // Species index of every atom once, instead of a map lookup per neighbour entry.
    const ScratchLease<AcsfScratch> own;
    // This lease holds the species array, which the atom lambda below only reads.
    own->atom_species.resize(static_cast<std::size_t>(task.count));
    atom_species_indices(task.batch, tables.species_index, task.first.value, task.count, own->atom_species.data());
    const std::int32_t* atom_species = own->atom_species.data();
    task.for_each_atom([&](std::int64_t i) {
        // A lease is taken for each atom call, and its factor buffers are resized for these tables
        // before acsf_atom reads them.
        const ScratchLease<AcsfScratch> scratch;
        prepare_scratch(*scratch, tables);
        // out already points at the structure's first row, so local atom i starts i * F values
        // later.
        acsf_atom(options, layout, tables, task, atom_species, i, out + i * layout.features, *scratch);
    });
}

BatchPlan acsf_batch_plan(const AcsfOptions& o) {
    BatchPlan plan;
    plan.preamble.batch = BatchRule::calculators;
    plan.preamble.control = ControlRule::reset;
    plan.cutoff = o.r_cut;
    plan.num_threads = o.num_threads;
    // Measured (bench/bench_threads.py --threshold): radial rows alone cost about 2.5 us per atom
    // at 6 angstrom, so a thread pays for its start from about 32 atoms; rows with angular
    // functions cost some 60 us per atom, and two atoms per thread already pay.
    plan.min_atoms_per_thread = o.n_g4 > 0 || o.n_g5 > 0 ? 2 : 32;
    return plan;
}

ResultShape AcsfCalculator::result_shape(const StructureBatch& batch) const {
    // Inconsistent counts give the empty placeholder shape instead of reaching feature_count() on
    // their values.
    if (!acsf_counts_consistent(options())) return {};
    // acsf_atom writes its whole row (zeroed first, then summed into).
    return {batch.n_atoms, feature_count(), UnwrittenPart::rows_outside_structures};
}

void AcsfCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) const {
    const AcsfOptions& o = options();
    BatchPlan plan = acsf_batch_plan(o);
    plan.preamble.calculator = closed_check(CloseCheckOrder::lock_then_check, "ACSF calculator is closed");
    // Filled by checks; the kernel lambda dereferences it, so checks must have run before any
    // structure is computed.
    std::optional<AcsfTables> tables;
    const auto checks = [&] {
        validate_batch_species(batch, o.species);
        validate_acsf_options(o);
        tables.emplace(build_acsf_tables(o));
    };
    // Set by prepare and read by the kernel to find each structure's first row.
    std::int64_t F = 0;
    const auto prepare = [&] { F = acsf_feature_count(o); };
    plan.output = {out, result_shape(batch)};
    run_structures(batch, plan, control, CallChecks{checks}, prepare, [&](const StructureTask& task) {
        // Offsets out by the structure's first atom times F; compute_acsf_structure then offsets
        // per local atom.
        compute_acsf_structure(task, o, *tables, out + task.first.value * F);
    });
}

}  // namespace orbiquant
