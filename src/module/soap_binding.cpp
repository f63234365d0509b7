// SoapCalculator from Python.

#include "local/soap.hpp"
#include "module/bindings.hpp"
#include "module/calculator_binding.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

// The thread count and averaging arguments are accepted for every call; the option
// record alone decides the threads, the mode and the rows.
py::array soap_compute(const SoapCalculator& calculator, const Int32Array& numbers, const DoubleArray& positions,
                       const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
                       const ControlPtr& control, int /*num_threads*/, bool /*inner_average*/,
                       bool /*outer_average*/) {
    const BatchArguments args(numbers, positions, cells, pbc, offsets);
    return compute_dense_result(args, control, calculator.result_shape(args.batch()),
                                [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
                                    calculator.compute(batch, out, active);
                                });
}

}  // namespace

void register_soap_calculator(py::module_& m) {
    py::class_<SoapCalculator> cls(m, "SoapCalculator");
    bind_calculator_head<SoapCalculator, SoapOptions>(cls);
    bind_calculator_close(cls);
    cls.def("compute", &soap_compute, py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
            py::arg("offsets"), py::arg("control") = py::none(), py::arg("num_threads") = 0,
            py::arg("inner_average") = true, py::arg("outer_average") = false);
}

}  // namespace orbiquant
