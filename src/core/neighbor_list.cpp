#include "core/neighbor_list.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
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
using neighbor_search::check_result_budget;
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
//    scans again. On one thread the structures of a batch go straight into a list's own arrays,
//    appended one structure after another.
//  - The table of a small box is built by two plain passes over all its images (the same table).
//  - Work is split into many more chunks than threads, taken by whichever thread is free;
//    every chunk writes its own rows, so the result is the same for any team. A team writing
//    the rows of one structure first faults in the destination's pages, 2 MiB at a time, so
//    that the faults of a fresh result are taken in parallel on distinct pages.

// Table images of one piece of a long row.
constexpr std::int64_t kRowPieceImages = std::int64_t(1) << 16;

// Smallest amount of work (atoms plus expected entries) worth a thread of its own.
constexpr std::int64_t kMinWorkPerThread = 16384;

// Entries per centre of one call.
struct CountScratch {
    ScratchVector<std::int64_t> counts;
    std::size_t capacity_bytes() const { return scratch_bytes(counts); }
};

// Table indices accepted by each chunk of one structure's centres, kept from the count pass
// for the write pass (4 bytes per entry, against the entry's own neighbor_entry_bytes).
struct IndexStageScratch {
    std::vector<ScanScratch> chunks;  // each chunk's indices, collected there by the scan itself
    std::size_t capacity_bytes() const {
        std::size_t bytes = 0;
        for (const ScanScratch& c : chunks) bytes += c.capacity_bytes();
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

void check_arguments(const StructureBatch& batch, const NeighborRequest& request) {
    if (!(request.cutoff > 0.0) || !is_finite_value(request.cutoff)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    if (!request.offsets_checked) check_batch_offsets(batch);
    if (batch.n_atoms > std::numeric_limits<std::int32_t>::max()) {
        throw std::length_error("structure batch has more atoms than 32-bit neighbor indices can address");
    }
}

// Expected entries of the structures [begin, end) at uniform density, for the team size only.
double expected_work(const StructureBatch& batch, std::int64_t begin, std::int64_t end, double cutoff) {
    double work = 0.0;
    for (std::int64_t s = begin; s < end && work < 1e18; ++s) {
        const double n = static_cast<double>(batch.offsets[s + 1] - batch.offsets[s]);
        const double det = std::fabs(cell_determinant(batch.cells + 9 * s));
        work += n;
        if (n > 0 && det > 0 && std::isfinite(det)) {
            work += std::min(1e18, neighbor_search::uniform_pair_estimate(n, det, cutoff));
        }
    }
    return work;
}

int team_for(int threads, double work) {
    return threads_for_work(threads, static_cast<std::int64_t>(std::min(work, 9e18)), kMinWorkPerThread);
}

// The exact total of `counts` (refused beyond max_neighbor_entries), its destination, and the
// row offsets written there: every search's one allocation.
NeighborArrays allocate_rows(const std::int64_t* counts, std::int64_t rows, const NeighborRequest& request,
                             const NeighborAllocator& allocate) {
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < rows; ++i) total += counts[i];
    check_entry_total(total, request.cutoff);
    check_result_budget(static_cast<double>(total), static_cast<double>(neighbor_entry_bytes(request.with_shifts)),
                        static_cast<double>(rows + 1),
                        request.cutoff, "gives");
    NeighborArrays out = allocate(total);
    if (!request.with_shifts) out.shifts = nullptr;
    out.row_offsets[0] = 0;
    for (std::int64_t i = 0; i < rows; ++i) out.row_offsets[i + 1] = out.row_offsets[i] + counts[i];
    return out;
}

}  // namespace

// The pages of a destination's entry arrays in blocks of 2 MiB (a huge page, or 512 small ones),
// faulted in writable before the rows are written. The kernel does it without touching the
// bytes (rows already written stay as they are); where it cannot, the rows fault the pages in.
class DestinationPages {
public:
    DestinationPages(const NeighborArrays& out, std::int64_t rows, bool wanted) {
        if (!wanted) return;
        const std::int64_t first = out.row_offsets[0];
        const std::size_t entries = static_cast<std::size_t>(out.row_offsets[rows] - first);
        add(out.neighbors + first, entries * sizeof(std::int32_t));
        if (out.shifts) add(out.shifts + 3 * first, 3 * entries * sizeof(std::int32_t));
        add(out.vectors + 3 * first, 3 * entries * sizeof(double));
        add(out.distances_squared + first, entries * sizeof(double));
    }
    std::int64_t blocks() const { return first_block_[n_arrays_]; }
    void populate(std::int64_t k) const {
        int a = 0;
        while (k >= first_block_[a + 1]) ++a;
        const std::uintptr_t first_page = begin_[a] & ~(kPage - 1);
        const std::uintptr_t from = std::max(first_page, (begin_[a] & ~(kBlock - 1)) +
                                                             static_cast<std::uintptr_t>(k - first_block_[a]) * kBlock);
        const std::uintptr_t to = std::min(end_[a], (from & ~(kBlock - 1)) + kBlock);
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }

private:
    static constexpr std::uintptr_t kBlock = std::uintptr_t(2) << 20;
    static constexpr std::uintptr_t kPage = 4096;
    void add(const void* data, std::size_t bytes) {
        if (bytes == 0) return;
        const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
        begin_[n_arrays_] = begin;
        end_[n_arrays_] = begin + bytes;
        first_block_[n_arrays_ + 1] =
            first_block_[n_arrays_] + static_cast<std::int64_t>((begin + bytes - 1) / kBlock - begin / kBlock + 1);
        ++n_arrays_;
    }
    int n_arrays_ = 0;
    std::uintptr_t begin_[4] = {}, end_[4] = {};
    std::int64_t first_block_[5] = {};
};

namespace {

// write(k) for the tasks k in [0, tasks) on the team, each writing rows of its own, after one task
// per block of `pages`: the first tasks fault the destination in, a block each, while the others
// start on their rows (faulting in the pages they meet) and help with what is left once done, so
// that a fresh destination's page faults are taken in parallel on distinct pages. Every path that
// writes a search's rows over a team goes through here. CancelledError once the team is done if
// the control was cancelled.
template <class Write>
void write_over_team(const DestinationPages& pages, std::int64_t tasks, int team, const ControlPtr& control,
                     Write&& write) {
    parallel_for_chunks(pages.blocks() + tasks, 1, team, [&](std::int64_t task, std::int64_t, int) {
        if (is_cancelled(control)) return;
        if (task < pages.blocks()) {
            pages.populate(task);
            return;
        }
        write(task - pages.blocks());
    });
    throw_if_cancelled(control);
}

}  // namespace

// One structure over its centres, in chunks fixed by the atom count: the team builds the
// tables, then counts every centre, then writes the rows of any range of centres.
struct StructureRowSearch::State {
    // A search used within one call reuses the thread's scratch. One handed to a caller (the
    // driver's lone structure, every call) keeps its tables in scratch of a type of their own, so
    // that searches the caller makes meanwhile on the same thread cannot touch them, while call
    // after call on structures of similar size still faults in no new memory.
    struct Leased {
        ScratchLease<SearchTables> tables;
        ScratchLease<IndexStageScratch> stage;
    };
    struct Owned {
        SearchTables tables;
        IndexStageScratch stage;
        std::size_t capacity_bytes() const { return tables.capacity_bytes() + stage.capacity_bytes(); }
    };
    std::unique_ptr<Leased> leased;
    std::unique_ptr<ScratchLease<Owned>> owned;
    SearchTables* tables = nullptr;
    IndexStageScratch* stage = nullptr;
    ControlPtr control;
    NeighborRequest request;
    int team = 1;
    std::int64_t chunk = 1;
    std::int64_t n_chunks = 0;
    std::vector<std::int64_t> counts;
    std::vector<char> staged;  // per chunk
    std::size_t stage_budget = 0;
    // Rows of fewer centres than the team has threads, each of many images (a thin cell), are
    // split into pieces of their scan, counted and written by the team: a piece's entries start
    // at `first` in its centre's row (in the count pass, `first` holds the piece's count).
    struct RowPiece {
        std::int64_t centre, begin, end, first;
    };
    bool pieced = false;
    std::vector<RowPiece> pieces;
    std::vector<std::int64_t> first_piece;  // per centre + 1

