/*
 * Zeroes the parts of a dense result that its shape marks as unwritten, in fixed-size chunks
 * spread over a thread team, and tests the control before each chunk. clear_unwritten turns the
 * shape into one or two element ranges. It hands each range to clear_result_elements, which
 * returns false when a cancel skipped any chunk.
 */
#include "core/result_clearing.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/parallel.hpp"

namespace orbiquant {

bool clear_result_elements(double* out, std::int64_t begin, std::int64_t end, int num_threads,
                           const ComputeControl& control) {
    if (end <= begin) return true;
    const std::int64_t n = end - begin;
    const int team = threads_for_work(resolve_thread_count(num_threads), n, result_clearing_chunk);
    std::atomic<bool> cut_short{false};
    // from and to are offsets within [0, n), so begin is added when addressing out.
    parallel_for_chunks(n, result_clearing_chunk, team, [&](std::int64_t from, std::int64_t to, int) {
        if (control.is_cancelled()) {
            // A chunk that sees the cancel clears nothing, while earlier chunks stay zeroed, so
            // after false part of the range may still hold old values.
            cut_short.store(true, std::memory_order_relaxed);
            return;
        }
        std::memset(out + begin + from, 0, static_cast<std::size_t>(to - from) * sizeof(double));
    });
    return !cut_short.load(std::memory_order_relaxed);
}

bool clear_unwritten(const StructureBatch& batch, const DenseOutput& output, int num_threads,
                     const ComputeControl& control) {
    const ResultShape& shape = output.shape;
    if (output.data == nullptr || shape.rows <= 0 || shape.cols <= 0) return true;
    switch (shape.unwritten) {
        case UnwrittenPart::none:
            return true;
        case UnwrittenPart::all:
            return clear_result_elements(output.data, 0, shape.rows * shape.cols, num_threads, control);
        case UnwrittenPart::rows_outside_structures:
            break;
    }
    const std::int64_t n = shape.rows, cols = shape.cols;
    // With no structures, every row lies outside one, so all rows are cleared.
    if (batch.n_structures == 0) return clear_result_elements(output.data, 0, n * cols, num_threads, control);
    // The checks require offsets[0] == 0 and offsets[n_structures] == n_atoms; clamped anyway.
    const std::int64_t head = std::clamp<std::int64_t>(batch.offsets[0], 0, n);
    // tail is clamped to at least head, so the two ranges never overlap; e.g. 4 rows of 3 with
    // offsets {1, 3} clears elements [0, 3) and [9, 12).
    const std::int64_t tail = std::clamp<std::int64_t>(batch.offsets[batch.n_structures], head, n);
    // && skips the tail once the head was cut short.
    return clear_result_elements(output.data, 0, head * cols, num_threads, control) &&
           clear_result_elements(output.data, tail * cols, n * cols, num_threads, control);
}

}  // namespace orbiquant
