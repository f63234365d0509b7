// AcsfCalculator from Python.

#include "local/acsf.hpp"
#include "local/acsf_options.hpp"
#include "module/calculator_binding.hpp"
#include "module/option_binding.hpp"
#include "module/registration.hpp"

namespace orbiquant {

// The shared head is given AcsfOptions along with the calculator, while the tail needs only the
// class.
void register_acsf_calculator(py::module_& m) {
    py::class_<AcsfCalculator> cls(m, "AcsfCalculator");
    bind_calculator_head<AcsfCalculator, AcsfOptions>(cls);
    bind_calculator_tail(cls);
}

void register_acsf_options(py::module_& m) {
    // Each AcsfOptions field is named here through ORBIQUANT_OPTION_FIELD, which ties the Python
    // record's field to the struct member of the same name.
    bind_option_record(m, "AcsfOptions",
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, species),
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, r_cut),
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, g2_params),
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, g3_params),
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, g4_params),
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, g5_params),
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, n_g2),
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, n_g3),
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, n_g4),
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, n_g5),
                       ORBIQUANT_OPTION_FIELD(AcsfOptions, num_threads));
}

}  // namespace orbiquant
