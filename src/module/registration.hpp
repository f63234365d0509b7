/*
 * Declares the module entry point and one registration step for each binding file. Every step
 * takes the same module object and adds its functions or classes to it. Each model's calculator
 * class and option class are registered by separate steps.
 */
#pragma once
// Registration steps of the module body, called by define_python_module in this order.

#include <pybind11/pybind11.h>

namespace orbiquant {

// Builds the module body by calling each step declared below on the given module.
void define_python_module(pybind11::module_& m);

void register_compute_control(pybind11::module_& m);
void register_neighbor_graph(pybind11::module_& m);
void register_matrix_functions(pybind11::module_& m);
void register_mbtr(pybind11::module_& m);
void register_ead(pybind11::module_& m);
void register_pyxtal(pybind11::module_& m);
void register_featomic_functions(pybind11::module_& m);
void register_soap_calculator(pybind11::module_& m);
void register_soap_turbo_calculator(pybind11::module_& m);
void register_acsf_calculator(pybind11::module_& m);
void register_c00psmlff_calculator(pybind11::module_& m);
void register_mtp_calculator(pybind11::module_& m);
void register_nep_calculator(pybind11::module_& m);
// The option-class steps are separate from the calculator steps above, so each pair must both be
// called for a model to be usable from Python.
void register_soap_options(pybind11::module_& m);
void register_c00psmlff_options(pybind11::module_& m);
void register_soap_turbo_options(pybind11::module_& m);
void register_acsf_options(pybind11::module_& m);
void register_mtp_options(pybind11::module_& m);
void register_nep_options(pybind11::module_& m);
void register_simd_paths(pybind11::module_& m);

}  // namespace orbiquant
