/*
 * Validates SOAP options, builds the read-only tables of one call, and computes feature rows for
 * each structure of a batch. compute runs the species, option and table checks first, then hands
 * each structure task to compute_soap_structure. Each structure maps its atoms to species indices,
 * expands every atom into coefficients in a leased workspace, and then does one of three things:
 * it writes one power spectrum per atom, averages the coefficients before a single spectrum
 * (inner), or averages the per-atom spectra (outer). Averages are summed per chunk and the chunk
 * sums are joined in chunk order, so the rows do not depend on the thread count. Each table set
 * carries a fresh call_id, and a workspace's radial caches are bound against it.
 */
#include "local/soap.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/log_gamma.hpp"
#include "core/result_clearing.hpp"
#include "core/math_constants.hpp"
#include "core/parallel.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

namespace {

// Every step of soap_feature_count goes through this checked arithmetic, so an oversized count is
// reported with this message instead of wrapping.
constexpr CheckedSize feature_size{"SOAP feature count is too large"};

// len == a * b (* c), compared without an overflowing product.
bool length_is(std::size_t len, std::int64_t a, std::int64_t b, std::int64_t c = 1) {
    std::int64_t ab, abc;
    // A negative factor or an overflowing product gives false. For example, len 12 with a = 3 and
    // b = 4 gives true.
    if (a < 0 || b < 0 || c < 0 || !checked_mul(a, b, ab) || !checked_mul(ab, c, abc)) return false;
    // abc is non-negative here, so the unsigned comparison is exact.
    return static_cast<std::uint64_t>(abc) == static_cast<std::uint64_t>(len);
}

// Folds v into seed with shifts of the seed itself, so the result depends on the order of the
// values.
void mix(std::uint64_t& seed, std::uint64_t v) { seed ^= v + (seed << 6) + (seed >> 2); }

void mix_int(std::uint64_t& seed, int value) {
    // The int passes through uint32 so that negative values wrap to fixed bits before the constant
    // offset is added.
    const std::uint32_t v = static_cast<std::uint32_t>(value) + 0x9e3779b9u;
    mix(seed, v);
}

void mix_doubles(std::uint64_t& seed, const std::vector<double>& values) {
    const std::hash<double> h;
    // Each double is hashed and mixed in sequence order.
    for (const double d : values) mix(seed, static_cast<std::uint64_t>(h(d)));
}

// Seeds a key from sigma, l_max and n_max, the parameters that both radial bases share.
std::uint64_t key_seed(const SoapOptions& o) {
    std::uint64_t seed = static_cast<std::uint64_t>(std::hash<double>{}(o.sigma));
    mix_int(seed, o.l_max);
    mix_int(seed, o.n_max);
    return seed;
}

// The exact values behind a hashed key, in the order sigma, l_max, n_max, then a, then b. A cache
// uses them to confirm a match that the hash alone could not prove.
std::vector<double> key_values(const SoapOptions& o, const std::vector<double>& a, const std::vector<double>* b) {
    std::vector<double> v{o.sigma, static_cast<double>(o.l_max), static_cast<double>(o.n_max)};
    v.insert(v.end(), a.begin(), a.end());
    if (b) v.insert(v.end(), b->begin(), b->end());
    return v;
}

// Ids start at 1, so a table set built here never carries the default call_id of 0.
std::atomic<std::uint64_t> next_call_id{1};

}  // namespace

