// compute_coulomb_matrix and compute_matrix from Python.

#include <stdexcept>
#include <string>

#include "global/matrices.hpp"
#include "module/bindings.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

const char* const kNAtomsMax = "n_atoms_max must be a positive value";

py::array compute_coulomb_matrix(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
                                 const Int32Array& pbc, const Int64Array& offsets, std::int64_t n_atoms_max,
                                 const std::string& permutation, double exponent, const ControlPtr& control) {
    const BatchArguments args(numbers, positions, cells, pbc, offsets);
    if (n_atoms_max < 1 || matrix_width_overflows(n_atoms_max)) throw std::invalid_argument(kNAtomsMax);
    // Each structure zeroes its own row.
    const ResultShape shape{args.batch().n_structures, matrix_row_width(n_atoms_max, permutation), false};
    return compute_dense_result(args, control, shape, [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
        compute_coulomb_matrix_rows(batch, n_atoms_max, permutation, exponent, out, active);
    });
}

py::array compute_matrix(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
                         const Int32Array& pbc, const Int64Array& offsets, std::int64_t n_atoms_max,
                         const std::string& permutation, double exponent, int kind, double accuracy, double w,
                         double r_cut, double g_cut, double a, const ControlPtr& control) {
    const BatchArguments args(numbers, positions, cells, pbc, offsets);
    // Values below 1 are reported after the batch checks; a square that cannot be formed
    // is refused here whatever the sign, except where the width needs no square.
    const bool eigenspectrum = permutation == "eigenspectrum";
    if (matrix_width_overflows(n_atoms_max) && (n_atoms_max >= 1 || !eigenspectrum)) {
        throw std::invalid_argument(kNAtomsMax);
    }
    const std::int64_t width = matrix_row_width(n_atoms_max, permutation);
    if (width < 0) {
        // A negative width is NumPy's to refuse, as for any array of that shape.
        py::array_t<double>({static_cast<py::ssize_t>(args.batch().n_structures), static_cast<py::ssize_t>(width)});
    }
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
    const ResultShape shape{args.batch().n_structures, width, false};
    return compute_dense_result(args, control, shape, [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
        compute_matrix_rows(batch, arguments, width, out, active);
    });
}

}  // namespace

void register_matrix_functions(py::module_& m) {
    m.def("compute_coulomb_matrix", &compute_coulomb_matrix, py::arg("numbers"), py::arg("positions"),
          py::arg("cells"), py::arg("pbc"), py::arg("offsets"), py::arg("n_atoms_max"), py::arg("permutation"),
          py::arg("exponent") = 2.4, py::arg("control") = py::none());
    m.def("compute_matrix", &compute_matrix, py::arg("numbers"), py::arg("positions"), py::arg("cells"),
          py::arg("pbc"), py::arg("offsets"), py::arg("n_atoms_max"), py::arg("permutation"),
          py::arg("exponent") = 2.4, py::arg("kind") = 0, py::arg("accuracy") = 1e-05, py::arg("w") = 1.0,
          py::arg("r_cut") = 0.0, py::arg("g_cut") = 0.0, py::arg("a") = 0.0, py::arg("control") = py::none());
}

}  // namespace orbiquant
