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

    mutable std::mutex mutex_;
    std::atomic<bool> closed_flag_{false};
};

// The lock of a computation under `check` (no lock without a gate).
inline std::unique_lock<std::mutex> begin_compute(const ClosedCheck& check) {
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
