// AcsfCalculator from Python.

#include "local/acsf.hpp"
#include "module/bindings.hpp"
#include "module/calculator_binding.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

py::array acsf_compute(const AcsfCalculator& calculator, const Int32Array& numbers, const DoubleArray& positions,
                       const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
                       const ControlPtr& control) {
    const BatchArguments args(numbers, positions, cells, pbc, offsets);
    // Counts that break the option rules get a placeholder, so that the option check
    // (after the closed test) reports them rather than the allocation.
    const bool sized = acsf_counts_consistent(calculator.options());
    const DenseResult result = sized ? make_dense_result(args.batch().n_atoms, calculator.feature_count(), true)
                                     : make_dense_result(0, 0, true);
    run_without_gil(args, control, [&](const StructureBatch& batch, const ControlPtr& active) {
        calculator.compute(batch, result.data, active);
    });
    return result.array;
}

}  // namespace

void register_acsf_calculator(py::module_& m) {
    py::class_<AcsfCalculator> cls(m, "AcsfCalculator");
    bind_calculator_head<AcsfCalculator, AcsfOptions>(cls);
    bind_calculator_tail(cls);
    cls.def("compute", &acsf_compute, py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
            py::arg("offsets"), py::arg("control") = py::none());
}

}  // namespace orbiquant
