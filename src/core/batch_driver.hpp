#pragma once
// The batch driver: how a family's per-structure kernel is run over a batch. It owns the
// schedule (which structures spread their atoms over the team, which share one region over
// structures), the neighbour lists, cancellation before each structure and each atom,
// progress, and carrying errors out of the parallel regions. It also runs every call's preamble:
// the calculator's closed test and lock, the batch checks, the family's own checks and the
// control's reset. A family states these as data of its BatchPlan and supplies its checks and
// its kernel:
//
//     BatchPlan plan;
//     plan.preamble.calculator = closed_check(CloseCheckOrder::lock_then_check, "X calculator is closed");
//     plan.preamble.batch = BatchRule::calculators;      // which content checks (structure_batch.hpp)
//     plan.preamble.control = ControlRule::reset;        // reset, test_then_reset or never_reset
//     plan.cutoff = r_cut;                               // the neighbour list the kernel reads
//     run_structures(batch, plan, control, CallChecks{[&] { ... species, options ... }},
//                    [&] { ... per-call tables, after the search ... },
//                    [&](const StructureTask& task) {
//                        ... per-structure tables ...
//                        task.for_each_atom([&](std::int64_t i) { ... row task.output_row(i) ... });
//                    });
//
// The preamble's steps run in the order of plan.preamble.steps (by default the batch checks, the
// family's checks, then the control): a family whose documented order differs lists its own,
// with a checks step wherever its checks fall (the k-th calls checks(k)) and end_without_atoms
// where a batch without atoms ends the call. Nothing a family does before run_structures may
// throw or touch the control; per-call work that must follow the reset goes in a checks step
// after the control step, and work that may follow the search in the preparation.
//
// A family with a dense result names it in plan.output: what its shape says no kernel writes is
// zeroed by the driver once the preamble is done (after the control step, so that a reset never
// forgets a cancel that cut the clearing short), over the team and with the control tested
// between chunks; a cancel during the clearing ends the call with CancelledError.
//
// A kernel must give the same bits whether its atoms run on one thread or over a team: per-thread
// scratch is leased inside the atom body, and the structure's own tables under a scratch type of
// their own (the calling thread is one of the team).
//
// After run_structures returns, every structure that was not skipped has been counted, and a
// cancelled control has been reported as CancelledError.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/atom_index.hpp"
#include "core/calculator_shell.hpp"
#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/result_clearing.hpp"
#include "core/structure_batch.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

// The first three schedules split the work the same way: a structure that is worth
// the whole team (the batch has fewer structures than the team, or the structure holds more than
// an even share of the batch's atoms) runs on the calling thread with its atoms spread over the
// team, one such structure after another; the others share one region over structures, each on
// one worker.
enum class StructureSchedule {
    // Each structure searched alone: with the team when its atoms are spread (a lone structure
    // is searched as the whole batch, with the thread request as given), else by its worker
    // into reused storage.
    search_per_structure,
    // The batch list first (the thread request passed on to the search), then the structures.
    batch_list_first,
    // The structures with no neighbour list at all (the task's list is empty). No search checks
    // the offsets here, so the driver does (unless the preamble has), with the search's
    // messages, before any structure.
    structures_without_list,
    // The batch list first (or, for a plan without a cutoff, the offsets checked), then one region
    // over structures, each on one worker, ending as if the structures had been walked in
    // order on one thread that tests the control before each: the error of the first failing
    // structure wins, unless a structure before it was skipped after a cancel, which ends the
    // call with CancelledError. Structures after a failure or a skip are not started. For
    // kernels whose structures are the unit of work (whole-structure rows, matrices, pairs
    // written in structure order).
    structures_in_order,
    // The batch list first, then one task holding every atom of the batch (index -1, atoms
    // outside every structure included), spread over the team whatever the number of
    // structures. A thread request of 1 instead runs the structures one after another on the
    // calling thread, each searched alone (after the offsets check; empty ones are skipped and
    // not searched). Counts no progress in either form.
    atoms_of_batch_list,
};

// What the driver adds to the control's progress.
enum class ProgressCount {
    finished_structures,  // 1 after each structure whose kernel returned
    none,                 // nothing
};

// What a call does to its control before the schedule.
enum class ControlRule {
    // Nothing: the total and the progress keep their earlier values, and a control cancelled
    // before the call ends it with CancelledError.
    never_reset,
    // reset(n_structures): a cancel made before the call began is forgotten, never one made
    // since (ComputeControl::reset_in_call).
    reset,
    // CancelledError for a control cancelled before the call, then the reset.
    test_then_reset,
};

// The steps of a call's preamble, run in the plan's order before the schedule starts.
enum class CallStep {
    batch,              // check_structure_batch under the plan's rule
    checks,             // the family's own checks (species, options, parameters): the k-th such
                        // step calls checks(k)
    control,            // the control rule
    end_without_atoms,  // a batch without atoms ends the call here: nothing searched or counted
};

