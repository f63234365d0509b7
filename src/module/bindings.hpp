#pragma once
// What every entry point shares at the Python boundary: argument array types, the
// batch view over them, dense results, the released-lock road of a batch call and the
// registration of the five batch arrays ahead of a function's own arguments.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/calculator_shell.hpp"
#include "core/compute_control.hpp"
#include "core/result_clearing.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {

namespace py = pybind11;

// Integer arrays convert as NumPy's force-cast does, except that a value the cast would change
// (outside the element type's range, or not integral) is refused with ValueError instead of
// wrapping or truncating silently: int64 2**32 + 1 never becomes 1, nor 1.9 1. Integral values
// of any numeric type (NumPy's default int64, floats such as 6.0, Python lists) still convert.
template <class T>
class CheckedIntegerArray : public py::array_t<T, py::array::c_style | py::array::forcecast> {
public:
    using Base = py::array_t<T, py::array::c_style | py::array::forcecast>;
    using Base::Base;
    CheckedIntegerArray() = default;
    CheckedIntegerArray(Base base) : Base(std::move(base)) {}  // NOLINT: implicit on purpose
};

using Int32Array = CheckedIntegerArray<std::int32_t>;
using Int64Array = CheckedIntegerArray<std::int64_t>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Throws ValueError when `source` holds a value that does not survive the cast to an integer in
// [lowest, highest] unchanged. Returns what is to be cast: `source`, or the real part of a
// complex array whose imaginary parts are all zero. Anything NumPy itself cannot cast is
// returned as it is (the cast then fails as a TypeError of the call).
py::object check_integer_values(py::handle source, std::int64_t lowest, std::int64_t highest, const char* type_name);

