#pragma once
// Progress and cancellation shared by the caller and a running computation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace orbiquant {

struct ComputeControl {
    // Bit 0: cancelled; the bits above: how many cancels the control has ever had. One word, so
    // that a call's reset can clear the flag only if no cancel came since the call began, with
    // no cancel slipping in between the test and the clearing.
    std::atomic<std::uint64_t> cancel_state{0};
    std::atomic<std::int64_t> completed{0};
    std::atomic<std::int64_t> total{0};

    // Forgets any cancel and the progress (Python's reset()).
    void reset(std::int64_t new_total) {
        cancel_state.fetch_and(~std::uint64_t(1), std::memory_order_relaxed);
        reset_progress(new_total);
    }
    // The reset a computation makes of its own control on its calling thread: as reset(), except
    // that a cancel made since the call began on this thread (ComputeCall) is kept. Without a
    // ComputeCall of this control on the thread, the call begins here: a plain reset.
    void reset_in_call(std::int64_t new_total);
    void cancel() {
        std::uint64_t state = cancel_state.load(std::memory_order_relaxed);
        while (!cancel_state.compare_exchange_weak(state, (state | 1) + 2, std::memory_order_relaxed)) {
        }
    }
    bool is_cancelled() const { return (cancel_state.load(std::memory_order_relaxed) & 1) != 0; }
    // Cancels ever made of this control.
    std::uint64_t cancel_count() const { return cancel_state.load(std::memory_order_relaxed) >> 1; }
    std::int64_t completed_count() const { return completed.load(std::memory_order_relaxed); }
    std::int64_t total_count() const { return total.load(std::memory_order_relaxed); }
    // Workers count a finished structure with this.
    void add_completed(std::int64_t n = 1) { completed.fetch_add(n, std::memory_order_relaxed); }

private:
    void reset_progress(std::int64_t new_total) {
        completed.store(0, std::memory_order_relaxed);
        total.store(new_total, std::memory_order_relaxed);
    }
};

// While one lives, the calling thread runs a call on `control` that began when it was made: the
// call's own reset (reset_in_call) keeps a cancel made from then on. Made by the entry point
// before anything long (with the interpreter lock still held); scopes nest, the innermost of a
// control counting.
class ComputeCall {
public:
    explicit ComputeCall(const ComputeControl& control);
    ~ComputeCall();
    ComputeCall(const ComputeCall&) = delete;
    ComputeCall& operator=(const ComputeCall&) = delete;

    // The innermost call on `control` running on this thread, or null.
    static const ComputeCall* current(const ComputeControl& control);
    std::uint64_t cancels_at_start() const { return cancels_at_start_; }

private:
    const ComputeControl* control_;
    std::uint64_t cancels_at_start_;
    const ComputeCall* outer_;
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
