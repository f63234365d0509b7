// C00PSMlffCalculator from Python.

#include "local/c00psmlff.hpp"
#include "local/c00psmlff_options.hpp"
#include "module/calculator_binding.hpp"
#include "module/option_binding.hpp"
#include "module/registration.hpp"

namespace orbiquant {

// Registers the calculator in the shared member order: the common head, then radial_counts, then
// the common tail of close, closed and compute.
void register_c00psmlff_calculator(py::module_& m) {
    // The class object is kept in a local so the family's own property can be added between the
    // head and the tail calls.
    py::class_<C00PSMlffCalculator> cls(m, "C00PSMlffCalculator");
    // The constructor builds the radial basis: other Python threads run meanwhile.
    bind_calculator_head<C00PSMlffCalculator, C00PSMlffOptions>(cls, py::call_guard<ReleasedInterpreterLock>());
    // Placed after bind_calculator_head and before bind_calculator_tail so radial_counts comes
    // after species and before close in the class.
    cls.def_property_readonly("radial_counts", &C00PSMlffCalculator::radial_counts);
    bind_calculator_tail(cls);
}

// Registers the Python record type named C00PSMlffOptions, which bind_calculator_head takes as the
// constructor's only argument through init<C00PSMlffOptions>.
void register_c00psmlff_options(py::module_& m) {
    // Each ORBIQUANT_OPTION_FIELD names one member of C00PSMlffOptions to hand to
    // bind_option_record, so a member added to the options struct needs its own line here to be
    // registered alongside the rest.
    bind_option_record(m, "C00PSMlffOptions",
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, species),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, r_cut),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, n_radial),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, l_max),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, cutoff_function),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, include_radial),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, include_angular),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, normalize_radial),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, normalize_angular),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, super_vector),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, radial_weight),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, angular_weight),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, exclude_self_interaction),
                       ORBIQUANT_OPTION_FIELD(C00PSMlffOptions, num_threads));
}

}  // namespace orbiquant