// How a family begins a call: which batch checks, which control rule, and in which order with
// its own checks. The default is the common order: batch, the family's checks, the control.
struct CallPreamble {
    // First of all, a calculator's closed test and lock (held until run_structures returns).
    ClosedCheck calculator;
    BatchRule batch = BatchRule::none;
    ControlRule control = ControlRule::never_reset;
    std::vector<CallStep> steps{CallStep::batch, CallStep::checks, CallStep::control};
};

struct BatchPlan {
    StructureSchedule schedule = StructureSchedule::search_per_structure;
    CallPreamble preamble;
    // What the structures add to the progress (structures_in_order only).
    ProgressCount progress = ProgressCount::finished_structures;
    // The search's cutoff, checked by the search: finite and positive. structures_in_order
    // without one reads no list (its offsets checked by the preamble or the driver instead).
    std::optional<double> cutoff;
    bool prune_images = false;
    bool with_shifts = true;
    int num_threads = 0;  // the family's request as given; resolve_thread_count applies
    // Smallest share of atoms worth a thread of its own: small batches use fewer threads.
    std::int64_t min_atoms_per_thread = 16;
    // A structure whose atoms are spread over the team counts as completed only when no cancel
    // came before its end; with this set it counts whenever its kernel returned, also when a
    // cancel cut its atom loop short (as a structure on one worker of the region always does).
    bool count_cut_short = false;
    // The family's dense result (none for results built after the work): what its shape names
    // as unwritten is zeroed at the end of the preamble, on the team of num_threads.
    DenseOutput output;
};

// A plan over one batch list at `cutoff` (no image pruning, shifts kept) with the kernel's
// thread request.
inline BatchPlan batch_list_plan(StructureSchedule schedule, double cutoff, int num_threads) {
    BatchPlan plan;
    plan.schedule = schedule;
    plan.cutoff = cutoff;
    plan.num_threads = num_threads;
    return plan;
}

// The plan of a function whose structures are its units of work: structures_in_order after one
// batch list at `cutoff` (none without one), the default teams, and the control rule.
inline BatchPlan per_structure_plan(std::optional<double> cutoff, ControlRule control) {
    BatchPlan plan;
    plan.schedule = StructureSchedule::structures_in_order;
    plan.cutoff = cutoff;
    plan.preamble.control = control;
    return plan;
}

// Whether the preamble checks the batch's offsets (every rule but none covers them).
inline bool checks_offsets(const CallPreamble& preamble) {
    return preamble.batch != BatchRule::none &&
           std::find(preamble.steps.begin(), preamble.steps.end(), CallStep::batch) != preamble.steps.end();
}

// The search a plan asks for, with `threads` as its team request.
inline NeighborRequest search_request(const BatchPlan& plan, int threads) {
    return NeighborRequest{plan.cutoff.value_or(0.0), threads, plan.prune_images, plan.with_shifts,
                           checks_offsets(plan.preamble)};
}

inline void count_finished_structure(const BatchPlan& plan, const ControlPtr& control) {
    if (plan.progress == ProgressCount::finished_structures) control->add_completed();
}

// Tests run every kernel under every schedule the driver can give it, through the kernel's public
// entry: while a ScopedScheduleOverride lives, the calling thread's run_structures calls take the
// fields it sets in place of their plans' own.
namespace driver_testing {

struct ScheduleOverride {
    std::optional<StructureSchedule> schedule;
    std::optional<int> num_threads;
    std::optional<std::int64_t> min_atoms_per_thread;

    BatchPlan applied_to(BatchPlan plan) const {
        if (schedule) plan.schedule = *schedule;
        if (num_threads) plan.num_threads = *num_threads;
        if (min_atoms_per_thread) plan.min_atoms_per_thread = *min_atoms_per_thread;
        return plan;
    }
};

inline thread_local const ScheduleOverride* current_override = nullptr;

// `plan` as run_structures on this thread runs it.
inline BatchPlan with_override(BatchPlan plan) {
    return current_override ? current_override->applied_to(std::move(plan)) : plan;
}

class ScopedScheduleOverride {
public:
    explicit ScopedScheduleOverride(const ScheduleOverride& choice) : outer_(current_override) {
        current_override = &choice;
    }
    ~ScopedScheduleOverride() { current_override = outer_; }
    ScopedScheduleOverride(const ScopedScheduleOverride&) = delete;
    ScopedScheduleOverride& operator=(const ScopedScheduleOverride&) = delete;

private:
    const ScheduleOverride* outer_;
};

}  // namespace driver_testing

// Largest neighbour list the one-structure schedule holds at once (its row offsets included):
// a structure whose counted list is larger than half of it is searched and computed a block of
// atoms at a time.
constexpr std::size_t neighbor_list_budget_bytes = std::size_t(256) << 20;

