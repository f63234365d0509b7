#pragma once
// Progress and cancellation shared by the caller and a running computation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace orbiquant {

struct ComputeControl;
using ControlPtr = std::shared_ptr<ComputeControl>;

struct ComputeControl {
    // Bit 0: cancelled; the bits above: how many cancels the control has ever had. One word, so
    // that a call's reset can clear the flag only if no cancel came since the call began, with
    // no cancel slipping in between the test and the clearing.
    std::atomic<std::uint64_t> cancel_state{0};
    std::atomic<std::int64_t> completed{0};
    std::atomic<std::int64_t> total{0};

    ComputeControl() = default;
    ComputeControl(const ComputeControl&) = delete;
    ComputeControl& operator=(const ComputeControl&) = delete;

    // One call's own view of the caller's control (a fresh control without one), made where the
    // call begins and handed to its work in place of the caller's. The call is cancelled by every
    // cancel of the caller's control made since then, whatever resets (the caller's reset(), the
    // reset of another call sharing the control) come after: a call that skipped work for a
    // cancel always ends with CancelledError. A cancel made before the call began is the call's
    // too, until its own reset forgets it (reset_in_call). Progress goes to the caller's control.
    static ControlPtr for_call(const ControlPtr& caller);

    // Forgets any cancel and the progress (Python's reset()). Calls running on the control keep
    // the cancels they have had.
    void reset(std::int64_t new_total) {
        cancel_state.fetch_and(~std::uint64_t(1), std::memory_order_relaxed);
        reset_progress(new_total);
    }
    // The reset a call makes of its own control (the view for_call made): forgets a cancel made
    // before the call began, never one made since, and clears the caller's flag only when no
    // cancel came since the call began. On any other control, a plain reset.
    void reset_in_call(std::int64_t new_total);
    void cancel() {
        std::uint64_t state = cancel_state.load(std::memory_order_relaxed);
        while (!cancel_state.compare_exchange_weak(state, (state | 1) + 2, std::memory_order_relaxed)) {
        }
    }
    bool is_cancelled() const {
        if ((cancel_state.load(std::memory_order_relaxed) & 1) != 0) return true;
        if (caller_ && caller_->cancel_count() != cancels_at_start_) return true;
        return stop_every_call_.load(std::memory_order_relaxed);
    }
    // Cancels ever made of this control.
    std::uint64_t cancel_count() const { return cancel_state.load(std::memory_order_relaxed) >> 1; }
    std::int64_t completed_count() const { return progress().completed.load(std::memory_order_relaxed); }
    std::int64_t total_count() const { return progress().total.load(std::memory_order_relaxed); }
    // Workers count a finished structure with this.
    void add_completed(std::int64_t n = 1) { progress().completed.fetch_add(n, std::memory_order_relaxed); }

    // Every call running from now on sees itself cancelled, whatever its control (the interpreter
    // is exiting: calls are to end at their next check instead of running on during the exit).
    static void stop_every_call() { stop_every_call_.store(true, std::memory_order_relaxed); }

private:
    void reset_progress(std::int64_t new_total) {
        progress().completed.store(0, std::memory_order_relaxed);
        progress().total.store(new_total, std::memory_order_relaxed);
    }
    ComputeControl& progress() { return caller_ ? *caller_ : *this; }
    const ComputeControl& progress() const { return caller_ ? *caller_ : *this; }

    ControlPtr caller_;                  // set on a call's view
    std::uint64_t cancels_at_start_ = 0;  // the caller's cancel count when the call began
    static std::atomic<bool> stop_every_call_;
};

class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("descriptor computation cancelled") {}
};

// True when the (possibly empty) control is set and cancelled.
inline bool is_cancelled(const ControlPtr& control) {
    return control && control->is_cancelled();
}

void throw_if_cancelled(const ControlPtr& control);
ControlPtr ensure_compute_control(const ControlPtr& control);

}  // namespace orbiquant
