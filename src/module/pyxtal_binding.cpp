// compute_pyxtal from Python.

#include <pybind11/stl.h>

#include "core/checked_math.hpp"
#include "global/pyxtal.hpp"
#include "module/bindings.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

// Copies every argument into a PyxtalParameters and asks pyxtal_result_shape for the output shape
// from the batch and those parameters. compute_dense_result then runs compute_pyxtal into that
// buffer. The lambda captures params by reference, which holds because params is a local that
// outlives the call.
py::array pyxtal(const BatchArguments& args, int kind, int n_max, int l_max, double cutoff,
                 double alpha, bool weight_on, bool normalize_u, double weight_scale, int twojmax, int diagonal,
                 const ControlPtr& control, double rfac0, const std::vector<double>& neighbor_weights, double rmin0,
                 double rcutfac, const std::vector<double>& neighbor_radii) {
    PyxtalParameters params;
    params.kind = kind;
    params.n_max = n_max;
    params.l_max = l_max;
    params.weight_on = weight_on;
    params.normalize_u = normalize_u;
    params.twojmax = twojmax;
    params.diagonal = diagonal;
    params.cutoff = cutoff;
    params.alpha = alpha;
    params.weight_scale = weight_scale;
    params.rfac0 = rfac0;
    params.rmin0 = rmin0;
    params.rcutfac = rcutfac;
    // Both lists are copied into params. The empty default lists arrive as empty vectors.
    params.neighbor_weights = neighbor_weights;
    params.neighbor_radii = neighbor_radii;
    // The kernel receives the control handed to the lambda, not the caller's argument directly.
    return compute_dense_result(args, control, pyxtal_result_shape(args.batch(), params),
                                [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
                                    compute_pyxtal(batch, params, out, active);
                                });
}

}  // namespace

void register_pyxtal(py::module_& m) {
    // These defaults are the Python-side defaults, and the vector defaults are converted once,
    // when the function is registered.
    def_batch_function(m, "compute_pyxtal", &pyxtal, py::arg("kind") = 0, py::arg("n_max") = 3, py::arg("l_max") = 3,
                       py::arg("cutoff") = 3.5, py::arg("alpha") = 2.0, py::arg("weight_on") = false,
                       py::arg("normalize_u") = false, py::arg("weight_scale") = 1.0, py::arg("twojmax") = 3,
                       py::arg("diagonal") = 3, py::arg("control") = py::none(), py::arg("rfac0") = 1.0,
                       py::arg("neighbor_weights") = std::vector<double>{}, py::arg("rmin0") = 0.0,
                       py::arg("rcutfac") = 1.0, py::arg("neighbor_radii") = std::vector<double>{});
}

}  // namespace orbiquant
