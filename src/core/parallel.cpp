#include "core/parallel.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/futex.hpp"

namespace orbiquant {

namespace {

std::atomic<std::uint32_t> generation{1};
// Workers that exist or have ended without being joined yet: a worker's thread counts against
// the budget until it is joined, so the process never holds more worker threads than that.
std::atomic<int> live_workers{0};

// Ended workers waiting to be joined (0: an empty place). One place per unit of the budget: a
// worker that ends still holds its unit, so there is always a free place for it.
constexpr int max_budget = 8192;
std::atomic<unsigned long> ended_workers[max_budget];

// Joins the ended workers found; true when one was.
bool join_ended_workers() {
    bool joined = false;
    for (int k = 0; k < worker_budget(); ++k) {
        std::atomic<unsigned long>& place = ended_workers[k];
        if (place.load(std::memory_order_relaxed) == 0) continue;
        const unsigned long thread = place.exchange(0, std::memory_order_acquire);
        if (thread == 0) continue;
        pthread_join(static_cast<pthread_t>(thread), nullptr);
        live_workers.fetch_sub(1, std::memory_order_relaxed);
        joined = true;
    }
    return joined;
}

// A worker's last act: it waits to be joined (by the next worker that ends, or by a team that
// needs its unit of the budget). Nothing of the team is touched after this.
void leave_to_be_joined() {
    const unsigned long self = static_cast<unsigned long>(pthread_self());
    for (;;) {
        for (int k = 0; k < worker_budget(); ++k) {
            unsigned long empty = 0;
            if (ended_workers[k].compare_exchange_strong(empty, self, std::memory_order_release)) return;
        }
    }
}

// In a child the parent's workers are gone: none of them counts against the budget or is to be
// joined, and a team met again in the child starts over (Team::forked_away).
void after_fork_in_child() {
    generation.fetch_add(1, std::memory_order_relaxed);
    live_workers.store(0, std::memory_order_relaxed);
    for (std::atomic<unsigned long>& place : ended_workers) place.store(0, std::memory_order_relaxed);
}

int cpus_of_process() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Read when the module loads, with the fork handler in place before any team or lock exists.
// At exit, workers that ended after their idle time are joined.
struct ProcessSettings {
    int default_threads;
    ~ProcessSettings() { join_ended_workers(); }
    ProcessSettings(const ProcessSettings&) = delete;
    ProcessSettings& operator=(const ProcessSettings&) = delete;
    ProcessSettings() {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        const int from_environment = parse_thread_count(std::getenv("OMP_NUM_THREADS"));
        default_threads = from_environment > 0 ? from_environment : cpus_of_process();
    }
};
const ProcessSettings settings;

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
// microseconds after the last chunk, a large share of a short call.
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
    for (;;) {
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

// Takes one worker of the budget (joining ended workers to free units); false when all are taken.
bool reserve_worker() {
    for (;;) {
        int live = live_workers.load(std::memory_order_relaxed);
        while (live < worker_budget()) {
            if (live_workers.compare_exchange_weak(live, live + 1, std::memory_order_relaxed)) return true;
        }
        if (!join_ended_workers()) return false;
    }
}

// Signals a worker leaves to its process's handlers: those the kernel sends to the thread that
// caused them, so that a fault in a chunk reaches faulthandler or a sanitizer. Every other signal
// is blocked: the workers belong to the threads that called into the module.
sigset_t worker_signal_mask() {
    sigset_t mask;
    sigfillset(&mask);
    for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
        sigdelset(&mask, synchronous);
    }
    return mask;
}

struct alignas(64) Cursor {
    // The loop's sequence number (high 32 bits) and the next chunk of this block (low 32 bits): a
    // thread that looks at a cursor of a later loop than its own sees another number and claims
    // nothing.
    std::atomic<std::uint64_t> word{0};
};

// One worker place of a team: participant `index` of every loop large enough to have one.
struct alignas(64) Slot {
    enum : int { empty = 0, alive = 1 };
    std::atomic<int> state{empty};
    std::atomic<bool> sleeping{false};
    std::atomic<std::uint32_t> bell{0};  // rung to wake the worker from its sleep
};

// The team of one calling thread: its workers and the loop they share. One loop at a time (the
// caller's own), so the loop's description needs no lock: it is rewritten only once every chunk
// of the previous loop is done, a worker reads it whole or reads it again, and claims a chunk
// only through a cursor of the loop it read. A chunk it claims is not done, so the loop it
// belongs to, and the caller's context with it, is still alive.
class Team {
public:
    Team()
        : cursors_(new Cursor[static_cast<std::size_t>(max_thread_count())]),
          slots_(new Slot[static_cast<std::size_t>(max_thread_count())]),
          owner_(getpid()) {}