// Worked example with N = 2, L = 3 and S = 2. Summed species gives N(N+1)/2 · L = 3 · 3 = 9.
// Species by summed gives S·N·N·L = 24. Same species gives S·N(N+1)/2 · L = 18. The full case
// (default) uses sn = S·N = 4, so sn(sn+1)/2 · L = 10 · 3 = 30. Each halving is exact because the
// product of two consecutive integers is even.
std::int64_t soap_feature_count(const SoapOptions& o) {
    const std::int64_t S = static_cast<std::int64_t>(o.species.size());
    const std::int64_t N = o.n_max;
    // L counts the orders l = 0 .. l_max.
    const std::int64_t L = static_cast<std::int64_t>(o.l_max) + 1;
    switch (o.compression) {
        case soap_summed_species:
            return feature_size.mul(feature_size.mul(N, feature_size.add(N, 1)) / 2, L);
        case soap_species_by_summed:
            return feature_size.mul(feature_size.mul(feature_size.mul(S, N), N), L);
        case soap_same_species:
            return feature_size.mul(feature_size.mul(feature_size.mul(S, N), feature_size.add(N, 1)) / 2,
                                    L);
        default: {
            const std::int64_t sn = feature_size.mul(S, N);
            return feature_size.mul(feature_size.mul(sn, feature_size.add(sn, 1)) / 2, L);
        }
    }
}

// Rules are tested in a fixed order and the first failure is returned. Later tests rely on earlier
// ones, such as the sizes being checked before the cutoff weight is evaluated.
const char* soap_option_error(const SoapOptions& o) {
    const std::int64_t N = o.n_max;
    const std::int64_t L = static_cast<std::int64_t>(o.l_max) + 1;
    // The negated comparison also rejects NaN, which fails every ordered comparison.
    if (!is_finite_value(o.r_cut) || !(o.r_cut > 0.0)) {
        return "invalid SOAP parameters: r_cut must be finite and positive";
    }
    if (!is_finite_value(o.sigma) || !(o.sigma > 0.0)) {
        return "invalid SOAP parameters: sigma must be finite and positive";
    }
    if (o.n_max < 1) return "invalid SOAP parameters: n_max must be at least 1";
    if (o.l_max < 0 || o.l_max > 20) return "invalid SOAP parameters: l_max must be in 0..20";
    if (o.num_threads < 0) return "invalid SOAP parameters: num_threads must not be negative";
    if (o.radial_basis != soap_gto && o.radial_basis != soap_polynomial) {
        return "invalid SOAP parameters: radial_basis must be 0 or 1";
    }
    if (o.compression < 0 || o.compression > 3) return "invalid SOAP parameters: compression must be in 0..3";
    if (o.species_weights.size() != o.species.size()) {
        return "invalid SOAP parameters: species_weights must have one entry per species";
    }
    if (o.radial_basis == soap_polynomial) {
        const std::size_t G = o.radial_grid.size();
        if (G < 2) return "invalid SOAP polynomial radial basis size: radial_grid must have at least 2 points";
        if (o.radial_weights.size() != G) {
            return "invalid SOAP polynomial radial basis size: radial_weights must have one entry per grid point";
        }
        // radial_values is n-major, n_max rows of G grid values, matching the n·G + g indexing in
        // build_soap_tables.
        if (!length_is(o.radial_values.size(), N, static_cast<std::int64_t>(G))) {
            return "invalid SOAP polynomial radial basis size: radial_values must hold n_max x grid points values";
        }
    } else if (!length_is(o.alphas.size(), N, L)) {
        return "invalid SOAP radial basis size: alphas must hold n_max x (l_max + 1) values";
    } else if (!length_is(o.betas.size(), N, N, L)) {
        return "invalid SOAP radial basis size: betas must hold n_max x n_max x (l_max + 1) values";
    }
    // These finiteness tests run for both bases, so the arrays of the unused basis must be finite
    // too.
    if (!all_finite(o.alphas) || !all_finite(o.betas)) return "SOAP radial basis must be finite";
    // Each grid point must lie in 0 .. r_cut.
    for (const double g : o.radial_grid) {
        if (!is_finite_value(g) || !(g >= 0.0) || !(g <= o.r_cut)) return "SOAP polynomial radial grid must be finite and in range";
    }
    for (const double w : o.radial_weights) {
        if (!is_finite_value(w) || !(w > 0.0)) return "SOAP polynomial radial weights must be positive and finite";
    }
    if (!all_finite(o.radial_values)) return "SOAP polynomial radial basis must be finite";
    if (!all_finite(o.species_weights)) return "SOAP species weights must be finite";
    if (o.weighting_has_function) {
        const bool known = o.weighting_function == soap_weight_poly || o.weighting_function == soap_weight_pow ||
                           o.weighting_function == soap_weight_exp;
        if (!known) return "invalid SOAP weighting parameters: weighting_function must be 1, 2 or 3";
        if (!is_finite_value(o.weighting_r0) || !(o.weighting_r0 > 0.0)) {
            return "invalid SOAP weighting parameters: weighting_r0 must be finite and positive";
        }
        if (!is_finite_value(o.weighting_c) || !(o.weighting_c >= 0.0)) {
            return "invalid SOAP weighting parameters: weighting_c must be finite and non-negative";
        }
        if (!is_finite_value(o.weighting_d) || !(o.weighting_d >= 0.0)) {
            return "invalid SOAP weighting parameters: weighting_d must be finite and non-negative";
        }
        if (!is_finite_value(o.weighting_m) || !(o.weighting_m >= 0.0)) {
            return "invalid SOAP weighting parameters: weighting_m must be finite and non-negative";
        }
    }
    // The w0 rule applies whether or not a weighting function is set.
    if (o.weighting_has_w0 && (!is_finite_value(o.weighting_w0) || !(o.weighting_w0 >= 0.0))) {
        return "invalid SOAP w0 weighting: weighting_w0 must be finite and non-negative";
    }
    // Weightings whose largest value inside the neighbour cutoff is not finite would give
    // rows of inf or NaN: pow peaks at the centre (unless w0 replaces it), exp at the cutoff.
    if (o.weighting_has_function) {
        // The same neighbour cutoff that compute passes to the neighbour lists.
        const double cutoff = o.r_cut + soap_cutoff_sigmas * o.sigma;
        double peak = 0.0;
        if (o.weighting_function == soap_weight_pow && !o.weighting_has_w0) {
            // The pow weighting is evaluated at r = 0, for a non-centre neighbour of species 0.
            peak = soap_neighbor_weight(o, false, 0, 0.0);
        } else if (o.weighting_function == soap_weight_exp) {
            // The exp weighting c / (exp(-r/r0) + d) is largest at the cutoff. With d = 0 and
            // cutoff / r0 = 800, exp(-800) underflows to 0, and the peak becomes inf (or NaN when
            // c = 0), so the options are refused.
            peak = o.weighting_c / (std::exp(-(cutoff / o.weighting_r0)) + o.weighting_d);
        }
        if (!is_finite_value(peak)) {
            return "invalid SOAP weighting parameters: the weight must be finite inside the neighbour cutoff";
        }
    }
    // Null means every rule holds.
    return nullptr;
}

