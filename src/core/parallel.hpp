#pragma once
// The one place that turns thread requests into team sizes, splits ranges into static blocks
// and chunks, runs them on the calling thread's team and carries an exception out of it.
//
// The team is the module's own: each thread that calls into a parallel loop keeps a pool of
// worker threads for its later loops. A loop is a set of chunks that ends when its chunks are
// done, not when every thread has arrived: a worker that never got a core (a busy machine, a
// process pool with a full team per process) holds up nothing, and the calling thread works
// on the chunks itself instead of waiting. Idle workers spin briefly for the next loop, then
// sleep, and end after worker_idle_ms without one. All teams together hold at most
// worker_budget() workers; a child forked from the process starts teams of its own.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

namespace orbiquant {

// Largest thread request the module takes: far above any machine's cores, low enough that an
// absurd request cannot exhaust the process's threads.
int max_thread_count();

// What a request of 0 means, read once when the module loads: the first value of
// OMP_NUM_THREADS when it is a positive integer, else the number of CPUs the process may run on.
int default_thread_count();

// The first value of a thread list such as OMP_NUM_THREADS ("8", or "8,4" for nested levels) when
// it is a positive integer, else 0 (also for null).
int parse_thread_count(const char* text);

// A request above 0 is used as given, 0 or less means default_thread_count(); both capped at
// max_thread_count().
int resolve_thread_count(int requested);

// Worker threads all teams of the process may hold at once: twice the hardware threads, at least
// 8. A team that gets fewer workers than it asks for runs its loops on those it has.
int worker_budget();

// Worker threads of all teams alive now; a test hook.
int live_worker_count();

// How long an idle worker waits for a loop before it ends, giving back its thread.
constexpr int worker_idle_ms = 1000;

// Counts the forks this process descends from: a child's fork_generation() is its parent's plus
// one, so that state taken by a thread of the parent (which does not exist in the child) can be
// told from state taken in the child.
std::uint32_t fork_generation();

// Inside a parallel loop's body: the size of the team running the loop (1 outside any loop, or
// in a loop run inline).
int current_team_size();

// Worker threads the calling thread's team holds now (0 before its first loop): a test hook.
int team_worker_count();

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

    // Called after the loop has ended: rethrows the first error, unchanged.
    void rethrow_if_failed() {
        if (state_.load(std::memory_order_acquire) == 2) std::rethrow_exception(error_);
    }

private:
    std::atomic<int> state_{0};
    std::exception_ptr error_;
};

namespace parallel_detail {

using ChunkFn = void (*)(void* context, std::int64_t chunk, int participant);

// Runs fn(context, c, p) once for every c in [0, chunks) on the calling thread's team of at most
// `threads` participants (the caller is participant 0), and returns when every chunk is done.
// Participant p first takes the chunks of block p of the static split, in ascending order, then
// those left in the others. Runs the chunks in order on the calling thread when it is already a
// participant of a loop, or when no worker is to be had. fn must not throw.
void run_chunks(std::int64_t chunks, int threads, ChunkFn fn, void* context) noexcept;

// True while the calling thread runs a chunk of a loop (a nested loop then runs inline).
bool inside_loop();

// fn(c, participant) for every c in [0, chunks) on a team of at most `threads` (more than one),
// each call guarded by `errors`: after an error no new chunk starts.
template <class Fn>
void run_guarded_chunks(std::int64_t chunks, int threads, ParallelErrorCarrier& errors, Fn& fn) {
    struct Context {
        Fn& fn;
        ParallelErrorCarrier& errors;
        std::int64_t first;
    } context{fn, errors, 0};
    const ChunkFn run = [](void* raw, std::int64_t c, int participant) {
        Context& ctx = *static_cast<Context*>(raw);
        if (ctx.errors.stopped()) return;
        ctx.errors.guard([&] { ctx.fn(ctx.first + c, participant); });
    };
    // One loop holds fewer than 2^31 chunks; a longer range runs as consecutive loops.
    constexpr std::int64_t max_chunks = std::int64_t(1) << 30;
    for (std::int64_t first = 0; first < chunks && !errors.stopped(); first += max_chunks) {
        context.first = first;
        run_chunks(chunks - first < max_chunks ? chunks - first : max_chunks, threads, run, &context);
    }
}

// True when a loop of `threads` must run inline on the calling thread.
inline bool runs_inline(int threads) { return threads <= 1 || inside_loop(); }

}  // namespace parallel_detail

// body(begin, end, thread) over the chunks [c * chunk, min(n, (c + 1) * chunk)) on a team of at
// most `threads`, `thread` the participant running the chunk (0 for the calling thread). Each
// participant first takes the chunks of its own static block, in ascending order, then helps
// the others with theirs: a descheduled thread delays only the chunk it holds, and otherwise a
// thread works on the same part of the items in every loop of the same split, whose data it
// still holds in its cache. After an error no new chunk starts; the first error is rethrown.
template <class Body>
void parallel_for_chunks(std::int64_t n, std::int64_t chunk, int threads, Body&& body) {
    if (n <= 0) return;
    if (chunk < 1) chunk = 1;
    const std::int64_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
    if (threads > chunks) threads = static_cast<int>(chunks);
    if (parallel_detail::runs_inline(threads)) {
        for (std::int64_t begin = 0; begin < n; begin += chunk) body(begin, begin + chunk < n ? begin + chunk : n, 0);
        return;
    }
    ParallelErrorCarrier errors;
    auto run = [&](std::int64_t c, int participant) {
        const std::int64_t begin = c * chunk;
        body(begin, begin + chunk < n ? begin + chunk : n, participant);
    };
    parallel_detail::run_guarded_chunks(chunks, threads, errors, run);
    errors.rethrow_if_failed();
}

// Team size for `work` units when each thread should get at least `min_work_per_thread`:
// small work runs on fewer threads (one included), so that a call on a busy machine does
// not wait for threads that gain it nothing.
inline int threads_for_work(int threads, std::int64_t work, std::int64_t min_work_per_thread) {
    if (threads <= 1 || min_work_per_thread <= 1) return threads < 1 ? 1 : threads;
    const std::int64_t useful = work / min_work_per_thread;
    if (useful < 1) return 1;
    return useful < threads ? static_cast<int>(useful) : threads;
}

// Team for a part of a computation that already has a team of `team` threads: the whole team
// when `work` is worth at least two threads of `min_work_per_thread`, else the calling thread
// alone, so that the parts of one computation keep one team whose workers stay warm.
inline int team_or_alone(int team, std::int64_t work, std::int64_t min_work_per_thread) {
    return threads_for_work(team, work, min_work_per_thread) >= 2 ? team : 1;
}

// Chunk length for n items, chosen from n alone: chunk boundaries (and so any join in chunk
// order) are the same for every team size, and there are many more chunks than threads.
inline std::int64_t chunk_size_for(std::int64_t n) {
    constexpr std::int64_t target_chunks = 512;
    return n <= target_chunks ? 1 : (n + target_chunks - 1) / target_chunks;
}

}  // namespace orbiquant