// The atoms of one structure in blocks of whole chunks, the rows of each block searched into
// `list` (every other row empty) just before its atoms run, so that the list held stays within
// the budget. The rows are those of the whole list, entry for entry, so a kernel that reads rows
// only inside its atom functions computes the same bits. The rows are counted first: a list
// whose counted bytes fit in half the budget is better written whole (whole_list). The indices
// the count pass found are kept for the blocks too (index_stage_limit_bytes: a small fraction of
// the list's bytes), so that a block's rows are not scanned again.
class AtomBlocks {
public:
    AtomBlocks(const StructureBatch& batch, const ControlPtr& control, const NeighborRequest& request,
               NeighborList& list, std::size_t budget_bytes)
        : search_(batch, 0, control, request, StructureRowSearch::unchecked,
                  index_stage_limit_bytes(neighbor_memory_budget_bytes(), neighbor_entry_bytes(request.with_shifts))),
          list_(list) {
        const std::size_t entry = neighbor_entry_bytes(request.with_shifts);
        const std::size_t offsets = 8 * static_cast<std::size_t>(search_.atoms() + 1);
        budget_entries_ = static_cast<std::int64_t>(budget_bytes > offsets ? (budget_bytes - offsets) / entry : 0);
        std::int64_t total = 0;
        for (const std::int64_t c : search_.row_counts()) total += c;
        list_bytes_ = static_cast<double>(total) * static_cast<double>(entry) + static_cast<double>(offsets);
    }

    // Bytes of the whole list (entries and row offsets), from the counted rows.
    double list_bytes() const { return list_bytes_; }

    // Every row into `list` at once (for a list within half the budget, whose indices were kept).
    void whole_list() const { search_.rows_into(list_, 0, search_.atoms()); }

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
    double list_bytes_ = 0.0;
};

// One structure as its kernel sees it. Its atoms are numbered locally from 0 to count - 1.
class StructureTask {
public:
    // Structure s over a list of the whole batch (rows are batch atoms), its atoms on a team of
    // `atom_threads`; `blocks` set: `list` holds the rows of the running block only.
    static StructureTask over_batch_list(const StructureBatch& batch, std::int64_t s, const NeighborList& list,
                                         int atom_threads, const ControlPtr& control,
                                         const AtomBlocks* blocks = nullptr) {
        const BatchAtom first(batch.offsets[s]);
        return StructureTask(batch, s, first, batch.offsets[s + 1] - first.value, list, ListRow(first.value),
                             atom_threads, control, blocks);
    }
    // Structure s over a list of its own atoms alone (rows from 0).
    static StructureTask over_own_list(const StructureBatch& batch, std::int64_t s, const NeighborList& list,
                                       int atom_threads, const ControlPtr& control) {
        const BatchAtom first(batch.offsets[s]);
        return StructureTask(batch, s, first, batch.offsets[s + 1] - first.value, list, ListRow(0), atom_threads,
                             control, nullptr);
    }
    // Every atom of the batch as one task over the batch list (index -1: atoms outside every
    // structure included).
    static StructureTask whole_batch(const StructureBatch& batch, const NeighborList& list, int atom_threads,
                                     const ControlPtr& control) {
        return StructureTask(batch, -1, BatchAtom(0), batch.n_atoms, list, ListRow(0), atom_threads, control,
                             nullptr);
    }

    const StructureBatch& batch;  // the whole batch
    const std::int64_t index;     // structure s
    const BatchAtom first;        // batch atom of local atom 0
    const std::int64_t count;     // number of its atoms
    const NeighborList& list;
    const ListRow first_row;      // list row of local atom 0
    const int atom_threads;       // team for its atoms: above 1 only when they are spread
    const ControlPtr& control;    // never empty inside the driver
    const AtomBlocks* const blocks;  // set: `list` holds the rows of the running block only

    // run(begin, end) over all atoms at once, or block after block with the block's rows listed.
    template <class Run>
    void over_blocks(std::int64_t chunk, Run&& run) const {
        if (blocks == nullptr) {
            run(std::int64_t(0), count);
        } else {
            blocks->each(chunk, run);
        }
    }

    // List row of local atom i (the centre index is_self_neighbor expects).
    ListRow row(std::int64_t i) const { return ListRow(first_row.value + i); }
    NeighborView neighbors(std::int64_t i) const { return neighbors_of(list, row(i).value); }
    // Local index of a neighbour entry's atom.
    std::int64_t local_atom(std::int32_t neighbor) const { return neighbor - first_row.value; }
    // Batch atom of local atom i: its row in a result of one row per atom.
    BatchAtom output_row(std::int64_t i) const { return BatchAtom(first.value + i); }
    // Batch atom of a neighbour entry's atom.
    BatchAtom neighbor_atom(std::int32_t neighbor) const { return BatchAtom(first.value + local_atom(neighbor)); }
    // A table over the batch's atoms (species, types) as seen from the list: entry k of a
    // neighbour view and a centre's row() index the returned pointer directly.
    template <class T>
    const T* by_list_row(const T* per_atom) const {
        return per_atom + (first.value - first_row.value);
    }
    // True for entry k of `view` (local atom i's row) that is i's own home-cell entry.
    bool is_self(const NeighborView& view, std::int64_t k, std::int64_t i) const {
        return is_self_neighbor(view.neighbors, view.shifts, static_cast<std::uint64_t>(k), row(i).value);
    }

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