void validate_soap_options(const SoapOptions& options) {
    // The first failed rule becomes the exception message.
    if (const char* message = soap_option_error(options)) throw std::invalid_argument(message);
}

// Expects options that pass soap_option_error: alphas, betas and the radial arrays are indexed
// without bounds checks.
SoapTables build_soap_tables(const SoapOptions& o) {
    SoapTables t;
    const std::size_t L = static_cast<std::size_t>(o.l_max) + 1;
    const std::size_t N = static_cast<std::size_t>(o.n_max);
    t.species_index = build_species_index(o.species);
    t.l_prefactors.resize(L);
    // For l = 0 this is pi · sqrt(8).
    for (std::size_t l = 0; l < L; ++l) t.l_prefactors[l] = kPi * std::sqrt(8.0 / (2.0 * double(l) + 1.0));
    t.ylm_norms.assign(L * L, 0.0);
    for (std::size_t l = 0; l < L; ++l) {
        for (std::size_t m = 0; m <= l; ++m) {
            // The ratio (l-m)! / (l+m)! is computed through log-gamma so that large factorials
            // cannot overflow. For l = 2, m = 1 it is 1!/3! = 1/6, and the norm is sqrt(5/(4pi) ·
            // 1/6).
            const double ratio = std::exp(log_gamma(double(l - m + 1)) - log_gamma(double(l + m + 1)));
            t.ylm_norms[l * L + m] = std::sqrt(((2.0 * double(l) + 1.0) / kFourPi) * ratio);
        }
    }
    // Constant of each solid harmonic slot: N_l0, or sqrt(2) N_lm with the (-1)^m of the
    // Legendre functions, which the Cartesian recurrence leaves out.
    t.harmonic_factors.assign(L * L, 0.0);
    t.legendre_c1.assign(L * L, 0.0);
    t.legendre_c2.assign(L * L, 0.0);
    const double sqrt2 = std::sqrt(2.0);
    for (std::size_t l = 0; l < L; ++l) {
        // Order l occupies slots l·l .. l·l + 2l, with m = 0 at the centre. For l = 1 these are
        // slots 1, 2 and 3, with slot 2 holding m = 0.
        t.harmonic_factors[l * l + l] = t.ylm_norms[l * L];
        for (std::size_t m = 1; m <= l; ++m) {
            // Odd m takes a minus sign; for example, m = 1 gives -sqrt(2)·N_11 in both the -m and
            // +m slots.
            const double f = (m % 2 ? -1.0 : 1.0) * (sqrt2 * t.ylm_norms[l * L + m]);
            t.harmonic_factors[l * l + l - m] = f;
            t.harmonic_factors[l * l + l + m] = f;
        }
        // Only entries with l >= m + 2 are filled; all others stay 0.
        for (std::size_t m = 0; m + 2 <= l; ++m) {
            t.legendre_c1[l * L + m] = (2.0 * double(l) - 1.0) / double(l - m);
            t.legendre_c2[l * L + m] = (double(l + m) - 1.0) / double(l - m);
        }
    }
    if (o.radial_basis == soap_polynomial) {
        // The polynomial key covers sigma, l_max, n_max, the grid and the basis values.
        std::uint64_t seed = key_seed(o);
        mix_doubles(seed, o.radial_grid);
        mix_doubles(seed, o.radial_values);
        t.poly_key = seed;
        t.poly_key_values = key_values(o, o.radial_grid, &o.radial_values);
        const std::size_t G = o.radial_grid.size();
        t.poly_values.resize(G * N);
        for (std::size_t g = 0; g < G; ++g) {
            const double rg = o.radial_grid[g];
            // The quadrature weight times r² is folded into each basis value, and the layout
            // becomes g-major (g·N + n).
            const double w = o.radial_weights[g] * (rg * rg);
            for (std::size_t n = 0; n < N; ++n) t.poly_values[g * N + n] = w * o.radial_values[n * G + g];
        }
        // Equals 1 / (2 sigma²).
        t.poly_a = 1.0 / ((o.sigma + o.sigma) * o.sigma);
    }
    if (o.radial_basis == soap_gto) {
        // a = 1 / (2 sigma²), and a_pow[l] holds a to the power l.
        const double a = 1.0 / (2.0 * o.sigma * o.sigma);
        std::vector<double> a_pow(L);
        double p = 1.0;
        for (std::size_t l = 0; l < L; ++l) {
            a_pow[l] = p;
            p *= a;
        }
        t.gto_a.resize(L * N);
        t.gto_b.resize(L * N);
        t.gto_b_index.resize(L * N);
        for (std::size_t l = 0; l < L; ++l) {
            for (std::size_t n = 0; n < N; ++n) {
                const double alpha = o.alphas[l * N + n];
                // gto_a[l,n] = (a + alpha)^-(l + 1.5) · a^l. The base must be positive, which
                // validate_soap_tables checks.
                t.gto_a[l * N + n] = std::pow(a + alpha, -(double(l) + 1.5)) * a_pow[l];
                // For example, with a = 0.5 and alpha = 1.5, b = 0.75 / 2 = 0.375.
                const double b = alpha * a / (a + alpha);
                t.gto_b[l * N + n] = b;
                // Exponentials whose exponent repeats bit for bit are evaluated once.
                std::size_t k = 0;
                while (k < t.gto_distinct_b.size() && std::memcmp(&t.gto_distinct_b[k], &b, sizeof b) != 0) ++k;
                if (k == t.gto_distinct_b.size()) t.gto_distinct_b.push_back(b);
                t.gto_b_index[l * N + n] = static_cast<std::uint32_t>(k);
            }
        }
        // True only when there are exactly N distinct exponents and each slot l·N + n points to
        // entry n, as happens when every l has the same alphas.
        t.gto_b_by_n = t.gto_distinct_b.size() == N;
        for (std::size_t k = 0; k < L * N && t.gto_b_by_n; ++k) t.gto_b_by_n = t.gto_b_index[k] == k % N;
        // Set only when gto_b_by_n is false and all L·N exponents differ, so the two flags are
        // never both true.
        t.gto_b_each = !t.gto_b_by_n && t.gto_distinct_b.size() == L * N;
        t.gto_betas_t.resize(L * N * N);
        for (std::size_t l = 0; l < L; ++l) {
            for (std::size_t n = 0; n < N; ++n) {
                // Transposes each l block: betas[(l·N + n)·N + q] moves to gto_betas_t[(l·N + q)·N
                // + n].
                for (std::size_t q = 0; q < N; ++q) t.gto_betas_t[(l * N + q) * N + n] = o.betas[(l * N + n) * N + q];
            }
        }
        // The GTO key covers sigma, l_max, n_max and the alphas; betas are not part of it.
        std::uint64_t seed = key_seed(o);
        mix_doubles(seed, o.alphas);
        t.gto_key = seed;
        t.gto_key_values = key_values(o, o.alphas, nullptr);
    }
    t.pi_1_5 = 5.568327996831707;
    // Relaxed ordering suffices because only the uniqueness of the id is needed.
    t.call_id = next_call_id.fetch_add(1, std::memory_order_relaxed);
    return t;
}

