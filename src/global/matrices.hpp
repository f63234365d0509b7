#pragma once
// Coulomb-type matrix descriptors: one fixed-width row per structure built from the
// n x n Coulomb, sine or Ewald sum matrix of its atoms, made independent of atom order by
// a permutation and padded with zeros to n_atoms_max atoms.

#include <cstdint>
#include <string>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/compute_control.hpp"
#include "core/result_clearing.hpp"
#include "core/structure_batch.hpp"
#include "global/ewald_matrix.hpp"

namespace orbiquant {

enum class MatrixKind : std::int32_t { sine = 0, ewald = 1, coulomb = 2 };

// True for "none", "sorted_l2" and "eigenspectrum" (exact, case-sensitive).
bool is_matrix_permutation(const std::string& permutation);

// n_atoms_max for "eigenspectrum", else n_atoms_max squared (the caller has checked that
// the square fits).
std::int64_t matrix_row_width(std::int64_t n_atoms_max, const std::string& permutation);

// True when n_atoms_max squared does not fit in int64.
bool matrix_width_overflows(std::int64_t n_atoms_max);

// The row width of compute_coulomb_matrix, checked before its result exists: "n_atoms_max
// must be a positive value" for a value below 1 or one whose square does not fit.
std::int64_t coulomb_matrix_result_width(std::int64_t n_atoms_max, const std::string& permutation);

// The row width of compute_matrix, checked before its result exists: a square that does not
// fit, or a negative eigenspectrum width, is refused as above; other values below 1 are the
// kernel's to refuse, after the batch checks.
std::int64_t matrix_result_width(std::int64_t n_atoms_max, const std::string& permutation);

// The message of the first structure, in order, that compute_coulomb_matrix refuses: an empty one
// ("matrix descriptors do not accept empty structures") or one of more than n_atoms_max atoms
// ("structure exceeds n_atoms_max"); null when there is none. Reads the offsets alone. The call
// still walks the structures before it (whose errors come first), their rows going nowhere.
const char* coulomb_structure_refusal(const StructureBatch& batch, std::int64_t n_atoms_max);

// The result of compute_coulomb_matrix: n_structures rows of coulomb_matrix_result_width
// (which throws first), each written whole by its structure; the (0, 0) placeholder for a batch
// the call refuses (coulomb_structure_refusal), so that nothing is allocated for it.
ResultShape coulomb_matrix_result_shape(const StructureBatch& batch, std::int64_t n_atoms_max,
                                        const std::string& permutation);

// The n x n matrices of structure s, row-major, into `matrix`.
void build_coulomb_matrix(const StructureBatch& batch, std::int64_t s, double exponent, std::vector<double>& matrix);
// std::invalid_argument "cell matrix is singular" before anything else.
void build_sine_matrix(const StructureBatch& batch, std::int64_t s, double exponent, std::vector<double>& matrix);

// Writes the permuted n x n `matrix` into the row of width W (n <= n_atoms_max); entries
// outside the matrix are left as they are (the caller has zeroed the row). `matrix` may
// be overwritten ("eigenspectrum" diagonalises it in place).
void permute_matrix_row(std::vector<double>& matrix, std::int64_t n, const std::string& permutation,
                        std::int64_t n_atoms_max, double* row);

// compute_coulomb_matrix after its result (coulomb_matrix_result_shape) exists.
void compute_coulomb_matrix_rows(const StructureBatch& batch, std::int64_t n_atoms_max,
                                 const std::string& permutation, double exponent, double* out,
                                 const ControlPtr& control);

struct MatrixArguments {
    std::int64_t n_atoms_max = 0;
    std::string permutation;
    double exponent = 2.4;
    std::int32_t kind = 0;
    EwaldParameters ewald;
};

// compute_matrix after the (uninitialised) result of n_structures x `width` exists.
void compute_matrix_rows(const StructureBatch& batch, const MatrixArguments& arguments, std::int64_t width,
                         double* out, const ControlPtr& control);

}  // namespace orbiquant
