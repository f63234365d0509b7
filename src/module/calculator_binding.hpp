#pragma once
// Registration of the members every calculator class shares, in the module's order:
// constructor, feature_count, species, then the family's own properties, then close
// and closed, then compute.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/bindings.hpp"

namespace orbiquant {

// Constructor from the option record (positional, no keyword name), feature_count, species.
// `extra` goes to the constructor, e.g. a call guard that releases the interpreter lock.
template <class Calculator, class Options, class... Extra>
void bind_calculator_head(pybind11::class_<Calculator>& cls, const Extra&... extra) {
    cls.def(pybind11::init<Options>(), extra...)
        .def_property_readonly("feature_count", &Calculator::feature_count)
        .def_property_readonly("species", &Calculator::species);
}

// compute(numbers, positions, cells, pbc, offsets, control=None) of a calculator with
// result_shape(batch) and compute(batch, out, control).
template <class Calculator>
py::array compute_calculator(const Calculator& calculator, const BatchArguments& args, const ControlPtr& control) {
    return compute_dense_result(args, control, calculator.result_shape(args.batch()),
                                [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
                                    calculator.compute(batch, out, active);
                                });
}

// close and closed: the tail of a calculator that registers its own compute.
template <class Calculator>
void bind_calculator_close(pybind11::class_<Calculator>& cls) {
    cls.def("close", &Calculator::close).def("closed", &Calculator::closed);
}

// close, closed and the standard compute.
template <class Calculator>
void bind_calculator_tail(pybind11::class_<Calculator>& cls) {
    bind_calculator_close(cls);
    def_batch_method(cls, "compute", &compute_calculator<Calculator>, py::arg("control") = py::none());
}

}  // namespace orbiquant
