#include "core/parallel.hpp"

#include <linux/futex.h>
#include <omp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

namespace orbiquant {

namespace {

std::atomic<bool> team_started{false};
std::atomic<bool> forked_after_team{false};

void after_fork_in_child() {
    if (team_started.load(std::memory_order_relaxed)) forked_after_team.store(true, std::memory_order_relaxed);
}

void note_team_start() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        return true;
    }();
    (void)registered;
    team_started.store(true, std::memory_order_relaxed);
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

using Clock = std::chrono::steady_clock;

// How long a thread spins before it sleeps. Workers spin between the loops of one call and
// between the calls of a loop in Python (tens of microseconds apart), so that those start at
// once on an idle machine; past that they sleep and leave the core to other work. The caller
// spins as long for the chunks still running: a caller that slept would wake tens of
// microseconds after the last chunk, a large share of a short call. Both yield their core
// between looks after a few microseconds, so that on a busy machine a descheduled thread (of
// this loop or of another process) gets it.
constexpr auto worker_spin = std::chrono::microseconds(200);
constexpr auto caller_spin = std::chrono::microseconds(200);
// After this much spinning a thread yields its core between looks: a descheduled thread of the
// same loop (or another process) then runs sooner.
constexpr auto yield_after = std::chrono::microseconds(10);

// Spins until ready() or the limit, pausing, then yielding; true when ready.
template <class Ready>
bool spin_until(Ready&& ready, Clock::duration limit) {
    if (ready()) return true;
    const Clock::time_point start = Clock::now();
    for (unsigned round = 1;; ++round) {
        for (int k = 0; k < 32; ++k) {
            cpu_relax();
            if (ready()) return true;
        }
        const Clock::duration spent = Clock::now() - start;
        if (spent >= limit) return false;
        if (spent >= yield_after) sched_yield();
    }
}

thread_local int loop_depth = 0;   // above 0 while this thread runs a chunk or is a worker
thread_local int team_size_now = 1;

// Every chunk in order on the calling thread, as participant 0.
void run_inline(std::int64_t chunks, parallel_detail::ChunkFn fn, void* context) {
    ++loop_depth;
    for (std::int64_t c = 0; c < chunks; ++c) fn(context, c, 0);
    --loop_depth;
}

struct alignas(64) Cursor {
    // The loop's sequence number (high 32 bits) and the next chunk of this block (low 32 bits): a
    // thread that looks at a cursor of a later loop than its own sees another number and claims
    // nothing.
    std::atomic<std::uint64_t> word{0};
};

// The team of one calling thread: its workers and the loop they share. One loop at a time (the
// caller's own), so the loop's description needs no lock: it is rewritten only once every chunk
// of the previous loop is done, a worker reads it whole or reads it again, and claims a chunk
// only through a cursor of the loop it read. A chunk it claims is not done, so the loop it
// belongs to, and the caller's context with it, is still alive.
class Team {
public:
    Team() : cursors_(new Cursor[static_cast<std::size_t>(max_thread_count())]), owner_(getpid()) {}

    ~Team() {
        // In a forked child the workers are gone: nothing to stop or join.
        if (getpid() != owner_) return;
        stop_.store(true, std::memory_order_seq_cst);
        sequence_.fetch_add(2, std::memory_order_seq_cst);
        futex_wake(sequence_, INT_MAX);
        for (pthread_t worker : workers_) pthread_join(worker, nullptr);
    }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    int workers() const { return static_cast<int>(workers_.size()); }