    // body(begin, end) over [0, n) in chunks of `chunk` (chosen from the work alone, never from
    // the team), on the structure's team or in order on this thread; no chunk starts once the
    // control is cancelled. For a structure's own tables that are large enough to share (one
    // entry per reciprocal vector, per atom, ...): each entry must be computed by itself.
    template <class Body>
    void for_each_chunk(std::int64_t n, std::int64_t chunk, Body&& body) const {
        if (chunk < 1) chunk = 1;
        if (atom_threads <= 1) {
            for (std::int64_t begin = 0; begin < n; begin += chunk) {
                if (control->is_cancelled()) return;
                body(begin, begin + chunk < n ? begin + chunk : n);
            }
            return;
        }
        parallel_for_chunks(n, chunk, atom_threads, [&](std::int64_t begin, std::int64_t end, int) {
            if (control->is_cancelled()) return;
            body(begin, end);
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

private:
    StructureTask(const StructureBatch& batch_, std::int64_t index_, BatchAtom first_, std::int64_t count_,
                  const NeighborList& list_, ListRow first_row_, int atom_threads_, const ControlPtr& control_,
                  const AtomBlocks* blocks_)
        : batch(batch_),
          index(index_),
          first(first_),
          count(count_),
          list(list_),
          first_row(first_row_),
          atom_threads(atom_threads_),
          control(control_),
          blocks(blocks_) {}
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

// The offsets, unless the plan's preamble has checked them: for the schedules that walk the
// offsets with no batch search to check them.
inline void check_offsets_unless_checked(const StructureBatch& batch, const BatchPlan& plan) {
    if (!checks_offsets(plan.preamble)) check_batch_offsets(batch);
}

// The batch list of the plan's search in `reused` (the calling thread's storage), or, for a
// plan without a cutoff, `empty` once the offsets are known to be good.
inline const NeighborList& batch_list_or_none(const StructureBatch& batch, const BatchPlan& plan,
                                              const ControlPtr& control, ReusedNeighborList& reused,
                                              const NeighborList& empty) {
    if (!plan.cutoff) {
        check_offsets_unless_checked(batch, plan);
        return empty;
    }
    build_neighbor_list_into(reused.list, batch, control, search_request(plan, plan.num_threads));
    return reused.list;
}

// Team of a region over the batch's structures: the plan's request under the small-work rule.
inline int structure_team_size(const StructureBatch& batch, const BatchPlan& plan) {
    return threads_for_work(resolve_thread_count(plan.num_threads), batch.n_atoms, plan.min_atoms_per_thread);
}

// The outcome of structures_in_order's region: the first failure in structure order and the
// first structure skipped after a cancel. Failures are rare, so one lock keeps them.
class StructureOrderOutcome {
public:
    // True when an earlier structure has failed or been skipped: s can no longer matter.
    bool settled_before(std::int64_t s) const { return s > settled_.load(std::memory_order_relaxed); }

    void skip(std::int64_t s) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (s < skipped_) skipped_ = s;
        settle(s);
    }
    void fail(std::int64_t s, std::exception_ptr error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (s < failed_) {
            failed_ = s;
            error_ = std::move(error);
        }
        settle(s);
    }
    // After the region: the walk's own ending.
    void finish(const ControlPtr& control) {
        if (error_ && failed_ < skipped_) std::rethrow_exception(error_);
        if (skipped_ != none_) throw CancelledError();
        throw_if_cancelled(control);
    }

private:
    static constexpr std::int64_t none_ = INT64_MAX;
    void settle(std::int64_t s) {
        if (s < settled_.load(std::memory_order_relaxed)) settled_.store(s, std::memory_order_relaxed);
    }
    std::mutex mutex_;
    std::atomic<std::int64_t> settled_{none_};
    std::int64_t failed_ = none_;
    std::int64_t skipped_ = none_;
    std::exception_ptr error_;
};

// A preparation that reads the batch list (to count variable-size results before they are
// allocated): run_structures(batch, plan, control, BatchListPreparation{fn}, kernel) calls
// fn(list) where prepare() would run. Only structures_in_order gives it a list.
template <class Fn>
struct BatchListPreparation {
    Fn fn;
};
template <class Fn>
BatchListPreparation(Fn) -> BatchListPreparation<Fn>;

// No checks of the family's own.
struct NoChecks {
    void operator()(int) const {}
};

// The family's own checks, run at the preamble's `checks` steps: fn(k) at the k-th of them, or
// fn() at the first for a plan with one. run_structures(batch, plan, control, CallChecks{fn}, ...).
template <class Fn>
struct CallChecks {
    Fn fn;
    void operator()(int k) {
        if constexpr (std::is_invocable_v<Fn&, int>) {
            fn(k);
        } else if (k == 0) {
            fn();
        }
    }
};
template <class Fn>
CallChecks(Fn) -> CallChecks<Fn>;

// The plan's preamble, step by step. False when the call ends there (a batch without atoms).
template <class Checks>
bool run_preamble(const StructureBatch& batch, const CallPreamble& preamble, const ControlPtr& control,
                  Checks& checks) {
    int k = 0;
    for (const CallStep step : preamble.steps) {
        switch (step) {
            case CallStep::batch:
                check_structure_batch(batch, preamble.batch);
                break;
            case CallStep::checks:
                checks(k++);
                break;
            case CallStep::control:
                if (preamble.control == ControlRule::test_then_reset) throw_if_cancelled(control);
                if (preamble.control != ControlRule::never_reset) control->reset_in_call(batch.n_structures);
                break;
            case CallStep::end_without_atoms:
                if (batch.n_atoms == 0) return false;
                break;
        }
    }
    return true;
}

// How a call goes on after its preamble.
enum class CallStart { ended, in_order, other };

// A call past its preamble: how it goes on, and the calculator's lock (none without a
// calculator), held until the call ends.
struct StartedCall {
    CalculatorLock lock;
    CallStart how = CallStart::other;
};

// The calculator's closed test and lock, the plan the calling thread runs (a test's override
// applied), the fields only structures_in_order reads refused elsewhere, the preamble, then the
// clearing of the plan's output (also when the preamble ended the call: a batch without atoms
// leaves per-structure rows to clear).
template <class Checks>
StartedCall start_structures(const StructureBatch& batch, BatchPlan& plan, const ControlPtr& control, Checks& checks) {
    StartedCall call{begin_compute(plan.preamble.calculator)};
    plan = driver_testing::with_override(std::move(plan));
    const bool in_order = plan.schedule == StructureSchedule::structures_in_order;
    if (!in_order && plan.progress != ProgressCount::finished_structures) {
        throw std::logic_error("progress is structures_in_order's");
    }
    const bool goes_on = run_preamble(batch, plan.preamble, control, checks);
    // After the control step: a cancel the reset forgets cannot cut the clearing short, and a
    // cancel during it ends the call here, at once.
    if (!clear_unwritten(batch, plan.output, plan.num_threads, *control)) throw CancelledError();
    if (!goes_on) {
        call.how = CallStart::ended;
    } else if (in_order) {
        call.how = CallStart::in_order;
    }
    return call;
}

// work() for structure s of an in-order walk: not started once an earlier structure has settled,
// skipped once the control is cancelled, its error kept in structure order. True when it ran to
// its end (a CancelledError of a cancelled control counts as a skip).
template <class Work>
bool in_order_structure(std::int64_t s, const ControlPtr& control, StructureOrderOutcome& outcome, Work&& work) {
    if (outcome.settled_before(s)) return false;
    if (control->is_cancelled()) {
        outcome.skip(s);
        return false;
    }
    try {
        if (run_unless_cancelled(control, work)) return true;
        outcome.skip(s);
    } catch (...) {
        outcome.fail(s, std::current_exception());
    }
    return false;
}

// The structures_in_order schedule; prepare(list) gets the batch list (or an empty one).
template <class Prepare, class Kernel>
void run_structures_in_order(const StructureBatch& batch, const BatchPlan& plan, const ControlPtr& control,
                             Prepare&& prepare, Kernel& kernel) {
    const ScratchLease<ReusedNeighborList> reused;
    NeighborList empty;
    const NeighborList& list = batch_list_or_none(batch, plan, control, *reused, empty);
    prepare(list);
    StructureOrderOutcome outcome;
    parallel_for_chunks(batch.n_structures, 1, structure_team_size(batch, plan), [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t s = begin; s < end; ++s) {
            const auto work = [&] { kernel(StructureTask::over_batch_list(batch, s, list, 1, control)); };
            if (in_order_structure(s, control, outcome, work)) {
                count_finished_structure(plan, control);
            }
        }
    });
    outcome.finish(control);
}

namespace batch_driver_detail {

// Whether structure s is worth a whole team of `threads` (see StructureSchedule).
inline bool spreads_over_team(const StructureBatch& batch, std::int64_t s, int threads) {
    if (threads <= 1) return false;
    if (batch.n_structures < threads) return true;
    return batch.offsets[s + 1] - batch.offsets[s] > batch.n_atoms / threads;
}

// Progress of a structure whose atoms were spread, `ran` when its kernel returned: it counts
// unless a cancel came before its end, or always with count_cut_short.
inline void count_spread_structure(const BatchPlan& plan, const ControlPtr& control, bool ran) {
    if (ran && (plan.count_cut_short || !control->is_cancelled())) control->add_completed();
}

// structure(s, team) for every structure of the batch, skipping structures once the control is
// cancelled: first, one after another on the calling thread, those worth the whole team, each
// with the team its atoms are worth; then the others over one region of the team, each on one
// worker (team 1). Counts each structure as the plan says.
template <class Structure>
void over_team(const StructureBatch& batch, const BatchPlan& plan, const ControlPtr& control, int threads,
               Structure&& structure) {
    const std::int64_t n_structures = batch.n_structures;
    std::int64_t rest = 0, rest_atoms = 0;
    for (std::int64_t s = 0; s < n_structures; ++s) {
        const std::int64_t count = batch.offsets[s + 1] - batch.offsets[s];
        if (!spreads_over_team(batch, s, threads)) {
            ++rest;
            rest_atoms += count;
            continue;
        }
        if (control->is_cancelled()) continue;
        const int team = threads_for_work(threads, count, plan.min_atoms_per_thread);
        count_spread_structure(plan, control, run_unless_cancelled(control, [&] { structure(s, team); }));
    }
    if (rest == 0) return;
    int rest_threads = threads_for_work(threads, rest_atoms, plan.min_atoms_per_thread);
    if (rest_threads > rest) rest_threads = static_cast<int>(rest);
    parallel_for_chunks(n_structures, 1, rest_threads, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t s = begin; s < end; ++s) {
            if (spreads_over_team(batch, s, threads) || control->is_cancelled()) continue;
            if (run_unless_cancelled(control, [&] { structure(s, 1); })) control->add_completed();
        }
    });
}

}  // namespace batch_driver_detail

