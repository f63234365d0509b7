#pragma once
// Radial bases of MLIP-4 potentials: B functions of the interatomic distance that the
// radial functions combine linearly. Four classes; the recurrence tables are built once at
// load time and evaluate() only reads them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mtp/mlip4_json.hpp"

namespace orbiquant {

struct Mtp4RadialBasis {
    std::string class_name;
    std::int32_t basis_size = 0;
    double min_dist = 0.0;
    double max_dist = 0.0;
    double max_dist_sq = 0.0;
    double inner_cutoff_sq = 0.0;
    double exponent_factor = 0.0;
    double normaliser = 0.0;
    std::vector<std::array<double, 3>> recurrence;  // (a, b, c) per row
    std::vector<double> vdw_params;                 // [p0, p1, rho_0, rho_1, ...]

    // Writes the basis_size values at squared distance r_squared for centre species
    // species_i and neighbour species species_j (only the damped class reads them).
    void evaluate(int species_i, int species_j, double* out, double r_squared) const;
};

// The class-specific members of the basis object `params` (basis_size already read) and the
// derived constants; std::invalid_argument with the loader's messages.
void build_mtp4_radial_basis(const std::string& class_name, std::int32_t basis_size, const Mlip4JsonValue& params,
                             Mtp4RadialBasis& basis);

// N(Z) and the recurrence rows of the C-infinity class at ratio Z = min_dist / max_dist,
// from their even Chebyshev series in 1.25 Z (valid for 0 <= Z <= 0.8).
double mtp4_cinf_normaliser(double theta);
std::array<double, 3> mtp4_cinf_row(int row, double theta);

// Built-in rows of the Vdw class (row 0 unused).
constexpr int mtp4_vdw_table_rows = 22;
extern const double mtp4_vdw_table[mtp4_vdw_table_rows][3];

constexpr int mtp4_max_radial_basis_size = 21;

}  // namespace orbiquant
