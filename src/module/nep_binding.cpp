// NepCalculator from Python.

#include "module/calculator_binding.hpp"
#include "module/option_binding.hpp"
#include "module/registration.hpp"
#include "nep/nep_calculator.hpp"
#include "nep/nep_options.hpp"

namespace orbiquant {

// The model-specific properties sit between the shared head and tail, so NepCalculator gets the
// common calculator interface plus read access to its model's sizes and cutoffs.
void register_nep_calculator(py::module_& m) {
    py::class_<NepCalculator> cls(m, "NepCalculator");
    bind_calculator_head<NepCalculator, NepOptions>(cls);
    // Each property has only a getter, so assigning to one from Python raises AttributeError.
    cls.def_property_readonly("model_path", &NepCalculator::model_path)
        .def_property_readonly("radial_cutoff", &NepCalculator::radial_cutoff)
        .def_property_readonly("angular_cutoff", &NepCalculator::angular_cutoff)
        .def_property_readonly("n_max_radial", &NepCalculator::n_max_radial)
        .def_property_readonly("n_max_angular", &NepCalculator::n_max_angular)
        .def_property_readonly("l_max", &NepCalculator::l_max);
    bind_calculator_tail(cls);
}

// bind_option_record stops the build if a NepOptions field is missing here. Both fields are listed
// in record order.
void register_nep_options(py::module_& m) {
    bind_option_record(m, "NepOptions",
                       ORBIQUANT_OPTION_FIELD(NepOptions, model_path),
                       ORBIQUANT_OPTION_FIELD(NepOptions, num_threads));
}

}  // namespace orbiquant