// Runs kernel(task) for every structure of `batch` by the plan's schedule. `control` must not be
// empty (ensure_compute_control). Throws the first error of any worker, then CancelledError when
// the control was cancelled.
//
// prepare() runs on the calling thread after the batch list is built (batch_list_first,
// atoms_of_batch_list) or the offsets are checked (structures_without_list, the one-thread form
// of atoms_of_batch_list), and before any kernel: per-call tables whose errors come after the
// search's own. With search_per_structure it runs before the first structure (after the search
// of a lone structure).
template <class Checks, class Prepare, class Kernel>
void run_structures(const StructureBatch& batch, BatchPlan plan, const ControlPtr& control,
                    CallChecks<Checks>&& checks, Prepare&& prepare, Kernel&& kernel) {
    const StartedCall call = start_structures(batch, plan, control, checks);
    if (call.how == CallStart::ended) return;
    if (call.how == CallStart::in_order) {
        run_structures_in_order(batch, plan, control, [&](const NeighborList&) { prepare(); }, kernel);
        return;
    }
    const int requested = resolve_thread_count(plan.num_threads);
    const std::int64_t n_structures = batch.n_structures;
    if (plan.schedule == StructureSchedule::search_per_structure && n_structures == 1) {
        // A structure whose list would pass the budget is searched and computed in blocks of atoms.
        const NeighborRequest request = search_request(plan, plan.num_threads);
        // The calling thread's storage (within the scratch budget): call after call on structures
        // of similar size faults in no new memory.
        const ScratchLease<ReusedNeighborList> reused;
        NeighborList& list = reused->list;
        // The rows are counted before the list is sized: the mean density misjudges clustered atoms.
        auto blocks = std::make_unique<AtomBlocks>(batch, control, request, list, neighbor_list_budget_bytes);
        if (blocks->list_bytes() <= 0.5 * static_cast<double>(neighbor_list_budget_bytes)) {
            blocks->whole_list();
            blocks.reset();
        }
        const std::int64_t count = batch.offsets[1] - batch.offsets[0];
        const StructureTask task = StructureTask::over_batch_list(
            batch, 0, list, threads_for_work(requested, count, plan.min_atoms_per_thread), control, blocks.get());
        prepare();
        batch_driver_detail::count_spread_structure(plan, control,
                                                    run_unless_cancelled(control, [&] { kernel(task); }));
        throw_if_cancelled(control);
        return;
    }
    const int threads = threads_for_work(requested, batch.n_atoms, plan.min_atoms_per_thread);
    if (plan.schedule == StructureSchedule::search_per_structure) {
        prepare();
        batch_driver_detail::over_team(batch, plan, control, threads, [&](std::int64_t s, int team) {
            const ScratchLease<ReusedNeighborList> reused;
            std::int64_t local_offsets[2];
            const StructureBatch view = structure_view(batch, s, local_offsets);
            NeighborList& list = reused->list;
            // A spread structure's search may use the team too; a worker's searches alone.
            build_neighbor_list_into(list, view, control, search_request(plan, team > 1 ? threads : 1));
            const StructureTask task = StructureTask::over_own_list(batch, s, list, team, control);
            kernel(task);
        });
        throw_if_cancelled(control);
        return;
    }
    // The batch list reuses the calling thread's storage (within the scratch budget), so
    // that call after call on batches of similar size faults in no new memory.
    const ScratchLease<ReusedNeighborList> reused;
    NeighborList& list = reused->list;
    if (plan.schedule == StructureSchedule::atoms_of_batch_list && plan.num_threads == 1) {
        check_offsets_unless_checked(batch, plan);
        prepare();
        for (std::int64_t s = 0; s < n_structures; ++s) {
            if (control->is_cancelled()) break;
            std::int64_t local_offsets[2];
            const StructureBatch view = structure_view(batch, s, local_offsets);
            if (local_offsets[1] == 0) continue;
            build_neighbor_list_into(list, view, control, search_request(plan, 1));
            const StructureTask task = StructureTask::over_own_list(batch, s, list, 1, control);
            kernel(task);
        }
        throw_if_cancelled(control);
        return;
    }
    NeighborList empty;
    if (plan.schedule == StructureSchedule::structures_without_list) {
        check_offsets_unless_checked(batch, plan);
    } else {
        build_neighbor_list_into(list, batch, control, search_request(plan, plan.num_threads));
    }
    const NeighborList& shared = plan.schedule == StructureSchedule::structures_without_list ? empty : list;
    prepare();
    if (plan.schedule == StructureSchedule::atoms_of_batch_list) {
        const StructureTask task = StructureTask::whole_batch(batch, shared, threads, control);
        kernel(task);
    } else {
        batch_driver_detail::over_team(batch, plan, control, threads, [&](std::int64_t s, int team) {
            const StructureTask task = StructureTask::over_batch_list(batch, s, shared, team, control);
            kernel(task);
        });
    }
    throw_if_cancelled(control);
}

