// The Featomic module functions from Python.

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/checked_math.hpp"
#include "featomic/featomic_composition.hpp"
#include "featomic/featomic_pair_list.hpp"
#include "featomic/gto_basis.hpp"
#include "featomic/spherical_expansion.hpp"
#include "module/bindings.hpp"
#include "module/registration.hpp"

namespace orbiquant {

// An integer argument of any size, held saturated to int64, so that a value beyond the range
// of the argument gets a ValueError naming it instead of a TypeError of the call.
struct WideInt {
    // Saturated value: anything above the int64 range reads as int64 max and anything below reads
    // as int64 min, so a caller needs only a comparison against its own limit and no second
    // overflow check.
    std::int64_t value = 0;
};

}  // namespace orbiquant

namespace pybind11 {
namespace detail {

// Accepts what the int caster accepts (integers and objects with __index__; in the converting
// pass other numbers but floats), at any magnitude.
template <>
struct type_caster<orbiquant::WideInt> {
    // Returning false lets pybind11 move on to its usual argument mismatch handling, and true is
    // returned only once value has been set; objects with __index__ are taken in both passes,
    // while other numeric objects are taken only in the converting pass and go through int(),
    // which truncates.
    bool load(handle src, bool convert) {
        PyObject* p = src.ptr();
        // Floats are refused in both passes, so 2.0 gets the usual argument error rather than
        // quietly becoming 2.
        if (p == nullptr || PyFloat_Check(p)) return false;
        object number;
        if (PyIndex_Check(p)) {
            // reinterpret_steal takes ownership of the new reference returned by PyNumber_Index;
            // if the conversion fails it holds null and the Python error stays pending until the
            // check below.
            number = reinterpret_steal<object>(PyNumber_Index(p));
        } else if (convert && PyNumber_Check(p)) {
            number = reinterpret_steal<object>(PyNumber_Long(p));
        } else {
            return false;
        }
        // A failed conversion leaves a Python error set, and it is cleared here so that the
        // refusal reads as a plain type mismatch instead of a stray pending exception.
        if (!number) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        // The overflow form reports an out-of-range integer through the flag (+1 or -1) instead of
        // raising; for example, 2**70 sets overflow to 1.
        const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        // -1 is also an ordinary value, so it counts as failure only while an error is pending;
        // the overflow case does not set one.
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        // Example: 2**70 becomes int64 max, -2**70 becomes int64 min and 5 stays 5.
        value.value = overflow > 0 ? std::numeric_limits<std::int64_t>::max()
                      : overflow < 0 ? std::numeric_limits<std::int64_t>::min()
                                     : static_cast<std::int64_t>(v);
        return true;
    }

    // Declares the held value and the name "int", which shows in signatures and in mismatch
    // messages.
    PYBIND11_TYPE_CASTER(orbiquant::WideInt, const_name("int"));
};

}  // namespace detail
}  // namespace pybind11

