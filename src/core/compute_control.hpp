#pragma once
// Progress and cancellation shared by the caller and a running computation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace orbiquant {

struct ComputeControl {
    std::atomic<bool> cancelled{false};
    std::atomic<std::int64_t> completed{0};
    std::atomic<std::int64_t> total{0};

    void reset(std::int64_t new_total) {
        cancelled.store(false, std::memory_order_relaxed);
        completed.store(0, std::memory_order_relaxed);
        total.store(new_total, std::memory_order_relaxed);
    }
    void cancel() { cancelled.store(true, std::memory_order_relaxed); }
    bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
    std::int64_t completed_count() const { return completed.load(std::memory_order_relaxed); }
    std::int64_t total_count() const { return total.load(std::memory_order_relaxed); }
    // Workers count a finished structure with this.
    void add_completed(std::int64_t n = 1) { completed.fetch_add(n, std::memory_order_relaxed); }
};

class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("descriptor computation cancelled") {}
};

using ControlPtr = std::shared_ptr<ComputeControl>;

// True when the (possibly empty) control is set and cancelled.
inline bool is_cancelled(const ControlPtr& control) {
    return control && control->is_cancelled();
}

void throw_if_cancelled(const ControlPtr& control);
ControlPtr ensure_compute_control(const ControlPtr& control);

}  // namespace orbiquant