template <class Prepare, class Kernel>
void run_structures(const StructureBatch& batch, const BatchPlan& plan, const ControlPtr& control,
                    Prepare&& prepare, Kernel&& kernel) {
    run_structures(batch, plan, control, CallChecks{NoChecks{}}, std::forward<Prepare>(prepare),
                   std::forward<Kernel>(kernel));
}

template <class Checks, class Kernel>
void run_structures(const StructureBatch& batch, const BatchPlan& plan, const ControlPtr& control,
                    CallChecks<Checks>&& checks, Kernel&& kernel) {
    run_structures(batch, plan, control, std::move(checks), [] {}, std::forward<Kernel>(kernel));
}

template <class Kernel>
void run_structures(const StructureBatch& batch, const BatchPlan& plan, const ControlPtr& control,
                    Kernel&& kernel) {
    run_structures(batch, plan, control, CallChecks{NoChecks{}}, [] {}, std::forward<Kernel>(kernel));
}

template <class Checks, class Fn, class Kernel>
void run_structures(const StructureBatch& batch, BatchPlan plan, const ControlPtr& control,
                    CallChecks<Checks>&& checks, BatchListPreparation<Fn>&& prepare, Kernel&& kernel) {
    const StartedCall call = start_structures(batch, plan, control, checks);
    if (call.how == CallStart::ended) return;
    if (call.how != CallStart::in_order) {
        throw std::logic_error("a preparation that reads the batch list needs structures_in_order");
    }
    run_structures_in_order(batch, plan, control, prepare.fn, kernel);
}