namespace orbiquant {

namespace {

// The result shape is worked out from the batch, species and per_system before anything runs; the
// lambda then fills the dense buffer using the control that compute_dense_result passes to it as
// active.
py::array featomic_atomic_composition(const BatchArguments& args, const std::vector<int>& species, bool per_system,
                                      const ControlPtr& control) {
    return compute_dense_result(args, control, featomic_atomic_composition_shape(args.batch(), species, per_system),
                                [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
                                    compute_featomic_atomic_composition(batch, species, per_system, out, active);
                                });
}

// max_neighbors arrives as WideInt, so an argument like 2**40 reaches the check below and gets a
// ValueError naming the argument.
py::array featomic_sorted_distances(const BatchArguments& args, const std::vector<int>& species, double cutoff,
                                    WideInt max_neighbors_argument, bool separate_neighbor_types, int num_threads,
                                    const ControlPtr& control) {
    // The limit is int32 max: 2147483647 passes and 2147483648 is refused.
    if (max_neighbors_argument.value > std::numeric_limits<std::int32_t>::max()) {
        throw py::value_error("max_neighbors must be at most 2147483647");
    }
    // Below the int32 range: negative as any negative count is.
    const std::int64_t max_neighbors =
        std::max<std::int64_t>(max_neighbors_argument.value, std::numeric_limits<std::int32_t>::min());
    // The shape is settled from the same clamped max_neighbors that the writer later receives, so
    // the buffer width and the writes agree.
    const ResultShape shape = featomic_sorted_distances_shape(
        args.batch(), max_neighbors, static_cast<std::int64_t>(species.size()), separate_neighbor_types);
    // Only species, cutoff and num_threads are set, and the other FeatomicParameters fields keep
    // their default values for this descriptor.
    FeatomicParameters parameters;
    parameters.species = species;
    parameters.cutoff = cutoff;
    parameters.num_threads = num_threads;
    return compute_dense_result(args, control, shape,
                                [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
                                    compute_featomic_sorted_distances(batch, parameters, max_neighbors,
                                                                      separate_neighbor_types, out, active);
                                });
}

// Returns (table, pair_offsets). The pair count is not known until the pairs are found, so the
// arrays are made by the allocate callback during the computation rather than up front.
py::tuple featomic_neighbor_list(const BatchArguments& args, double cutoff,
                                 bool full_neighbor_list, bool self_pairs, const ControlPtr& control) {
    // Created once the pairs are counted (with the interpreter lock taken back for that
    // moment); the structures write straight into them.
    py::array_t<double> table;
    py::array_t<std::int64_t> pair_offsets;
    // Called by compute_featomic_pair_list_to with the total pair count; it builds both arrays and
    // hands back their raw pointers for the structures to fill.
    const auto allocate = [&](std::int64_t pairs) {
        // NumPy arrays can only be created with the interpreter lock held, but this callback runs
        // inside run_without_gil, so the lock is taken back just for the allocation.
        const RetakenInterpreterLock retaken;
        table = py::array_t<double>({static_cast<py::ssize_t>(pairs), py::ssize_t(featomic_pair_columns)});
        // Sized n_structures + 1 whatever the pair count, so a batch of 3 structures gets 4
        // offsets.
        pair_offsets = py::array_t<std::int64_t>({static_cast<py::ssize_t>(args.batch().n_structures) + 1});
        return FeatomicPairArrays{table.mutable_data(), pair_offsets.mutable_data()};
    };
    // The lambda captures table and pair_offsets by reference, so the arrays created inside
    // allocate are the same ones returned below.
    run_without_gil(args, control, [&](const StructureBatch& batch, const ControlPtr& active) {
        compute_featomic_pair_list_to(batch, cutoff, full_neighbor_list, self_pairs, active, allocate);
    });
    return py::make_tuple(table, pair_offsets);
}

// kind arrives as a plain int and is mapped by featomic_spherical_kind; radial_radius is not
// stored as given but combined with cutoff by featomic_radial_radius.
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
    // The kind code is converted before any width or shape is computed from it.
    const FeatomicSphericalKind spherical_kind = featomic_spherical_kind(kind);
    // Refused before the result exists; a basis the call will refuse sizes no result: the refusal
    // comes in its place, after the batch checks, and nothing is allocated from the absurd size.
    featomic_spherical_result_width(parameters, spherical_kind);
    // Runs only after the width call above has returned, so the shape comes from a basis that has
    // already passed that check.
    const ResultShape shape = featomic_spherical_result_shape(args.batch(), parameters, spherical_kind);
    return compute_dense_result(args, control, shape,
                                [&](const StructureBatch& batch, double* out, const ControlPtr& active) {
                                    compute_featomic_spherical(batch, parameters, spherical_kind, out, active);
                                });
}

// Returns (values, pair_offsets, pairs). Both the row count and the value width are known only
// inside the computation, so all three arrays are created in allocate.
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
    py::array_t<double> values, pairs;
    py::array_t<std::int64_t> pair_offsets;
    // Receives the pair count and the value width from compute_featomic_spherical_by_pair_to and
    // follows the same lock rule as the neighbor list callback.
    const auto allocate = [&](std::int64_t count, std::int64_t width) {
        const RetakenInterpreterLock retaken;
        const py::ssize_t rows = static_cast<py::ssize_t>(count);
        values = py::array_t<double>({rows, static_cast<py::ssize_t>(width)});
        // Sized n_structures + 1, independent of the pair count.
        pair_offsets = py::array_t<std::int64_t>({static_cast<py::ssize_t>(args.batch().n_structures) + 1});
        // pairs has the same row count as values, with featomic_pair_columns columns like the
        // neighbor list table.
        pairs = py::array_t<double>({rows, py::ssize_t(featomic_pair_columns)});
        return FeatomicPairExpansionArrays{values.mutable_data(), pair_offsets.mutable_data(), pairs.mutable_data()};
    };
    // values, pairs and pair_offsets are captured by reference, so the tuple below returns the
    // arrays that allocate filled in.
    run_without_gil(args, control, [&](const StructureBatch& batch, const ControlPtr& active) {
        compute_featomic_spherical_by_pair_to(batch, parameters, active, allocate);
    });
    return py::make_tuple(values, pair_offsets, pairs);
}

}  // namespace

// num_threads defaults to 0 and control defaults to None in each function that takes them; species
// is required everywhere except the neighbor list.
void register_featomic_functions(py::module_& m) {
    def_batch_function(m, "compute_featomic_atomic_composition", &featomic_atomic_composition, py::arg("species"),
                       py::arg("per_system") = true, py::arg("control") = py::none());
    // cutoff and max_neighbors have no default here, unlike compute_featomic_spherical, so both
    // must be given.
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
