// compute_mbtr from Python.

#include <pybind11/stl.h>

#include "core/checked_math.hpp"
#include "global/mbtr.hpp"
#include "module/bindings.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

// geometry, weighting and normalization arrive as plain ints and are stored in MbtrParameters as
// given, with no mapping in this function.
py::array mbtr(const BatchArguments& args, const std::vector<int>& species, int geometry,
               int weighting, int normalization, double grid_min, double grid_max, double grid_sigma, int grid_n,
               bool normalize_gaussians, double scale, double threshold, double r_cut, double sharpness, bool local,
               const ControlPtr& control) {
    // Aggregate initialisation is positional, so this order must match the member order of
    // MbtrParameters; reordering either one would quietly swap same-typed values such as grid_min
    // and grid_max.
    const MbtrParameters params{species,   geometry, weighting, normalization, grid_min,  grid_max, grid_sigma,
                                grid_n,    normalize_gaussians, scale,         threshold, r_cut,    sharpness,
                                local};
    // The shape and the writer both read the same params object, so the size of the result and the
    // values written to it come from one set of settings.
    return compute_dense_result(args, control, mbtr_result_shape(args.batch(), params),
                                [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
                                    compute_mbtr(batch, params, out, active);
                                });
}

}  // namespace

// Only species has no default.
void register_mbtr(py::module_& m) {
    // The grid defaults to 50 points from 0.0 to 6.0 with sigma 0.1, and r_cut also defaults to
    // 6.0.
    def_batch_function(m, "compute_mbtr", &mbtr, py::arg("species"), py::arg("geometry") = 1, py::arg("weighting") = 1,
                       py::arg("normalization") = 0, py::arg("grid_min") = 0.0, py::arg("grid_max") = 6.0,
                       py::arg("grid_sigma") = 0.1, py::arg("grid_n") = 50, py::arg("normalize_gaussians") = true,
                       py::arg("scale") = 0.5, py::arg("threshold") = 0.001, py::arg("r_cut") = 6.0,
                       py::arg("sharpness") = 2.0, py::arg("local") = false, py::arg("control") = py::none());
}

}  // namespace orbiquant
