// The Featomic module functions from Python.

#include <pybind11/stl.h>

#include <cstring>

#include "core/checked_math.hpp"
#include "featomic/featomic_functions.hpp"
#include "featomic/gto_basis.hpp"
#include "featomic/spherical_expansion.hpp"
#include "module/bindings.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

py::array featomic_atomic_composition(const BatchArguments& args, const std::vector<int>& species, bool per_system,
                                      const ControlPtr& control) {
    const StructureBatch& b = args.batch();
    const ResultShape shape{per_system ? b.n_structures : b.n_atoms, static_cast<std::int64_t>(species.size()), false};
    return compute_dense_result(args, control, shape, [&](const StructureBatch& batch, double* out,
                                                          const ControlPtr& active) {
        compute_featomic_atomic_composition(batch, species, per_system, out, active);
    });
}

py::array featomic_sorted_distances(const BatchArguments& args, const std::vector<int>& species, double cutoff,
                                    int max_neighbors, bool separate_neighbor_types, int num_threads,
                                    const ControlPtr& control) {
    const std::int64_t width = featomic_sorted_distances_width(max_neighbors, static_cast<std::int64_t>(species.size()),
                                                               separate_neighbor_types);
    FeatomicParameters parameters;
    parameters.species = species;
    parameters.cutoff = cutoff;
    parameters.num_threads = num_threads;
    return compute_dense_result(args, control, ResultShape{args.batch().n_atoms, width, false},
                                [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
                                    compute_featomic_sorted_distances(batch, parameters, max_neighbors,
                                                                      separate_neighbor_types, out, active);
                                });
}

py::tuple featomic_neighbor_list(const BatchArguments& args, double cutoff,
                                 bool full_neighbor_list, bool self_pairs, const ControlPtr& control) {
    FeatomicPairList pairs;
    run_without_gil(args, control, [&](const StructureBatch& batch, const ControlPtr& active) {
        pairs = compute_featomic_pair_list(batch, cutoff, full_neighbor_list, self_pairs, active);
    });
    const py::ssize_t rows = static_cast<py::ssize_t>(pairs.pairs.size() / featomic_pair_columns);
    py::array_t<double> table({rows, py::ssize_t(featomic_pair_columns)});
    py::array_t<std::int64_t> pair_offsets({static_cast<py::ssize_t>(pairs.pair_offsets.size())});
    if (!pairs.pairs.empty()) {
        std::memcpy(table.mutable_data(), pairs.pairs.data(), pairs.pairs.size() * sizeof(double));
    }
    std::memcpy(pair_offsets.mutable_data(), pairs.pair_offsets.data(),
                pairs.pair_offsets.size() * sizeof(std::int64_t));
    return py::make_tuple(table, pair_offsets);
}

py::array featomic_spherical(const BatchArguments& args, const std::vector<int>& species,
                             double cutoff, double density_width, int max_radial, int max_angular, int kind,
                             double k_cutoff, int exponent, double radial_radius, int num_threads,
                             const ControlPtr& control) {
    FeatomicParameters parameters;
    parameters.species = species;
    parameters.cutoff = cutoff;
    parameters.density_width = density_width;
    parameters.max_radial = max_radial;
    parameters.max_angular = max_angular;
    parameters.k_cutoff = k_cutoff;
    parameters.exponent = exponent;
    parameters.radial_radius = featomic_radial_radius(radial_radius, cutoff);
    parameters.num_threads = num_threads;
    const FeatomicSphericalKind spherical_kind = featomic_spherical_kind(kind);
    // A basis the call will refuse sizes no result: the refusal comes in its place, after the
    // batch checks, and nothing is allocated from the absurd size before it.
    const std::int64_t features = featomic_spherical_result_width(parameters, spherical_kind);
    const bool sized = passes([&] { check_gto_basis_size(max_radial, max_angular); });
    return compute_dense_result(args, control,
                                sized ? ResultShape{args.batch().n_atoms, features, false} : ResultShape{},
                                [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
                                    compute_featomic_spherical(batch, parameters, spherical_kind, out, active);
                                });
}

py::tuple featomic_spherical_by_pair(const BatchArguments& args, const std::vector<int>& species, double cutoff,
                                     double density_width, int max_radial, int max_angular, int num_threads,
                                     const ControlPtr& control) {
    FeatomicParameters parameters;
    parameters.species = species;
    parameters.cutoff = cutoff;
    parameters.density_width = density_width;
    parameters.max_radial = max_radial;
    parameters.max_angular = max_angular;
    parameters.num_threads = num_threads;
    FeatomicPairExpansion expansion;
    run_without_gil(args, control, [&](const StructureBatch& batch, const ControlPtr& active) {
        expansion = compute_featomic_spherical_by_pair(batch, parameters, active);
    });
    const std::size_t width = static_cast<std::size_t>(featomic_pair_columns + expansion.values);
    const std::size_t rows = expansion.table.size() / width;
    const std::size_t V = static_cast<std::size_t>(expansion.values);
    py::array_t<double> values({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(V)});
    py::array_t<std::int64_t> pair_offsets({static_cast<py::ssize_t>(expansion.pair_offsets.size())});
    py::array_t<double> pairs({static_cast<py::ssize_t>(rows), py::ssize_t(featomic_pair_columns)});
    double* v = values.mutable_data();
    double* p = pairs.mutable_data();
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = expansion.table.data() + r * width;
        std::memcpy(p + r * featomic_pair_columns, row, featomic_pair_columns * sizeof(double));
        if (V > 0) std::memcpy(v + r * V, row + featomic_pair_columns, V * sizeof(double));
    }
    std::memcpy(pair_offsets.mutable_data(), expansion.pair_offsets.data(),
                expansion.pair_offsets.size() * sizeof(std::int64_t));
    return py::make_tuple(values, pair_offsets, pairs);
}

}  // namespace

void register_featomic_functions(py::module_& m) {
    def_batch_function(m, "compute_featomic_atomic_composition", &featomic_atomic_composition, py::arg("species"),
                       py::arg("per_system") = true, py::arg("control") = py::none());
    def_batch_function(m, "compute_featomic_sorted_distances", &featomic_sorted_distances, py::arg("species"),
                       py::arg("cutoff"), py::arg("max_neighbors"), py::arg("separate_neighbor_types") = true,
                       py::arg("num_threads") = 0, py::arg("control") = py::none());
    def_batch_function(m, "compute_featomic_neighbor_list", &featomic_neighbor_list, py::arg("cutoff"),
                       py::arg("full_neighbor_list") = true, py::arg("self_pairs") = false,
                       py::arg("control") = py::none());
    def_batch_function(m, "compute_featomic_spherical", &featomic_spherical, py::arg("species"),
                       py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
                       py::arg("max_angular") = 4, py::arg("kind") = 0, py::arg("k_cutoff") = 2.5,
                       py::arg("exponent") = 1, py::arg("radial_radius") = 0.0, py::arg("num_threads") = 0,
                       py::arg("control") = py::none());
    def_batch_function(m, "compute_featomic_spherical_by_pair", &featomic_spherical_by_pair, py::arg("species"),
                       py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
                       py::arg("max_angular") = 4, py::arg("num_threads") = 0, py::arg("control") = py::none());
}

}  // namespace orbiquant
