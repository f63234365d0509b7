#include "module/bindings.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/block_cache.hpp"
#include "core/checked_math.hpp"

namespace orbiquant {

namespace {

[[noreturn]] void refuse_range(const py::handle value, const char* type_name) {
    throw py::value_error("integer array argument holds " + py::str(value).cast<std::string>() +
                          ", outside the range of " + type_name);
}

[[noreturn]] void refuse_fraction(const py::handle value) {
    throw py::value_error("integer array argument holds " + py::repr(value).cast<std::string>() +
                          ", which is not an integer");
}

// One real value: integral and inside the range (NaN and infinities are not integers).
void check_real(double v, std::int64_t lowest, std::int64_t highest, const char* type_name) {
    if (!(std::trunc(v) == v)) refuse_fraction(py::float_(v));
    // highest + 1 and lowest are powers of two, exact as doubles.
    if (!(v >= static_cast<double>(lowest) && v < static_cast<double>(highest) + 1.0)) {
        refuse_range(py::float_(v), type_name);
    }
}

void check_python_int(const py::handle value, std::int64_t lowest, std::int64_t highest, const char* type_name) {
    if (value < py::int_(lowest) || value > py::int_(highest)) refuse_range(value, type_name);
}

}  // namespace

py::object check_integer_values(py::handle source, std::int64_t lowest, std::int64_t highest,
                                const char* type_name) {
    const py::object unchanged = py::reinterpret_borrow<py::object>(source);
    const py::module_ np = py::module_::import("numpy");
    py::array values;
    try {
        values = np.attr("asarray")(source);
    } catch (const py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError)) throw;
        return unchanged;  // not array-like: the cast fails the same way
    }
    const char kind = values.dtype().kind();
    if (values.size() == 0 || kind == 'b') return unchanged;
    if (kind == 'i' || kind == 'u') {
        const int bits = highest > std::numeric_limits<std::int32_t>::max() ? 64 : 32;
        const int item_bits = 8 * static_cast<int>(values.itemsize());
        if (item_bits < bits || (kind == 'i' && item_bits == bits)) return unchanged;  // every value fits
        const py::object lo = values.attr("min")(), hi = values.attr("max")();
        check_python_int(py::int_(lo), lowest, highest, type_name);
        check_python_int(py::int_(hi), lowest, highest, type_name);
        return unchanged;
    }
    if (kind == 'c') {
        const py::array imag = values.attr("imag");
        if (py::bool_(np.attr("any")(imag.attr("__ne__")(0)))) {
            const py::object at = np.attr("flatnonzero")(imag)[py::int_(0)];
            refuse_fraction(values.attr("ravel")()[at].attr("item")());
        }
        values = values.attr("real");
    }
    if (kind == 'f' || kind == 'c') {
        const py::array whole = np.attr("trunc")(values).attr("__eq__")(values);
        if (!py::bool_(whole.attr("all")())) {
            const py::object at = np.attr("flatnonzero")(np.attr("logical_not")(whole))[py::int_(0)];
            refuse_fraction(values.attr("ravel")()[at].attr("item")());
        }
        check_real(py::float_(values.attr("min")()).cast<double>(), lowest, highest, type_name);
        check_real(py::float_(values.attr("max")()).cast<double>(), lowest, highest, type_name);
        return kind == 'c' ? py::object(values) : unchanged;  // complex: its real part is cast
    }
    if (kind == 'O') {
        // Python objects one by one: integers by their exact value, other numbers as reals.
        for (const py::handle item : py::iterable(values.attr("ravel")().attr("tolist")())) {
            if (PyIndex_Check(item.ptr())) {
                PyObject* exact = PyNumber_Index(item.ptr());
                if (exact == nullptr) {
                    PyErr_Clear();
                    return unchanged;
                }
                check_python_int(py::reinterpret_steal<py::object>(exact), lowest, highest, type_name);
            } else {
                PyObject* real = PyNumber_Float(item.ptr());
                if (real == nullptr) {
                    PyErr_Clear();
                    return unchanged;  // left to the cast, which refuses it
                }
                const double v = PyFloat_AsDouble(real);
                Py_DECREF(real);
                check_real(v, lowest, highest, type_name);
            }
        }
    }
    return unchanged;
}

