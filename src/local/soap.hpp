#pragma once
// Smooth overlap of atomic positions: per-atom neighbour densities expanded in radial
// functions times real solid harmonics, and their rotation-invariant power spectra.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/calculator_shell.hpp"
#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "core/structure_batch.hpp"
#include "local/soap_options.hpp"

namespace orbiquant {

enum SoapRadialBasis : int { soap_gto = 0, soap_polynomial = 1 };
enum SoapWeightingFunction : int { soap_weight_poly = 1, soap_weight_pow = 2, soap_weight_exp = 3 };
enum SoapCompression : int { soap_full = 0, soap_summed_species = 1, soap_species_by_summed = 2, soap_same_species = 3 };

// sqrt(2 ln 1000): neighbours farther than r_cut + this many sigmas carry no density.
constexpr double soap_cutoff_sigmas = 3.7169221888498383;

// Read-only tables of one call, shared by every worker.
struct SoapTables {
    SpeciesIndex species_index;
    std::vector<double> l_prefactors;  // L
    std::vector<double> ylm_norms;     // L L, index l L + m
    std::vector<double> gto_a;         // L N, index l N + n
    std::vector<double> gto_b;
    std::uint64_t gto_key = 0;
    std::vector<double> poly_values;   // G N, index g N + n
    std::uint64_t poly_key = 0;
    double pi_1_5 = 5.568327996831707;

    // Derived for the kernels.
    std::vector<double> harmonic_factors;  // L squared: the constant in front of each solid harmonic slot
    std::vector<double> legendre_c1;       // L L, index l L + m: (2l - 1) / (l - m) for l >= m + 2
    std::vector<double> legendre_c2;       // L L: (l + m - 1) / (l - m)
    std::vector<double> gto_distinct_b;    // distinct gto_b values: one exponential each per neighbour
    std::vector<std::uint32_t> gto_b_index;  // L N: position of gto_b[k] in gto_distinct_b
    bool gto_b_by_n = false;               // gto_b_index[l N + n] == n: N distinct values, shared over l
    bool gto_b_each = false;               // gto_b_index[k] == k: every exponent distinct
    std::vector<double> gto_betas_t;       // L N N, index l N N + n' N + n: betas transposed per l
    double poly_a = 0.0;                   // 1 / ((sigma + sigma) sigma)
    // The exact values each key stands for: a cache is reused only when they match.
    std::vector<double> gto_key_values;
    std::vector<double> poly_key_values;
    std::uint64_t call_id = 0;  // unique per call: a workspace verifies a key once per call
};

// One radial cache: distance bits to a block of values, bounded in bytes.
class SoapRadialCache {
public:
    // Blocks and index together never hold more than this; past it the cache starts over.
    static constexpr std::size_t max_bytes = std::size_t(8) << 20;

    void clear();
    // Empties the cache unless it was built for exactly these tables.
    void bind(std::uint64_t key, const std::vector<double>& key_values, std::uint64_t call_id,
              std::size_t block_size);
    // The block of `bits`, or null.
    const double* find(std::uint64_t bits) const;
    // A new block for `bits` (not present), to be filled by the caller before any other call.
    double* insert(std::uint64_t bits);
    // Clears the cache unless `blocks` more fit without clearing; then the next `blocks`
    // inserts clear nothing and every block found or inserted stays valid. False when
    // `blocks` exceed what the cache can ever hold.
    bool make_room(std::size_t blocks);
    // Distances that never repeat (rattled or molecular-dynamics frames) make the cache a
    // cost: after an atom that found under a quarter of its blocks, the next atoms compute
    // directly for a while, then one looks again. Results do not depend on it.
    bool worth_using() {
        if (skip_atoms_ == 0) return true;
        --skip_atoms_;
        return false;
    }
    void record_use(std::size_t hits, std::size_t lookups) {
        if (hits * 4 < lookups) skip_atoms_ = 31;
    }
    std::size_t size() const { return count_; }
    std::size_t bytes() const;
    std::uint64_t tag() const { return tag_; }

private:
    void grow_index();