    std::int64_t chunk_begin(std::int64_t c) const { return c * chunk; }
    std::int64_t chunk_end(std::int64_t c) const { return std::min(tables->n, (c + 1) * chunk); }

    void count_pieces() {
        const SearchTables& t = *tables;
        pieces.clear();
        first_piece.assign(static_cast<std::size_t>(t.n) + 1, 0);
        for (std::int64_t i = 0; i < t.n; ++i) {
            first_piece[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(pieces.size());
            neighbor_search::each_scan_range(t, i, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t from = begin; from < end; from += kRowPieceImages) {
                    pieces.push_back({i, from, std::min(end, from + kRowPieceImages), 0});
                }
            });
        }
        first_piece[static_cast<std::size_t>(t.n)] = static_cast<std::int64_t>(pieces.size());
        parallel_for_chunks(static_cast<std::int64_t>(pieces.size()), 1, team, [&](std::int64_t p, std::int64_t, int) {
            if (is_cancelled(control)) return;
            RowPiece& piece = pieces[static_cast<std::size_t>(p)];
            piece.first = neighbor_search::scan_range(t, piece.centre, piece.begin, piece.end, nullptr);
        });
        throw_if_cancelled(control);
        for (std::int64_t i = 0; i < t.n; ++i) {
            std::int64_t running = 0;
            for (std::int64_t p = first_piece[static_cast<std::size_t>(i)]; p < first_piece[static_cast<std::size_t>(i) + 1]; ++p) {
                const std::int64_t found = pieces[static_cast<std::size_t>(p)].first;
                pieces[static_cast<std::size_t>(p)].first = running;
                running += found;
            }
            counts[static_cast<std::size_t>(i)] = running;
        }
    }

