#pragma once
// Zeroing the parts of a dense result that no kernel writes. The batch driver does it for every
// family, after the preamble's control step and before the schedule, without the interpreter
// lock: the pages of a large new result are first written here, by a team, in chunks whose
// boundaries depend on the size alone, with the control tested before each chunk.

#include <cstdint>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {

// Which elements of a dense result no kernel writes.
enum class UnwrittenPart {
    none,                     // the kernels write every element of every row
    all,                      // the kernels add into the rows, or write some elements only
    rows_outside_structures,  // one row per atom: the rows of atoms outside every structure
};

// Shape of a family's dense result for a batch. Counts that break the option rules get the
// (0, 0) placeholder, so that the closed test or the option check reports them rather than the
// allocation.
struct ResultShape {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    UnwrittenPart unwritten = UnwrittenPart::all;
};

// A dense result as the driver clears it: its data (null: none) and its shape.
struct DenseOutput {
    double* data = nullptr;
    ResultShape shape;
};

// Elements per chunk of the clearing (2 MiB of doubles): one huge page, and few enough chunks
// that a cancel between them is seen quickly.
constexpr std::int64_t result_clearing_chunk = std::int64_t(1) << 18;

// Sets out[begin, end) to zero over a team of up to `num_threads` (a family's request:
// resolve_thread_count applies; small ranges run on the calling thread). No chunk starts once
// the control is cancelled. True when every element was cleared.
bool clear_result_elements(double* out, std::int64_t begin, std::int64_t end, int num_threads,
                           const ComputeControl& control);

// The part of `output` its shape names as unwritten, as clear_result_elements clears (for
// rows_outside_structures: the rows before the first structure and after the last, every row in
// a batch without structures). True when all of it was cleared.
bool clear_unwritten(const StructureBatch& batch, const DenseOutput& output, int num_threads,
                     const ComputeControl& control);

}  // namespace orbiquant
