// MtpCalculator from Python.

#include "module/calculator_binding.hpp"
#include "module/option_binding.hpp"
#include "module/registration.hpp"
#include "mtp/mtp_calculator.hpp"
#include "mtp/mtp_options.hpp"

namespace orbiquant {

// Registers the calculator in the shared order: the common head, then the official_* properties,
// then the common tail.
void register_mtp_calculator(py::module_& m) {
    py::class_<MtpCalculator> cls(m, "MtpCalculator");
    // No call guard is passed, unlike the C00PSMlff binding, so this constructor runs with the
    // interpreter lock held.
    bind_calculator_head<MtpCalculator, MtpOptions>(cls);
    // All of these properties are read-only and are added between the head and the tail, so they
    // come after species and before close.
    cls.def_property_readonly("official_model", &MtpCalculator::official_model)
        .def_property_readonly("official_mlip4", &MtpCalculator::official_mlip4)
        .def_property_readonly("official_format", &MtpCalculator::official_format)
        .def_property_readonly("official_alpha_moment_mapping", &MtpCalculator::official_alpha_moment_mapping)
        .def_property_readonly("official_min_dist", &MtpCalculator::official_min_dist)
        .def_property_readonly("official_max_dist", &MtpCalculator::official_max_dist)
        .def_property_readonly("official_radial_basis_size", &MtpCalculator::official_radial_basis_size)
        .def_property_readonly("official_radial_funcs_count", &MtpCalculator::official_radial_funcs_count)
        .def_property_readonly("official_radial_basis_type", &MtpCalculator::official_radial_basis_type);
    // Adds close, closed and the standard compute, with control defaulting to None.
    bind_calculator_tail(cls);
}

void register_mtp_options(py::module_& m) {
    // potential_path and the radial settings sit in the same option record that the constructor
    // takes as its only argument.
    bind_option_record(m, "MtpOptions",
                       ORBIQUANT_OPTION_FIELD(MtpOptions, species),
                       ORBIQUANT_OPTION_FIELD(MtpOptions, potential_path),
                       ORBIQUANT_OPTION_FIELD(MtpOptions, min_dist),
                       ORBIQUANT_OPTION_FIELD(MtpOptions, max_dist),
                       ORBIQUANT_OPTION_FIELD(MtpOptions, radial_basis_size),
                       ORBIQUANT_OPTION_FIELD(MtpOptions, radial_funcs_count),
                       ORBIQUANT_OPTION_FIELD(MtpOptions, max_rank),
                       ORBIQUANT_OPTION_FIELD(MtpOptions, num_threads));
}

}  // namespace orbiquant