    std::uint64_t tag_ = 0;
    std::vector<double> tag_values_;
    std::uint64_t verified_call_ = 0;
    std::size_t skip_atoms_ = 0;
    std::size_t block_size_ = 0;
    std::size_t count_ = 0;
    std::vector<std::uint64_t> slot_keys_;
    std::vector<std::uint32_t> slot_blocks_;  // UINT32_MAX: empty slot
    std::vector<double> blocks_;
};

// Per-worker scratch. Per-neighbour arrays are neighbour-major: neighbour slot j owns a
// contiguous run of values, so the accumulation over neighbours is unit-stride.
struct SoapWorkspace {
    std::vector<double> harmonics;  // L squared n, index lm n + j
    std::vector<double> vec_x, vec_y, vec_z, distances_squared, distances;
    std::vector<unsigned char> is_centre;
    std::vector<std::int32_t> neighbor_species;
    std::vector<double> weights;
    std::vector<double> gto_radial;  // n L N, index j L N + l N + n (no cache), or the squared distances the cache lacks
    std::vector<const double*> radial_rows;  // n: the L N radial values of slot j
    std::vector<double*> radial_fill;        // the rows whose radial values are computed for this atom
    std::vector<double> exponentials;  // per distance its gto_b arguments, then their exponentials
    std::vector<double> poly_scratch;  // W L squared G
    SoapRadialCache poly_cache;
    SoapRadialCache gto_cache;
    std::vector<double> m_sums;  // L squared N: weighted sums over a block's neighbours
    std::vector<double> m_dots;  // N: one order's contraction with the radial weights
    std::vector<std::uint64_t> species_offsets;
    std::vector<std::uint64_t> species_counts;
    std::vector<double> coefficients;
    std::vector<double> summed_coefficients;  // the power spectrum's scratch
    std::vector<double> spectrum;
    std::vector<double> average;  // serial averaging: the structure's running sum
    std::vector<std::int32_t> atom_species;  // species index of each atom of the structure

    std::size_t capacity_bytes() const;
};

struct SoapAtomContext {
    const StructureTask& task;  // the structure, its list and its index spaces
    std::int64_t ylm_count;
    const SoapOptions& options;
    const std::int32_t* atom_species;  // species index of each atom of the structure
    const SoapTables& tables;
    std::int64_t block_count;
};

struct SoapSpectrumContext {
    std::int64_t L;
    const SoapOptions& options;
    const SoapTables& tables;
    std::int64_t features;
};

// F in checked 64-bit arithmetic; std::overflow_error when it cannot be represented.
std::int64_t soap_feature_count(const SoapOptions& options);

// The first option rule that fails, as its message, or null.
const char* soap_option_error(const SoapOptions& options);
void validate_soap_options(const SoapOptions& options);
SoapTables build_soap_tables(const SoapOptions& options);
// Tables whose values cannot give finite rows are refused before any work.
void validate_soap_tables(const SoapOptions& options, const SoapTables& tables);

double soap_neighbor_weight(const SoapOptions& options, bool is_centre, std::uint64_t species, double r);

// The L squared real solid harmonics of n vectors, slot-major (out[lm n + j]).
void soap_solid_harmonics_block(const SoapTables& tables, int l_max, std::size_t n, const double* x, const double* y,
                                const double* z, double* out);
// L squared real solid harmonics of (x, y, z) into out[0 .. L squared).
void soap_solid_harmonics(const SoapTables& tables, int l_max, double x, double y, double z, double* out);

// Sizes the workspace for one structure and binds its radial caches to the tables.
void prepare_soap_workspace(SoapWorkspace& ws, const SoapOptions& options, const SoapTables& tables);

// The coefficients of the structure's atom i (local index) into workspace.coefficients.
void soap_expand_atom(const SoapAtomContext& context, std::int64_t i, SoapWorkspace& workspace);

// Doubles of the scratch that soap_power_spectrum uses.
std::size_t soap_spectrum_scratch_size(const SoapOptions& options);
void soap_power_spectrum(const SoapSpectrumContext& context, const double* coefficients, double* out,
                         std::vector<double>& scratch);

// Rows of one structure into `out`: one per atom, or one when averaging. Averages join
// per-chunk partial sums in chunk order, so rows are the same for every thread count.
void compute_soap_structure(const StructureTask& task, const SoapOptions& options, const SoapTables& tables,
                            double* out);

class SoapCalculator : public CalculatorShell<SoapOptions> {
public:
    using CalculatorShell::CalculatorShell;

    std::int64_t feature_count() const { return soap_feature_count(options()); }
    std::vector<int> species() const { return options().species; }
    // One row per structure (either averaging flag) or one per atom; the placeholder for
    // options that break the rules.
    ResultShape result_shape(const StructureBatch& batch) const;

    // Everything after the result is allocated: lock, closed test, validation, reset,
    // neighbour lists and kernels.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control) const;
};

}  // namespace orbiquant