    void write_pieces(std::int64_t begin, std::int64_t end, const NeighborArrays& out) const {
        const SearchTables& t = *tables;
        const std::int64_t p0 = first_piece[static_cast<std::size_t>(begin)];
        const std::int64_t p1 = first_piece[static_cast<std::size_t>(end)];
        write_over_team(DestinationPages(out, end - begin, true), p1 - p0, team, control, [&](std::int64_t task) {
            const RowPiece& piece = pieces[static_cast<std::size_t>(p0 + task)];
            const ScratchLease<ScanScratch> scan;
            const std::size_t room = static_cast<std::size_t>(piece.end - piece.begin) + neighbor_search::kScanRunSlack;
            if (scan->accepted.size() < room) scan->accepted.resize(room);
            const std::int64_t found =
                neighbor_search::scan_range(t, piece.centre, piece.begin, piece.end, scan->accepted.data());
            emit_centre(t, piece.centre, scan->accepted.data(), found, out,
                        out.row_offsets[piece.centre - begin] + piece.first);
        });
    }

    void count() {
        const SearchTables& t = *tables;
        if (t.direct) {
            staged.assign(static_cast<std::size_t>(n_chunks), 0);
            counts.assign(1, t.direct_entries);
            throw_if_cancelled(control);
            return;
        }
        pieced = team > 1 && t.n < 2 * team && static_cast<std::int64_t>(t.px.size()) >= kRowPieceImages;
        if (pieced) {
            staged.assign(static_cast<std::size_t>(n_chunks), 0);
            counts.assign(static_cast<std::size_t>(t.n), 0);
            count_pieces();
            return;
        }
        std::vector<ScanScratch>& kept_chunks = stage->chunks;
        if (kept_chunks.size() < static_cast<std::size_t>(n_chunks)) kept_chunks.resize(static_cast<std::size_t>(n_chunks));
        staged.assign(static_cast<std::size_t>(n_chunks), 0);
        counts.assign(static_cast<std::size_t>(t.n), 0);
        std::atomic<std::size_t> staged_bytes{0};
        parallel_for_chunks(n_chunks, 1, team, [&](std::int64_t c, std::int64_t, int) {
            if (staged_bytes.load(std::memory_order_relaxed) >= stage_budget) {
                const ScratchLease<ScanScratch> scan;
                for (std::int64_t i = chunk_begin(c); i < chunk_end(c); ++i) {
                    if (is_cancelled(control)) continue;
                    counts[i] = count_centre(t, i, *scan);
                }
                return;
            }
            ScanScratch& kept = kept_chunks[static_cast<std::size_t>(c)];
            std::size_t used = 0;
            for (std::int64_t i = chunk_begin(c); i < chunk_end(c); ++i) {
                if (is_cancelled(control)) continue;
                const std::int64_t found = collect_centre(t, i, kept, used);
                counts[i] = found;
                used += static_cast<std::size_t>(found);
            }
            staged[static_cast<std::size_t>(c)] = 1;
            staged_bytes.fetch_add(used * sizeof(std::int32_t), std::memory_order_relaxed);
        });
        throw_if_cancelled(control);
    }

