#pragma once
// What every entry point shares at the Python boundary: argument array types, the
// batch view over them, dense results and the released-lock road of a batch call.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/calculator_shell.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {

namespace py = pybind11;

using Int32Array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Shape and length checks of the five batch arrays; copies nothing.
StructureBatch structure_batch_from_arrays(const Int32Array& numbers, const DoubleArray& positions,
                                           const DoubleArray& cells, const Int32Array& pbc,
                                           const Int64Array& offsets);

// The batch of one call. The offsets are copied while the interpreter lock is held, so
// another Python thread writing the caller's array cannot move a kernel outside the arrays.
class BatchArguments {
public:
    BatchArguments(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
                   const Int32Array& pbc, const Int64Array& offsets);
    BatchArguments(const BatchArguments&) = delete;
    BatchArguments& operator=(const BatchArguments&) = delete;
    const StructureBatch& batch() const { return batch_; }

private:
    std::vector<std::int64_t> offsets_;
    StructureBatch batch_;
};

struct DenseResult {
    py::array_t<double> array;
    double* data;
};

// A new C-contiguous (rows, cols) float64 array, zero-filled when asked. The size is
// checked before anything is allocated.
DenseResult make_dense_result(std::int64_t rows, std::int64_t cols, bool zero_fill);

// Steps 4 to 8 of a batch entry point: take or make the control, release the interpreter
// lock around work(batch, control), take it back as the work ends or throws.
template <class Work>
void run_without_gil(const BatchArguments& args, const ControlPtr& control, Work&& work) {
    const ControlPtr active = ensure_compute_control(control);
    py::gil_scoped_release release;
    work(args.batch(), active);
}

// A batch entry point with a dense result: allocate `shape` with the interpreter lock held, then
// run work(batch, out, control) without it.
template <class Work>
py::array compute_dense_result(const BatchArguments& args, const ControlPtr& control, const ResultShape& shape,
                               Work&& work) {
    const DenseResult result = make_dense_result(shape.rows, shape.cols, shape.zero_fill);
    run_without_gil(args, control,
                    [&](const StructureBatch& batch, const ControlPtr& active) { work(batch, result.data, active); });
    return result.array;
}

}  // namespace orbiquant
