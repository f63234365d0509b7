#include "core/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace orbiquant {

namespace {

std::atomic<bool> team_started{false};
std::atomic<bool> forked_after_team{false};

void after_fork_in_child() {
    if (team_started.load(std::memory_order_relaxed)) forked_after_team.store(true, std::memory_order_relaxed);
}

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

}  // namespace orbiquant
