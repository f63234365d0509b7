#include "core/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace orbiquant {

namespace {

std::atomic<bool> team_started{false};
std::atomic<bool> forked_after_team{false};

void after_fork_in_child() {
    if (team_started.load(std::memory_order_relaxed)) forked_after_team.store(true, std::memory_order_relaxed);
}

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a finished worker spins before it sleeps: long enough to cover the usual spread
// between the workers of a balanced region on an idle machine, short enough that a thread
// which lost its core is not kept waiting by the spinning of the others.
constexpr std::chrono::microseconds rendezvous_spin{20};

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

void note_team_start() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        return true;
    }();
    (void)registered;
    team_started.store(true, std::memory_order_relaxed);
}

void TeamRendezvous::arrive_and_wait(int team) noexcept {
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            released_.store(true, std::memory_order_release);
        }
        wake_.notify_all();
        return;
    }
    const auto until = std::chrono::steady_clock::now() + rendezvous_spin;
    for (int spins = 0; !released_.load(std::memory_order_acquire); ++spins) {
        cpu_pause();
        if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= until) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return released_.load(std::memory_order_acquire); });
            return;
        }
    }
}

}  // namespace orbiquant