    // Rows [begin, end) into `out`, whose row_offsets[i - begin] is row i's first entry; with a
    // team, the destination's pages are faulted in by the team (write_over_team).
    void write(std::int64_t begin, std::int64_t end, const NeighborArrays& out) const {
        if (begin >= end) return;
        if (tables->direct) {
            neighbor_search::write_direct_row(*tables, team, out, out.row_offsets[0]);
            throw_if_cancelled(control);
            return;
        }
        if (pieced) {
            write_pieces(begin, end, out);
            return;
        }
        const SearchTables& t = *tables;
        const std::int64_t c0 = begin / chunk, c1 = (end - 1) / chunk + 1;
        write_over_team(DestinationPages(out, end - begin, team > 1), c1 - c0, team, control, [&](std::int64_t task) {
            const std::int64_t c = c0 + task;
            const std::int64_t from = std::max(begin, chunk_begin(c)), to = std::min(end, chunk_end(c));
            if (staged[static_cast<std::size_t>(c)]) {
                const std::int32_t* kept = stage->chunks[static_cast<std::size_t>(c)].accepted.data();
                for (std::int64_t i = chunk_begin(c); i < from; ++i) kept += counts[i];
                for (std::int64_t i = from; i < to; ++i) {
                    emit_centre(t, i, kept, counts[i], out, out.row_offsets[i - begin]);
                    kept += counts[i];
                }
                return;
            }
            const ScratchLease<ScanScratch> scan;
            for (std::int64_t i = from; i < to; ++i) {
                if (is_cancelled(control)) continue;
                fill_centre(t, i, *scan, out, out.row_offsets[i - begin]);
            }
        });
    }
};

