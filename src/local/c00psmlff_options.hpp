#pragma once
// Options of the D00OZ-IZOD calculator: plain values with defaults, validated by the
// calculator that reads them.

#include <vector>

namespace orbiquant {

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

}  // namespace orbiquant