StructureBatch structure_batch_from_arrays(const Int32Array& numbers, const DoubleArray& positions,
                                           const DoubleArray& cells, const Int32Array& pbc,
                                           const Int64Array& offsets) {
    const auto refuse = [](const char* rule) {
        throw std::invalid_argument(std::string("invalid StructureBatch array shapes: ") + rule);
    };
    if (numbers.ndim() != 1) refuse("numbers must be one-dimensional");
    if (positions.ndim() != 2 || positions.shape(1) != 3) refuse("positions must have shape (n_atoms, 3)");
    if (cells.ndim() != 3 || cells.shape(1) != 3 || cells.shape(2) != 3) {
        refuse("cells must have shape (n_structures, 3, 3)");
    }
    if (pbc.ndim() != 2 || pbc.shape(1) != 3) refuse("pbc must have shape (n_structures, 3)");
    if (offsets.ndim() != 1 || offsets.shape(0) < 1) refuse("offsets must be one-dimensional with at least one entry");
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

namespace {

// NumPy's data-memory handler, laid out as its C interface fixes it (version 1).
struct NumpyDataAllocator {
    void* ctx;
    void* (*malloc)(void* ctx, std::size_t size);
    void* (*calloc)(void* ctx, std::size_t nelem, std::size_t elsize);
    void* (*realloc)(void* ctx, void* ptr, std::size_t new_size);
    void (*free)(void* ctx, void* ptr, std::size_t size);
};
struct NumpyDataHandler {
    char name[127];
    std::uint8_t version;
    NumpyDataAllocator allocator;
};

void free_heap_block(void*, void* data, std::size_t) { std::free(data); }

// Freed blocks kept for the next arrays (see BlockCache): heap blocks below a huge page for
// loops over small structures, mapped huge pages for loops over large ones. Never destroyed:
// arrays may outlive the module.
BlockCache& small_blocks() {
    static BlockCache* cache =
        new BlockCache(std::size_t(64) << 10, HugePageBlocks::kPage, std::size_t(8) << 20, &free_heap_block);
    return *cache;
}
HugePageBlocks& huge_blocks() {
    static HugePageBlocks* blocks = new HugePageBlocks(std::size_t(64) << 20);
    return *blocks;
}

// Blocks of a huge page or more are mapped (huge_blocks); the others come from the C library's
// heap, and a kept one is that size or larger, which free and realloc accept alike.
void* huge_page_malloc(void*, std::size_t size) {
    if (size >= HugePageBlocks::kPage) return huge_blocks().allocate(size);
    if (void* kept = small_blocks().take(size)) return kept;
    return std::malloc(size);
}
void* huge_page_calloc(void*, std::size_t nelem, std::size_t elsize) { return std::calloc(nelem, elsize); }
void* huge_page_realloc(void*, void* ptr, std::size_t new_size) {
    if (huge_blocks().owns(ptr)) return huge_blocks().reallocate(ptr, new_size);
    return std::realloc(ptr, new_size);
}
void huge_page_free(void*, void* ptr, std::size_t) {
    if (ptr == nullptr) return;
    if (huge_blocks().owns(ptr)) {
        huge_blocks().release(ptr);
    } else if (!small_blocks().keep(ptr, malloc_usable_size(ptr))) {
        std::free(ptr);
    }
}

NumpyDataHandler huge_page_handler = {"orbiquant_huge_page", 1,
                                      {nullptr, huge_page_malloc, huge_page_calloc, huge_page_realloc,
                                       huge_page_free}};

using SetHandler = PyObject* (*)(PyObject*);

// NumPy's PyDataMem_SetHandler (C API slot 304, NumPy 1.22 and later) and our handler capsule,
// looked up once; null when the running NumPy has none.
struct HandlerApi {
    SetHandler set = nullptr;
    PyObject* capsule = nullptr;
};

const HandlerApi& handler_api() {
    static const HandlerApi api = [] {
        HandlerApi found;
        void** table = py::detail::npy_api::get().PyArray_RUNTIME_VERSION_ >= 0xf
                           ? static_cast<void**>(PyCapsule_GetPointer(
                                 py::detail::import_numpy_core_submodule("multiarray").attr("_ARRAY_API").ptr(),
                                 nullptr))
                           : nullptr;
        if (table == nullptr) {
            PyErr_Clear();
            return found;
        }
        found.capsule = PyCapsule_New(&huge_page_handler, "mem_handler", nullptr);  // kept for good
        if (found.capsule == nullptr) {
            PyErr_Clear();
            return found;
        }
        found.set = reinterpret_cast<SetHandler>(table[304]);
        return found;
    }();
    return api;
}

}  // namespace

HugePageArrays::HugePageArrays() : previous_(nullptr) {
    const HandlerApi& api = handler_api();
    if (api.set == nullptr) return;
    previous_ = api.set(api.capsule);
    if (previous_ == nullptr) PyErr_Clear();
}

HugePageArrays::~HugePageArrays() {
    if (previous_ == nullptr) return;
    PyObject* ours = handler_api().set(previous_);
    Py_DECREF(previous_);
    if (ours == nullptr) {
        PyErr_Clear();
    } else {
        Py_DECREF(ours);
    }
}

DenseResult make_dense_result(std::int64_t rows, std::int64_t cols) {
    std::int64_t elements = 0;
    if (rows < 0 || cols < 0 || !checked_mul(rows, cols, elements) ||
        elements > static_cast<std::int64_t>(PTRDIFF_MAX / sizeof(double))) {
        throw std::overflow_error("descriptor result is too large");
    }
    py::array_t<double> array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    double* data = array.mutable_data();
    return {std::move(array), data};
}

}  // namespace orbiquant

