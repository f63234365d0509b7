#pragma once
// The NEP model text file: element list, cutoffs, basis sizes, angular orders, the
// descriptor coefficients of every type pair and the per-column scales. The network
// parameters are counted and skipped; only the descriptor part is kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orbiquant {

// Number of optional invariant blocks after the three-body ones: four-body, five-body,
// then the mixed-order triples (1, 1, 2), (1, 2, 3), (2, 3, 3), (1, 3, 4).
constexpr int nep_angular_flag_count = 6;

struct NepModel {
    std::string model_path;
    std::int32_t version = 0;
    std::int32_t n_types = 0;
    std::int32_t n_max_radial = 0;
    std::int32_t n_max_angular = 0;
    std::int32_t basis_size_radial = 0;
    std::int32_t basis_size_angular = 0;
    std::int32_t l_max = 0;
    std::int32_t angular_block_count = 0;
    bool angular_flags[nep_angular_flag_count] = {false, false, false, false, false, false};
    std::int32_t descriptor_dimension = 0;
    double radial_cutoff = 0.0;
    double angular_cutoff = 0.0;
    std::vector<std::int32_t> species;
    std::vector<double> type_radial_cutoffs;
    std::vector<double> type_angular_cutoffs;
    std::vector<double> radial_coefficients;   // file order
    std::vector<double> angular_coefficients;  // file order
    // One type pair's coefficients contiguous, channel by channel: (p (n + 1) + n) (K + 1) + k.
    std::vector<double> pair_radial_coefficients;
    std::vector<double> pair_angular_coefficients;
    std::vector<double> pair_radial_cutoffs;   // n_types^2
    std::vector<double> pair_angular_cutoffs;  // n_types^2
    std::vector<double> descriptor_scales;     // descriptor_dimension
    std::unordered_map<std::int32_t, std::int32_t> type_index_by_number;
};

// What the reader accepts at most; a file or a line beyond them is refused before parsing.
struct NepReadLimits {
    std::uint64_t max_file_bytes = std::uint64_t(1) << 30;
    std::uint64_t max_line_bytes = std::uint64_t(1) << 26;
};

// Reads and checks the model file; std::runtime_error when it cannot be opened,
// std::invalid_argument for format errors, std::overflow_error for sizes.
std::shared_ptr<const NepModel> load_nep_model(const std::string& path, const NepReadLimits& limits = {});

// The same from text already in memory; `path` is only recorded in the model.
std::shared_ptr<const NepModel> parse_nep_model(std::string_view text, const std::string& path,
                                                const NepReadLimits& limits = {});

// Whole-token numbers, independent of the process locale; "invalid <what>: <token>" on failure.
std::int32_t parse_nep_int(std::string_view token, const char* what);
double parse_nep_double(std::string_view token, const char* what);

// a * b, or std::overflow_error "NEP <what> is too large".
std::uint64_t checked_nep_product(std::uint64_t a, std::uint64_t b, const char* what);

// Atomic number (1 .. 94) of a chemical symbol, matched exactly; 0 when unknown.
std::int32_t nep_atomic_number(std::string_view symbol);

}  // namespace orbiquant
