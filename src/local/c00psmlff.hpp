#pragma once
// D00OZ-IZOD descriptors: neighbour densities projected on spherical Bessel radial
// functions (radial block, per neighbour species) and their angular power spectra (one
// block per degree). The radial basis is built once, when the calculator is made.
//
// One family, named three ways by what each name must match: its Python classes
// (C00PSMlffCalculator, C00PSMlffOptions, and so these files), its kernel types and functions
// (C00PS..., c00ps_...), and the D00OZ-IZOD of its messages and documents.

#include <cstdint>
#include <vector>

#include "core/calculator_shell.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "local/c00psmlff_options.hpp"

namespace orbiquant {

enum class C00PSCutoffFunction : int { cosine = 0, cubic = 1, switching = 2, damped_switching = 3 };

struct C00PSRadialBasis {
    std::vector<std::vector<double>> zeros;  // per l: the first n_radial positive zeros of j_l
    std::vector<std::vector<double>> norms;  // per l: radial_counts[l] normalisation constants
    std::vector<std::int32_t> radial_counts;
    bool ready = false;
};

// Spherical Bessel function of the first kind j_l(x), l >= 0.
double spherical_bessel_j(int l, double x);

// Fills the three tables; does nothing when `basis.zeros` is already filled.
void build_c00ps_radial_basis(const C00PSMlffOptions& options, C00PSRadialBasis& basis);

// The value of cutoff function `code` at distance r for cutoff r_cut.
double c00ps_cutoff_value(int code, double r, double r_cut);

// F for the options and radial counts, in checked 64-bit arithmetic (std::overflow_error).
std::int64_t c00ps_feature_count(const C00PSMlffOptions& options, const std::vector<std::int32_t>& radial_counts);

class C00PSMlffCalculator : public CalculatorShell<C00PSMlffOptions> {
public:
    // Validates the options and builds the radial basis; throws on any failure.
    explicit C00PSMlffCalculator(C00PSMlffOptions options);

    std::int64_t feature_count() const { return feature_count_; }
    std::vector<int> species() const { return options().species; }
    std::vector<int> radial_counts() const {
        return std::vector<int>(basis_.radial_counts.begin(), basis_.radial_counts.end());
    }
    const C00PSRadialBasis& basis() const { return basis_; }

    // c00ps_atom writes its whole row (zeroed first); compute clears the rows no structure holds.
    ResultShape result_shape(const StructureBatch& batch) const {
        return {batch.n_atoms, feature_count_, UnwrittenPart::rows_outside_structures};
    }
    // n_atoms rows of feature_count() values into `out`.
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control) const;

private:
    C00PSRadialBasis basis_;
    std::int64_t feature_count_ = 0;
};

}  // namespace orbiquant
