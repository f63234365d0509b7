#include "core/neighbor_list.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/neighbor_images.hpp"
#include "core/neighbor_rows.hpp"
#include "core/neighbor_tables.hpp"
#include "core/parallel.hpp"
#include "core/scratch_vector.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {

using neighbor_search::check_entry_total;
using neighbor_search::collect_centre;
using neighbor_search::count_centre;
using neighbor_search::emit_centre;
using neighbor_search::fill_centre;
using neighbor_search::prepare_tables;
using neighbor_search::ScanScratch;
using neighbor_search::SearchTables;

namespace {

// How the search of a structure proceeds (the pieces: neighbor_images, neighbor_tables,
// neighbor_rows):
//  - The image box (translations -n_k .. n_k) defines a grid of bins at least one cutoff
//    wide over the extent of all its images; a row lists the accepted images of the 3 x 3 x 3
//    bins around the centre's bin, bins z, y, x ascending, images of a bin in enumeration
//    order (translation a, b, c ascending, then atom).
//  - Only the images in bins next to some centre's bin can ever be scanned, so only those are
//    generated and binned: for a large structure a thin shell around the atoms, not the whole
//    box. The rows are the same as over the whole box, entry for entry.
//  - Entries are counted first, then written straight into the destination, so the result is
//    allocated once at its exact size. The count pass keeps what it found (table indices for
//    one structure, whole entries for small structures of a batch), so the write pass rarely
//    scans again.
//  - Work is split into many more chunks than threads, taken by whichever thread is free;
//    every chunk writes its own rows, so the result is the same for any team.

// Smallest amount of work (atoms plus expected entries) worth a thread of its own.
constexpr std::int64_t kMinWorkPerThread = 16384;

// Entries per centre of one call.
struct CountScratch {
    ScratchVector<std::int64_t> counts;
    std::size_t capacity_bytes() const { return scratch_bytes(counts); }
};

// Table indices accepted by each chunk of one structure's centres, kept from the count pass
// for the write pass (4 bytes per entry, against the entry's own 36 or 48).
struct IndexStageScratch {
    std::vector<ScratchVector<std::int32_t>> chunks;
    std::size_t capacity_bytes() const {
        std::size_t bytes = 0;
        for (const auto& c : chunks) bytes += scratch_bytes(c);
        return bytes;
    }
};

// Entries of finished structures kept until the result is allocated, so that small
// structures are searched once; bounded in bytes, the rest are searched again.
struct StageBuffer {
    ScratchVector<std::int32_t> neighbors;
    ScratchVector<std::int32_t> shifts;
    ScratchVector<double> vectors;
    ScratchVector<double> distances_squared;
    void clear() {
        neighbors.clear();
        shifts.clear();
        vectors.clear();
        distances_squared.clear();
    }
    std::size_t capacity_bytes() const { return scratch_bytes(neighbors, shifts, vectors, distances_squared); }
};

struct StageScratch {
    std::vector<StageBuffer> chunks;
    ScratchVector<std::int64_t> staged_at;  // per structure: its first entry in its chunk's buffer, or -1
    std::size_t capacity_bytes() const {
        std::size_t bytes = scratch_bytes(staged_at);
        for (const StageBuffer& b : chunks) bytes += b.capacity_bytes();
        return bytes;
    }
};

constexpr std::size_t kStageBytes = std::size_t(32) << 20;            // all staged entries of a call
constexpr double kStageStructureBytes = static_cast<double>(1 << 20);  // one structure, estimated

void check_arguments(const StructureBatch& batch, double cutoff) {
    if (!(cutoff > 0.0) || !is_finite_value(cutoff)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    check_batch_offsets(batch);
    if (batch.n_atoms > std::numeric_limits<std::int32_t>::max()) {
        throw std::length_error("structure batch has more atoms than 32-bit neighbor indices can address");
    }
}

// Expected entries of the structures [begin, end) at uniform density, for the team size only.
double expected_work(const StructureBatch& batch, std::int64_t begin, std::int64_t end, double cutoff) {
    const double sphere = 4.0 / 3.0 * 3.141592653589793 * cutoff * cutoff * cutoff;
    double work = 0.0;
    for (std::int64_t s = begin; s < end && work < 1e18; ++s) {
        const double n = static_cast<double>(batch.offsets[s + 1] - batch.offsets[s]);
        const double det = std::fabs(cell_determinant(batch.cells + 9 * s));
        work += n;
        if (n > 0 && det > 0 && std::isfinite(det)) work += std::min(1e18, n * n * (sphere / det));
    }
    return work;
}

int team_for(int threads, double work) {
    return threads_for_work(threads, static_cast<std::int64_t>(std::min(work, 9e18)), kMinWorkPerThread);
}

// The one shape of every search: `units` of work are counted in parallel, count(begin, end, c,
// counts) filling the entry counts of their rows (c: the chunk of units, the same for every
// team); then one allocation at the exact total and the row offsets; then write(begin, end, c,
// out) writes the same units' rows.
template <class Count, class Write>
void count_then_write(std::int64_t rows, std::int64_t units, int team, const ControlPtr& control,
                      const NeighborRequest& request, const NeighborAllocator& allocate, Count&& count,
                      Write&& write) {
    const ScratchLease<CountScratch> lease;
    ScratchVector<std::int64_t>& counts = lease->counts;
    counts.assign(static_cast<std::size_t>(rows), 0);
    const std::int64_t chunk = chunk_size_for(units);
    parallel_for_chunks(units, chunk, team, [&](std::int64_t begin, std::int64_t end, int) {
        count(begin, end, begin / chunk, counts.data());
    });
    throw_if_cancelled(control);
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < rows; ++i) total += counts[i];
    check_entry_total(total, request.cutoff);
    NeighborArrays out = allocate(total);
    if (!request.with_shifts) out.shifts = nullptr;
    out.row_offsets[0] = 0;
    for (std::int64_t i = 0; i < rows; ++i) out.row_offsets[i + 1] = out.row_offsets[i] + counts[i];
    parallel_for_chunks(units, chunk, team, [&](std::int64_t begin, std::int64_t end, int) {
        write(begin, end, begin / chunk, out);
    });
    throw_if_cancelled(control);
}

// Centres [begin, end) of chunk c of a structure's n centres.
struct CentreChunks {
    std::int64_t n, chunk, count;
    explicit CentreChunks(std::int64_t atoms)
        : n(atoms), chunk(chunk_size_for(atoms)), count(atoms == 0 ? 0 : (atoms + chunk_size_for(atoms) - 1) / chunk_size_for(atoms)) {}
    std::int64_t begin(std::int64_t c) const { return c * chunk; }
    std::int64_t end(std::int64_t c) const { return std::min(n, (c + 1) * chunk); }
};

// One structure over its centres: the team builds the tables, then counts the centres chunk
// by chunk keeping the accepted table indices, then writes every chunk's rows from them.
void search_structure(const StructureBatch& batch, std::int64_t s, const ControlPtr& control,
                      const NeighborRequest& request, int requested, const NeighborAllocator& allocate) {
    const ScratchLease<SearchTables> lease;
    SearchTables& t = *lease;
    const int team = team_for(requested, expected_work(batch, s, s + 1, request.cutoff));
    prepare_tables(t, batch, s, request, team);
    const CentreChunks centres(t.n);
    const ScratchLease<IndexStageScratch> stage_lease;
    std::vector<ScratchVector<std::int32_t>>& staged = stage_lease->chunks;
    if (staged.size() < static_cast<std::size_t>(centres.count)) staged.resize(static_cast<std::size_t>(centres.count));
    count_then_write(
        t.n, centres.count, team, control, request, allocate,
        [&](std::int64_t begin, std::int64_t end, std::int64_t, std::int64_t* counts) {
            const ScratchLease<ScanScratch> scan;
            for (std::int64_t c = begin; c < end; ++c) {
                ScratchVector<std::int32_t>& kept = staged[static_cast<std::size_t>(c)];
                kept.clear();
                for (std::int64_t i = centres.begin(c); i < centres.end(c); ++i) {
                    if (is_cancelled(control)) continue;
                    const std::int64_t found = collect_centre(t, i, *scan);
                    kept.insert(kept.end(), scan->accepted.data(), scan->accepted.data() + found);
                    counts[i] = found;
                }
            }
        },
        [&](std::int64_t begin, std::int64_t end, std::int64_t, const NeighborArrays& out) {
            for (std::int64_t c = begin; c < end; ++c) {
                const std::int32_t* kept = staged[static_cast<std::size_t>(c)].data();
                for (std::int64_t i = centres.begin(c); i < centres.end(c); ++i) {
                    const std::int64_t found = out.row_offsets[i + 1] - out.row_offsets[i];
                    emit_centre(t, i, kept, found, out, out.row_offsets[i]);
                    kept += found;
                }
            }
        });
}

// Several structures, each searched by one worker alone. A structure's entries are staged in
// its chunk's buffer while the staging budget lasts; the others are counted now and searched
// again once the result exists.
void search_structures(const StructureBatch& batch, std::int64_t s0, std::int64_t s1, const ControlPtr& control,
                       const NeighborRequest& request, int requested, const NeighborAllocator& allocate) {
    const std::int64_t row0 = batch.offsets[s0];
    const std::int64_t rows = batch.offsets[s1] - row0;
    const int team = team_for(requested, expected_work(batch, s0, s1, request.cutoff));
    const std::int64_t n_structures = s1 - s0;
    const std::int64_t n_chunks = (n_structures + chunk_size_for(n_structures) - 1) / chunk_size_for(n_structures);
    const ScratchLease<StageScratch> stage_lease(std::size_t(48) << 20);
    StageScratch& stage = *stage_lease;
    if (stage.chunks.size() < static_cast<std::size_t>(n_chunks)) stage.chunks.resize(static_cast<std::size_t>(n_chunks));
    stage.staged_at.assign(static_cast<std::size_t>(n_structures), -1);
    std::atomic<std::size_t> staged_bytes{0};
    const double sphere = 4.0 / 3.0 * 3.141592653589793 * request.cutoff * request.cutoff * request.cutoff;
    const double entry_bytes = request.with_shifts ? 48.0 : 36.0;
    count_then_write(
        rows, n_structures, team, control, request, allocate,
        [&](std::int64_t begin, std::int64_t end, std::int64_t chunk, std::int64_t* counts) {
            const ScratchLease<SearchTables> lease;
            const ScratchLease<ScanScratch> scan;
            SearchTables& t = *lease;
            StageBuffer& buffer = stage.chunks[static_cast<std::size_t>(chunk)];
            buffer.clear();
            for (std::int64_t s = s0 + begin; s < s0 + end; ++s) {
                if (is_cancelled(control)) continue;
                prepare_tables(t, batch, s, request, 1);
                std::int64_t* c = counts + (t.first - row0);
                const double n = static_cast<double>(t.n);
                const bool staged = staged_bytes.load(std::memory_order_relaxed) < kStageBytes &&
                                    (n + n * n * (sphere / std::fabs(cell_determinant(batch.cells + 9 * s)))) *
                                            entry_bytes <=
                                        kStageStructureBytes;
                if (!staged) {
                    for (std::int64_t i = 0; i < t.n; ++i) {
                        if (is_cancelled(control)) continue;
                        c[i] = count_centre(t, i, *scan);
                    }
                    continue;
                }
                // All of the structure's accepted indices first, then its entries in one go.
                std::size_t kept = 0;
                for (std::int64_t i = 0; i < t.n; ++i) {
                    if (is_cancelled(control)) continue;
                    c[i] = collect_centre(t, i, *scan, kept);
                    kept += static_cast<std::size_t>(c[i]);
                }
                const std::size_t at = buffer.neighbors.size();
                stage.staged_at[s - s0] = static_cast<std::int64_t>(at);
                const std::size_t grown = at + kept;
                buffer.neighbors.resize(grown);
                buffer.vectors.resize(3 * grown);
                buffer.distances_squared.resize(grown);
                if (request.with_shifts) buffer.shifts.resize(3 * grown);
                const NeighborArrays into{nullptr, buffer.neighbors.data(),
                                          request.with_shifts ? buffer.shifts.data() : nullptr,
                                          buffer.vectors.data(), buffer.distances_squared.data()};
                const std::int32_t* accepted = scan->accepted.data();
                std::int64_t written = static_cast<std::int64_t>(at);
                for (std::int64_t i = 0; i < t.n; ++i) {
                    emit_centre(t, i, accepted, c[i], into, written);
                    accepted += c[i];
                    written += c[i];
                }
                staged_bytes.fetch_add(static_cast<std::size_t>(static_cast<double>(kept) * entry_bytes),
                                       std::memory_order_relaxed);
            }
        },
        [&](std::int64_t begin, std::int64_t end, std::int64_t chunk, const NeighborArrays& out) {
            const ScratchLease<SearchTables> lease;
            const ScratchLease<ScanScratch> scan;
            SearchTables& t = *lease;
            const StageBuffer& buffer = stage.chunks[static_cast<std::size_t>(chunk)];
            for (std::int64_t s = s0 + begin; s < s0 + end; ++s) {
                if (is_cancelled(control)) continue;
                const std::int64_t first = batch.offsets[s] - row0;
                const std::int64_t at = out.row_offsets[first];
                const std::int64_t count = out.row_offsets[batch.offsets[s + 1] - row0] - at;
                if (count == 0) continue;
                const std::int64_t from = stage.staged_at[s - s0];
                if (from >= 0) {
                    const std::size_t k = static_cast<std::size_t>(count);
                    std::memcpy(out.neighbors + at, buffer.neighbors.data() + from, k * sizeof(std::int32_t));
                    std::memcpy(out.vectors + 3 * at, buffer.vectors.data() + 3 * from, 3 * k * sizeof(double));
                    std::memcpy(out.distances_squared + at, buffer.distances_squared.data() + from,
                                k * sizeof(double));
                    if (out.shifts) {
                        std::memcpy(out.shifts + 3 * at, buffer.shifts.data() + 3 * from,
                                    3 * k * sizeof(std::int32_t));
                    }
                    continue;
                }
                prepare_tables(t, batch, s, request, 1);
                for (std::int64_t i = 0; i < t.n; ++i) {
                    if (is_cancelled(control)) continue;
                    fill_centre(t, i, *scan, out, out.row_offsets[first + i]);
                }
            }
        });
}

// The search of structures [s0, s1) of the batch, rows from the first atom of s0.
void search(const StructureBatch& batch, std::int64_t s0, std::int64_t s1, const ControlPtr& control,
            const NeighborRequest& request, const NeighborAllocator& allocate) {
    const int requested = request.num_threads == 1 ? 1 : resolve_thread_count(request.num_threads);
    if (s1 - s0 == 1) {
        search_structure(batch, s0, control, request, requested, allocate);
    } else {
        search_structures(batch, s0, s1, control, request, requested, allocate);
    }
}

// Destination in a list's own vectors, sized exactly; resize keeps earlier storage, so a
// reused list faults in nothing new.
NeighborAllocator list_allocator(NeighborList& list, std::int64_t rows, bool with_shifts) {
    return [&list, rows, with_shifts](std::int64_t total) {
        const std::size_t n = static_cast<std::size_t>(total);
        list.row_offsets.resize(static_cast<std::size_t>(rows) + 1);
        list.neighbors.resize(n);
        list.vectors.resize(3 * n);
        list.distances_squared.resize(n);
        list.shifts.resize(with_shifts ? 3 * n : 0);
        return NeighborArrays{list.row_offsets.data(), list.neighbors.data(),
                              with_shifts ? list.shifts.data() : nullptr, list.vectors.data(),
                              list.distances_squared.data()};
    };
}

}  // namespace

