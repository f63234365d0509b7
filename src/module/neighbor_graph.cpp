// build_neighbor_graph: the periodic neighbour search of one structure, from Python.

#include <cstring>
#include <stdexcept>

#include "core/neighbor_list.hpp"
#include "module/bindings.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

template <class T>
py::array_t<T> copy_to_array(const std::vector<T>& values, std::initializer_list<py::ssize_t> shape) {
    py::array_t<T> array(shape);
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
    return array;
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
    py::tuple result = py::make_tuple(copy_to_array(list.row_offsets, {n + 1}), copy_to_array(list.neighbors, {pairs}),
                                      copy_to_array(list.shifts, {pairs, 3}), copy_to_array(list.vectors, {pairs, 3}),
                                      copy_to_array(list.distances_squared, {pairs}));
    trim_neighbor_list(list, std::size_t(512) << 20);
    return result;
}

}  // namespace

void register_neighbor_graph(py::module_& m) {
    m.def("build_neighbor_graph", &build_neighbor_graph, py::arg("numbers"), py::arg("positions"), py::arg("cell"),
          py::arg("pbc"), py::arg("cutoff"));
}

}  // namespace orbiquant
