#pragma once
// Registration of the members every calculator class shares, in the module's order:
// constructor, feature_count, species, then the family's own properties, then close
// and closed, then compute.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace orbiquant {

// Constructor from the option record (positional, no keyword name), feature_count, species.
template <class Calculator, class Options>
void bind_calculator_head(pybind11::class_<Calculator>& cls) {
    cls.def(pybind11::init<Options>())
        .def_property_readonly("feature_count", &Calculator::feature_count)
        .def_property_readonly("species", &Calculator::species);
}

template <class Calculator>
void bind_calculator_tail(pybind11::class_<Calculator>& cls) {
    cls.def("close", &Calculator::close).def("closed", &Calculator::closed);
}

}  // namespace orbiquant
