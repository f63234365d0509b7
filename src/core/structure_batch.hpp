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

// Which checks of a batch's contents a call runs, and in which order. Every check throws
// std::invalid_argument; the first failing rule wins and nothing is changed.
enum class BatchRule {
    none,
    // With structures: each structure's offsets non-decreasing ("offsets must be monotonic"),
    // then offsets[0] == 0 and offsets[n_structures] == n_atoms ("offsets do not describe the
    // flattened arrays"). What every search and every walk over the offsets needs.
    offsets,
    // The offsets, then every coordinate finite ("positions must be finite"), with or without
    // structures: for the families that run no content validator, whose search would silently
    // drop an atom at a NaN position.
    offsets_and_positions,
    // The header ("invalid structure batch"; zero structures end the checks), null arrays, then
    // per structure in order: monotonic offsets, full periodicity, a regular cell; then the
    // offsets' span, the positions and the cells ("cells must be finite").
    calculators,
    // As calculators, but the offsets' span before any structure, and then per atom its atomic
    // number ("atomic numbers must be positive") before its position; no cells check.
    functions,
};

void check_structure_batch(const StructureBatch& batch, BatchRule rule);

// check_structure_batch under BatchRule::calculators and BatchRule::functions.
void validate_structure_batch_for_calculators(const StructureBatch& batch);
void validate_structure_batch_for_functions(const StructureBatch& batch);

}  // namespace orbiquant
