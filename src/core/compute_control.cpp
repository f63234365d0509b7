#include "core/compute_control.hpp"

namespace orbiquant {

std::atomic<bool> ComputeControl::stop_every_call_{false};

ControlPtr ComputeControl::for_call(const ControlPtr& caller) {
    const ControlPtr call = std::make_shared<ComputeControl>();
    if (!caller) return call;
    // One load: the flag and the count belong to the same moment.
    const std::uint64_t state = caller->cancel_state.load(std::memory_order_relaxed);
    call->caller_ = caller;
    call->cancels_at_start_ = state >> 1;
    call->cancel_state.store(state & 1, std::memory_order_relaxed);
    return call;
}

void ComputeControl::reset_in_call(std::int64_t new_total) {
    if (!caller_) {
        reset(new_total);
        return;
    }
    // The cancel made before the call began is forgotten; one since then still cancels this call
    // (is_cancelled compares the counts). The caller's flag is cleared only while its count is
    // still the one the call began with: a cancel since then, even one racing this reset,
    // changes the word and keeps the flag.
    cancel_state.store(0, std::memory_order_relaxed);
    const std::uint64_t before = cancels_at_start_ << 1;
    std::uint64_t expected = before | 1;
    caller_->cancel_state.compare_exchange_strong(expected, before, std::memory_order_relaxed);
    reset_progress(new_total);
}

void throw_if_cancelled(const ControlPtr& control) {
    if (is_cancelled(control)) throw CancelledError();
}

ControlPtr ensure_compute_control(const ControlPtr& control) {
    if (control) return control;
    return std::make_shared<ComputeControl>();
}

}  // namespace orbiquant
