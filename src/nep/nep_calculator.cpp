#include "nep/nep_calculator.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/batch_driver.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/thread_scratch.hpp"
#include "nep/nep_descriptor.hpp"

namespace orbiquant {

namespace {

// Model type of every atom of the batch, through the model's own element map.
std::vector<std::int32_t> atom_types(const NepModel& model, const StructureBatch& batch) {
    std::vector<std::int32_t> types(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto it = model.type_index_by_number.find(batch.numbers[i]);
        if (it == model.type_index_by_number.end()) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(batch.numbers[i]));
        }
        types[static_cast<std::size_t>(i)] = it->second;
    }
    return types;
}

// Structures one after another on the calling thread, each with its own list. Rows of
// atoms outside every structure (only in a batch without structures) are zeros.
void compute_serial(const NepModel& model, const StructureBatch& batch, const std::int32_t* types, double cutoff,
                    double* out, const ControlPtr& control) {
    check_batch_offsets(batch);
    if (batch.n_structures == 0) {
        std::fill(out, out + batch.n_atoms * model.descriptor_dimension, 0.0);
    }
    const ScratchLease<NepWorkspace> workspace;
    workspace->prepare(model);
    const ScratchLease<ReusedNeighborList> reused;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (is_cancelled(control)) break;
        const std::int64_t first = batch.offsets[s];
        const std::int64_t count = batch.offsets[s + 1] - first;
        if (count == 0) continue;
        std::int64_t local_offsets[2];
        const StructureBatch view = structure_view(batch, s, local_offsets);
        NeighborList& list = reused->list;
        build_neighbor_list_into(list, view, control, NeighborRequest{cutoff, 1, false, false});
        for (std::int64_t k = 0; k < count; ++k) {
            compute_nep_atom_descriptor(model, list, types + first, k, first + k, out, *workspace);
        }
    }
    throw_if_cancelled(control);
}

// Bypasses the structure driver on purpose: NEP runs one region over all atoms of the
// batch list, whatever the number of structures, and counts no progress. Every row is
// written by the kernel, empty rows as zeros.
void compute_parallel(const NepModel& model, const StructureBatch& batch, const std::int32_t* types, double cutoff,
                      int num_threads, double* out, const ControlPtr& control) {
    // The batch list is reused call after call (within the scratch budget): a steady
    // stream of batches faults in no new pages for it.
    const ScratchLease<ReusedNeighborList> reused;
    NeighborList& list = reused->list;
    build_neighbor_list_into(list, batch, control, NeighborRequest{cutoff, num_threads, false, false});
    const std::int64_t n = batch.n_atoms;
    const int threads = threads_for_work(resolve_thread_count(num_threads), n, BatchPlan().min_atoms_per_thread);
    // Rows are independent, so atoms go out in chunks to whichever thread is free: a thread
    // that loses its core on a busy machine delays only the chunk it holds.
    parallel_for_chunks(n, chunk_size_for(n), threads, [&](std::int64_t begin, std::int64_t end, int) {
        const ScratchLease<NepWorkspace> workspace;
        workspace->prepare(model);
        for (std::int64_t i = begin; i < end; ++i) {
            if (is_cancelled(control)) return;
            compute_nep_atom_descriptor(model, list, types, i, i, out, *workspace);
        }
    });
    throw_if_cancelled(control);
}

}  // namespace

NepCalculatorState make_nep_calculator_state(const NepOptions& options) {
    NepCalculatorState state;
    state.model = load_nep_model(options.model_path);
    state.num_threads = options.num_threads;
    if (state.num_threads < 0) throw std::invalid_argument("NEP num_threads must be non-negative");
    return state;
}

ResultShape NepCalculator::result_shape(const StructureBatch& batch) const {
    return {batch.n_atoms, feature_count(), false};
}

void NepCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) const {
    const std::unique_lock<std::mutex> lock = begin_compute(CloseCheckOrder::check_then_lock, "NEP calculator is closed");
    if (batch.n_atoms == 0) return;
    const NepModel& m = model();
    const std::vector<std::int32_t> types = atom_types(m, batch);
    // No batch validator runs here: a NaN position would silently drop its atom from the search.
    check_batch_offsets(batch);
    check_positions_finite(batch);
    const double cutoff = std::max(m.radial_cutoff, m.angular_cutoff);
    if (options().num_threads == 1) {
        compute_serial(m, batch, types.data(), cutoff, out, control);
    } else {
        compute_parallel(m, batch, types.data(), cutoff, options().num_threads, out, control);
    }
}

}  // namespace orbiquant