// Throws std::invalid_argument for the first table property that could give non-finite rows.
void validate_soap_tables(const SoapOptions& o, const SoapTables& t) {
    const char* not_finite = "SOAP radial basis tables must be finite";
    if (o.radial_basis == soap_gto) {
        const double a = 1.0 / (2.0 * o.sigma * o.sigma);
        for (const double alpha : o.alphas) {
            // A non-positive a + alpha, or a NaN alpha, fails here before pow is trusted with it.
            if (!(a + alpha > 0.0)) throw std::invalid_argument("SOAP Gaussian-type exponents must give a + alpha > 0");
        }
        if (!is_finite_value(a) || !all_finite(t.gto_a) || !all_finite(t.gto_b)) throw std::invalid_argument(not_finite);
        // A negative exponent grows with distance: its largest value sits at the cutoff.
        const double cutoff = o.r_cut + soap_cutoff_sigmas * o.sigma;
        for (std::size_t k = 0; k < t.gto_b.size(); ++k) {
            // For a negative b, exp(-b r²) is largest at r = cutoff, so only that worst case is
            // evaluated.
            if (t.gto_b[k] < 0.0 && !is_finite_value(t.gto_a[k] * std::exp(-t.gto_b[k] * (cutoff * cutoff)))) {
                throw std::invalid_argument(not_finite);
            }
        }
    } else {
        // q = 0.25 / (poly_a · 1e-28), computed in two steps. It becomes inf when that product
        // underflows to zero, and the tables are then refused.
        const double q = 0.25 / ((t.poly_a * 1e-14) * 1e-14);
        if (!is_finite_value(t.poly_a) || !(t.poly_a > 0.0) || !is_finite_value(q) || !all_finite(t.poly_values)) {
            throw std::invalid_argument(not_finite);
        }
    }
}

