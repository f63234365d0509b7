// SoapCalculator from Python.

#include "local/soap.hpp"
#include "local/soap_options.hpp"
#include "module/bindings.hpp"
#include "module/calculator_binding.hpp"
#include "module/option_binding.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

// The thread count and averaging arguments are accepted for every call; the option
// record alone decides the threads, the mode and the rows.
py::array soap_compute(const SoapCalculator& calculator, const BatchArguments& args, const ControlPtr& control,
                       int /*num_threads*/, bool /*inner_average*/, bool /*outer_average*/) {
    // Forwards only the calculator, the batch and the control. compute_calculator produces the
    // result array.
    return compute_calculator(calculator, args, control);
}

}  // namespace

// Uses bind_calculator_close and its own compute method, where NepCalculator and
// SoapTurboCalculator use bind_calculator_tail. This compute accepts num_threads, inner_average
// and outer_average keywords, which have no effect.
void register_soap_calculator(py::module_& m) {
    py::class_<SoapCalculator> cls(m, "SoapCalculator");
    // The head pairs the class with SoapOptions as its option record.
    bind_calculator_head<SoapCalculator, SoapOptions>(cls);
    bind_calculator_close(cls);
    // These keyword defaults match the SoapOptions member defaults (0, true, false), but passing
    // other values changes nothing in the result.
    def_batch_method(cls, "compute", &soap_compute, py::arg("control") = py::none(), py::arg("num_threads") = 0,
                     py::arg("inner_average") = true, py::arg("outer_average") = false);
}

// All SoapOptions fields are listed in record order. The static_assert in bind_option_record stops
// the build if any field is left out.
void register_soap_options(py::module_& m) {
    bind_option_record(m, "SoapOptions",
                       ORBIQUANT_OPTION_FIELD(SoapOptions, species),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, r_cut),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, n_max),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, l_max),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, sigma),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, radial_basis),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, alphas),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, betas),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, radial_grid),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, radial_weights),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, radial_values),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, weighting_function),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, weighting_has_w0),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, weighting_has_function),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, weighting_r0),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, weighting_c),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, weighting_d),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, weighting_m),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, weighting_threshold),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, weighting_w0),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, species_weights),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, compression),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, inner_average),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, outer_average),
                       ORBIQUANT_OPTION_FIELD(SoapOptions, num_threads));
}

}  // namespace orbiquant
