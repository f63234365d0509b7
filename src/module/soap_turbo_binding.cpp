// SoapTurboCalculator from Python.

#include "local/soap_turbo.hpp"
#include "module/bindings.hpp"
#include "module/calculator_binding.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

py::array soap_turbo_compute(const SoapTurboCalculator& calculator, const Int32Array& numbers,
                             const DoubleArray& positions, const DoubleArray& cells, const Int32Array& pbc,
                             const Int64Array& offsets, const ControlPtr& control) {
    const BatchArguments args(numbers, positions, cells, pbc, offsets);
    // A count that cannot size a result (negative, or beyond int64) belongs to options the
    // checks after the closed test refuse: a placeholder lets them report it.
    std::int64_t features = 0;
    const bool sized = soap_turbo_feature_count_checked(calculator.options(), features) && features >= 0;
    if (!sized) features = 0;
    const DenseResult result = make_dense_result(sized ? args.batch().n_atoms : 0, features, true);
    run_without_gil(args, control, [&](const StructureBatch& batch, const ControlPtr& active) {
        calculator.compute(batch, result.data, sized ? features : -1, active);
    });
    return result.array;
}

}  // namespace

void register_soap_turbo_calculator(py::module_& m) {
    py::class_<SoapTurboCalculator> cls(m, "SoapTurboCalculator");
    bind_calculator_head<SoapTurboCalculator, SoapTurboOptions>(cls);
    bind_calculator_tail(cls);
    cls.def("compute", &soap_turbo_compute, py::arg("numbers"), py::arg("positions"), py::arg("cells"),
            py::arg("pbc"), py::arg("offsets"), py::arg("control") = py::none());
}

}  // namespace orbiquant
