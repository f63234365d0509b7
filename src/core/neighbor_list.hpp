#pragma once
// Batch-wide periodic neighbour lists in compressed-row form.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/compute_control.hpp"
#include "core/scratch_vector.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {

// The arrays grow without being filled: the search writes every element, and a fresh list's
// pages are first touched by the team that writes its rows, not by the thread that sizes it.
struct NeighborList {
    double cutoff = 0.0;
    ScratchVector<std::int64_t> row_offsets;  // n_atoms + 1
    ScratchVector<std::int32_t> neighbors;
    ScratchVector<std::int32_t> shifts;
    ScratchVector<double> vectors;
    ScratchVector<double> distances_squared;
};

// The search result of one structure: the same arrays, with row offsets local to the
// structure (one per atom of it plus one, from 0) and batch-wide neighbour indices.
using StructureNeighbors = NeighborList;

// Bytes of one entry of a list: its neighbour, vector and squared distance, and its shift when
// the list keeps shifts.
constexpr std::size_t neighbor_entry_bytes(bool with_shifts) {
    return sizeof(std::int32_t) + 3 * sizeof(double) + sizeof(double) + (with_shifts ? 3 * sizeof(std::int32_t) : 0);
}
static_assert(neighbor_entry_bytes(false) == 36 && neighbor_entry_bytes(true) == 48, "entry layout");

struct NeighborView {
    const std::int32_t* neighbors;
    const std::int32_t* shifts;  // null when the list has no shifts
    const double* vectors;
    const double* distances_squared;
    std::int64_t count;
};

inline NeighborView neighbors_of(const NeighborList& list, std::int64_t atom) {
    const std::int64_t begin = list.row_offsets[atom];
    return {list.neighbors.data() + begin,
            list.shifts.empty() ? nullptr : list.shifts.data() + 3 * begin,
            list.vectors.data() + 3 * begin,
            list.distances_squared.data() + begin,
            list.row_offsets[atom + 1] - begin};
}

// The centre's own home-cell entry (lists with shifts only).
inline bool is_self_neighbor(const std::int32_t* neighbors, const std::int32_t* shifts, std::uint64_t k,
                             std::int64_t centre) {
    return shifts != nullptr && neighbors[k] == centre && shifts[3 * k] == 0 && shifts[3 * k + 1] == 0 &&
           shifts[3 * k + 2] == 0;
}

// Offsets of a batch that holds structures must be monotonic and describe the flat arrays
// ("offsets must be monotonic", "offsets do not describe the flattened arrays"); every
// search checks this first, and callers that index atoms by the offsets without a search.
void check_batch_offsets(const StructureBatch& batch);

// What a caller asks of the search.
struct NeighborRequest {
    double cutoff = 0.0;        // must be finite and positive
    int num_threads = 0;        // 1: on the calling thread; 0 or less: the default team
    bool prune_images = false;  // drop images farther than the cutoff from every atom
    bool with_shifts = true;    // store the cell shift of every entry
    bool offsets_checked = false;  // the caller has checked the batch's offsets (check_batch_offsets)
};

// Caller-owned destination of a list: row offsets (one per row plus one), then the
// entries; `shifts` is null for a list without shifts.
struct NeighborArrays {
    std::int64_t* row_offsets;
    std::int32_t* neighbors;
    std::int32_t* shifts;
    double* vectors;
    double* distances_squared;
};

// Gives the destination for a list of `total` entries. Called once per search, on the
// calling thread, after the entries are counted and before any is written.
using NeighborAllocator = std::function<NeighborArrays(std::int64_t total)>;

// The search writes its entries straight into the arrays `allocate` provides: nothing is
// built twice or copied.
void build_neighbor_list_to(const StructureBatch& batch, const ControlPtr& control, const NeighborRequest& request,
                            const NeighborAllocator& allocate);

