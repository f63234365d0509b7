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
    // Options that break the rules get a placeholder, so that the option check (after the
    // closed test and the batch checks) reports them rather than the allocation.
    const bool sized = soap_option_error(calculator.options()) == nullptr;
    const std::int64_t rows = calculator.averaged() ? args.batch().n_structures : args.batch().n_atoms;
    const DenseResult result =
        sized ? make_dense_result(rows, calculator.feature_count(), true) : make_dense_result(0, 0, true);
    run_without_gil(args, control, [&](const StructureBatch& batch, const ControlPtr& active) {
        calculator.compute(batch, result.data, active);
    });
    return result.array;
}

}  // namespace

void register_soap_calculator(py::module_& m) {
    py::class_<SoapCalculator> cls(m, "SoapCalculator");
    bind_calculator_head<SoapCalculator, SoapOptions>(cls);
    bind_calculator_tail(cls);
    cls.def("compute", &soap_compute, py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
            py::arg("offsets"), py::arg("control") = py::none(), py::arg("num_threads") = 0,
            py::arg("inner_average") = true, py::arg("outer_average") = false);
}

}  // namespace orbiquant
