#include "module/bindings.hpp"

#include <cstring>
#include <stdexcept>

#include "core/checked_math.hpp"

namespace orbiquant {

StructureBatch structure_batch_from_arrays(const Int32Array& numbers, const DoubleArray& positions,
                                           const DoubleArray& cells, const Int32Array& pbc,
                                           const Int64Array& offsets) {
    const bool shapes_ok = numbers.ndim() == 1 && positions.ndim() == 2 && positions.shape(1) == 3 &&
                           cells.ndim() == 3 && cells.shape(1) == 3 && cells.shape(2) == 3 && pbc.ndim() == 2 &&
                           pbc.shape(1) == 3 && offsets.ndim() == 1 && offsets.shape(0) >= 1;
    if (!shapes_ok) throw std::invalid_argument("invalid StructureBatch array shapes");
    const py::ssize_t n_structures = offsets.shape(0) - 1;
    if (positions.shape(0) != numbers.shape(0) || cells.shape(0) != n_structures || pbc.shape(0) != n_structures) {
        throw std::invalid_argument("StructureBatch arrays have inconsistent lengths");
    }
    StructureBatch batch;
    batch.numbers = numbers.data();
    batch.positions = positions.data();
    batch.cells = cells.data();
    batch.pbc = pbc.data();
    batch.offsets = offsets.data();
    batch.n_structures = static_cast<std::int64_t>(n_structures);
    batch.n_atoms = static_cast<std::int64_t>(numbers.shape(0));
    return batch;
}

BatchArguments::BatchArguments(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
                               const Int32Array& pbc, const Int64Array& offsets)
    : batch_(structure_batch_from_arrays(numbers, positions, cells, pbc, offsets)) {
    offsets_.assign(batch_.offsets, batch_.offsets + batch_.n_structures + 1);
    batch_.offsets = offsets_.data();
}

DenseResult make_dense_result(std::int64_t rows, std::int64_t cols, bool zero_fill) {
    std::int64_t elements = 0;
    if (rows < 0 || cols < 0 || !checked_mul(rows, cols, elements) ||
        elements > static_cast<std::int64_t>(PTRDIFF_MAX / sizeof(double))) {
        throw std::overflow_error("descriptor result is too large");
    }
    py::array_t<double> array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    double* data = array.mutable_data();
    if (zero_fill && elements > 0) std::memset(data, 0, static_cast<std::size_t>(elements) * sizeof(double));
    return {std::move(array), data};
}

}  // namespace orbiquant