namespace {

// A list's array resized to `size`. Its new elements are left unwritten, but growing past the
// capacity moves the old ones, hundreds of megabytes for a huge structure: the storage is
// reserved at once and the array grown a few megabytes at a time, with a test of the control
// between them (CancelledError; a growth of one step never tests it).
template <class Array>
void resize_cancellable(Array& array, std::size_t size, const ControlPtr& control) {
    constexpr std::size_t step = (std::size_t(8) << 20) / sizeof(typename Array::value_type);
    if (size <= array.size()) {
        array.resize(size);
        return;
    }
    if (size > array.capacity()) array.reserve(size);
    for (;;) {
        array.resize(std::min(size, array.size() + step));
        if (array.size() == size) return;
        throw_if_cancelled(control);
    }
}

// Destination in a list's own vectors, sized exactly; resize keeps earlier storage, so a
// reused list faults in nothing new. New elements are left unwritten (the search writes them
// all), so a fresh list's pages are first touched where its rows are written, over the team, in
// huge pages where the system gives them.
NeighborAllocator list_allocator(NeighborList& list, std::int64_t rows, bool with_shifts,
                                 const ControlPtr& control) {
    return [&list, rows, with_shifts, &control](std::int64_t total) {
        const std::size_t n = static_cast<std::size_t>(total);
        resize_cancellable(list.row_offsets, static_cast<std::size_t>(rows) + 1, control);
        resize_cancellable(list.neighbors, n, control);
        resize_cancellable(list.vectors, 3 * n, control);
        resize_cancellable(list.distances_squared, n, control);
        resize_cancellable(list.shifts, with_shifts ? 3 * n : 0, control);
        neighbor_search::advise_huge_pages(list.neighbors.data(), n * sizeof(std::int32_t));
        neighbor_search::advise_huge_pages(list.vectors.data(), 3 * n * sizeof(double));
        neighbor_search::advise_huge_pages(list.distances_squared.data(), n * sizeof(double));
        if (with_shifts) neighbor_search::advise_huge_pages(list.shifts.data(), 3 * n * sizeof(std::int32_t));
        return NeighborArrays{list.row_offsets.data(), list.neighbors.data(),
                              with_shifts ? list.shifts.data() : nullptr, list.vectors.data(),
                              list.distances_squared.data()};
    };
}

void search_structure(const StructureBatch& batch, std::int64_t s, const ControlPtr& control,
                      const NeighborRequest& request, const NeighborAllocator& allocate) {
    const StructureRowSearch rows(batch, s, control, request, StructureRowSearch::checked);
    const std::int64_t n = batch.offsets[s + 1] - batch.offsets[s];
    const NeighborArrays out = allocate_rows(rows.row_counts().data(), n, request, allocate);
    rows.write_rows(0, n, out);
}

// Several structures, each searched by one worker alone. A structure's entries are staged in
// its chunk's buffer while the staging budget lasts; the others are counted now and searched
// again once the result exists.
int requested_threads(const NeighborRequest& request) {
    return request.num_threads == 1 ? 1 : resolve_thread_count(request.num_threads);
}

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
    const double entry_bytes = static_cast<double>(neighbor_entry_bytes(request.with_shifts));
    const ScratchLease<CountScratch> count_lease;
    ScratchVector<std::int64_t>& counts_of = count_lease->counts;
    counts_of.assign(static_cast<std::size_t>(rows), 0);
    std::int64_t* counts = counts_of.data();
    const std::int64_t unit = chunk_size_for(n_structures);
    parallel_for_chunks(n_structures, unit, team, [&](std::int64_t begin, std::int64_t end, int) {
            const std::int64_t chunk = begin / unit;
            const ScratchLease<SearchTables> lease;
            const ScratchLease<ScanScratch> scan;
            SearchTables& t = *lease;
            StageBuffer& buffer = stage.chunks[static_cast<std::size_t>(chunk)];
            buffer.clear();
            for (std::int64_t s = s0 + begin; s < s0 + end; ++s) {
                if (is_cancelled(control)) continue;
                prepare_tables(t, batch, s, request, 1, neighbor_search::TableForm::automatic, control.get());
                std::int64_t* c = counts + (t.first - row0);
                const double n = static_cast<double>(t.n);
                const double det = cell_determinant(batch.cells + 9 * s);
                const double estimate = n + neighbor_search::uniform_pair_estimate(n, det, request.cutoff);
                const bool staged = staged_bytes.load(std::memory_order_relaxed) < kStageBytes &&
                                    estimate * entry_bytes <= kStageStructureBytes;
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
        });
    throw_if_cancelled(control);
    const NeighborArrays out = allocate_rows(counts, rows, request, allocate);
    write_over_team(DestinationPages(out, rows, team > 1), n_chunks, team, control, [&](std::int64_t chunk) {
            const std::int64_t begin = chunk * unit, end = std::min(n_structures, begin + unit);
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
                prepare_tables(t, batch, s, request, 1, neighbor_search::TableForm::automatic, control.get());
                for (std::int64_t i = 0; i < t.n; ++i) {
                    if (is_cancelled(control)) continue;
                    fill_centre(t, i, *scan, out, out.row_offsets[first + i]);
                }
            }
        });
}

