#pragma once
// Ewald sum matrix of a periodic structure: pairwise electrostatic energies of point
// charges equal to the atomic numbers, summed over all images by a screened real-space
// sum, a reciprocal-space sum and the self and neutralising-background corrections.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/compute_control.hpp"
#include "core/parallel.hpp"
#include "core/thread_scratch.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {

struct EwaldParameters {
    double accuracy = 1e-5;
    double w = 1.0;       // weight of the real-space part in the default screening
    double r_cut = 0.0;   // both cutoffs 0: derived from accuracy and alpha
    double g_cut = 0.0;
    double alpha = 0.0;   // screening; <= 0 or NaN: derived from the atom count, w and the volume
};

// Everything of one structure's Ewald sum that can fail, settled before the O(n^2) work.
struct EwaldSetup {
    std::int64_t first = 0;  // batch index of the structure's first atom
    std::int64_t n = 0;
    double cell[9] = {};
    double inverse[9] = {};  // B = C^-1
    double volume = 0.0;
    double alpha = 0.0;
    double r_cut = 0.0;
    double g_cut = 0.0;
    double margin[3] = {};   // real-space window half-widths in fractional units
    bool reciprocal = false; // false: the reciprocal sum is empty
    std::int64_t m[3] = {};  // reciprocal index bounds (-m - 1 .. m + 1)
};

// Most lattice translations per centre atom, or reciprocal lattice candidates per
// structure, that one structure may need; beyond it the cutoffs are refused.
constexpr std::int64_t ewald_max_lattice_terms = std::int64_t(1) << 22;

// B = C^-1 of a row-major cell by the adjugate divided by its determinant.
void inverse_cell(const double* cell, double det, double* inverse);

// Checks the cell and the cutoffs and derives alpha, the cutoffs and the sum bounds.
// std::invalid_argument "cell matrix is singular", "r_cut and g_cut must be provided
// together", "r_cut is too large for the cell", "g_cut is too large for the cell".
EwaldSetup prepare_ewald_matrix(const StructureBatch& batch, std::int64_t s, const EwaldParameters& parameters);

// The n x n matrix (row-major) of a prepared structure into `matrix`.
void fill_ewald_matrix(const StructureBatch& batch, const EwaldSetup& setup, std::vector<double>& matrix);

// prepare_ewald_matrix then fill_ewald_matrix into a new vector.
std::vector<double> compute_ewald_matrix(const StructureBatch& batch, std::int64_t s,
                                         const EwaldParameters& parameters);

// Working matrix of one thread in the region below.
struct EwaldRegionScratch {
    std::vector<double> matrix;
    std::size_t capacity_bytes() const { return scratch_bytes(matrix); }
};

// One parallel region over the structures (the OpenMP default team, fewer threads for few
// atoms, static blocks): for each structure, consume(s, matrix) receives its n x n matrix in
// the worker's reused scratch, so nothing is kept per structure. A structure seen after a
// cancel is skipped; a structure with more than n_atoms_max atoms is checked
// (prepare_ewald_matrix) but not computed, so the caller can pass -1 when it only needs the
// checks. Counts no progress.
// The first error of any worker (the checks, or consume's own) stops the others at their
// next structure and is rethrown after the region.
template <class Consume>
void ewald_matrix_compute_structures(const StructureBatch& batch, const EwaldParameters& parameters,
                                     std::int64_t n_atoms_max, const ControlPtr& control, Consume&& consume) {
    const int threads = threads_for_work(resolve_thread_count(0), batch.n_atoms, BatchPlan().min_atoms_per_thread);
    parallel_for_static(batch.n_structures, threads, [&](std::int64_t s) {
        if (is_cancelled(control)) return;
        const EwaldSetup setup = prepare_ewald_matrix(batch, s, parameters);
        if (setup.n > n_atoms_max) return;
        ScratchLease<EwaldRegionScratch> lease;
        fill_ewald_matrix(batch, setup, lease->matrix);
        consume(s, lease->matrix);
    });
}

}  // namespace orbiquant
