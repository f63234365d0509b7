// SOAP-turbo options, feature counts, per-call tables and the orchestration of compute().

#include "local/soap_turbo.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/result_clearing.hpp"
#include "core/dense_symmetric.hpp"
#include "core/fail.hpp"

namespace orbiquant {

namespace {

// Shared by the feature-count check and the buffer-size check in compute.
const char* const kFeatureCountTooLarge = "SOAPTurbo feature count is too large";
// 500 radial functions over every species: a spectrum of 21 MiB per worker at l_max 20.
constexpr std::int64_t kMaxTotalRadial = 500;

// The three-character "a_b" texts; the digits are read only after the length check.
bool is_ab_text(const std::string& c) {
    // For example "1_2" passes, while "1_3" and "12" do not. The size test comes first, so c[2] is
    // in range.
    return c.size() == 3 && c[1] == '_' && c[0] >= '0' && c[0] <= '2' && c[2] >= '0' && c[2] <= '2';
}

// First radial index of every species block that lies inside [0, m), without repeats
// (blocks of a record compute() would refuse may be empty or negative).
std::vector<std::int64_t> block_starts(const std::vector<int>& alpha_max, std::int64_t m, CheckedCount& count) {
    // Example alpha_max {3, 4, 2}, m 9: offsets 0, 3, 7 are all kept. With {0, 4} both offsets are
    // 0 and the repeat is dropped; negative offsets are skipped. Sums go through count, whose ok
    // flag the caller reads.
    std::vector<std::int64_t> starts;
    std::int64_t offset = 0;
    for (std::size_t t = 0; t < alpha_max.size(); ++t) {
        if (t > 0) offset = count.add(offset, alpha_max[t - 1]);
        if (offset >= 0 && offset < m) starts.push_back(offset);
    }
    // unique only removes neighbours, so the sort puts repeats side by side first.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

bool finite(double v) { return is_finite_value(v); }

}  // namespace

std::string normalize_option_text(const std::string& text) {
    std::string out(text);
    // The cast through unsigned char keeps tolower's argument nonnegative.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // "None", "OFF" and the empty text all mean no compression.
    if (out == "none" || out == "off") out.clear();
    return out;
}

void check_per_species_values(std::size_t count, const std::vector<double>& values, const char* name) {
    if (values.size() != count) {
        throw std::invalid_argument(std::string("SOAPTurbo ") + name + " must have one value per species");
    }
    for (double v : values) {
        if (!finite(v)) throw std::invalid_argument(std::string("SOAPTurbo ") + name + " must be finite");
    }
}

bool soap_turbo_feature_count_checked(const SoapTurboOptions& o, std::int64_t& out) {
    out = 0;
    // No species: zero features, which counts as success.
    if (o.alpha_max.empty()) return true;
    CheckedCount k;
    std::int64_t m = 0;
    // m is the total radial count over all species; A is the first species' count, used by the a_b
    // modes for every species.
    for (int a : o.alpha_max) m = k.add(m, a);
    const std::int64_t L = k.add(o.l_max, 1);
    const std::int64_t S = static_cast<std::int64_t>(o.species.size());
    const std::int64_t A = o.alpha_max[0];
    const std::string c = normalize_option_text(o.compression);
    std::int64_t pairs = 0;
    if (c.empty()) {
        // Uncompressed: one feature per pair p <= q of radial indices, per degree.
        pairs = k.triangle(m);
    } else if (c == "trivial") {
        // Pairs with p or q a block start: all pairs minus those among the other indices.
        if (m > 0) {
            // Example alpha_max {3, 4, 2}: m 9, starts 0, 3, 7, six other indices, so 45 - 21 = 24
            // pairs.
            const std::vector<std::int64_t> starts = block_starts(o.alpha_max, m, k);
            const std::int64_t others = m - static_cast<std::int64_t>(starts.size());
            pairs = k.triangle(m) - k.triangle(others);
        }
    } else if (is_ab_text(c)) {
        const int a = c[0] - '0', b = c[2] - '0';
        // The digits a and b pick one of nine counts through 3a + b; for example "1_1" is mode 4
        // with A * S pairs.
        switch (3 * a + b) {
            case 0: pairs = 1; break;
            case 1: pairs = S; break;
            case 2: pairs = k.triangle(S); break;
            case 3: pairs = A; break;
            case 4: pairs = k.mul(A, S); break;
            case 5: pairs = k.mul(A, k.mul(S, S)); break;
            case 6: pairs = k.triangle(A); break;
            case 7: pairs = k.mul(k.mul(A, A), S); break;
            // Only "2_2" reaches the default, since both digits are at most 2.
            default: pairs = k.triangle(k.mul(S, A)); break;
        }
    }
    const std::int64_t f = k.mul(pairs, L);
    // Any overflow in the checked sums or products fails the whole count, and out stays 0.
    if (!k.ok) return false;
    out = f;
    return true;
}

std::int64_t soap_turbo_feature_count(const SoapTurboOptions& options) {
    std::int64_t f = 0;
    if (!soap_turbo_feature_count_checked(options, f)) throw std::overflow_error(kFeatureCountTooLarge);
    return f;
}

void validate_soap_turbo_options(const SoapTurboOptions& o) {
    const std::size_t S = o.species.size();
    if (S == 0 || S != o.alpha_max.size()) fail("SOAPTurbo species and alpha_max must have the same non-zero length");
    if (o.l_max < 0 || o.l_max > 20) fail("invalid SOAPTurbo parameters: l_max must be in 0..20");
    if (!finite(o.rcut_hard) || !(o.rcut_hard > 0.0)) {
        fail("invalid SOAPTurbo parameters: rcut_hard must be finite and positive");
    }
    if (!finite(o.rcut_soft) || !(o.rcut_soft > 0.0)) {
        fail("invalid SOAPTurbo parameters: rcut_soft must be finite and positive");
    }
    if (o.rcut_soft > o.rcut_hard) fail("invalid SOAPTurbo parameters: rcut_soft must not exceed rcut_hard");
    if (!finite(o.nf) || !(o.nf > 0.0)) fail("invalid SOAPTurbo parameters: nf must be finite and positive");
    if (o.basis != 0 && o.basis != 1) fail("invalid SOAPTurbo parameters: basis must be 0 or 1");
    if (o.radial_enhancement < 0 || o.radial_enhancement > 2) {
        fail("invalid SOAPTurbo parameters: radial_enhancement must be 0, 1 or 2");
    }
    // basis 1 allows one more radial function per species.
    const int alpha_limit = o.basis == 1 ? 11 : 10;
    for (int a : o.alpha_max) {
        if (a <= 0 || a > alpha_limit) fail("SOAPTurbo alpha_max exceeds the upstream stable range");
    }
    // Each worker holds the uncompressed spectrum, quadratic in the total radial count.
    std::int64_t total_radial = 0;
    // At most 11 per species, summed in 64 bits.
    for (int a : o.alpha_max) total_radial += a;
    check_at_most(total_radial, kMaxTotalRadial, "SOAPTurbo sum of alpha_max");
    check_per_species_values(S, o.atom_sigma_r, "atom_sigma_r");
    check_per_species_values(S, o.atom_sigma_r_scaling, "atom_sigma_r_scaling");
    check_per_species_values(S, o.atom_sigma_t, "atom_sigma_t");
    check_per_species_values(S, o.atom_sigma_t_scaling, "atom_sigma_t_scaling");
    check_per_species_values(S, o.amplitude_scaling, "amplitude_scaling");
    check_per_species_values(S, o.central_weight, "central_weight");
    for (std::size_t t = 0; t < S; ++t) {
        // Both widths are linear in the distance: positive at 0 and at rcut_hard means
        // positive over the whole cutoff sphere.
        if (o.atom_sigma_r[t] <= 0.0 || o.atom_sigma_t[t] <= 0.0 ||
            o.atom_sigma_r[t] + o.rcut_hard * o.atom_sigma_r_scaling[t] <= 0.0 ||
            o.atom_sigma_t[t] + o.rcut_hard * o.atom_sigma_t_scaling[t] <= 0.0 || o.amplitude_scaling[t] < 0.0) {
            fail("SOAPTurbo species parameters must remain positive and finite");
        }
    }
    const std::string c = normalize_option_text(o.compression);
    if (!c.empty() && c != "trivial" && !is_ab_text(c)) {
        fail("SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2");
    }
    // The a_b modes take alpha_max[0] as the size of every species block.
    if (is_ab_text(c)) {
        for (int a : o.alpha_max) {
            if (a != o.alpha_max[0]) fail("SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max");
        }
    }
    for (int z : o.central_species) {
        if (std::find(o.species.begin(), o.species.end(), z) == o.species.end()) {
            fail("SOAPTurbo central_species must be contained in species");
        }
    }
}

SoapTurboSpeciesBasis build_soap_turbo_species_basis(const SoapTurboOptions& o, std::size_t t) {
    SoapTurboSpeciesBasis basis;
    const std::int32_t alpha = o.alpha_max[t];
    basis.alpha_max = alpha;
    basis.with_gaussian = o.basis == 1;
    // The width is stored relative to rcut_hard.
    basis.sigma = o.atom_sigma_r[t] / o.rcut_hard;
    // With the Gaussian, the last function is not a polynomial: only the first alpha - 1 take the
    // polynomial overlap.
    const std::int32_t np = basis.with_gaussian ? alpha - 1 : alpha;

    SquareMatrix overlap;
    overlap.n = alpha;
    overlap.values.assign(static_cast<std::size_t>(alpha) * static_cast<std::size_t>(alpha), 0.0);
    for (std::int32_t i = 0; i < np; ++i) {
        for (std::int32_t j = 0; j < np; ++j) {
            // Overlap sqrt((2i+7)(2j+7)) / (i+j+7); i 0, j 1 gives sqrt(63) / 8, about 0.992. The
            // product is formed in 64 bits.
            const std::int64_t product = static_cast<std::int64_t>(2 * i + 7) * (2 * j + 7);
            overlap.values[i * alpha + j] = std::sqrt(static_cast<double>(product)) / static_cast<double>(i + j + 7);
        }
        // The formula already gives 1 on the diagonal; setting it exactly avoids rounding.
        overlap.values[i * alpha + i] = 1.0;
    }
    if (basis.with_gaussian) {
        const std::vector<double> cg = soap_turbo_central_coefficients(basis);
        const std::int32_t g = alpha - 1;
        for (std::int32_t i = 0; i < alpha; ++i) {
            // Row and column alpha - 1 carry the central coefficients, its diagonal included.
            overlap.values[g * alpha + i] = cg[i];
            overlap.values[i * alpha + g] = cg[i];
        }
    }
    // The orthonormaliser is the inverse square root of the overlap.
    basis.orthonormalizer = inverse_sqrt_symmetric(overlap).values;
    return basis;
}

SoapTurboCompressionMap build_soap_turbo_compression_map(const SoapTurboOptions& o, const std::string& c) {
    std::int64_t m = 0;
    for (int a : o.alpha_max) m += a;
    const std::int64_t L = static_cast<std::int64_t>(o.l_max) + 1;
    SoapTurboCompressionMap map;
    if (c.empty()) {
        map.resize(static_cast<std::size_t>(m * (m + 1) / 2 * L));
        // Identity map: each feature reads one uncompressed index with weight 1.
        for (std::size_t f = 0; f < map.size(); ++f) map[f].push_back({static_cast<std::int64_t>(f), 1.0});
        return map;
    }
    if (c == "trivial") {
        // Marks the first radial index of each species block.
        std::vector<unsigned char> is_start(static_cast<std::size_t>(m), 0);
        std::int64_t offset = 0;
        for (std::size_t t = 0; t + 1 < o.alpha_max.size(); ++t) {
            is_start[offset] = 1;
            offset += o.alpha_max[t];
        }
        // The last block's start is set after the loop; it is in range because validation requires
        // a positive last alpha_max.
        is_start[offset] = 1;
        std::int64_t i = 0;
        for (std::int64_t p = 0; p < m; ++p) {
            // i walks the uncompressed layout, L per pair, skipped pairs included, so each kept
            // feature reads its uncompressed index. Example alpha_max {2, 2}, L 1: 7 of the 10
            // pairs are kept.
            for (std::int64_t q = p; q < m; ++q, i += L) {
                // Only pairs with a block start on either side are kept.
                if (!is_start[p] && !is_start[q]) continue;
                for (std::int64_t l = 0; l < L; ++l) map.push_back({{i + l, 1.0}});
            }
        }
        return map;
    }

    const std::int64_t S = static_cast<std::int64_t>(o.species.size());
    const std::int64_t A = o.alpha_max[0];
    const int a = c[0] - '0', b = c[2] - '0';
    const int mode = 3 * a + b;
    // Class of the first factor u(p), of the second v(q), the range V of v, and K for the
    // symmetric modes (0 otherwise).
    auto u = [&](std::int64_t p) -> std::int64_t {
        switch (mode) {
            case 0: return 0;
            case 1: case 2: return p / A;
            case 3: case 6: return p % A;
            default: return p;
        }
    };
    auto v = [&](std::int64_t q) -> std::int64_t {
        switch (mode) {
            case 2: case 5: return q / A;
            case 6: case 7: return q % A;
            case 8: return q;
            default: return 0;
        }
    };
    std::int64_t V = 1, K = 0;
    switch (mode) {
        case 0: K = 1; break;
        case 2: V = S; K = S; break;
        case 5: V = S; break;
        case 6: V = A; K = A; break;
        case 7: V = A; break;
        case 8: V = S * A; K = S * A; break;
        default: break;
    }
    std::int64_t features = 0;
    if (K > 0) {
        // Symmetric modes store the unordered class pairs as a packed upper triangle of K classes.
        features = K * (K + 1) / 2 * L;
    } else {
        // Other modes count (u, v) classes: mode 1 S, mode 3 A, mode 4 m, mode 5 m * S, mode 7 m *
        // A, each times L.
        features = (mode == 1 ? S : mode == 3 ? A : mode == 4 ? m : mode == 5 ? m * S : m * A) * L;
    }
    map.resize(static_cast<std::size_t>(features));
    const double sqrt2 = 1.4142135623730951;
    const double half_sqrt2 = 0.7071067811865475;
    std::int64_t i = 0;
    for (std::int64_t p = 0; p < m; ++p) {
        for (std::int64_t q = p; q < m; ++q) {
            for (std::int64_t l = 0; l < L; ++l, ++i) {
                if (K > 0) {
                    const std::int64_t lo = std::min(u(p), u(q)), hi = std::max(u(p), u(q));
                    // An off-diagonal pair p != q falling in a single class is weighted sqrt 2.
                    const double w = (p != q && lo == hi) ? sqrt2 : 1.0;
                    // Packed index of (lo, hi) is lo(2K + 1 - lo) / 2 + hi - lo; for K 3, (0, 2)
                    // gives 2, (1, 1) gives 3 and (2, 2) gives 5.
                    map[(lo * (2 * K + 1 - lo) / 2 + (hi - lo)) * L + l].push_back({i, w});
                } else if (p == q) {
                    // A diagonal pair goes to a single class with weight 1.
                    map[(u(p) * V + v(p)) * L + l].push_back({i, 1.0});
                } else {
                    // A pair p < q feeds both class (u(p), v(q)) and class (u(q), v(p)).
                    const std::int64_t e1 = u(p) * V + v(q), e2 = u(q) * V + v(p);
                    // When both are the same class it gets weight sqrt 2; otherwise each class
                    // gets half of that.
                    if (e1 == e2) {
                        map[e1 * L + l].push_back({i, sqrt2});
                    } else {
                        map[e1 * L + l].push_back({i, half_sqrt2});
                        map[e2 * L + l].push_back({i, half_sqrt2});
                    }
                }
            }
        }
    }
    return map;
}

ResultShape SoapTurboCalculator::result_shape(const StructureBatch& batch) const {
    // Options compute() refuses size no result: its checks report them, before any allocation.
    if (!passes([&] { validate_soap_turbo_options(options()); })) return {};
    std::int64_t features = 0;
    // An overflowing count also gives an empty shape.
    if (!soap_turbo_feature_count_checked(options(), features) || features < 0) return {};
    // The kernel writes the whole row of each atom of a structure (zeros for a species that is
    // not central).
    return {batch.n_atoms, features, UnwrittenPart::rows_outside_structures};
}

void SoapTurboCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) const {
    const SoapTurboOptions& o = options();
    std::int64_t F = 0;
    SoapTurboTables task;
    const auto options_checks = [&] { validate_soap_turbo_options(o); };
    const auto species_checks = [&] {
        // Each atom's species is checked against the species list.
        task.atom_species = checked_atom_species(batch, o.species);
        // Valid options size the result by result_shape() unless the count overflows, which
        // only an enormous species list can do: then the placeholder came and this throws.
        F = soap_turbo_feature_count(o);
        // The workers' buffers: the uncompressed spectrum and the coefficients, in checked sizes.
        CheckedCount k;
        std::int64_t m = 0;
        for (int a : o.alpha_max) m = k.add(m, a);
        const std::int64_t L = static_cast<std::int64_t>(o.l_max) + 1;
        // Per worker, triangle(m) * L doubles: m 500 and L 21 give 125250 * 21 * 8, about 21 MB.
        const std::int64_t spectrum_bytes = k.mul(k.mul(k.triangle(m), L), sizeof(double));
        // Each radial index holds L(L + 1) / 2 complex coefficients.
        const std::int64_t coefficient_bytes = k.mul(k.mul(m, L * (L + 1) / 2), sizeof(std::complex<double>));
        if (!k.ok || spectrum_bytes > PTRDIFF_MAX || coefficient_bytes > PTRDIFF_MAX) {
            throw std::overflow_error(kFeatureCountTooLarge);
        }
        task.compression = build_soap_turbo_compression_map(o, normalize_option_text(o.compression));
        // The map must hold exactly F features, the width of each output row.
        if (static_cast<std::int64_t>(task.compression.size()) != F) {
            throw std::logic_error("internal SOAPTurbo feature layout mismatch");
        }
    };
    // After the reset: the bases, whose eigensolver can fail.
    const auto tables = [&] {
        const std::size_t S = o.species.size();
        task.options = &o;
        task.species_index = build_species_index(o.species);
        // An empty central_species makes every species central.
        task.central_mask.assign(S, o.central_species.empty() ? 1 : 0);
        // options_checks already required each central species to be listed in species.
        for (int z : o.central_species) task.central_mask[task.species_index.at(z)] = 1;
        task.bases.reserve(S);
        for (std::size_t t = 0; t < S; ++t) task.bases.push_back(build_soap_turbo_species_basis(o, t));
        task.block_offsets.assign(S + 1, 0);
        // Prefix sums: {3, 4, 2} gives 0, 3, 7, 9, and total_radial is 9.
        for (std::size_t t = 0; t < S; ++t) task.block_offsets[t + 1] = task.block_offsets[t] + o.alpha_max[t];
        task.total_radial = task.block_offsets[S];
        const std::int64_t L = static_cast<std::int64_t>(o.l_max) + 1;
        // l_max 2 gives 3 * 4 / 2 = 6.
        task.n_lm = L * (L + 1) / 2;
        task.output = out;
        // F was set by species_checks, so that stage must run before this one.
        task.feature_count = F;
        task.central_coefficients.resize(S);
        // Central coefficients exist only for basis 1; otherwise each species' vector stays empty.
        if (o.basis == 1) {
            for (std::size_t t = 0; t < S; ++t) {
                task.central_coefficients[t] = soap_turbo_central_coefficients(task.bases[t]);
            }
        }
        task.lm_norms = soap_turbo_lm_norms(o.l_max);
    };
    // Dispatches on the stage number: 0 the options, 1 the species and sizes, 2 the tables.
    const auto checks = [&](int k) {
        if (k == 0) options_checks();
        if (k == 1) species_checks();
        if (k == 2) tables();
    };
    BatchPlan plan = batch_list_plan(StructureSchedule::batch_list_first, o.rcut_hard, o.num_threads);
    // Offsets and positions only: cells and flags are left to the neighbour search. A batch without
    // atoms ends before the reset.
    plan.preamble = CallPreamble{closed_check(CloseCheckOrder::check_then_lock, "SOAPTurbo calculator is closed"),
                                 BatchRule::offsets_and_positions, ControlRule::reset,
                                 {CallStep::checks, CallStep::batch, CallStep::checks, CallStep::end_without_atoms,
                                  CallStep::control, CallStep::checks}};
    // The output is sized as result_shape reports for this batch.
    plan.output = {out, result_shape(batch)};
    // One batch list at rcut_hard, then the structures, a large one with its atoms over the team.
    run_structures(batch, plan, control, CallChecks{checks},
                   [&](const StructureTask& structure) { soap_turbo_compute_structure(task, structure); });
}

}  // namespace orbiquant
