#pragma once
// Parameters shared by the Featomic descriptor functions, and their one check.

#include <cstdint>
#include <vector>

namespace orbiquant {

struct FeatomicParameters {
    std::vector<int> species;     // atomic numbers; position = species index
    double cutoff = 6.0;          // real-space neighbour cutoff
    double density_width = 0.3;   // Gaussian width of the atomic density
    std::int32_t max_radial = 6;  // max_radial + 1 radial functions
    std::int32_t max_angular = 4; // max_angular + 1 angular channels
    double k_cutoff = 2.5;        // reciprocal-space cutoff (LODE)
    std::int32_t exponent = 1;    // potential exponent (LODE)
    double radial_radius = 6.0;   // radius of the LODE radial basis
    std::int32_t num_threads = 0; // below 1: the default team
};

// The LODE basis radius of a call: `radial_radius` when positive, else (0, negative, NaN) the
// cutoff.
inline double featomic_radial_radius(double radial_radius, double cutoff) {
    return radial_radius > 0.0 ? radial_radius : cutoff;
}

// std::invalid_argument "invalid Featomic descriptor parameters: <field and rule>" at the first failing rule.
void validate_featomic_parameters(const FeatomicParameters& parameters);

}  // namespace orbiquant