// Several structures on one thread into a list's own arrays: each structure's entries are
// appended as soon as its rows are counted, so nothing is staged and copied again. The arrays
// keep their capacity from earlier calls. Past max_neighbor_entries the rest is only counted,
// to fail with the same total as the other forms.
void append_structures(NeighborList& list, const StructureBatch& batch, const ControlPtr& control,
                       const NeighborRequest& request) {
    list.row_offsets.resize(static_cast<std::size_t>(batch.n_atoms) + 1);
    // Entries are written over the arrays' earlier contents, which grow only when full and are cut
    // to the total at the end: a reused list is neither filled with zeros nor faulted in again.
    // They grow by doubling, but never past the entries the memory budget allows (a total beyond
    // them is only counted and then refused), so that nothing is reserved or written beyond it.
    const double entry_bytes = static_cast<double>(neighbor_entry_bytes(request.with_shifts));
    const double row_bytes = 8.0 * static_cast<double>(batch.n_atoms + 1);
    const double allowed_bytes =
        std::max(neighbor_search::kBudgetFloorBytes, static_cast<double>(neighbor_memory_budget_bytes()));
    const std::size_t most_entries =
        static_cast<std::size_t>(std::max(0.0, std::floor((allowed_bytes - row_bytes) / entry_bytes)));
    const auto grow = [&](auto& array, std::size_t size, std::size_t most) {
        if (array.size() < size) resize_cancellable(array, std::max(size, std::min(most, 2 * array.size())), control);
    };
    const auto room = [&](std::size_t entries) {
        grow(list.neighbors, entries, most_entries);
        grow(list.vectors, 3 * entries, 3 * most_entries);
        grow(list.distances_squared, entries, most_entries);
        if (request.with_shifts) grow(list.shifts, 3 * entries, 3 * most_entries);
    };
    std::int64_t* offsets = list.row_offsets.data();
    offsets[0] = 0;
    const ScratchLease<SearchTables> lease;
    const ScratchLease<ScanScratch> scan;
    SearchTables& t = *lease;
    std::int64_t total = 0;
    bool counting_only = false;
    // Past the memory budget the rest is only counted too, to fail with the exact total.
    const auto past_budget = [&](std::int64_t entries) {
        return neighbor_search::passes_memory_budget(static_cast<double>(entries) * entry_bytes + row_bytes);
    };
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::int64_t first = batch.offsets[s];
        const std::int64_t n = batch.offsets[s + 1] - first;
        std::fill(offsets + first + 1, offsets + first + n + 1, 0);  // row counts, then offsets
        if (is_cancelled(control)) {
            for (std::int64_t i = 0; i < n; ++i) offsets[first + i + 1] = offsets[first + i];
            continue;
        }
        prepare_tables(t, batch, s, request, 1, neighbor_search::TableForm::automatic, control.get());
        std::size_t kept = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            std::int64_t found = 0;
            if (!is_cancelled(control)) {
                found = counting_only ? count_centre(t, i, *scan) : collect_centre(t, i, *scan, kept);
            }
            kept += static_cast<std::size_t>(found);
            offsets[first + i + 1] = offsets[first + i] + found;
        }
        total += static_cast<std::int64_t>(kept);
        if (counting_only || total > max_neighbor_entries || past_budget(total)) {
            counting_only = true;
            continue;
        }
        room(static_cast<std::size_t>(total));
        const NeighborArrays into{nullptr, list.neighbors.data(), request.with_shifts ? list.shifts.data() : nullptr,
                                  list.vectors.data(), list.distances_squared.data()};
        const std::int32_t* accepted = scan->accepted.data();
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t found = offsets[first + i + 1] - offsets[first + i];
            emit_centre(t, i, accepted, found, into, offsets[first + i]);
            accepted += found;
        }
    }
    throw_if_cancelled(control);
    check_entry_total(total, request.cutoff);
    check_result_budget(static_cast<double>(total), entry_bytes, static_cast<double>(batch.n_atoms + 1),
                        request.cutoff, "gives");
    const std::size_t entries = static_cast<std::size_t>(total);
    list.neighbors.resize(entries);
    list.vectors.resize(3 * entries);
    list.distances_squared.resize(entries);
    list.shifts.resize(request.with_shifts ? 3 * entries : 0);
}