// The list written into `out`, reusing its storage: callers that search again and again
// (one structure per worker, repeated calls) fault in no new memory.
void build_neighbor_list_into(NeighborList& out, const StructureBatch& batch, const ControlPtr& control,
                              const NeighborRequest& request);

NeighborList build_neighbor_list(const StructureBatch& batch, const ControlPtr& control, int num_threads,
                                 bool prune_images, bool with_shifts, double cutoff);

// Periodic search inside structure s; `cutoff` already checked finite and positive.
// num_threads 1 runs serially on the calling thread; any other value starts a team.
StructureNeighbors build_structure_neighbor_list(const StructureBatch& batch, std::uint64_t s,
                                                 const ControlPtr& control, int num_threads, double cutoff,
                                                 bool prune_images, bool with_shifts);

// The search of one structure prepared once, whose rows are then written all at once or a range
// of atoms at a time, as their counted size allows. The constructor builds
// the tables with the request's team and counts every row, with the checks, errors and
// cancellation of build_neighbor_list for a batch of that one structure. Rows written later are
// those of the whole search, entry for entry. (`checked`: within the search itself, arguments
// already checked, the tables in the calling thread's scratch, the indices it keeps bounded by
// index_stage_limit_bytes.) An `unchecked` search keeps up to `stage_bytes` of the indices its
// count pass found, so that rows written later need no second scan; rows of chunks beyond it are
// scanned again. Use it on the thread that made it.
class StructureRowSearch {
public:
    enum Checks { unchecked, checked };
    StructureRowSearch(const StructureBatch& batch, std::int64_t s, const ControlPtr& control,
                       const NeighborRequest& request, Checks checks = unchecked, std::size_t stage_bytes = 0);
    ~StructureRowSearch();
    StructureRowSearch(const StructureRowSearch&) = delete;
    StructureRowSearch& operator=(const StructureRowSearch&) = delete;

    std::int64_t atoms() const;
    // Entries of each local row.
    const std::vector<std::int64_t>& row_counts() const;
    // `out` becomes the structure's list (local row offsets, batch-wide neighbours) holding the
    // entries of rows [begin, end) only; every other row is empty. CancelledError when the control
    // is cancelled meanwhile.
    void rows_into(NeighborList& out, std::int64_t begin, std::int64_t end) const;
    // Rows [begin, end) into caller arrays whose row_offsets[i - begin] is row i's first entry.
    void write_rows(std::int64_t begin, std::int64_t end, const NeighborArrays& out) const;
    // Chunks of centres whose indices the count pass did not keep: writing their rows scans them
    // again.
    std::int64_t chunks_scanned_again() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Bytes one search may hold at once, in its result or in its table of images: a quarter of the
// machine's physical memory, and at most half of the address-space limit (RLIMIT_AS) when one
// is set. A search that would need more is refused before it allocates.
std::size_t neighbor_memory_budget_bytes();

// Test hook: a budget of `bytes` in place of the machine's (0: the machine's again).
void set_neighbor_memory_budget_for_testing(std::size_t bytes);

// Bytes of table indices one structure's search keeps from its count pass for writing its rows
// without scanning again. An index takes 4 bytes against an entry's `entry_bytes` (36 or 48), so
// keeping every index of a list costs a small fraction of the list itself: the limit is the
// indices of the largest list `budget_bytes` admits (at most max_neighbor_entries), and never
// below index_stage_floor_bytes. A larger list keeps that many and scans its other chunks again.
std::size_t index_stage_limit_bytes(std::size_t budget_bytes, std::size_t entry_bytes);
constexpr std::size_t index_stage_floor_bytes = std::size_t(64) << 20;

// Largest number of periodic images one structure's search may enumerate.
constexpr std::int64_t max_neighbor_images = 2147483647;

// Largest number of entries one call may produce (about 50 GiB with shifts): a request that
// needs more is refused before anything is allocated.
constexpr std::int64_t max_neighbor_entries = std::int64_t(1) << 30;

}  // namespace orbiquant
