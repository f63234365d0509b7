#pragma once
// Options of the MTP calculator: plain values with defaults, validated by the
// calculator that reads them.

#include <string>
#include <vector>

namespace orbiquant {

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

}  // namespace orbiquant