// NumPy's conversion of an argument into `value`, as pybind11's array caster does it, except
// that a MemoryError of the conversion (a cast copy that does not fit) propagates: pybind11
// clears every conversion error, and the call would fail as a TypeError of mismatched arguments.
template <class T, int Flags, class Array>
bool load_array_argument(py::handle src, Array& value) {
    PyObject* raw = py::detail::npy_api::get().PyArray_FromAny_(
        src.ptr(), py::dtype::of<T>().release().ptr(), 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | Flags,
        nullptr);
    if (raw == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    value = Array(py::reinterpret_steal<py::array_t<T, Flags>>(raw));
    return true;
}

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

// A new C-contiguous (rows, cols) float64 array, its elements unset. The size is checked before
// anything is allocated. A large block is mapped, not written: the lock is held only to create
// the array, never while its pages are first touched.
DenseResult make_dense_result(std::int64_t rows, std::int64_t cols);

// While one lives (interpreter lock held), the NumPy arrays this thread creates put data of 2 MiB
// or more on 2 MiB boundaries, advised for huge pages: a large result written by many threads
// then takes a few huge-page faults, each by the thread that writes there, instead of thousands
// of 4 KiB faults that serialise in the kernel. The arrays own their data as any other.
class HugePageArrays {
public:
    HugePageArrays();
    ~HugePageArrays();
    HugePageArrays(const HugePageArrays&) = delete;
    HugePageArrays& operator=(const HugePageArrays&) = delete;

private:
    PyObject* previous_;  // the handler to restore; null when NumPy offers none
};

// The interpreter lock released while one lives (a computation's work), taken back at its end.
// A thread that would take it back while the interpreter exits never returns to Python: it waits
// there until the process ends (CPython would end the thread by unwinding through the module's
// frames, which aborts the process). Also a call guard (py::call_guard) for long constructors.
class ReleasedInterpreterLock {
public:
    ReleasedInterpreterLock();
    ~ReleasedInterpreterLock();
    ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
    ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

private:
    PyThreadState* state_;
};

// Inside a ReleasedInterpreterLock of this thread: the lock held again while one lives (to create
// result arrays once their size is known), with the same care at interpreter exit.
class RetakenInterpreterLock {
public:
    RetakenInterpreterLock();
    ~RetakenInterpreterLock();
    RetakenInterpreterLock(const RetakenInterpreterLock&) = delete;
    RetakenInterpreterLock& operator=(const RetakenInterpreterLock&) = delete;
};

// Registered with atexit when the module loads: from then on every running call ends at its next
// check and its thread waits for the process to end instead of taking the lock back.
void stop_calls_at_interpreter_exit();

// The released-lock part of a batch entry point: the call begins with its own view of the
// control (a cancel from then on ends the call whatever resets follow), then work(batch, control)
// runs without the interpreter lock, which is taken back as the work ends or throws.
template <class Work>
void run_without_gil(const BatchArguments& args, const ControlPtr& control, Work&& work) {
    const ControlPtr active = ComputeControl::for_call(control);
    const ReleasedInterpreterLock released;
    work(args.batch(), active);
}

// A batch entry point with a dense result: the call begins, `shape` is allocated with the
// interpreter lock held (its elements unset: the family's driver clears what no kernel writes),
// then work(batch, out, control) runs without it.
template <class Work>
py::array compute_dense_result(const BatchArguments& args, const ControlPtr& control, const ResultShape& shape,
                               Work&& work) {
    const ControlPtr active = ComputeControl::for_call(control);
    const DenseResult result = make_dense_result(shape.rows, shape.cols);
    {
        const ReleasedInterpreterLock released;
        work(args.batch(), result.data, active);
    }
    return result.array;
}

// Registers `name` on `target` (the module, or a class for a method) with the five batch
// arrays first, then the arguments `extra` names, in order.
template <class Target, class Fn, class... Extra>
void def_with_batch_arrays(Target& target, const char* name, Fn&& fn, const Extra&... extra) {
    target.def(name, std::forward<Fn>(fn), py::arg("numbers"), py::arg("positions"), py::arg("cells"),
               py::arg("pbc"), py::arg("offsets"), extra...);
}

// A module function fn(args, own...) registered as name(numbers, positions, cells, pbc,
// offsets, own...): the batch view is built from the arrays before fn runs. `extra` gives the
// names and defaults of fn's own arguments.
template <class Result, class... Own, class... Extra>
void def_batch_function(py::module_& m, const char* name, Result (*fn)(const BatchArguments&, Own...),
                        const Extra&... extra) {
    def_with_batch_arrays(
        m, name,
        [fn](const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells, const Int32Array& pbc,
             const Int64Array& offsets, Own... own) -> Result {
            const BatchArguments args(numbers, positions, cells, pbc, offsets);
            return fn(args, std::forward<Own>(own)...);
        },
        extra...);
}

// The same for a method fn(self, args, own...) of a calculator class.
template <class Calculator, class Result, class... Own, class... Extra>
void def_batch_method(py::class_<Calculator>& cls, const char* name,
                      Result (*fn)(const Calculator&, const BatchArguments&, Own...), const Extra&... extra) {
    def_with_batch_arrays(
        cls, name,
        [fn](const Calculator& self, const Int32Array& numbers, const DoubleArray& positions,
             const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets, Own... own) -> Result {
            const BatchArguments args(numbers, positions, cells, pbc, offsets);
            return fn(self, args, std::forward<Own>(own)...);
        },
        extra...);
}

}  // namespace orbiquant

namespace pybind11 {
namespace detail {

// Argument conversion of the checked integer arrays: the first pass takes only an exact
// C-contiguous array of the element type, as for any array_t; the second checks the values,
// then casts.
template <class T>
struct pyobject_caster<orbiquant::CheckedIntegerArray<T>> {
    using type = orbiquant::CheckedIntegerArray<T>;
    using base = typename type::Base;

    bool load(handle src, bool convert) {
        if (base::check_(src)) {
            value = type(base::ensure(src));
            return static_cast<bool>(value);
        }
        if (!convert) return false;
        const object checked = orbiquant::check_integer_values(
            src, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), sizeof(T) == 4 ? "int32" : "int64");
        return orbiquant::load_array_argument<T, array::c_style | array::forcecast>(checked, value);
    }

    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(type, handle_type_name<base>::name);
};

// The float64 arrays convert as any array_t, with the MemoryError of a cast copy kept.
template <>
struct pyobject_caster<orbiquant::DoubleArray> {
    using type = orbiquant::DoubleArray;

    bool load(handle src, bool convert) {
        if (!convert && !type::check_(src)) return false;
        return orbiquant::load_array_argument<double, array::c_style | array::forcecast>(src, value);
    }

    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(type, handle_type_name<type>::name);
};

}  // namespace detail
}  // namespace pybind11
