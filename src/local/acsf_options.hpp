#pragma once
// Options of the ACSF calculator: plain values with defaults, validated by the
// calculator that reads them.

#include <cstdint>
#include <vector>

namespace orbiquant {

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

}  // namespace orbiquant
