// SoapTurboCalculator from Python.

#include "local/soap_turbo.hpp"
#include "local/soap_turbo_options.hpp"
#include "module/calculator_binding.hpp"
#include "module/option_binding.hpp"
#include "module/registration.hpp"

namespace orbiquant {

// Only the shared head and tail are bound. Unlike NepCalculator, no model-specific properties are
// added between them.
void register_soap_turbo_calculator(py::module_& m) {
    py::class_<SoapTurboCalculator> cls(m, "SoapTurboCalculator");
    // The second template argument pairs this calculator with SoapTurboOptions as its option
    // record.
    bind_calculator_head<SoapTurboCalculator, SoapTurboOptions>(cls);
    bind_calculator_tail(cls);
}

// All seventeen SoapTurboOptions fields are listed in record order. The per-species vector fields
// take Python lists through the pybind11/stl.h conversions included by the option binding header.
void register_soap_turbo_options(py::module_& m) {
    bind_option_record(m, "SoapTurboOptions",
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, species),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, alpha_max),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, central_species),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, atom_sigma_r),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, atom_sigma_r_scaling),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, atom_sigma_t),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, atom_sigma_t_scaling),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, amplitude_scaling),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, central_weight),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, l_max),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, rcut_hard),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, rcut_soft),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, nf),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, radial_enhancement),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, basis),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, compression),
                       ORBIQUANT_OPTION_FIELD(SoapTurboOptions, num_threads));
}

}  // namespace orbiquant
