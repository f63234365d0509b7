#pragma once
// The one place that turns thread requests into team sizes, splits ranges into
// static blocks and carries an exception out of an OpenMP region.

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

namespace orbiquant {

// Largest team the module ever starts: far above any machine's cores, low enough
// that an absurd request cannot make the OpenMP runtime abort the process.
int max_thread_count();

// A request above 0 is used as given, 0 or less means the OpenMP default; both capped at
// max_thread_count(). In a process forked after this module started a team the answer is
// always 1 (see runs_single_threaded()).
int resolve_thread_count(int requested);

// True in a child forked after this module had started a team of threads. The GNU OpenMP
// runtime keeps its pool of threads across fork() although the threads themselves are gone,
// so the child's first team would wait for them forever; such a child runs every region
// inline on its calling thread instead, with the same results.
bool runs_single_threaded();

// Recorded before every team start; registers the fork handler on first use.
void note_team_start();

struct BlockRange {
    std::int64_t begin;
    std::int64_t end;
};

// Static split: each of `threads` takes n / threads items, the first n % threads one more.
inline BlockRange static_block(std::int64_t n, int thread, int threads) {
    const std::int64_t base = n / threads;
    const std::int64_t extra = n % threads;
    const std::int64_t t = thread;
    const std::int64_t begin = t * base + (t < extra ? t : extra);
    return {begin, begin + base + (t < extra ? 1 : 0)};
}

// Records the first exception thrown by any worker; the others see stopped() and
// finish early. Lock-free: the first worker to flip the state owns the slot.
class ParallelErrorCarrier {
public:
    bool stopped() const { return state_.load(std::memory_order_acquire) != 0; }

    template <class Fn>
    void guard(Fn&& fn) noexcept {
        try {
            fn();
        } catch (...) {
            record(std::current_exception());
        }
    }

    void record(std::exception_ptr error) noexcept {
        int expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            error_ = std::move(error);
            state_.store(2, std::memory_order_release);
        }
    }

    // Called after the region has joined: rethrows the first error, unchanged.
    void rethrow_if_failed() {
        if (state_.load(std::memory_order_acquire) == 2) std::rethrow_exception(error_);
    }

private:
    std::atomic<int> state_{0};
    std::exception_ptr error_;
};

// Runs body(thread, team_size, errors) on a team of `threads` (already resolved) and rethrows
// the first error after the region. One thread runs inline, starting no team, so the
// helper may be called from inside another region's worker.
template <class Body>
void parallel_region(int threads, Body&& body) {
    ParallelErrorCarrier errors;
    if (threads <= 1 || runs_single_threaded()) {
        errors.guard([&] { body(0, 1, errors); });
    } else {
        note_team_start();
#pragma omp parallel num_threads(threads)
        {
            const int thread = omp_get_thread_num();
            const int team = omp_get_num_threads();
            errors.guard([&] { body(thread, team, errors); });
        }
    }
    errors.rethrow_if_failed();
}

// Team size for `work` units when each thread should get at least `min_work_per_thread`:
// small work runs on fewer threads (one included), so that a call on a busy machine does
// not wait at a barrier for threads that gain it nothing.
inline int threads_for_work(int threads, std::int64_t work, std::int64_t min_work_per_thread) {
    if (threads <= 1 || min_work_per_thread <= 1) return threads < 1 ? 1 : threads;
    const std::int64_t useful = work / min_work_per_thread;
    if (useful < 1) return 1;
    return useful < threads ? static_cast<int>(useful) : threads;
}

// Team for a part of a computation that already has a team of `team` threads: the whole team
// when `work` is worth at least two threads of `min_work_per_thread`, else the calling thread
// alone. The parts of one computation then start teams of a single size: the GNU runtime ends
// the surplus threads when a smaller team starts and creates them anew for a larger one, and a
// team start waits until its new threads run.
inline int team_or_alone(int team, std::int64_t work, std::int64_t min_work_per_thread) {
    return threads_for_work(team, work, min_work_per_thread) >= 2 ? team : 1;
}

// Chunk length for n items, chosen from n alone: chunk boundaries (and so any join in chunk
// order) are the same for every team size, and there are many more chunks than threads.
inline std::int64_t chunk_size_for(std::int64_t n) {
    constexpr std::int64_t target_chunks = 512;
    return n <= target_chunks ? 1 : (n + target_chunks - 1) / target_chunks;
}

// body(begin, end, thread) over the chunks [c * chunk, min(n, (c + 1) * chunk)). Each thread
// first takes the chunks of its own static block, in ascending order, then helps the others with
// theirs: a descheduled thread delays only the chunk it holds, and otherwise a thread works on the
// same part of the items in every region of the same split, whose data it still holds in its cache.
// After an error the other threads take no new chunk.
template <class Body>
void parallel_for_chunks(std::int64_t n, std::int64_t chunk, int threads, Body&& body) {
    if (n <= 0) return;
    if (chunk < 1) chunk = 1;
    const std::int64_t chunks = (n + chunk - 1) / chunk;
    if (threads > chunks) threads = static_cast<int>(chunks);
    struct alignas(64) Cursor {
        std::atomic<std::int64_t> next;
        std::int64_t end;
    };
    // Every block's cursor is set before the team starts: a thread may take chunks of a block whose
    // own thread has not started yet (or never joins, in a smaller team than asked).
    constexpr int kLocalCursors = 16;
    Cursor local[kLocalCursors];
    std::unique_ptr<Cursor[]> many;
    Cursor* cursors = local;
    if (threads > kLocalCursors) {
        many.reset(new Cursor[static_cast<std::size_t>(threads)]);
        cursors = many.get();
    }
    const int blocks = threads < 1 ? 1 : threads;
    for (int b = 0; b < blocks; ++b) {
        const BlockRange r = static_block(chunks, b, blocks);
        cursors[b].next.store(r.begin, std::memory_order_relaxed);
        cursors[b].end = r.end;
    }
    parallel_region(threads, [&](int thread, int, const ParallelErrorCarrier& errors) {
        for (int k = 0; k < blocks; ++k) {
            Cursor& cursor = cursors[(thread + k) % blocks];
            for (;;) {
                if (errors.stopped()) return;
                const std::int64_t c = cursor.next.fetch_add(1, std::memory_order_relaxed);
                if (c >= cursor.end) break;
                const std::int64_t begin = c * chunk;
                body(begin, begin + chunk < n ? begin + chunk : n, thread);
            }
        }
    });
}

// item(i) for i in [0, n), each thread over its static block in ascending order, on no
// more threads than items; after an error the other threads stop at their next item.
template <class Item>
void parallel_for_static(std::int64_t n, int threads, Item&& item) {
    if (n <= 0) return;
    if (threads > n) threads = static_cast<int>(n);
    parallel_region(threads, [&](int thread, int team, const ParallelErrorCarrier& errors) {
        const BlockRange block = static_block(n, thread, team);
        for (std::int64_t i = block.begin; i < block.end; ++i) {
            if (errors.stopped()) return;
            item(i);
        }
    });
}

}  // namespace orbiquant
