#include "core/compute_control.hpp"

namespace orbiquant {

void throw_if_cancelled(const ControlPtr& control) {
    if (is_cancelled(control)) throw CancelledError();
}

ControlPtr ensure_compute_control(const ControlPtr& control) {
    if (control) return control;
    return std::make_shared<ComputeControl>();
}

}  // namespace orbiquant
