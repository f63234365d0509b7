/*
 * Each calculator has one option record. Each record is an aggregate with member defaults, so a
 * default-constructed record can be adjusted one field at a time. Vector and string fields start
 * empty. Nothing here checks ranges or consistency, so any field may hold any value until the
 * calculator that reads it validates it. Every record ends with num_threads, which defaults to 0.
 */
#pragma once
// Option records of the calculators: plain values with defaults, validated by the
// calculator that reads them.

#include <cstdint>
#include <string>
#include <vector>

namespace orbiquant {

// Scalar fields have numeric defaults. The basis lists (alphas, betas, radial grid, weights and
// values) and species_weights start empty.
struct SoapOptions {
    std::vector<int> species;
    double r_cut = 6.0;
    int n_max = 8;
    int l_max = 6;
    double sigma = 1.0;
    int radial_basis = 0;
    std::vector<double> alphas;
    std::vector<double> betas;
    std::vector<double> radial_grid;
    std::vector<double> radial_weights;
    std::vector<double> radial_values;
    int weighting_function = 0;
    bool weighting_has_w0 = false;
    bool weighting_has_function = false;
    double weighting_r0 = 1.0;
    double weighting_c = 1.0;
    double weighting_d = 0.0;
    double weighting_m = 1.0;
    double weighting_threshold = 0.01;
    double weighting_w0 = 1.0;
    std::vector<double> species_weights;
    int compression = 0;
    bool inner_average = true;
    bool outer_average = false;
    int num_threads = 0;
};

// The six bool switches default so that both radial and angular parts are included, neither is
// normalized, and self-interaction is excluded.
struct C00PSMlffOptions {
    std::vector<int> species;
    double r_cut = 6.0;
    int n_radial = 8;
    int l_max = 4;
    int cutoff_function = 0;
    bool include_radial = true;
    bool include_angular = true;
    bool normalize_radial = false;
    bool normalize_angular = false;
    bool super_vector = false;
    double radial_weight = 1.0;
    double angular_weight = 1.0;
    bool exclude_self_interaction = true;
    int num_threads = 0;
};

// The per-species lists from alpha_max through central_weight have no defaults and start empty.
struct SoapTurboOptions {
    std::vector<int> species;
    std::vector<int> alpha_max;
    std::vector<int> central_species;
    std::vector<double> atom_sigma_r;
    std::vector<double> atom_sigma_r_scaling;
    std::vector<double> atom_sigma_t;
    std::vector<double> atom_sigma_t_scaling;
    std::vector<double> amplitude_scaling;
    std::vector<double> central_weight;
    int l_max = 6;
    double rcut_hard = 5.0;
    double rcut_soft = 5.0;
    double nf = 1.0;
    int radial_enhancement = 0;
    int basis = 0;
    // Here compression is a string, while in SoapOptions it is an int.
    std::string compression;
    int num_threads = 0;
};

struct AcsfOptions {
    std::vector<int> species;
    double r_cut = 6.0;
    std::vector<double> g2_params;
    std::vector<double> g3_params;
    std::vector<double> g4_params;
    std::vector<double> g5_params;
    std::int64_t n_g2 = 0;
    std::int64_t n_g3 = 0;
    std::int64_t n_g4 = 0;
    std::int64_t n_g5 = 0;
    int num_threads = 0;
};

struct MtpOptions {
    std::vector<int> species;
    std::string potential_path;
    double min_dist = 0.0;
    double max_dist = 5.0;
    int radial_basis_size = 4;
    int radial_funcs_count = 1;
    int max_rank = 2;
    int num_threads = 0;
};

// The cutoffs and sizes that NepCalculator exposes are not fields of this record. Only the model
// path and the thread count are.
struct NepOptions {
    std::string model_path;
    int num_threads = 0;
};

}  // namespace orbiquant