void check_batch_offsets(const StructureBatch& batch) {
    if (batch.n_structures <= 0) return;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (batch.offsets[s + 1] < batch.offsets[s]) throw std::invalid_argument("offsets must be monotonic");
    }
    if (batch.offsets[0] != 0 || batch.offsets[batch.n_structures] != batch.n_atoms) {
        throw std::invalid_argument("offsets do not describe the flattened arrays");
    }
}

void build_neighbor_list_to(const StructureBatch& batch, const ControlPtr& control, const NeighborRequest& request,
                            const NeighborAllocator& allocate) {
    check_arguments(batch, request.cutoff);
    if (batch.n_structures == 0) {
        const NeighborArrays arrays = allocate(0);
        std::fill(arrays.row_offsets, arrays.row_offsets + batch.n_atoms + 1, 0);
        return;
    }
    search(batch, 0, batch.n_structures, control, request, allocate);
}

void build_neighbor_list_into(NeighborList& out, const StructureBatch& batch, const ControlPtr& control,
                              const NeighborRequest& request) {
    out.cutoff = request.cutoff;
    build_neighbor_list_to(batch, control, request, list_allocator(out, batch.n_atoms, request.with_shifts));
}

NeighborList build_neighbor_list(const StructureBatch& batch, const ControlPtr& control, int num_threads,
                                 bool prune_images, bool with_shifts, double cutoff) {
    NeighborList list;
    build_neighbor_list_into(list, batch, control, NeighborRequest{cutoff, num_threads, prune_images, with_shifts});
    return list;
}

StructureNeighbors build_structure_neighbor_list(const StructureBatch& batch, std::uint64_t s,
                                                 const ControlPtr& control, int num_threads, double cutoff,
                                                 bool prune_images, bool with_shifts) {
    const std::int64_t index = static_cast<std::int64_t>(s);
    StructureNeighbors result;
    result.cutoff = cutoff;
    const NeighborRequest request{cutoff, num_threads, prune_images, with_shifts};
    search(batch, index, index + 1, control, request,
           list_allocator(result, batch.offsets[index + 1] - batch.offsets[index], with_shifts));
    return result;
}

}  // namespace orbiquant