namespace orbiquant {

namespace {

// Threads of calls that run without the interpreter lock, and threads between their test of
// `interpreter_exiting` and holding the lock again: the exit waits for both (see below).
std::atomic<int> calls_without_lock{0};
std::atomic<int> threads_retaking{0};
std::atomic<bool> interpreter_exiting{false};
thread_local PyThreadState* released_state = nullptr;

PyThreadState* release_lock() {
    calls_without_lock.fetch_add(1, std::memory_order_seq_cst);
    return PyEval_SaveThread();
}

// Once the interpreter exits, taking the lock back would end the thread by unwinding it through
// frames that cannot be unwound: the thread waits here for the process to end instead, touching
// nothing more.
[[noreturn]] void wait_for_process_end() {
    for (;;) pause();
}

void retake_lock(PyThreadState* state) {
    threads_retaking.fetch_add(1, std::memory_order_seq_cst);
    calls_without_lock.fetch_sub(1, std::memory_order_seq_cst);
    if (interpreter_exiting.load(std::memory_order_seq_cst)) {
        threads_retaking.fetch_sub(1, std::memory_order_seq_cst);
        wait_for_process_end();
    }
    PyEval_RestoreThread(state);
    threads_retaking.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace

// state_ keeps the thread's outer released state (null outside any): a region released again
// inside a retaken one restores it at its end.
ReleasedInterpreterLock::ReleasedInterpreterLock() : state_(released_state) { released_state = release_lock(); }

ReleasedInterpreterLock::~ReleasedInterpreterLock() {
    PyThreadState* const state = released_state;
    released_state = state_;
    retake_lock(state);
}

RetakenInterpreterLock::RetakenInterpreterLock() { retake_lock(released_state); }

RetakenInterpreterLock::~RetakenInterpreterLock() { released_state = release_lock(); }

void stop_calls_at_interpreter_exit() {
    // The atexit callbacks run with the lock held and before the interpreter marks itself
    // finalising: every call from now on ends at its next check, and a thread that takes the lock
    // back later waits for the process end instead. A thread that tested the flag before it was
    // set is let through (the lock released for it) before the interpreter goes on.
    ComputeControl::stop_every_call();
    interpreter_exiting.store(true, std::memory_order_seq_cst);
    if (threads_retaking.load(std::memory_order_seq_cst) == 0 &&
        calls_without_lock.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    PyThreadState* state = PyEval_SaveThread();
    // Running calls end within moments of the stop; one that does not (a long step without
    // checks) is left running after two seconds rather than holding up the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (threads_retaking.load(std::memory_order_seq_cst) > 0 ||
           (calls_without_lock.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(state);
}

}  // namespace orbiquant
