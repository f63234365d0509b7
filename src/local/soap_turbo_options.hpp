#pragma once
// Options of the SOAP-turbo calculator: plain values with defaults, validated by the
// calculator that reads them.

#include <string>
#include <vector>

namespace orbiquant {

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
    std::string compression;
    int num_threads = 0;
};

}  // namespace orbiquant