// The search of structures [s0, s1) of the batch, rows from the first atom of s0.
void search(const StructureBatch& batch, std::int64_t s0, std::int64_t s1, const ControlPtr& control,
            const NeighborRequest& request, const NeighborAllocator& allocate) {
    if (s1 - s0 == 1) {
        search_structure(batch, s0, control, request, allocate);
    } else {
        search_structures(batch, s0, s1, control, request, requested_threads(request), allocate);
    }
}

}  // namespace

namespace {
std::atomic<std::size_t> budget_for_testing{0};
}  // namespace

void set_neighbor_memory_budget_for_testing(std::size_t bytes) { budget_for_testing.store(bytes); }

std::size_t neighbor_memory_budget_bytes() {
    const std::size_t forced = budget_for_testing.load(std::memory_order_relaxed);
    if (forced != 0) return forced;
    static const double physical = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0.0;
    }();
    double budget = physical > 0.0 ? 0.25 * physical : 4.0 * static_cast<double>(std::int64_t(1) << 30);
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        budget = std::min(budget, 0.5 * static_cast<double>(limit.rlim_cur));
    }
    return static_cast<std::size_t>(budget);
}

std::size_t index_stage_limit_bytes(std::size_t budget_bytes, std::size_t entry_bytes) {
    const std::size_t admitted = entry_bytes == 0 ? 0 : budget_bytes / entry_bytes;
    const std::size_t entries = std::min(admitted, static_cast<std::size_t>(max_neighbor_entries));
    return std::max(index_stage_floor_bytes, entries * sizeof(std::int32_t));  // at most 4 GiB
}

void check_batch_offsets(const StructureBatch& batch) { check_structure_batch(batch, BatchRule::offsets); }

void build_neighbor_list_to(const StructureBatch& batch, const ControlPtr& control, const NeighborRequest& request,
                            const NeighborAllocator& allocate) {
    check_arguments(batch, request);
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
    check_arguments(batch, request);
    if (batch.n_structures > 0 &&
        team_for(requested_threads(request), expected_work(batch, 0, batch.n_structures, request.cutoff)) == 1) {
        append_structures(out, batch, control, request);
        return;
    }
    // A batch without structures only sizes its row offsets, whatever the control says.
    const ControlPtr none;
    build_neighbor_list_to(batch, control, request,
                           list_allocator(out, batch.n_atoms, request.with_shifts,
                                          batch.n_structures == 0 ? none : control));
}

NeighborList build_neighbor_list(const StructureBatch& batch, const ControlPtr& control, int num_threads,
                                 bool prune_images, bool with_shifts, double cutoff) {
    NeighborList list;
    build_neighbor_list_into(list, batch, control, NeighborRequest{cutoff, num_threads, prune_images, with_shifts});
    return list;
}