    void run(std::int64_t chunks, int threads, parallel_detail::ChunkFn fn, void* context) {
        threads = std::min(threads, ensure_workers(threads - 1) + 1);
        if (threads <= 1) {
            run_inline(chunks, fn, context);
            return;
        }
        // The description is written under an odd sequence number and published by the next even
        // one, so that a worker reading it while it changes sees the change and reads it again.
        const std::uint32_t writing = sequence_.load(std::memory_order_relaxed) + 1;
        const std::uint32_t published = writing + 1;
        sequence_.store(writing, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        threads_.store(threads, std::memory_order_relaxed);
        chunks_.store(chunks, std::memory_order_relaxed);
        fn_.store(fn, std::memory_order_relaxed);
        context_.store(context, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        for (int b = 0; b < threads; ++b) {
            const BlockRange block = static_block(chunks, b, threads);
            cursors_[b].word.store(tagged(published, block.begin), std::memory_order_relaxed);
        }
        sequence_.store(published, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake(sequence_, INT_MAX);
        take_chunks(0, Loop{published, threads, chunks, fn, context});
        wait_for_chunks(static_cast<std::uint32_t>(chunks));
    }

private:
    static std::uint64_t tagged(std::uint32_t generation, std::int64_t next) {
        return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint64_t>(next);
    }

    // Starts workers until the team has `wanted` of them or the system refuses another thread;
    // returns how many there are. A refused thread is asked for again at the next loop.
    int ensure_workers(int wanted) {
        if (static_cast<int>(workers_.size()) >= wanted) return wanted;
        note_team_start();
        // Workers take no signals: they belong to the threads that called into the module.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        workers_.reserve(static_cast<std::size_t>(wanted));
        while (static_cast<int>(workers_.size()) < wanted) {
            Start* start = new Start{this, static_cast<int>(workers_.size()) + 1,
                                     sequence_.load(std::memory_order_relaxed)};
            pthread_t thread;
            if (pthread_create(&thread, nullptr, &Team::worker_entry, start) != 0) {
                delete start;
                break;
            }
            workers_.push_back(thread);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return static_cast<int>(workers_.size());
    }

    struct Start {
        Team* team;
        int participant;
        std::uint32_t seen;
    };

    static void* worker_entry(void* raw) {
        const std::unique_ptr<Start> start(static_cast<Start*>(raw));
        start->team->work(start->participant, start->seen);
        return nullptr;
    }

    // One loop as a worker read it, all of one published sequence number.
    struct Loop {
        std::uint32_t sequence;
        int threads;
        std::int64_t chunks;
        parallel_detail::ChunkFn fn;
        void* context;
    };

    void work(int participant, std::uint32_t seen) {
        loop_depth = 1;  // a loop inside a chunk runs inline on this worker
        for (;;) {
            std::uint32_t now = seen;
            const auto fresh = [&] {
                now = sequence_.load(std::memory_order_acquire);
                return now != seen && (now & 1u) == 0;
            };
            if (!spin_until(fresh, worker_spin)) {
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                for (;;) {
                    now = sequence_.load(std::memory_order_seq_cst);
                    if ((now != seen && (now & 1u) == 0) || stop_.load(std::memory_order_seq_cst)) break;
                    futex_wait(sequence_, now);
                }
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
            if (stop_.load(std::memory_order_acquire)) return;
            Loop loop{now, threads_.load(std::memory_order_relaxed), chunks_.load(std::memory_order_relaxed),
                      fn_.load(std::memory_order_relaxed), context_.load(std::memory_order_relaxed)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) != now) continue;  // rewritten meanwhile
            seen = now;
            take_chunks(participant, loop);
        }
    }

    // The participant's share of `loop`: its own block first, then the others'. A cursor of
    // another sequence number belongs to a later loop: this one is then done.
    void take_chunks(int participant, const Loop& loop) {
        if (participant >= loop.threads) return;
        const int depth = loop_depth;
        const int size = team_size_now;
        loop_depth = depth + 1;
        team_size_now = loop.threads;
        for (int k = 0; k < loop.threads; ++k) {
            const int b = (participant + k) % loop.threads;
            const std::int64_t end = static_block(loop.chunks, b, loop.threads).end;
            std::atomic<std::uint64_t>& word = cursors_[b].word;
            std::uint64_t seen = word.load(std::memory_order_acquire);
            bool over = false;
            for (;;) {
                if (static_cast<std::uint32_t>(seen >> 32) != loop.sequence) {
                    over = true;
                    break;
                }
                const std::int64_t next = static_cast<std::int64_t>(seen & 0xffffffffu);
                if (next >= end) break;
                if (!word.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
                    continue;
                }
                loop.fn(loop.context, next, participant);
                if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == static_cast<std::uint32_t>(loop.chunks) &&
                    caller_sleeps_.load(std::memory_order_seq_cst)) {
                    futex_wake(done_, 1);
                }
                seen = word.load(std::memory_order_acquire);
            }
            if (over) break;
        }
        loop_depth = depth;
        team_size_now = size;
    }

    void wait_for_chunks(std::uint32_t chunks) {
        const auto finished = [&] { return done_.load(std::memory_order_acquire) == chunks; };
        if (spin_until(finished, caller_spin)) return;
        caller_sleeps_.store(true, std::memory_order_seq_cst);
        for (;;) {
            const std::uint32_t done = done_.load(std::memory_order_seq_cst);
            if (done == chunks) break;
            futex_wait(done_, done);
        }
        caller_sleeps_.store(false, std::memory_order_relaxed);
    }

    std::unique_ptr<Cursor[]> cursors_;
    const pid_t owner_;
    std::vector<pthread_t> workers_;
    alignas(64) std::atomic<std::uint32_t> sequence_{0};  // odd while the loop's description changes
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> threads_{0};
    std::atomic<std::int64_t> chunks_{0};
    std::atomic<parallel_detail::ChunkFn> fn_{nullptr};
    std::atomic<void*> context_{nullptr};
    alignas(64) std::atomic<std::uint32_t> done_{0};
    std::atomic<bool> caller_sleeps_{false};
};

// The calling thread's team, made at its first loop and ended with the thread.
Team& calling_thread_team() {
    thread_local Team team;
    return team;
}

thread_local bool has_team = false;

}  // namespace

int max_thread_count() {
    static const int cap = [] {
        const unsigned hw = std::thread::hardware_concurrency();
        return std::max(256, 4 * static_cast<int>(std::min(hw, 4096u)));
    }();
    return cap;
}

int resolve_thread_count(int requested) {
    if (runs_single_threaded()) return 1;
    if (requested > 0) return std::min(requested, max_thread_count());
    return std::min(std::max(1, omp_get_max_threads()), max_thread_count());
}

bool runs_single_threaded() { return forked_after_team.load(std::memory_order_relaxed); }

int current_team_size() { return team_size_now; }

int team_worker_count() { return has_team ? calling_thread_team().workers() : 0; }

namespace parallel_detail {

bool inside_loop() { return loop_depth > 0; }

void run_chunks(std::int64_t chunks, int threads, ChunkFn fn, void* context) noexcept {
    if (chunks <= 0) return;
    if (threads > chunks) threads = static_cast<int>(chunks);
    threads = std::min(threads, max_thread_count());
    if (threads <= 1 || runs_single_threaded() || inside_loop()) {
        run_inline(chunks, fn, context);
        return;
    }
    has_team = true;
    calling_thread_team().run(chunks, threads, fn, context);
}

}  // namespace parallel_detail

}  // namespace orbiquant