    ~Team() {
        // In a forked child the workers are gone: nothing to stop or wait for.
        if (forked_away()) return;
        stop_.store(true, std::memory_order_seq_cst);
        sequence_.fetch_add(2, std::memory_order_seq_cst);
        for (int p = 1; p < max_thread_count(); ++p) {
            if (slots_[p].state.load(std::memory_order_seq_cst) == Slot::alive) ring(p);
        }
        // A worker touches the team no more once it has left `members_`, and has ended by then
        // but for its return: joined here, so that no ended thread outlives its team unjoined.
        while (members_.load(std::memory_order_acquire) > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        join_ended_workers();
    }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    bool forked_away() const { return getpid() != owner_; }

    int workers() const {
        int n = 0;
        for (int p = 1; p < max_thread_count(); ++p) n += slots_[p].state.load(std::memory_order_relaxed) == Slot::alive;
        return n;
    }

    void run(std::int64_t chunks, int threads, parallel_detail::ChunkFn fn, void* context) {
        threads = ensure_workers(threads);
        if (threads <= 1) {
            run_inline(chunks, fn, context);
            return;
        }
        // The description is written under an odd sequence number and published by the next even
        // one, so that a worker reading it while it changes sees the change and reads it again.
        const std::uint32_t writing = sequence_.load(std::memory_order_relaxed) + 1;
        const std::uint32_t published = writing + 1;
        // Release stores: none of them is seen before the odd number is.
        sequence_.store(writing, std::memory_order_relaxed);
        threads_.store(threads, std::memory_order_release);
        chunks_.store(chunks, std::memory_order_release);
        fn_.store(fn, std::memory_order_release);
        context_.store(context, std::memory_order_release);
        done_.store(0, std::memory_order_relaxed);
        for (int b = 0; b < threads; ++b) {
            const BlockRange block = static_block(chunks, b, threads);
            cursors_[b].word.store(tagged(published, block.begin), std::memory_order_relaxed);
        }
        sequence_.store(published, std::memory_order_seq_cst);
        // Only the participants of this loop are woken; the others sleep on. A worker that ended
        // at its idle time after ensure_workers saw it is replaced (read after publishing, as the
        // worker reads the number after giving up its place: see stays_for_a_late_loop).
        for (int p = 1; p < threads; ++p) {
            if (slots_[p].sleeping.load(std::memory_order_seq_cst)) ring(p);
            if (slots_[p].state.load(std::memory_order_seq_cst) == Slot::empty) restart_worker(p, writing - 1);
        }
        take_chunks(0, Loop{published, threads, chunks, fn, context});
        wait_for_chunks(static_cast<std::uint32_t>(chunks));
    }

private:
    static std::uint64_t tagged(std::uint32_t generation, std::int64_t next) {
        return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint64_t>(next);
    }

    void ring(int p) {
        slots_[p].bell.fetch_add(1, std::memory_order_seq_cst);
        futex_wake(slots_[p].bell, 1);
    }

    // Makes participants 1 to threads - 1 alive where the budget and the system allow, and returns
    // the loop's team: the caller and the live workers before the first place it could not fill.
    int ensure_workers(int threads) {
        for (int p = 1; p < threads; ++p) {
            if (slots_[p].state.load(std::memory_order_acquire) == Slot::alive) continue;
            if (!start_worker(p)) return p;
        }
        return threads;
    }

    bool start_worker(int p) {
        slots_[p].state.store(Slot::alive, std::memory_order_relaxed);
        if (launch_worker(p, sequence_.load(std::memory_order_relaxed))) return true;
        slots_[p].state.store(Slot::empty, std::memory_order_relaxed);
        return false;
    }

    // A worker for a place given up after the loop that counts on it was published; `seen` is the
    // number before that loop, so the new worker takes its part. The place goes to whichever of
    // this thread and the leaving worker claims it first.
    void restart_worker(int p, std::uint32_t seen) {
        int expected = Slot::empty;
        if (!slots_[p].state.compare_exchange_strong(expected, Slot::alive, std::memory_order_seq_cst)) return;
        if (!launch_worker(p, seen)) slots_[p].state.store(Slot::empty, std::memory_order_relaxed);
    }

    // A thread for place p (already marked alive), within the budget; false when refused.
    bool launch_worker(int p, std::uint32_t seen) {
        if (!reserve_worker()) return false;
        Start* start = new Start{this, p, seen};
        members_.fetch_add(1, std::memory_order_relaxed);
        const sigset_t mask = worker_signal_mask();
        sigset_t previous;
        pthread_sigmask(SIG_SETMASK, &mask, &previous);
        pthread_t thread;
        const int failed = pthread_create(&thread, nullptr, &Team::worker_entry, start);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (failed == 0) return true;
        // Refused (a process or memory limit): asked for again at the next loop.
        delete start;
        members_.fetch_sub(1, std::memory_order_relaxed);
        live_workers.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }

    struct Start {
        Team* team;
        int participant;
        std::uint32_t seen;
    };

    static void* worker_entry(void* raw) {
        Team* team = nullptr;
        {
            const std::unique_ptr<Start> start(static_cast<Start*>(raw));
            team = start->team;
            team->work(start->participant, start->seen);
        }
        // Earlier ended workers are joined here, so that their stacks return soon; this one waits
        // to be joined, then lets go of the team, its last touch of it.
        join_ended_workers();
        leave_to_be_joined();
        team->members_.fetch_sub(1, std::memory_order_release);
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

    // A published loop newer than `seen`, or false.
    bool fresh(std::uint32_t seen, std::uint32_t& now) const {
        now = sequence_.load(std::memory_order_acquire);
        return now != seen && (now & 1u) == 0;
    }

    // Sleeps until a loop newer than `seen` is published or the team stops; false when the worker
    // has been idle for worker_idle_ms since `idle_since` and is to end.
    bool sleep_for_loop(Slot& slot, std::uint32_t seen, std::uint32_t& now, Clock::time_point idle_since) {
        for (;;) {
            const std::uint32_t bell = slot.bell.load(std::memory_order_seq_cst);
            slot.sleeping.store(true, std::memory_order_seq_cst);
            // Read after the flag is up, as the caller reads the flag after publishing: one of the
            // two sees the other.
            now = sequence_.load(std::memory_order_seq_cst);
            if ((now != seen && (now & 1u) == 0) || stop_.load(std::memory_order_seq_cst)) break;
            const Clock::duration left = idle_since + std::chrono::milliseconds(worker_idle_ms) - Clock::now();
            if (left <= Clock::duration::zero()) {
                slot.sleeping.store(false, std::memory_order_relaxed);
                return false;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            futex_wait(slot.bell, bell, &timeout);
        }
        slot.sleeping.store(false, std::memory_order_relaxed);
        return true;
    }

    // An idle worker about to end gives up its place first and then looks at the number once more:
    // a loop published meanwhile may count on it, the caller having found it alive before. Either
    // it sees that loop and takes its place back, or the caller sees the place free and fills it.
    bool stays_for_a_late_loop(Slot& slot, std::uint32_t seen, std::uint32_t& now) {
        slot.state.store(Slot::empty, std::memory_order_seq_cst);
        now = sequence_.load(std::memory_order_seq_cst);
        if (now == seen || (now & 1u) != 0 || stop_.load(std::memory_order_seq_cst)) return false;
        int expected = Slot::empty;
        return slot.state.compare_exchange_strong(expected, Slot::alive, std::memory_order_seq_cst);
    }

    void work(int participant, std::uint32_t seen) {
        loop_depth = 1;  // a loop inside a chunk runs inline on this worker
        Slot& slot = slots_[participant];
        Clock::time_point idle_since = Clock::now();
        for (;;) {
            std::uint32_t now = seen;
            const auto is_fresh = [&] { return fresh(seen, now); };
            // Spins only for a while after a loop of its own: a worker that no loop needs sleeps on.
            const Clock::duration spin_left = idle_since + worker_spin - Clock::now();
            if (!(spin_left > Clock::duration::zero() && spin_until(is_fresh, spin_left)) && !is_fresh() &&
                !sleep_for_loop(slot, seen, now, idle_since) && !stays_for_a_late_loop(slot, seen, now)) {
                return;  // its place is given up already
            }
            if (stop_.load(std::memory_order_acquire)) break;
            // Acquire loads: the second look at the number comes after all of them.
            Loop loop{now, threads_.load(std::memory_order_acquire), chunks_.load(std::memory_order_acquire),
                      fn_.load(std::memory_order_acquire), context_.load(std::memory_order_acquire)};
            if (sequence_.load(std::memory_order_relaxed) != now) continue;  // rewritten meanwhile
            seen = now;
            if (participant >= loop.threads) continue;
            take_chunks(participant, loop);
            idle_since = Clock::now();
        }
        // Stopped with its team: the place is free; the unit of the budget is given back when the
        // thread is joined.
        slot.state.store(Slot::empty, std::memory_order_release);
    }

    // The participant's share of `loop`: its own block first, then the others'. A cursor of
    // another sequence number belongs to a later loop: this one is then done.
    void take_chunks(int participant, const Loop& loop) {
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
    std::unique_ptr<Slot[]> slots_;
    const pid_t owner_;
    std::atomic<int> members_{0};  // workers that may still touch the team
    alignas(64) std::atomic<std::uint32_t> sequence_{0};  // odd while the loop's description changes
    std::atomic<bool> stop_{false};
    std::atomic<int> threads_{0};
    std::atomic<std::int64_t> chunks_{0};
    std::atomic<parallel_detail::ChunkFn> fn_{nullptr};
    std::atomic<void*> context_{nullptr};
    alignas(64) std::atomic<std::uint32_t> done_{0};
    std::atomic<bool> caller_sleeps_{false};
};

// The calling thread's team, made at its first loop and ended with the thread; made anew in a
// child forked from the process (the workers of the old one are the parent's).
thread_local std::unique_ptr<Team> own_team;

// Null when no team can be made (no memory): the loop then runs inline.
Team* calling_thread_team() noexcept {
    if (!own_team || own_team->forked_away()) {
        try {
            own_team = std::make_unique<Team>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return own_team.get();
}

}  // namespace

int max_thread_count() {
    static const int cap = [] {
        const unsigned hw = std::thread::hardware_concurrency();
        return std::max(256, 4 * static_cast<int>(std::min(hw, 4096u)));
    }();
    return cap;
}

int parse_thread_count(const char* text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || value < 1 || value > INT_MAX) return 0;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' && *end != ',') return 0;
    return static_cast<int>(value);
}

int default_thread_count() { return settings.default_threads; }

int resolve_thread_count(int requested) {
    if (requested > 0) return std::min(requested, max_thread_count());
    return std::min(std::max(1, default_thread_count()), max_thread_count());
}

int worker_budget() {
    static const int budget = [] {
        const unsigned hw = std::thread::hardware_concurrency();
        return std::min(max_budget, std::max(8, 2 * static_cast<int>(std::min(hw, 4096u))));
    }();
    return budget;
}

int live_worker_count() { return live_workers.load(std::memory_order_relaxed); }

std::uint32_t fork_generation() { return generation.load(std::memory_order_relaxed) & 0x3fffffffu; }

int current_team_size() { return team_size_now; }

int team_worker_count() { return own_team && !own_team->forked_away() ? own_team->workers() : 0; }

namespace parallel_detail {

bool inside_loop() { return loop_depth > 0; }

void run_chunks(std::int64_t chunks, int threads, ChunkFn fn, void* context) noexcept {
    if (chunks <= 0) return;
    if (threads > chunks) threads = static_cast<int>(chunks);
    threads = std::min(threads, max_thread_count());
    if (threads <= 1 || inside_loop()) {
        run_inline(chunks, fn, context);
        return;
    }
    Team* team = calling_thread_team();
    if (team == nullptr) {
        run_inline(chunks, fn, context);
        return;
    }
    team->run(chunks, threads, fn, context);
}

}  // namespace parallel_detail

}  // namespace orbiquant