namespace {

// Workspace sizes for one structure; the per-neighbour vectors are sized per atom.
void size_workspace(SoapWorkspace& ws, const SoapOptions& o, const SoapTables& t) {
    // W is the number of coefficient blocks per atom: one when species are summed, otherwise one
    // per species.
    const std::size_t S = o.species.size();
    const std::size_t N = static_cast<std::size_t>(o.n_max);
    const std::size_t L = static_cast<std::size_t>(o.l_max) + 1;
    const std::size_t W = o.compression == soap_summed_species ? 1 : S;
    ws.m_sums.resize(L * L * N);
    ws.m_dots.resize(N);
    ws.species_offsets.resize(S + 1);
    ws.species_counts.resize(S);
    ws.coefficients.resize(W * N * L * L);
    ws.summed_coefficients.resize(soap_spectrum_scratch_size(o));
    if (o.radial_basis == soap_polynomial) {
        ws.poly_scratch.resize(W * L * L * o.radial_grid.size());
        // Each polynomial cache block holds L·G values for one distance.
        ws.poly_cache.bind(t.poly_key, t.poly_key_values, t.call_id, L * o.radial_grid.size());
    } else {
        // The GTO cache is bound only for compressed layouts or the inner average; otherwise it is
        // left as it is.
        if (o.compression != soap_full || o.inner_average) {
            ws.gto_cache.bind(t.gto_key, t.gto_key_values, t.call_id, L * N);
        }
    }
}

// Fills one species index per atom of the structure, starting at the structure's first global
// atom.
void map_species(const StructureTask& task, const SoapTables& tables, std::vector<std::int32_t>& out) {
    out.resize(static_cast<std::size_t>(task.count));
    atom_species_indices(task.batch, tables.species_index, task.first.value, task.count, out.data());
}

// partials[0 .. count) of `width` values folded in order into out (scaled by `scale`, or
// divided by `divisor` when it is not 0).
void fold_partials(const std::vector<double>& partials, std::size_t count, std::size_t width, double* out,
                   double scale, double divisor) {
    // Partial sums are added in chunk order 0, 1, 2, …, so the resulting bits do not depend on
    // which threads produced each chunk.
    for (std::size_t k = 0; k < width; ++k) {
        double sum = partials[k];
        for (std::size_t c = 1; c < count; ++c) sum += partials[c * width + k];
        out[k] = divisor != 0.0 ? sum / divisor : sum * scale;
    }
}

}  // namespace

