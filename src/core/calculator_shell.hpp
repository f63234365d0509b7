#pragma once
// What every calculator shares: its own copy of the options, one mutex held for the
// whole of a computation, and an atomic closed flag that close() sets without a lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace orbiquant {

// Whether compute takes the mutex before testing the closed flag or after. The two differ
// when close() lands while a compute waits for the mutex: lock-first refuses after the
// wait, check-first has already passed and completes.
enum class CloseCheckOrder { lock_then_check, check_then_lock };

// Shape of a calculator's dense result for a batch. Counts that break the option rules get
// the (0, 0) placeholder, so that the closed test or the option check reports them rather
// than the allocation.
struct ResultShape {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    // Whether the entry point zeroes the whole result before the kernel runs (after the call
    // began, without the interpreter lock, over a team of num_threads): false for kernels that
    // write every element they reach and clear the rest themselves.
    bool zero_fill = true;
    int num_threads = 0;  // the family's thread request, for that clearing
};

// Calculators derive from the shell: close, closed and options are its members.
template <class Options>
class CalculatorShell {
public:
    explicit CalculatorShell(Options options) : options_(std::move(options)) {}
    CalculatorShell(const CalculatorShell&) = delete;
    CalculatorShell& operator=(const CalculatorShell&) = delete;

    const Options& options() const { return options_; }
    void close() { closed_flag_.store(true, std::memory_order_relaxed); }
    bool closed() const { return closed_flag_.load(std::memory_order_relaxed); }

    // Called without the interpreter lock; the returned lock is held until the computation ends.
    std::unique_lock<std::mutex> begin_compute(CloseCheckOrder order, const char* closed_message) const {
        if (order == CloseCheckOrder::check_then_lock) {
            throw_if_closed(closed_message);
            return std::unique_lock<std::mutex>(mutex_);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        throw_if_closed(closed_message);
        return lock;
    }

private:
    void throw_if_closed(const char* message) const {
        if (closed()) throw std::runtime_error(message);
    }

    Options options_;
    mutable std::mutex mutex_;
    std::atomic<bool> closed_flag_{false};
};

}  // namespace orbiquant
