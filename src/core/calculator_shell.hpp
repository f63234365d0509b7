#pragma once
// What every calculator shares: its own copy of the options, one mutex held for the
// whole of a computation, and an atomic closed flag that close() sets without a lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/result_clearing.hpp"

namespace orbiquant {

// Whether compute takes the mutex before testing the closed flag or after. The two differ
// when close() lands while a compute waits for the mutex: lock-first refuses after the
// wait, check-first has already passed and completes.
enum class CloseCheckOrder { lock_then_check, check_then_lock };

class CalculatorGate;

// The lock of a calculator's computations. A child process forked while another thread of the
// parent held it would wait for that thread forever (it does not exist in the child): the lock
// remembers the process generation that took it (fork_generation), and a thread of a later
// generation takes over a lock held by an earlier one. The calculator itself is only read by its
// computations, so the child computes with it as the parent would have.
class CalculatorMutex {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    // 0: free; else the taker's generation times 4, plus 1 (held) or 2 (held, others waiting).
    std::atomic<std::uint32_t> word_{0};
};

using CalculatorLock = std::unique_lock<CalculatorMutex>;

// The closed test a calculator's computation begins with (the batch driver makes it, first of
// its preamble, and holds the lock until the computation ends); no gate: none.
struct ClosedCheck {
    const CalculatorGate* gate = nullptr;
    CloseCheckOrder order = CloseCheckOrder::lock_then_check;
    const char* message = "";
};

// The mutex and the closed flag of a calculator.
class CalculatorGate {
public:
    CalculatorGate() = default;
    CalculatorGate(const CalculatorGate&) = delete;
    CalculatorGate& operator=(const CalculatorGate&) = delete;

    void close() { closed_flag_.store(true, std::memory_order_relaxed); }
    bool closed() const { return closed_flag_.load(std::memory_order_relaxed); }

    // Called without the interpreter lock; the returned lock is held until the computation ends.
    CalculatorLock begin_compute(CloseCheckOrder order, const char* closed_message) const {
        if (order == CloseCheckOrder::check_then_lock) {
            throw_if_closed(closed_message);
            return CalculatorLock(mutex_);
        }
        CalculatorLock lock(mutex_);
        throw_if_closed(closed_message);
        return lock;
    }

private:
    void throw_if_closed(const char* message) const {
        if (closed()) throw std::runtime_error(message);
    }

    mutable CalculatorMutex mutex_;
    std::atomic<bool> closed_flag_{false};
};

// The lock of a computation under `check` (no lock without a gate).
inline CalculatorLock begin_compute(const ClosedCheck& check) {
    if (check.gate == nullptr) return {};
    return check.gate->begin_compute(check.order, check.message);
}

// Calculators derive from the shell: close, closed and options are its members.
template <class Options>
class CalculatorShell : public CalculatorGate {
public:
    explicit CalculatorShell(Options options) : options_(std::move(options)) {}

    const Options& options() const { return options_; }
    // This calculator's closed test in `order`, refusing with `message`.
    ClosedCheck closed_check(CloseCheckOrder order, const char* message) const { return {this, order, message}; }

private:
    Options options_;
};

}  // namespace orbiquant
