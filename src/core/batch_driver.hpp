#pragma once
// The batch driver: how a family's per-structure kernel is run over a batch. It owns the
// schedule (one structure with its atoms over a team, or one region over structures), the
// neighbour lists, cancellation before each structure and each atom, progress, and carrying
// errors out of the parallel regions. A family supplies only its kernel:
//
//     run_structures(batch, plan, control, [&](const StructureTask& task) {
//         ... per-structure tables ...
//         task.for_each_atom([&](std::int64_t i) { ... row of atom task.first + i ... });
//     });
//
// After run_structures returns, every structure that was not skipped has been counted, and a
// cancelled control has been reported as CancelledError.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/structure_batch.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

enum class StructureSchedule {
    // One structure: its list is searched with the team, then its atoms are spread over the
    // team. Several: one region over structures, each worker searching its structure alone
    // into reused storage and running its atoms itself.
    search_per_structure,
    // The batch list first (the thread request passed on to the search), then one region over
    // structures, the atoms of a structure on its worker, also for a batch of one structure.
    batch_list_first,
    // One region over structures as in batch_list_first, with no neighbour list at all (the
    // task's list is empty). No search checks the offsets here, so the driver does, with the
    // search's messages, before any structure runs.
    structures_without_list,
};

struct BatchPlan {
    StructureSchedule schedule = StructureSchedule::search_per_structure;
    double cutoff = 0.0;  // checked by the search: finite and positive
    bool prune_images = false;
    bool with_shifts = true;
    int num_threads = 0;  // the family's request as given; resolve_thread_count applies
    // Smallest share of atoms worth a thread of its own: small batches use fewer threads.
    std::int64_t min_atoms_per_thread = 16;
};

// One structure as its kernel sees it.
struct StructureTask {
    const StructureBatch& batch;  // the whole batch
    std::int64_t index;           // structure s
    std::int64_t first;           // batch index of its first atom
    std::int64_t count;           // number of its atoms
    const NeighborList& list;
    std::int64_t first_row;        // list row of atom `first`; neighbour k of local atom i is the
                                   // structure's atom list.neighbors[k] - first_row
    int atom_threads;              // team for its atoms: above 1 only for a batch of one structure
    const ControlPtr& control;     // never empty inside the driver

    // List row (and the centre index is_self_neighbor expects) of local atom i.
    std::int64_t row(std::int64_t i) const { return first_row + i; }
    NeighborView neighbors(std::int64_t i) const { return neighbors_of(list, first_row + i); }
    // Index within the structure of a neighbour entry's atom.
    std::int64_t local_atom(std::int32_t neighbor) const { return neighbor - first_row; }

    // atom(i) for every local atom i in [0, count), skipping atoms once the control is
    // cancelled: in order on this thread, or in chunks over atom_threads workers.
    template <class AtomFn>
    void for_each_atom(AtomFn&& atom) const {
        if (atom_threads <= 1) {
            for (std::int64_t i = 0; i < count; ++i) {
                if (control->is_cancelled()) return;
                atom(i);
            }
            return;
        }
        parallel_for_chunks(count, chunk_size_for(count), atom_threads,
                            [&](std::int64_t begin, std::int64_t end, int) {
                                for (std::int64_t i = begin; i < end; ++i) {
                                    if (control->is_cancelled()) return;
                                    atom(i);
                                }
                            });
    }

    // Chunk length of the structure's atoms, fixed by the atom count alone.
    std::int64_t atom_chunk() const { return chunk_size_for(count); }
    std::int64_t atom_chunk_count() const { return count == 0 ? 0 : (count + atom_chunk() - 1) / atom_chunk(); }

    // atom(i, c) for every local atom i, c = i / atom_chunk(), with the cancellation of
    // for_each_atom: per-chunk partial results joined in chunk order are the same bits for
    // every team size, on one thread or many.
    template <class AtomFn>
    void for_each_atom_chunked(AtomFn&& atom) const {
        for_each_atom_chunked(atom_chunk(), atom);
    }

