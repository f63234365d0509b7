// build_neighbor_graph: the periodic neighbour search of one structure, from Python.

#include <stdexcept>

#include "core/neighbor_list.hpp"
#include "module/bindings.hpp"
#include "module/registration.hpp"

namespace orbiquant {

namespace {

// Checks the argument shapes, wraps the single structure as a one-structure StructureBatch over
// the callers' buffers, and returns (rows, neighbors, shifts, vectors, distances) in arrays that
// the search fills in place. rows always has n + 1 entries, so 4 atoms give 5. The other arrays
// have one entry per pair, and shifts and vectors have three columns each.
py::tuple build_neighbor_graph(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cell,
                               const Int32Array& pbc, double cutoff) {
    // Every shape check runs before any data pointer is taken, so a malformed argument raises
    // ValueError and the search never reads the buffer.
    if (cell.ndim() != 2 || cell.shape(0) != 3 || cell.shape(1) != 3) {
        throw std::invalid_argument("invalid single-structure neighbor graph shapes: cell must have shape (3, 3)");
    }
    if (pbc.ndim() != 1 || pbc.shape(0) != 3) {
        throw std::invalid_argument("invalid single-structure neighbor graph shapes: pbc must have shape (3,)");
    }
    if (positions.ndim() != 2 || positions.shape(1) != 3) {
        throw std::invalid_argument(
            "invalid single-structure neighbor positions: positions must have shape (n_atoms, 3)");
    }
    const py::ssize_t n = numbers.shape(0);  // checked accessor: IndexError for a 0-d array
    // The length of numbers defines the atom count, and positions must supply exactly one row for
    // each atom.
    if (n != positions.shape(0)) {
        throw std::invalid_argument(
            "invalid single-structure neighbor positions: positions must have one row per atom");
    }

    // Structure 0 spans atoms offsets[0] to offsets[1] - 1, so for 4 atoms the offsets are {0, 4}.
    const std::int64_t offsets[2] = {0, static_cast<std::int64_t>(n)};
    StructureBatch batch;
    // The batch stores raw pointers into the argument arrays, which stay alive for the whole call
    // because the search finishes before this function returns.
    batch.numbers = numbers.data();
    batch.positions = positions.data();
    batch.cells = cell.data();
    batch.pbc = pbc.data();
    batch.offsets = offsets;
    batch.n_structures = 1;
    batch.n_atoms = static_cast<std::int64_t>(n);

    // The five result arrays are created once the number of entries is known (with the
    // interpreter lock taken back for that moment) and the search writes straight into them.
    py::array_t<std::int64_t> rows;
    py::array_t<std::int32_t> neighbors, shifts;
    py::array_t<double> vectors, distances;
    // The search calls this once it knows the pair total. Creating NumPy arrays needs the
    // interpreter lock, which the search has released, so the lock is taken back here. The
    // returned pointers stay valid after the lambda ends because the array objects are captured by
    // reference from the enclosing scope.
    auto allocate = [&](std::int64_t total) {
        const RetakenInterpreterLock retaken;
        const HugePageArrays huge_pages;
        const py::ssize_t pairs = static_cast<py::ssize_t>(total);
        rows = py::array_t<std::int64_t>({n + 1});
        neighbors = py::array_t<std::int32_t>({pairs});
        shifts = py::array_t<std::int32_t>({pairs, py::ssize_t(3)});
        vectors = py::array_t<double>({pairs, py::ssize_t(3)});
        distances = py::array_t<double>({pairs});
        return NeighborArrays{rows.mutable_data(), neighbors.mutable_data(), shifts.mutable_data(),
                              vectors.mutable_data(), distances.mutable_data()};
    };
    {
        // The lock is released only for the search, and this scope closes before make_tuple, which
        // needs the lock again.
        const ReleasedInterpreterLock released;
        // The cutoff is the first field of the request. The other request fields and the null
        // control are fixed for this entry point.
        build_neighbor_list_to(batch, ControlPtr(), NeighborRequest{cutoff, 0, false, true}, allocate);
    }
    return py::make_tuple(rows, neighbors, shifts, vectors, distances);
}

}  // namespace

// The keyword names follow the parameter order of build_neighbor_graph.
void register_neighbor_graph(py::module_& m) {
    m.def("build_neighbor_graph", &build_neighbor_graph, py::arg("numbers"), py::arg("positions"), py::arg("cell"),
          py::arg("pbc"), py::arg("cutoff"));
}

}  // namespace orbiquant
