#pragma once
// Embedded atom density descriptors: Gaussian radial terms times Cartesian monomials of the
// neighbour vector, weighted by the neighbour's atomic number and a cosine cutoff, squared
// and summed per angular degree.

#include <cstdint>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/compute_control.hpp"
#include "core/result_clearing.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {

struct EadAngularTerm {
    std::int32_t lx, ly, lz, degree;
};

// Degrees 0 .. max_degree in order, lx then ly ascending within a degree.
std::vector<EadAngularTerm> ead_terms(int max_degree);

// n_eta * n_rs * (max_degree + 1) in checked arithmetic; std::invalid_argument for a negative
// count (max_degree below -1), std::overflow_error when it cannot be represented.
std::int64_t ead_column_count(int max_degree, std::size_t n_eta, std::size_t n_rs);
// The bounds of max_degree and of its table with the radial functions ("EAD max_degree must be at
// most 50", ...), checked by compute_ead after the parameter rules.
void check_ead_bounds(int max_degree, std::size_t n_eta, std::size_t n_rs);

// The result of a batch: n_atoms rows of ead_column_count columns (every row of an atom of a
// structure written in full); parameters past their bounds size the (0, 0) placeholder, which
// compute_ead then refuses after its checks. Throws as ead_column_count does.
ResultShape ead_result_shape(const StructureBatch& batch, int max_degree, std::size_t n_eta, std::size_t n_rs);

// Fills `out` (ead_result_shape).
void compute_ead(const StructureBatch& batch, int max_degree, double cutoff, const std::vector<double>& eta,
                 const std::vector<double>& rs, double* out, const ControlPtr& control);

}  // namespace orbiquant
