// SoapTurboCalculator from Python.

#include "local/soap_turbo.hpp"
#include "module/calculator_binding.hpp"
#include "module/registration.hpp"

namespace orbiquant {

void register_soap_turbo_calculator(py::module_& m) {
    py::class_<SoapTurboCalculator> cls(m, "SoapTurboCalculator");
    bind_calculator_head<SoapTurboCalculator, SoapTurboOptions>(cls);
    bind_calculator_tail(cls);
}

}  // namespace orbiquant
