// Module entry: the binding library's multi-phase definition checks the interpreter
// version, then runs define_python_module once per interpreter.

#include "module/registration.hpp"

#include "core/compute_control.hpp"
#include "module/bindings.hpp"

namespace orbiquant {

void define_python_module(pybind11::module_& m) {
    m.attr("__doc__") = "Orbiquant periodic SOAP and ACSF CPU descriptors";
    // Tried before the standard translations; base Exception, so a RuntimeError handler
    // does not swallow a cancellation.
    pybind11::register_exception<CancelledError>(m, "CancelledError", PyExc_Exception);
    register_compute_control(m);
    register_neighbor_graph(m);
    register_matrix_functions(m);
    register_mbtr(m);
    register_ead(m);
    register_pyxtal(m);
    register_featomic_functions(m);
    register_soap_calculator(m);
    register_soap_turbo_calculator(m);
    register_acsf_calculator(m);
    register_c00psmlff_calculator(m);
    register_mtp_calculator(m);
    register_nep_calculator(m);
    register_soap_options(m);
    register_c00psmlff_options(m);
    register_soap_turbo_options(m);
    register_acsf_options(m);
    register_mtp_options(m);
    register_nep_options(m);
    register_simd_paths(m);
    // A thread still computing when the interpreter exits must not take the lock back.
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(&stop_calls_at_interpreter_exit));
}

}  // namespace orbiquant

PYBIND11_MODULE(_orbiquant_core, m) { orbiquant::define_python_module(m); }
