#include "core/compute_control.hpp"

namespace orbiquant {

namespace {

thread_local const ComputeCall* innermost_call = nullptr;

}  // namespace

ComputeCall::ComputeCall(const ComputeControl& control)
    : control_(&control), cancels_at_start_(control.cancel_count()), outer_(innermost_call) {
    innermost_call = this;
}

ComputeCall::~ComputeCall() { innermost_call = outer_; }

const ComputeCall* ComputeCall::current(const ComputeControl& control) {
    for (const ComputeCall* call = innermost_call; call != nullptr; call = call->outer_) {
        if (call->control_ == &control) return call;
    }
    return nullptr;
}

void ComputeControl::reset_in_call(std::int64_t new_total) {
    const ComputeCall* call = ComputeCall::current(*this);
    if (call == nullptr) {
        reset(new_total);
        return;
    }
    // The flag is cleared only while the count is still the one the call began with: a cancel
    // since then, even one racing this reset, changes the word and keeps the flag.
    const std::uint64_t before = call->cancels_at_start() << 1;
    std::uint64_t expected = before | 1;
    cancel_state.compare_exchange_strong(expected, before, std::memory_order_relaxed);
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