    // The same with a chunk length of the caller's (chosen from `count` alone, so that the
    // chunks stay the same for every team size), e.g. fewer chunks for large partial results.
    template <class AtomFn>
    void for_each_atom_chunked(std::int64_t chunk, AtomFn&& atom) const {
        if (chunk < 1) chunk = 1;
        if (atom_threads <= 1) {
            for (std::int64_t i = 0; i < count; ++i) {
                if (control->is_cancelled()) return;
                atom(i, i / chunk);
            }
            return;
        }
        parallel_for_chunks(count, chunk, atom_threads, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t i = begin; i < end; ++i) {
                if (control->is_cancelled()) return;
                atom(i, begin / chunk);
            }
        });
    }
};

// The list a worker reuses structure after structure (and call after call, within the
// per-thread scratch budget).
struct ReusedNeighborList {
    NeighborList list;
    std::size_t capacity_bytes() const {
        return scratch_bytes(list.row_offsets, list.neighbors, list.shifts, list.vectors, list.distances_squared);
    }
};

// Runs kernel(task) for every structure of `batch` by the plan's schedule. `control` must not be
// empty (ensure_compute_control). Throws the first error of any worker, then CancelledError when
// the control was cancelled.
//
// prepare() runs on the calling thread after the batch list is built (batch_list_first) or
// the offsets are checked (structures_without_list), and before any kernel: per-call tables
// whose errors come after the search's own. With search_per_structure it runs before the
// first structure.
template <class Prepare, class Kernel>
void run_structures(const StructureBatch& batch, const BatchPlan& plan, const ControlPtr& control,
                    Prepare&& prepare, Kernel&& kernel) {
    const int requested = resolve_thread_count(plan.num_threads);
    const std::int64_t n_structures = batch.n_structures;
    if (plan.schedule == StructureSchedule::search_per_structure && n_structures == 1) {
        const NeighborList list =
            build_neighbor_list(batch, control, plan.num_threads, plan.prune_images, plan.with_shifts, plan.cutoff);
        const std::int64_t first = batch.offsets[0];
        const std::int64_t count = batch.offsets[1] - first;
        const StructureTask task{batch, 0, first, count, list, first,
                                 threads_for_work(requested, count, plan.min_atoms_per_thread), control};
        prepare();
        kernel(task);
        throw_if_cancelled(control);
        control->add_completed();
        return;
    }
    const int threads = threads_for_work(requested, batch.n_atoms, plan.min_atoms_per_thread);
    if (plan.schedule == StructureSchedule::search_per_structure) {
        prepare();
        parallel_for_chunks(n_structures, 1, threads, [&](std::int64_t begin, std::int64_t end, int) {
            const ScratchLease<ReusedNeighborList> reused;
            for (std::int64_t s = begin; s < end; ++s) {
                if (control->is_cancelled()) continue;
                std::int64_t local_offsets[2];
                const StructureBatch view = structure_view(batch, s, local_offsets);
                NeighborList& list = reused->list;
                build_neighbor_list_into(list, view, control,
                                         NeighborRequest{plan.cutoff, 1, plan.prune_images, plan.with_shifts});
                const StructureTask task{batch, s, batch.offsets[s], local_offsets[1], list, 0, 1, control};
                kernel(task);
                control->add_completed();
            }
        });
    } else {
        // The batch list reuses the calling thread's storage (within the scratch budget), so
        // that call after call on batches of similar size faults in no new memory.
        const ScratchLease<ReusedNeighborList> reused;
        NeighborList empty;
        NeighborList& list = plan.schedule == StructureSchedule::batch_list_first ? reused->list : empty;
        if (plan.schedule == StructureSchedule::batch_list_first) {
            build_neighbor_list_into(list, batch, control,
                                     NeighborRequest{plan.cutoff, plan.num_threads, plan.prune_images,
                                                     plan.with_shifts});
        } else {
            check_batch_offsets(batch);
        }
        prepare();
        parallel_for_chunks(n_structures, 1, threads, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t s = begin; s < end; ++s) {
                if (control->is_cancelled()) continue;
                const std::int64_t first = batch.offsets[s];
                const StructureTask task{batch, s, first, batch.offsets[s + 1] - first, list, first, 1, control};
                kernel(task);
                control->add_completed();
            }
        });
    }
    throw_if_cancelled(control);
}

template <class Kernel>
void run_structures(const StructureBatch& batch, const BatchPlan& plan, const ControlPtr& control,
                    Kernel&& kernel) {
    run_structures(batch, plan, control, [] {}, std::forward<Kernel>(kernel));
}

}  // namespace orbiquant
