#pragma once
// The loaded moment tensor potential: the fields of a text potential, or a wrapper of a
// JSON potential's compiled model. Filled once when a calculator is made, read-only after.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orbiquant {

// Compiled JSON potential; defined by its own loader.
struct NativeMtp4Model;

// A potential read from a file, MLIP-2 or MLIP-4 ("official" in the names of this type and of
// the calculator's official_* properties means just that).
struct OfficialMtpModel {
    bool is_mlip4 = false;
    std::shared_ptr<NativeMtp4Model> mlip4_model;
    std::int32_t species_count = 0;
    double scaling = 1.0;
    std::string radial_basis_type;
    double min_dist = 0.0;
    double max_dist = 0.0;
    std::int32_t radial_basis_size = 0;
    std::int32_t radial_funcs_count = 0;
    std::int32_t alpha_moments_count = 0;
    std::vector<std::array<std::int32_t, 4>> alpha_index_basic;  // {mu, a, b, c}
    std::vector<std::array<std::int32_t, 4>> alpha_index_times;  // {i, j, multiplier, k}
    std::vector<std::int32_t> alpha_moment_mapping;
    std::vector<double> radial_coeffs;  // ((i S + j) R + mu) B + k
};

}  // namespace orbiquant
