#pragma once
// The one place that turns thread requests into team sizes, splits ranges into
// static blocks and carries an exception out of an OpenMP region.

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

namespace orbiquant {

// Largest team the module ever starts: far above any machine's cores, low enough
// that an absurd request cannot make the OpenMP runtime abort the process.
int max_thread_count();

// A request above 0 is used as given (up to max_thread_count()); 0 or less means
// the OpenMP default.
int resolve_thread_count(int requested);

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

// Runs body(thread, team_size) on a team of `threads` (already resolved) and rethrows
// the first error after the region. One thread runs inline, starting no team, so the
// helper may be called from inside another region's worker.
template <class Body>
void parallel_region(int threads, Body&& body) {
    ParallelErrorCarrier errors;
    if (threads <= 1) {
        errors.guard([&] { body(0, 1, errors); });
    } else {
#pragma omp parallel num_threads(threads)
        {
            const int thread = omp_get_thread_num();
            const int team = omp_get_num_threads();
            errors.guard([&] { body(thread, team, errors); });
        }
    }
    errors.rethrow_if_failed();
}

// item(i) for i in [0, n), each thread over its static block in ascending order;
// after an error the other threads stop at their next item.
template <class Item>
void parallel_for_static(std::int64_t n, int threads, Item&& item) {
    parallel_region(threads, [&](int thread, int team, const ParallelErrorCarrier& errors) {
        const BlockRange block = static_block(n, thread, team);
        for (std::int64_t i = block.begin; i < block.end; ++i) {
            if (errors.stopped()) return;
            item(i);
        }
    });
}

}  // namespace orbiquant
