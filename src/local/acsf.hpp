#pragma once
// Atom-centred symmetry functions: radial G1, G2, G3 per neighbour species and angular
// G4, G5 per unordered neighbour species pair.

#include <cstdint>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "core/structure_batch.hpp"
#include "core/calculator_shell.hpp"
#include "local/acsf_options.hpp"

namespace orbiquant {

// Distinct parameter values of one call, so that each distinct exponential or angular
// factor is evaluated once per neighbour pair (exact equality decides "distinct").
struct AcsfTables {
    std::vector<double> distinct_etas;                          // G4 etas, first appearance
    std::vector<std::pair<double, double>> distinct_zeta_lambda;  // G4 (zeta, lambda)
    std::vector<std::uint64_t> eta_index;                       // per G4 function
    std::vector<std::uint64_t> zeta_lambda_index;               // per G4 function
    // The same for the G5 functions.
    std::vector<double> g5_distinct_etas;
    std::vector<std::pair<double, double>> g5_distinct_zeta_lambda;
    std::vector<std::uint64_t> g5_eta_index;
    std::vector<std::uint64_t> g5_zeta_lambda_index;
    // Species list position of every atomic number, built once per call.
    SpeciesIndex species_index;
};

// S (1 + n_g2 + n_g3) + (S (n_g4 + n_g5) (S + 1)) / 2 in checked 64-bit arithmetic;
// std::overflow_error when it cannot be represented.
std::int64_t acsf_feature_count(const AcsfOptions& options);

// Counts are non-negative and match the parameter list lengths.
bool acsf_counts_consistent(const AcsfOptions& options);

void validate_acsf_options(const AcsfOptions& options);
AcsfTables build_acsf_tables(const AcsfOptions& options);

// Rows of one structure into `out` (F values per row, the structure's first atom first).
void compute_acsf_structure(const StructureTask& task, const AcsfOptions& options, const AcsfTables& tables,
                            double* out);

class AcsfCalculator : public CalculatorShell<AcsfOptions> {
public:
    using CalculatorShell::CalculatorShell;

    std::int64_t feature_count() const { return acsf_feature_count(options()); }
    std::vector<int> species() const { return options().species; }
    // n_atoms rows of feature_count() values, or the placeholder for counts that break the rules.
    ResultShape result_shape(const StructureBatch& batch) const;

    // Everything after the result is allocated: lock, closed test, validation, reset,
    // neighbour lists and kernels.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control) const;
};

}  // namespace orbiquant
