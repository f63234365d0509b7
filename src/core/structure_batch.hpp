#pragma once
// Non-owning view of a batch of periodic structures and its two content validators.

#include <cstdint>

namespace orbiquant {

struct StructureBatch {
    const std::int32_t* numbers = nullptr;    // n_atoms
    const double* positions = nullptr;        // 3 n_atoms
    const double* cells = nullptr;            // 9 n_structures, rows are a, b, c
    const std::int32_t* pbc = nullptr;        // 3 n_structures
    const std::int64_t* offsets = nullptr;    // n_structures + 1
    std::int64_t n_structures = 0;
    std::int64_t n_atoms = 0;
};

// Determinant in the fixed evaluation order shared by the validators and the search.
double cell_determinant(const double* cell);
// |det| not finite (NaN included) or below 1e-14.
bool cell_is_singular(double det);

// One structure of a batch as a batch of its own; `local_offsets` must outlive the view
// and receives {0, n_s}. Atom indices of the view are local to the structure.
StructureBatch structure_view(const StructureBatch& batch, std::int64_t s, std::int64_t (&local_offsets)[2]);

// "positions must be finite" for any coordinate that is infinite or NaN; also for the
// families that run no content validator, before any work.
void check_positions_finite(const StructureBatch& batch);

void validate_structure_batch_for_calculators(const StructureBatch& batch);
void validate_structure_batch_for_functions(const StructureBatch& batch);

}  // namespace orbiquant
