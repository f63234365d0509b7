/*
 * Computes cell determinants, cuts single structures out of a batch, and runs the content checks
 * that a BatchRule selects. check_structure_batch combines small helpers, each of which throws
 * through fail at its first violation, so the order of the calls decides which message a bad batch
 * gets. calculators and functions share the header, null-array and per-structure checks. They
 * differ in where the offsets' span is checked and in the per-atom or per-cell checks that close
 * the run. offsets and offsets_and_positions check only monotonicity and span, and the second adds
 * finite positions.
 */
#include "core/structure_batch.hpp"

#include <cmath>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/fail.hpp"

namespace orbiquant {

double cell_determinant(const double* a) {
    // Cofactor expansion along the first row in a fixed order, so every caller gets the same
    // rounding; e.g. the identity gives c0 = 1, c1 = c2 = 0 and a determinant of 1.
    const double c0 = a[4] * a[8] - a[5] * a[7];
    const double c1 = a[3] * a[8] - a[5] * a[6];
    const double c2 = a[3] * a[7] - a[4] * a[6];
    return (c0 * a[0] - c1 * a[1]) + c2 * a[2];
}

bool cell_is_singular(double det) {
    const double magnitude = std::fabs(det);
    // fabs keeps a NaN, and NaN < 1e-14 is false, so the finite test is what marks a NaN
    // determinant singular.
    return !is_finite_value(magnitude) || magnitude < 1e-14;
}

StructureBatch structure_view(const StructureBatch& batch, std::int64_t s, std::int64_t (&local_offsets)[2]) {
    // s must lie in [0, n_structures); e.g. offsets {0, 2, 5} with s = 1 give first 2 and count 3,
    // so the positions start at element 6 and the cell at element 9.
    const std::int64_t first = batch.offsets[s];
    const std::int64_t count = batch.offsets[s + 1] - first;
    local_offsets[0] = 0;
    local_offsets[1] = count;
    StructureBatch view;
    view.numbers = batch.numbers + first;
    view.positions = batch.positions + 3 * first;
    view.cells = batch.cells + 9 * s;
    view.pbc = batch.pbc + 3 * s;
    view.offsets = local_offsets;
    view.n_structures = 1;
    view.n_atoms = count;
    return view;
}

namespace {

void check_header(const StructureBatch& batch) {
    if (batch.n_structures < 0 || batch.n_atoms < 0 || batch.offsets == nullptr) fail("invalid structure batch");
}

bool has_null_arrays(const StructureBatch& batch) {
    return batch.numbers == nullptr || batch.positions == nullptr || batch.cells == nullptr || batch.pbc == nullptr;
}

void check_monotonic(const StructureBatch& batch, std::int64_t s) {
    if (batch.offsets[s + 1] < batch.offsets[s]) fail("offsets must be monotonic");
}

void check_structure(const StructureBatch& batch, std::int64_t s) {
    check_monotonic(batch, s);
    const std::int32_t* flags = batch.pbc + 3 * s;
    // Each flag must equal 1 exactly, and any other value is refused as not periodic.
    if (flags[0] != 1 || flags[1] != 1 || flags[2] != 1) fail("only fully periodic structures are supported");
    if (cell_is_singular(cell_determinant(batch.cells + 9 * s))) fail("cell matrix is singular");
}

void check_offsets_span(const StructureBatch& batch) {
    if (batch.offsets[0] != 0 || batch.offsets[batch.n_structures] != batch.n_atoms) {
        fail("offsets do not describe the flattened arrays");
    }
}

void check_positions_finite(const StructureBatch& batch) {
    // A flat scan over all 3 n_atoms coordinates that does not depend on the structures.
    for (std::int64_t k = 0; k < 3 * batch.n_atoms; ++k) {
        if (!is_finite_value(batch.positions[k])) fail("positions must be finite");
    }
}

void check_numbers_and_positions(const StructureBatch& batch) {
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        if (batch.numbers[i] <= 0) fail("atomic numbers must be positive");
        for (int d = 0; d < 3; ++d) {
            if (!is_finite_value(batch.positions[3 * i + d])) fail("positions must be finite");
        }
    }
}

void check_cells_finite(const StructureBatch& batch) {
    for (std::int64_t k = 0; k < 9 * batch.n_structures; ++k) {
        if (!is_finite_value(batch.cells[k])) fail("cells must be finite");
    }
}

}  // namespace

void check_structure_batch(const StructureBatch& batch, BatchRule rule) {
    if (rule == BatchRule::none) return;
    const bool whole = rule == BatchRule::calculators || rule == BatchRule::functions;
    if (whole) {
        check_header(batch);
        // Zero structures end the checks before the null-array test, so a batch without structures
        // may leave every array null.
        if (batch.n_structures == 0) return;
        if (has_null_arrays(batch)) fail("structure batch contains null arrays");
    }
    const bool span_first = rule == BatchRule::functions;
    // Under functions, a bad span is reported ahead of any periodicity or cell fault; the other
    // rules check the span after the loop.
    if (span_first) check_offsets_span(batch);
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (whole) {
            check_structure(batch, s);
        } else {
            // The offsets rules test only monotonicity here, with no header or null test, so
            // offsets must be non-null whenever there are structures.
            check_monotonic(batch, s);
        }
    }
    // Without structures, the lighter rules skip the span check entirely.
    if (!span_first && batch.n_structures > 0) check_offsets_span(batch);
    switch (rule) {
        case BatchRule::offsets_and_positions:
            check_positions_finite(batch);
            break;
        case BatchRule::calculators:
            check_positions_finite(batch);
            check_cells_finite(batch);
            break;
        case BatchRule::functions:
            // For each atom the number is tested before its coordinates, so an atom with both a
            // bad number and a NaN position reports the number.
            check_numbers_and_positions(batch);
            break;
        default:
            break;
    }
}

void validate_structure_batch_for_calculators(const StructureBatch& batch) {
    check_structure_batch(batch, BatchRule::calculators);
}

void validate_structure_batch_for_functions(const StructureBatch& batch) {
    check_structure_batch(batch, BatchRule::functions);
}

}  // namespace orbiquant