template <class Fn, class Kernel>
void run_structures(const StructureBatch& batch, const BatchPlan& plan, const ControlPtr& control,
                    BatchListPreparation<Fn>&& prepare, Kernel&& kernel) {
    run_structures(batch, plan, control, CallChecks{NoChecks{}}, std::move(prepare), std::forward<Kernel>(kernel));
}

// A check phase before any work: check(s) for every structure in order on the calling thread,
// the control tested before each (CancelledError at once), so that the first structure failing
// a check (its cell, say) fails the call before anything is computed.
template <class Check>
void check_structures_in_order(const StructureBatch& batch, const ControlPtr& control, Check&& check) {
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(control);
        check(s);
    }
}

// A check phase after the structures: accept(s) for every structure in order on the calling
// thread, each structure accepted counted as finished; the first that throws fails the call.
// For kernels that keep their structures' failures and must raise them in structure order
// after all the work (with checks of their own between them): the region then counts nothing.
template <class Accept>
void accept_structures_in_order(const StructureBatch& batch, const ControlPtr& control, Accept&& accept) {
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        accept(s);
        control->add_completed();
    }
}

// Count then fill, for results whose rows per structure are known only after a pass over it
// (the pairs a selection keeps from the batch list, say). Under structures_in_order, after the
// preamble and the batch list:
//
//     prepare(list)                  per-call tables, on the calling thread
//     count(task, from, to)          the number of rows of local atoms [from, to); writes nothing
//     allocate(total, offsets)       on the calling thread: offsets[s] is the first row of
//                                    structure s, offsets[n_structures] == total
//     write(task, from, to, at)      the rows of local atoms [from, to), from row `at` on
//
// The rows land where one walk over the structures in order, each over its atoms in order, puts
// them, for every team size. A structure worth the whole team whose atoms are worth two threads
// of spread_factor times the plan's min_atoms_per_thread (a lone large one above all) is counted
// and written over the chunks of its atoms (fixed by its atom count alone) on the team, one such
// structure after another, each chunk's rows placed by the exclusive scan of the chunk counts;
// the others one per worker of one region. The count tests the control before each chunk: a cancel during it ends the call
// with CancelledError before allocate. The write ends as structures_in_order does (the first
// failing structure's error, unless one before it was skipped after a cancel) and counts its
// progress; a spread structure whose write a cancel cut short counts only with count_cut_short.
template <class Checks, class Prepare, class Count, class Allocate, class Write>
void run_counted_rows(const StructureBatch& batch, BatchPlan plan, const ControlPtr& control,
                      CallChecks<Checks>&& checks, std::int64_t spread_factor, Prepare&& prepare, Count&& count,
                      Allocate&& allocate, Write&& write) {
    const StartedCall call = start_structures(batch, plan, control, checks);
    if (call.how == CallStart::ended) return;
    if (call.how != CallStart::in_order) {
        throw std::logic_error("counted rows read the batch list: structures_in_order only");
    }
    const std::int64_t atoms_per_thread = spread_factor * plan.min_atoms_per_thread;
    const ScratchLease<ReusedNeighborList> reused;
    NeighborList empty;
    const NeighborList& list = batch_list_or_none(batch, plan, control, *reused, empty);
    prepare(list);
    const std::int64_t n_structures = batch.n_structures;
    const int team = structure_team_size(batch, plan);
    struct Spread {
        std::int64_t index;
        int team;
        std::int64_t chunk;
        std::vector<std::int64_t> chunk_rows;  // rows of each chunk, then the rows before each
    };
    std::vector<Spread> spread;
    std::vector<unsigned char> is_spread(static_cast<std::size_t>(n_structures), 0);
    for (std::int64_t s = 0; s < n_structures; ++s) {
        const std::int64_t atoms = batch.offsets[s + 1] - batch.offsets[s];
        if (!batch_driver_detail::spreads_over_team(batch, s, team)) continue;
        const int atom_team = team_or_alone(team, atoms, atoms_per_thread);
        if (atom_team <= 1) continue;
        const std::int64_t chunk = chunk_size_for(atoms);
        const std::size_t chunks = static_cast<std::size_t>((atoms + chunk - 1) / chunk);
        spread.push_back({s, atom_team, chunk, std::vector<std::int64_t>(chunks)});
        is_spread[static_cast<std::size_t>(s)] = 1;
    }
    // Rows of each structure at s + 1, then the running sums.
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(n_structures) + 1, 0);
    StructureOrderOutcome outcome;
    for (Spread& big : spread) {
        in_order_structure(big.index, control, outcome, [&] {
            const StructureTask task = StructureTask::over_batch_list(batch, big.index, list, 1, control);
            parallel_for_chunks(task.count, big.chunk, big.team, [&](std::int64_t begin, std::int64_t end, int) {
                if (control->is_cancelled()) return;
                big.chunk_rows[static_cast<std::size_t>(begin / big.chunk)] = count(task, begin, end);
            });
            throw_if_cancelled(control);
            std::int64_t rows = 0;
            for (std::int64_t& c : big.chunk_rows) {
                const std::int64_t here = c;
                c = rows;
                rows += here;
            }
            offsets[static_cast<std::size_t>(big.index) + 1] = rows;
        });
    }
    parallel_for_chunks(n_structures, 1, team, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t s = begin; s < end; ++s) {
            if (is_spread[static_cast<std::size_t>(s)]) continue;
            in_order_structure(s, control, outcome, [&] {
                const StructureTask task = StructureTask::over_batch_list(batch, s, list, 1, control);
                const std::int64_t chunk = chunk_size_for(task.count);
                std::int64_t rows = 0;
                for (std::int64_t from = 0; from < task.count; from += chunk) {
                    throw_if_cancelled(control);
                    rows += count(task, from, std::min(task.count, from + chunk));
                }
                offsets[static_cast<std::size_t>(s) + 1] = rows;
            });
        }
    });
    // A count cut short sizes nothing: this throws.
    if (outcome.settled_before(n_structures) || control->is_cancelled()) outcome.finish(control);
    for (std::size_t s = 0; s < static_cast<std::size_t>(n_structures); ++s) offsets[s + 1] += offsets[s];
    allocate(offsets.back(), static_cast<const std::vector<std::int64_t>&>(offsets));
    for (const Spread& big : spread) {
        const bool finished = in_order_structure(big.index, control, outcome, [&] {
            const StructureTask task = StructureTask::over_batch_list(batch, big.index, list, 1, control);
            const std::int64_t at = offsets[static_cast<std::size_t>(big.index)];
            parallel_for_chunks(task.count, big.chunk, big.team, [&](std::int64_t begin, std::int64_t end, int) {
                if (control->is_cancelled()) return;
                write(task, begin, end, at + big.chunk_rows[static_cast<std::size_t>(begin / big.chunk)]);
            });
            if (!plan.count_cut_short) throw_if_cancelled(control);
        });
        if (finished) count_finished_structure(plan, control);
    }
    parallel_for_chunks(n_structures, 1, team, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t s = begin; s < end; ++s) {
            if (is_spread[static_cast<std::size_t>(s)]) continue;
            const bool finished = in_order_structure(s, control, outcome, [&] {
                const StructureTask task = StructureTask::over_batch_list(batch, s, list, 1, control);
                write(task, 0, task.count, offsets[static_cast<std::size_t>(s)]);
            });
            if (finished) count_finished_structure(plan, control);
        }
    });
    outcome.finish(control);
}

}  // namespace orbiquant
