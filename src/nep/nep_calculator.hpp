#pragma once
// NepCalculator: reads a NEP model file once and computes every atom's scaled NEP
// descriptor row for whole batches.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/calculator_shell.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "nep/nep_model.hpp"
#include "nep/nep_options.hpp"

namespace orbiquant {

// What the calculator keeps of its options: the loaded model and the thread request.
struct NepCalculatorState {
    std::shared_ptr<const NepModel> model;  // never null
    std::int32_t num_threads = 0;
};

// The model file first, then the thread count: file errors are reported before
// "NEP num_threads must be non-negative".
NepCalculatorState make_nep_calculator_state(const NepOptions& options);

class NepCalculator : public CalculatorShell<NepCalculatorState> {
public:
    explicit NepCalculator(const NepOptions& options) : CalculatorShell(make_nep_calculator_state(options)) {}

    const NepModel& model() const { return *options().model; }
    std::int64_t feature_count() const { return model().descriptor_dimension; }
    std::vector<int> species() const { return std::vector<int>(model().species.begin(), model().species.end()); }
    std::string model_path() const { return model().model_path; }
    double radial_cutoff() const { return model().radial_cutoff; }
    double angular_cutoff() const { return model().angular_cutoff; }
    int n_max_radial() const { return model().n_max_radial; }
    int n_max_angular() const { return model().n_max_angular; }
    int l_max() const { return model().l_max; }

    // n_atoms rows of feature_count() values; the kernel writes every element itself.
    ResultShape result_shape(const StructureBatch& batch) const;

    // Closed test, mutex, atom types, neighbour lists and kernels; no reset and no progress.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control) const;
};

}  // namespace orbiquant
