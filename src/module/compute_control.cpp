/*
 * Exposes ComputeControl to Python under shared ownership, so one object made in Python can be
 * passed as the control argument of compute calls, polled for progress, cancelled and reset for
 * reuse.
 */
#include "core/compute_control.hpp"

#include <memory>

#include "module/registration.hpp"

namespace orbiquant {

namespace py = pybind11;

void register_compute_control(py::module_& m) {
    py::class_<ComputeControl, std::shared_ptr<ComputeControl>>(m, "ComputeControl")
        .def(py::init<>())
        .def("cancel", &ComputeControl::cancel)
        .def("cancelled", &ComputeControl::is_cancelled)
        .def("completed", &ComputeControl::completed_count)
        .def("total", &ComputeControl::total_count)
        .def("reset", &ComputeControl::reset);
}

}  // namespace orbiquant
