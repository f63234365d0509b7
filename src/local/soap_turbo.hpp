#pragma once
// SOAP-turbo descriptors: per-species polynomial radial functions (optionally completed by
// a Gaussian at the origin) times spherical harmonics, the power spectrum over pairs of
// radial indices, an optional compression and a unit-length row per central atom.

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/calculator_shell.hpp"
#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "core/structure_batch.hpp"
#include "core/thread_scratch.hpp"
#include "local/soap_turbo_options.hpp"

namespace orbiquant {

// Radial data of one species; the radial lengths are scaled by rcut_hard.
struct SoapTurboSpeciesBasis {
    std::int32_t alpha_max = 0;
    bool with_gaussian = false;          // the last function is the Gaussian at the origin
    double sigma = 0.0;                  // atom_sigma_r / rcut_hard
    std::vector<double> orthonormalizer;  // alpha x alpha, row-major: S^(-1/2) of the overlaps
};

struct SoapTurboCompressionTerm {
    std::int64_t index;  // position in the uncompressed spectrum
    double weight;
};

// One entry per output feature, each a list of spectrum terms in the order they were added.
using SoapTurboCompressionMap = std::vector<std::vector<SoapTurboCompressionTerm>>;

// What one expansion call reads and writes; the work vectors belong to one worker.
struct SoapTurboExpansionContext {
    std::vector<double> radial;  // radial coefficients of the last expanded Gaussian
    const std::vector<SoapTurboSpeciesBasis>* bases = nullptr;
    const SoapTurboOptions* options = nullptr;
    const std::vector<std::int64_t>* block_offsets = nullptr;
    std::int64_t n_lm = 0;
    std::complex<double>* coefficients = nullptr;  // m x n_lm, element (p, lm) at p n_lm + lm
    // Angular normalisations N_lm of the call, n_lm values.
    const std::vector<double>* lm_norms = nullptr;
    // Work space of the radial integrals and the angular factors.
    std::vector<double> recurrence, inner, soft, iota, legendre;
    std::vector<std::complex<double>> angular, phase;
};

// The per-call tables every worker reads; only the result rows are written.
struct SoapTurboTables {
    const SoapTurboOptions* options = nullptr;
    std::int64_t total_radial = 0;  // m
    std::int64_t n_lm = 0;
    SpeciesIndex species_index;
    std::vector<unsigned char> central_mask;  // per species: 1 when its atoms get rows
    std::vector<SoapTurboSpeciesBasis> bases;
    std::vector<std::int64_t> block_offsets;  // S + 1
    double* output = nullptr;                 // n_atoms rows of feature_count values
    std::int64_t feature_count = 0;
    SoapTurboCompressionMap compression;
    // Species position of every batch atom, the overlaps with the central Gaussian per
    // species (basis 1 only) and the angular normalisations N_lm.
    std::vector<std::int32_t> atom_species;
    std::vector<std::vector<double>> central_coefficients;
    std::vector<double> lm_norms;
};

// Every byte lower-cased, then "none" and "off" become the empty text.
std::string normalize_option_text(const std::string& text);

// "SOAPTurbo <name> must have one value per species" / "... must be finite".
void check_per_species_values(std::size_t count, const std::vector<double>& values, const char* name);

// The feature count F of the record, computed without validating it; false when F does not
// fit in int64. Compression texts compute() refuses count 0.
bool soap_turbo_feature_count_checked(const SoapTurboOptions& options, std::int64_t& out);
// The same, std::overflow_error when F does not fit in int64.
std::int64_t soap_turbo_feature_count(const SoapTurboOptions& options);

// The option checks of compute(), in order, up to the central species.
void validate_soap_turbo_options(const SoapTurboOptions& options);

// The overlaps of the species' radial functions with the Gaussian at the origin.
std::vector<double> soap_turbo_central_coefficients(const SoapTurboSpeciesBasis& basis);
SoapTurboSpeciesBasis build_soap_turbo_species_basis(const SoapTurboOptions& options, std::size_t t);
// `compression` is an already normalised and validated text.
SoapTurboCompressionMap build_soap_turbo_compression_map(const SoapTurboOptions& options,
                                                         const std::string& compression);

// N_lm = sqrt((2 l + 1) / (4 pi) (l - m)! / (l + m)!) for lm = l (l + 1) / 2 + m.
std::vector<double> soap_turbo_lm_norms(int l_max);

// Sizes the context's work vectors for the options (allocation happens here, not per call
// of the expansion).
void prepare_soap_turbo_context(SoapTurboExpansionContext& context);

// Adds the expansion of one Gaussian of species t at displacement d and distance r from the
// centre to block t of context.coefficients; context.radial receives its radial coefficients.
void soap_turbo_expand_neighbor(SoapTurboExpansionContext& context, std::int32_t t, const double* d, bool is_centre,
                                double r);

// Per-worker scratch of the structure body, reused from structure to structure.
struct SoapTurboWorkspace {
    SoapTurboExpansionContext context;
    std::vector<std::complex<double>> coefficients;
    std::vector<double> spectrum;

    std::size_t capacity_bytes() const {
        const SoapTurboExpansionContext& c = context;
        return scratch_bytes(c.radial, c.recurrence, c.inner, c.soft, c.iota, c.legendre, c.angular, c.phase,
                             coefficients, spectrum);
    }
};

// Rows of every central atom of one structure, on the calling thread.
void soap_turbo_compute_structure(const SoapTurboTables& tables, const StructureTask& structure,
                                  SoapTurboWorkspace& workspace);

class SoapTurboCalculator : public CalculatorShell<SoapTurboOptions> {
public:
    using CalculatorShell::CalculatorShell;

    std::int64_t feature_count() const { return soap_turbo_feature_count(options()); }
    std::vector<int> species() const { return options().species; }
    // n_atoms rows of feature_count() values, or the placeholder for a count no valid
    // record has (negative, or beyond int64).
    ResultShape result_shape(const StructureBatch& batch) const;

    // Everything after the result is allocated: closed test, lock, checks, tables, the batch
    // neighbour list and one region over structures. `out` arrives zero-filled.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control) const;
};

}  // namespace orbiquant
