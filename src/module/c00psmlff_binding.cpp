// C00PSMlffCalculator from Python.

#include "local/c00psmlff.hpp"
#include "module/calculator_binding.hpp"
#include "module/registration.hpp"

namespace orbiquant {

void register_c00psmlff_calculator(py::module_& m) {
    py::class_<C00PSMlffCalculator> cls(m, "C00PSMlffCalculator");
    // The constructor builds the radial basis: other Python threads run meanwhile.
    bind_calculator_head<C00PSMlffCalculator, C00PSMlffOptions>(cls, py::call_guard<py::gil_scoped_release>());
    cls.def_property_readonly("radial_counts", &C00PSMlffCalculator::radial_counts);
    bind_calculator_tail(cls);
}

}  // namespace orbiquant
