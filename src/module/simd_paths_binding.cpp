// For tests and benchmarks: the SIMD paths this processor runs, and forcing one of them, so that
// the Python tests run every copy of every kernel this machine has.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cpu_features.hpp"
#include "module/registration.hpp"
#include <pybind11/stl.h>

namespace orbiquant {

namespace py = pybind11;

namespace {

constexpr SimdPath kPaths[] = {SimdPath::generic, SimdPath::avx, SimdPath::avx2, SimdPath::avx512};

std::vector<std::string> supported_simd_paths() {
    std::vector<std::string> names;
    for (SimdPath path : kPaths)
        if (simd_path_supported(path)) names.emplace_back(simd_path_name(path));
    return names;
}

// A path by its name, forced; None lifts the forcing.
void force_simd_path_named(const std::optional<std::string>& name) {
    if (!name) {
        clear_forced_simd_path();
        return;
    }
    for (SimdPath path : kPaths) {
        if (*name == simd_path_name(path)) {
            force_simd_path(path);
            return;
        }
    }
    throw std::invalid_argument("unknown SIMD path");
}

}  // namespace

void register_simd_paths(py::module_& m) {
    m.def("_simd_paths", &supported_simd_paths);
    m.def("_simd_path", [] { return std::string(simd_path_name(active_simd_path())); });
    m.def("_force_simd_path", &force_simd_path_named, py::arg("path"));
}

}  // namespace orbiquant