StructureRowSearch::StructureRowSearch(const StructureBatch& batch, std::int64_t s, const ControlPtr& control,
                                       const NeighborRequest& request, Checks checks, std::size_t stage_bytes)
    : state_(new State) {
    State& st = *state_;
    if (checks == unchecked) {
        check_arguments(batch, request);
        st.owned = std::make_unique<ScratchLease<State::Owned>>();
        st.tables = &(*st.owned)->tables;
        st.stage = &(*st.owned)->stage;
        st.stage_budget = stage_bytes;
    } else {
        st.leased = std::make_unique<State::Leased>();
        st.tables = &*st.leased->tables;
        st.stage = &*st.leased->stage;
        st.stage_budget = index_stage_limit_bytes(neighbor_memory_budget_bytes(),
                                                  neighbor_entry_bytes(request.with_shifts));
    }
    st.control = control;
    st.request = request;
    st.team = team_for(requested_threads(request), expected_work(batch, s, s + 1, request.cutoff));
    // An unchecked search is the caller's own, which writes its rows a block of atoms at a time.
    prepare_tables(*st.tables, batch, s, request, st.team, neighbor_search::TableForm::automatic, control.get(),
                   checks == unchecked ? neighbor_search::HeldRows::blocks : neighbor_search::HeldRows::all, true);
    st.chunk = chunk_size_for(st.tables->n);
    st.n_chunks = st.tables->n == 0 ? 0 : (st.tables->n + st.chunk - 1) / st.chunk;
    st.count();
    std::int64_t total = 0;
    for (const std::int64_t c : st.counts) total += c;
    check_entry_total(total, request.cutoff);
}

StructureRowSearch::~StructureRowSearch() = default;

std::int64_t StructureRowSearch::chunks_scanned_again() const {
    const State& st = *state_;
    if (st.tables->direct) return 0;
    if (st.pieced) return st.n_chunks;  // the pieces of a few long rows are counted, then scanned again
    return st.n_chunks - std::count(st.staged.begin(), st.staged.end(), char(1));
}

std::int64_t StructureRowSearch::atoms() const { return state_->tables->n; }

const std::vector<std::int64_t>& StructureRowSearch::row_counts() const { return state_->counts; }

void StructureRowSearch::write_rows(std::int64_t begin, std::int64_t end, const NeighborArrays& out) const {
    state_->write(begin, end, out);
}

void StructureRowSearch::rows_into(NeighborList& out, std::int64_t begin, std::int64_t end) const {
    const std::vector<std::int64_t>& counts = state_->counts;
    const std::int64_t n = atoms();
    std::int64_t total = 0;
    for (std::int64_t i = begin; i < end; ++i) total += counts[static_cast<std::size_t>(i)];
    out.cutoff = state_->request.cutoff;
    const NeighborArrays arrays = list_allocator(out, n, state_->request.with_shifts, state_->control)(total);
    // Rows before the range start at 0, rows after it at the total: empty.
    std::fill(arrays.row_offsets, arrays.row_offsets + begin + 1, 0);
    for (std::int64_t i = begin; i < end; ++i) {
        arrays.row_offsets[i + 1] = arrays.row_offsets[i] + counts[static_cast<std::size_t>(i)];
    }
    std::fill(arrays.row_offsets + end + 1, arrays.row_offsets + n + 1, total);
    NeighborArrays shifted = arrays;
    shifted.row_offsets = arrays.row_offsets + begin;
    if (!state_->request.with_shifts) shifted.shifts = nullptr;
    state_->write(begin, end, shifted);
}

StructureNeighbors build_structure_neighbor_list(const StructureBatch& batch, std::uint64_t s,
                                                 const ControlPtr& control, int num_threads, double cutoff,
                                                 bool prune_images, bool with_shifts) {
    const std::int64_t index = static_cast<std::int64_t>(s);
    StructureNeighbors result;
    result.cutoff = cutoff;
    const NeighborRequest request{cutoff, num_threads, prune_images, with_shifts};
    search(batch, index, index + 1, control, request,
           list_allocator(result, batch.offsets[index + 1] - batch.offsets[index], with_shifts, control));
    return result;
}

}  // namespace orbiquant