// Called before each atom's expansion and again before the inner-average spectrum.
void prepare_soap_workspace(SoapWorkspace& ws, const SoapOptions& options, const SoapTables& tables) {
    size_workspace(ws, options, tables);
}

// The sum of the scratch vectors' capacities plus both caches.
std::size_t SoapWorkspace::capacity_bytes() const {
    return scratch_bytes(harmonics, vec_x, vec_y, vec_z, distances_squared, distances, is_centre, neighbor_species,
                         weights, gto_radial, radial_rows, radial_fill, exponentials, poly_scratch, m_sums, m_dots, species_offsets, species_counts,
                         coefficients, summed_coefficients, spectrum, average, atom_species) +
           poly_cache.bytes() + gto_cache.bytes();
}

void compute_soap_structure(const StructureTask& task, const SoapOptions& options, const SoapTables& tables,
                            double* out) {
    const std::int64_t n_atoms = task.count;
    const std::int64_t F = soap_feature_count(options);
    const std::int64_t L = static_cast<std::int64_t>(options.l_max) + 1;
    const std::int64_t S = static_cast<std::int64_t>(options.species.size());
    const std::int64_t W = options.compression == soap_summed_species ? 1 : S;
    // The coefficients of one atom: W·L²·N values. For example, W = 2, L = 3 and N = 4 give 72.
    const std::size_t C = static_cast<std::size_t>(W * L * L * options.n_max);
    // The one-structure batch: its atoms over a team, averages divided rather than scaled.
    const bool parallel = task.batch.n_structures == 1;

    // This lease holds the species map and the averaging sums for the whole structure. It must
    // outlive over_atoms because the context points into it.
    const ScratchLease<SoapWorkspace> own;
    map_species(task, tables, own->atom_species);
    const SoapAtomContext context{task, L * L, options, own->atom_species.data(), tables, W};
    const SoapSpectrumContext spectrum_context{L, options, tables, F};

    // Averages sum the atoms of each chunk, then the chunk sums in chunk order: the same bits
    // for every team. At most 64 chunks, so that the chunk sums stay small.
    const bool averaging = options.inner_average || options.outer_average;
    // While averaging, chunks hold at least ceil(n/64) atoms. For example, n = 1000 with
    // atom_chunk 8 gives max(8, 16) = 16, which is 63 chunks.
    const std::int64_t chunk = averaging ? std::max(task.atom_chunk(), (n_atoms + 63) / 64) : task.atom_chunk();
    // Ceiling division; a structure with no atoms has no chunks.
    const std::size_t chunks = n_atoms == 0 ? 0 : static_cast<std::size_t>((n_atoms + chunk - 1) / chunk);
    // With a team of threads, every chunk gets its own slot; a single thread reuses one running
    // slot.
    const bool team = task.atom_threads > 1;

    // item(i, chunk, workspace) after the expansion of local atom i, in the worker's workspace.
    auto over_atoms = [&](auto&& item) {
        // Each atom leases a workspace and prepares it, so its sizes and cache bindings match
        // these tables whatever the lease last held.
        task.for_each_atom_chunked(chunk, [&](std::int64_t i, std::int64_t c) {
            const ScratchLease<SoapWorkspace> ws;
            prepare_soap_workspace(*ws, options, tables);
            soap_expand_atom(context, i, *ws);
            // item receives the local atom, its chunk and the workspace with that atom's
            // coefficients.
            item(i, static_cast<std::size_t>(c), *ws);
        });
    };

    // Sums of `width` values per chunk: every chunk's own slot with a team; on one thread the
    // chunks come in order, so one running chunk sum is folded into the total as each ends.
    std::vector<double>& sums = own->average;
    std::size_t current = 0;
    // A team gets one slot per chunk. A single thread gets two slots: the total at offset 0 and
    // the running chunk at offset width.
    auto sum_begin = [&](std::size_t width) { sums.assign((team ? chunks : 2) * width, 0.0); };
    auto sum_slot = [&](std::size_t c, std::size_t width) -> double* {
        if (team) return sums.data() + c * width;
        // This relies on chunks arriving in increasing order on one thread.
        if (c != current) {  // chunk `current` has ended
            double* total = sums.data();
            double* part = sums.data() + width;
            if (current == 0) {
                // The first chunk is copied and later chunks are added, in the same order as
                // fold_partials, so a single thread and a team give identical bits.
                std::copy(part, part + width, total);
            } else {
                for (std::size_t k = 0; k < width; ++k) total[k] += part[k];
            }
            // Clears the running slot for the next chunk.
            std::fill(part, part + width, 0.0);
            current = c;
        }
        return sums.data() + width;
    };
    // The folded total, scaled by `scale` or divided by `divisor` when it is not 0.
    auto sum_end = [&](std::size_t width, double* out, double scale, double divisor) {
        if (team) {
            fold_partials(sums, chunks, width, out, scale, divisor);
            return;
        }
        // Passing c = chunks, which no real chunk has, flushes the last chunk into the total. With
        // one chunk, current is 0, so the chunk is copied.
        sum_slot(chunks, width);  // ends the last chunk
        // The same finishing formula as fold_partials.
        for (std::size_t k = 0; k < width; ++k) out[k] = divisor != 0.0 ? sums[k] / divisor : sums[k] * scale;
    };

    // Guards the division when the structure has no atoms.
    const double inv_n = n_atoms > 0 ? 1.0 / static_cast<double>(n_atoms) : 0.0;
    if (options.inner_average) {
        // With no atoms, the mean stays zero and its spectrum is still written.
        std::vector<double> mean(C, 0.0);
        if (n_atoms > 0) {
            sum_begin(C);
            over_atoms([&](std::int64_t, std::size_t c, SoapWorkspace& ws) {
                double* p = sum_slot(c, C);
                const double* coefficients = ws.coefficients.data();
                for (std::size_t k = 0; k < C; ++k) p[k] += coefficients[k];
            });
            // A cancellation is raised before any row is written.
            throw_if_cancelled(task.control);
            sum_end(C, mean.data(), inv_n, 0.0);
        }
        // Re-prepares the structure's own workspace so its spectrum scratch is sized before use.
        prepare_soap_workspace(*own, options, tables);
        soap_power_spectrum(spectrum_context, mean.data(), out, own->summed_coefficients);
    } else if (options.outer_average) {
        const std::size_t Fs = static_cast<std::size_t>(F);
        if (n_atoms == 0) {
            // Outer averaging of an empty structure writes a zero row.
            std::fill(out, out + Fs, 0.0);
        } else {
            sum_begin(Fs);
            over_atoms([&](std::int64_t, std::size_t c, SoapWorkspace& ws) {
                // Each atom's spectrum is built in its own workspace before being added to the
                // chunk sum.
                ws.spectrum.resize(Fs);
                soap_power_spectrum(spectrum_context, ws.coefficients.data(), ws.spectrum.data(), ws.summed_coefficients);
                double* p = sum_slot(c, Fs);
                for (std::size_t j = 0; j < Fs; ++j) p[j] += ws.spectrum[j];
            });
            throw_if_cancelled(task.control);
            // A one-structure batch divides by n, while other batches multiply by 1/n. The two can
            // differ in the last bit; for example, x/3 and x·(1/3) may round differently.
            sum_end(Fs, out, inv_n, parallel ? static_cast<double>(n_atoms) : 0.0);
        }
    } else {
        // Each atom writes only its own row at i·F, so no sums are needed.
        over_atoms([&](std::int64_t i, std::size_t, SoapWorkspace& ws) {
            soap_power_spectrum(spectrum_context, ws.coefficients.data(), out + i * F, ws.summed_coefficients);
        });
    }
}

