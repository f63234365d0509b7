// AcsfCalculator from Python.

#include "local/acsf.hpp"
#include "module/calculator_binding.hpp"
#include "module/registration.hpp"

namespace orbiquant {

void register_acsf_calculator(py::module_& m) {
    py::class_<AcsfCalculator> cls(m, "AcsfCalculator");
    bind_calculator_head<AcsfCalculator, AcsfOptions>(cls);
    bind_calculator_tail(cls);
}

}  // namespace orbiquant
