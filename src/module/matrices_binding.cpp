// compute_coulomb_matrix and compute_matrix from Python.

#include <string>

#include "global/matrices.hpp"
#include "module/bindings.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

// The shape comes from n_atoms_max and permutation before the writer runs, and the writer fills
// the batch's rows with those same two values.
py::array compute_coulomb_matrix(const BatchArguments& args, std::int64_t n_atoms_max,
                                 const std::string& permutation, double exponent, const ControlPtr& control) {
    const ResultShape shape = coulomb_matrix_result_shape(args.batch(), n_atoms_max, permutation);
    return compute_dense_result(args, control, shape, [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
        compute_coulomb_matrix_rows(batch, n_atoms_max, permutation, exponent, out, active);
    });
}

// Unlike compute_coulomb_matrix, the width is computed here and passed to the writer, so the
// writer's row width matches the width in the shape; accuracy, w, r_cut, g_cut and a are stored in
// the ewald group whatever kind is, with a going into alpha.
py::array compute_matrix(const BatchArguments& args, std::int64_t n_atoms_max,
                         const std::string& permutation, double exponent, int kind, double accuracy, double w,
                         double r_cut, double g_cut, double a, const ControlPtr& control) {
    // The width depends only on n_atoms_max and permutation, not on the batch.
    const std::int64_t width = matrix_result_width(n_atoms_max, permutation);
    MatrixArguments arguments;
    arguments.n_atoms_max = n_atoms_max;
    arguments.permutation = permutation;
    arguments.exponent = exponent;
    arguments.kind = kind;
    arguments.ewald.accuracy = accuracy;
    arguments.ewald.w = w;
    arguments.ewald.r_cut = r_cut;
    arguments.ewald.g_cut = g_cut;
    arguments.ewald.alpha = a;
    // Each structure zeroes its own row once the checks and the reset are done.
    const ResultShape shape{args.batch().n_structures, width, UnwrittenPart::none};
    return compute_dense_result(args, control, shape, [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
        compute_matrix_rows(batch, arguments, width, out, active);
    });
}

}  // namespace

// n_atoms_max and permutation are required in both functions; exponent defaults to 2.4 in both.
void register_matrix_functions(py::module_& m) {
    def_batch_function(m, "compute_coulomb_matrix", &compute_coulomb_matrix, py::arg("n_atoms_max"),
                       py::arg("permutation"), py::arg("exponent") = 2.4, py::arg("control") = py::none());
    // The Ewald settings default to accuracy 1e-05, w 1.0, and r_cut, g_cut and a all 0.0.
    def_batch_function(m, "compute_matrix", &compute_matrix, py::arg("n_atoms_max"), py::arg("permutation"),
                       py::arg("exponent") = 2.4, py::arg("kind") = 0, py::arg("accuracy") = 1e-05, py::arg("w") = 1.0,
                       py::arg("r_cut") = 0.0, py::arg("g_cut") = 0.0, py::arg("a") = 0.0,
                       py::arg("control") = py::none());
}

}  // namespace orbiquant
