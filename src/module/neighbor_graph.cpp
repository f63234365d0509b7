// build_neighbor_graph: the periodic neighbour search of one structure, from Python.

#include <cstring>
#include <stdexcept>

#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "module/bindings.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

template <class T>
py::array_t<T> new_array(std::initializer_list<py::ssize_t> shape) {
    return py::array_t<T>(shape);
}

py::tuple build_neighbor_graph(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cell,
                               const Int32Array& pbc, double cutoff) {
    if (cell.ndim() != 2 || cell.shape(0) != 3 || cell.shape(1) != 3 || pbc.ndim() != 1 || pbc.shape(0) != 3) {
        throw std::invalid_argument("invalid single-structure neighbor graph shapes");
    }
    if (positions.ndim() != 2 || positions.shape(1) != 3) {
        throw std::invalid_argument("invalid single-structure neighbor positions");
    }
    const py::ssize_t n = numbers.shape(0);  // checked accessor: IndexError for a 0-d array
    if (n != positions.shape(0)) throw std::invalid_argument("invalid single-structure neighbor positions");

    const std::int64_t offsets[2] = {0, static_cast<std::int64_t>(n)};
    StructureBatch batch;
    batch.numbers = numbers.data();
    batch.positions = positions.data();
    batch.cells = cell.data();
    batch.pbc = pbc.data();
    batch.offsets = offsets;
    batch.n_structures = 1;
    batch.n_atoms = static_cast<std::int64_t>(n);

    // Reused by this Python thread's next call, so repeated searches fault in no new pages.
    thread_local NeighborList list;
    {
        py::gil_scoped_release release;
        build_neighbor_list_into(list, batch, ControlPtr(), 0, false, true, cutoff);
    }
    const py::ssize_t pairs = static_cast<py::ssize_t>(list.neighbors.size());
    auto rows = new_array<std::int64_t>({n + 1});
    auto neighbors = new_array<std::int32_t>({pairs});
    auto shifts = new_array<std::int32_t>({pairs, 3});
    auto vectors = new_array<double>({pairs, 3});
    auto distances = new_array<double>({pairs});
    {
        // The new arrays are not visible to any other thread yet.
        const int threads = resolve_thread_count(0);
        std::int64_t* rows_out = rows.mutable_data();
        std::int32_t* neighbors_out = neighbors.mutable_data();
        std::int32_t* shifts_out = shifts.mutable_data();
        double* vectors_out = vectors.mutable_data();
        double* distances_out = distances.mutable_data();
        py::gil_scoped_release release;
        parallel_copy(rows_out, list.row_offsets.data(), list.row_offsets.size() * sizeof(std::int64_t), threads);
        parallel_copy(neighbors_out, list.neighbors.data(), list.neighbors.size() * sizeof(std::int32_t), threads);
        parallel_copy(shifts_out, list.shifts.data(), list.shifts.size() * sizeof(std::int32_t), threads);
        parallel_copy(vectors_out, list.vectors.data(), list.vectors.size() * sizeof(double), threads);
        parallel_copy(distances_out, list.distances_squared.data(), list.distances_squared.size() * sizeof(double),
                      threads);
    }
    py::tuple result = py::make_tuple(rows, neighbors, shifts, vectors, distances);
    trim_neighbor_list(list, std::size_t(128) << 20);
    return result;
}

}  // namespace

void register_neighbor_graph(py::module_& m) {
    m.def("build_neighbor_graph", &build_neighbor_graph, py::arg("numbers"), py::arg("positions"), py::arg("cell"),
          py::arg("pbc"), py::arg("cutoff"));
}

}  // namespace orbiquant
