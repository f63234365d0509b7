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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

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

// Largest neighbour list the one-structure schedule holds at once (its row offsets included):
// a larger structure is searched and computed a block of atoms at a time.
constexpr std::size_t neighbor_list_budget_bytes = std::size_t(256) << 20;

// The atoms of one huge structure in blocks of whole chunks, the rows of each block searched into
// `list` (every other row empty) just before its atoms run, so that the list held stays within
// the budget. The rows are those of the whole list, entry for entry, so a kernel that reads rows
// only inside its atom functions computes the same bits.
class AtomBlocks {
public:
    AtomBlocks(const StructureBatch& batch, const ControlPtr& control, const NeighborRequest& request,
               NeighborList& list, std::size_t budget_bytes)
        : search_(batch, 0, control, request), list_(list) {
        const std::size_t entry = request.with_shifts ? 48 : 36;
        const std::size_t offsets = 8 * static_cast<std::size_t>(search_.atoms() + 1);
        budget_entries_ = static_cast<std::int64_t>(budget_bytes > offsets ? (budget_bytes - offsets) / entry : 0);
    }

    // run(begin, end) for consecutive ranges of whole chunks of length `chunk` (the last one
    // perhaps short), each as many chunks as fit the budget and at least one.
    template <class Run>
    void each(std::int64_t chunk, Run&& run) const {
        const std::vector<std::int64_t>& counts = search_.row_counts();
        const std::int64_t n = search_.atoms();
        std::int64_t begin = 0;
        while (begin < n) {
            std::int64_t end = begin, entries = 0;
            while (end < n) {
                const std::int64_t next = std::min(n, end + chunk);
                std::int64_t more = 0;
                for (std::int64_t i = end; i < next; ++i) more += counts[static_cast<std::size_t>(i)];
                if (end > begin && entries + more > budget_entries_) break;
                entries += more;
                end = next;
            }
            search_.rows_into(list_, begin, end);
            run(begin, end);
            begin = end;
        }
    }

private:
    StructureRowSearch search_;
    NeighborList& list_;
    std::int64_t budget_entries_ = 0;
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
    const AtomBlocks* blocks = nullptr;  // set: `list` holds the rows of the running block only

    // run(begin, end) over all atoms at once, or block after block with the block's rows listed.
    template <class Run>
    void over_blocks(std::int64_t chunk, Run&& run) const {
        if (blocks == nullptr) {
            run(std::int64_t(0), count);
        } else {
            blocks->each(chunk, run);
        }
    }

    // List row (and the centre index is_self_neighbor expects) of local atom i.
    std::int64_t row(std::int64_t i) const { return first_row + i; }
    NeighborView neighbors(std::int64_t i) const { return neighbors_of(list, first_row + i); }
    // Index within the structure of a neighbour entry's atom.
    std::int64_t local_atom(std::int32_t neighbor) const { return neighbor - first_row; }

    // atom(i) for every local atom i in [0, count), skipping atoms once the control is
    // cancelled: in order on this thread, or in chunks over atom_threads workers.
    template <class AtomFn>
    void for_each_atom(AtomFn&& atom) const {
        const std::int64_t chunk = chunk_size_for(count);
        over_blocks(chunk, [&](std::int64_t from, std::int64_t to) {
            if (atom_threads <= 1) {
                for (std::int64_t i = from; i < to; ++i) {
                    if (control->is_cancelled()) return;
                    atom(i);
                }
                return;
            }
            parallel_for_chunks(to - from, chunk, atom_threads, [&](std::int64_t begin, std::int64_t end, int) {
                for (std::int64_t i = from + begin; i < from + end; ++i) {
                    if (control->is_cancelled()) return;
                    atom(i);
                }
            });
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
        over_blocks(chunk, [&](std::int64_t from, std::int64_t to) {
            if (atom_threads <= 1) {
                for (std::int64_t i = from; i < to; ++i) {
                    if (control->is_cancelled()) return;
                    atom(i, i / chunk);
                }
                return;
            }
            parallel_for_chunks(to - from, chunk, atom_threads, [&](std::int64_t begin, std::int64_t end, int) {
                for (std::int64_t i = from + begin; i < from + end; ++i) {
                    if (control->is_cancelled()) return;
                    atom(i, (from + begin) / chunk);
                }
            });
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

// work() inside a worker of the region over structures. A CancelledError thrown because the control
// was cancelled is not a worker error: the driver reports the cancellation after the region, so that
// a real error of another worker is never hidden by it. Returns false when work() ended that way.
template <class Work>
bool run_unless_cancelled(const ControlPtr& control, Work&& work) {
    try {
        work();
    } catch (const CancelledError&) {
        if (!control->is_cancelled()) throw;
        return false;
    }
    return true;
}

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
        // A structure whose list would pass the budget is searched and computed in blocks of atoms.
        const NeighborRequest request{plan.cutoff, plan.num_threads, plan.prune_images, plan.with_shifts};
        NeighborList list;
        std::unique_ptr<AtomBlocks> blocks;
        if (expected_neighbor_bytes(batch, 0, request) <= 0.5 * static_cast<double>(neighbor_list_budget_bytes)) {
            build_neighbor_list_into(list, batch, control, request);
        } else {
            blocks = std::make_unique<AtomBlocks>(batch, control, request, list, neighbor_list_budget_bytes);
        }
        const std::int64_t first = batch.offsets[0];
        const std::int64_t count = batch.offsets[1] - first;
        const StructureTask task{batch,   0, first, count, list, first, threads_for_work(requested, count, plan.min_atoms_per_thread),
                                 control, blocks.get()};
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
                const bool ran = run_unless_cancelled(control, [&] {
                    build_neighbor_list_into(list, view, control,
                                             NeighborRequest{plan.cutoff, 1, plan.prune_images, plan.with_shifts});
                    const StructureTask task{batch, s, batch.offsets[s], local_offsets[1], list, 0, 1, control};
                    kernel(task);
                });
                if (ran) control->add_completed();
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
                if (run_unless_cancelled(control, [&] { kernel(task); })) control->add_completed();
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