ResultShape SoapCalculator::result_shape(const StructureBatch& batch) const {
    const SoapOptions& o = options();
    // Options that break a rule get the empty shape.
    if (soap_option_error(o) != nullptr) return {};
    // Every row of a structure is written in full (a power spectrum, or the structure's average).
    if (o.inner_average || o.outer_average) return {batch.n_structures, feature_count(), UnwrittenPart::none};
    // One row per atom; rows of atoms outside any structure are left unwritten.
    return {batch.n_atoms, feature_count(), UnwrittenPart::rows_outside_structures};
}

void SoapCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) const {
    const SoapOptions& o = options();
    std::optional<SoapTables> tables;
    std::int64_t F = 0;
    // run_structures runs these checks before any structure. They fill tables and F, which the
    // per-structure lambda then reads.
    const auto checks = [&] {
        validate_batch_species(batch, o.species);
        validate_soap_options(o);
        // Built before the reset: tables that cannot give finite rows are refused like options.
        tables.emplace(build_soap_tables(o));
        // Refused tables throw here, like invalid options.
        validate_soap_tables(o, *tables);
        F = soap_feature_count(o);
    };
    const bool averaged = o.inner_average || o.outer_average;
    BatchPlan plan;
    plan.preamble.calculator = closed_check(CloseCheckOrder::lock_then_check, "SOAP calculator is closed");
    plan.preamble.batch = BatchRule::calculators;
    plan.preamble.control = ControlRule::reset;
    // Matches the cutoff used to validate the weighting and the tables.
    plan.cutoff = o.r_cut + soap_cutoff_sigmas * o.sigma;
    plan.num_threads = o.num_threads;
    plan.output = {out, result_shape(batch)};
    run_structures(batch, plan, control, CallChecks{checks}, [&](const StructureTask& task) {
        // Averaged rows are indexed by structure; per-atom rows start at the structure's first
        // global atom.
        compute_soap_structure(task, o, *tables, out + (averaged ? task.index : task.first.value) * F);
    });
}

}  // namespace orbiquant
