#pragma once
// Options of the SOAP calculator: plain values with defaults, validated by the
// calculator that reads them.

#include <vector>

namespace orbiquant {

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

}  // namespace orbiquant
