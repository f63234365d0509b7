#pragma once
// Zeroing the parts of a dense result that a kernel does not write, after the call began and
// without the interpreter lock: the pages of a large new result are first written here, by a
// team, in chunks whose boundaries depend on the size alone.

#include <cstdint>
#include <cstring>

#include "core/compute_control.hpp"
#include "core/parallel.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {

// Elements per chunk of the clearing (2 MiB of doubles): one huge page, and few enough chunks
// that a cancel between them is seen quickly.
constexpr std::int64_t result_clearing_chunk = std::int64_t(1) << 18;

// Sets out[begin, end) to zero over a team of up to `num_threads` (a family's request:
// resolve_thread_count applies; small ranges run on the calling thread). No chunk starts once
// the control is cancelled. True when every element was cleared.
bool clear_result_elements(double* out, std::int64_t begin, std::int64_t end, int num_threads,
                           const ComputeControl& control);

// For a result of one row of `cols` per atom of a batch the calculator checks have passed: the
// rows of atoms outside every structure (all of them in a batch without structures), which no
// kernel reaches. A cancel cuts the clearing short; the call reports it as its kernels do.
void clear_rows_outside_structures(const StructureBatch& batch, double* out, std::int64_t cols, int num_threads,
                                   const ComputeControl& control);

// Zeroes row r of a (rows, cols) result for every r with unwritten(r): rows a kernel skips (atoms
// of species without descriptors). Chunks of whole rows of about result_clearing_chunk elements,
// fixed by the shape alone; no chunk starts once the control is cancelled.
template <class Unwritten>
void clear_rows_where(double* out, std::int64_t rows, std::int64_t cols, int num_threads,
                      const ComputeControl& control, Unwritten&& unwritten) {
    if (rows <= 0 || cols <= 0) return;
    const int team = threads_for_work(resolve_thread_count(num_threads), rows * cols, result_clearing_chunk);
    const std::int64_t chunk_rows = cols < result_clearing_chunk ? result_clearing_chunk / cols : 1;
    parallel_for_chunks(rows, chunk_rows, team, [&](std::int64_t begin, std::int64_t end, int) {
        if (control.is_cancelled()) return;
        for (std::int64_t r = begin; r < end; ++r) {
            if (unwritten(r)) std::memset(out + r * cols, 0, static_cast<std::size_t>(cols) * sizeof(double));
        }
    });
}

}  // namespace orbiquant
