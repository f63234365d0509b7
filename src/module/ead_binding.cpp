// compute_ead from Python.

#include <pybind11/stl.h>

#include "core/checked_math.hpp"
#include "global/ead.hpp"
#include "module/bindings.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

py::array ead(const BatchArguments& args, int max_degree, double cutoff, const std::vector<double>& eta,
              const std::vector<double>& rs, const ControlPtr& control) {
    return compute_dense_result(args, control, ead_result_shape(args.batch(), max_degree, eta.size(), rs.size()),
                                [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
                                    compute_ead(batch, max_degree, cutoff, eta, rs, out, active);
                                });
}

}  // namespace

void register_ead(py::module_& m) {
    // eta and rs have no default although they follow defaulted parameters: pass them by keyword.
    def_batch_function(m, "compute_ead", &ead, py::arg("max_degree") = 3, py::arg("cutoff") = 6.0, py::arg("eta"),
                       py::arg("rs"), py::arg("control") = py::none());
}

}  // namespace orbiquant
