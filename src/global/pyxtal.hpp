#pragma once
// Per-atom SO(3) power spectrum (kind 0) and SO(4) bispectra (kinds 1 to 3; any other kind
// behaves as 2) of the neighbour density.

#include <cstdint>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/compute_control.hpp"
#include "core/result_clearing.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {

enum class PyxtalKind : int { so3_power_spectrum = 0, so4_bispectrum_z = 1, so4_bispectrum = 2, snap_bispectrum = 3 };
enum class BispectrumDiagonal : int { full = 0, j1_equals_j2 = 1, all_equal = 2, j_at_least_j1 = 3 };

struct PyxtalParameters {
    int kind = 0;
    int n_max = 3;
    int l_max = 3;
    bool weight_on = false;
    bool normalize_u = false;
    int twojmax = 3;
    int diagonal = 3;
    double cutoff = 3.5;
    double alpha = 2.0;
    double weight_scale = 1.0;
    double rfac0 = 1.0;
    double rmin0 = 0.0;
    double rcutfac = 1.0;
    std::vector<double> neighbor_weights;
    std::vector<double> neighbor_radii;
};

struct BispectrumIndex {
    std::int32_t j1, j2, j;
};

// Doubled angular momentum bound J of a bispectrum kind.
std::int64_t bispectrum_twice_j(const PyxtalParameters& params);
std::vector<BispectrumIndex> build_bispectrum_index_list(std::int64_t J, int diagonal, bool snap);
// Length of that list without building it; std::overflow_error past a column count no result
// could hold.
std::int64_t bispectrum_index_count(std::int64_t J, int diagonal, bool snap);
// Features per atom (F) for the parameters, in checked arithmetic. Kind 0 with l_max below -1
// gives a negative shape, refused with the message of a negative l_max.
std::int64_t pyxtal_feature_count(const PyxtalParameters& params);

// The bounds of the options that size the tables: "PyXtal n_max must be at most 50", ...
// (checked by compute_pyxtal after the parameter rules).
void check_pyxtal_bounds(const PyxtalParameters& params);

// <j1/2, m1 - j1/2; j2/2, m2 - j2/2 | j/2, M> for doubled momenta.
double clebsch_gordan(int j1, int j2, int j, int m1, int m2);

// Modified spherical Bessel functions i_0 .. i_lmax at x >= 0 into `out`; `scaled` gives
// i_l(x) e^(-x) instead, finite for every x.
void modified_spherical_bessel(int l_max, double x, bool scaled, double* out);

// The result of a batch: n_atoms rows of pyxtal_feature_count columns, every element summed into;
// parameters past their bounds size the (0, 0) placeholder, which compute_pyxtal then refuses
// after its checks. Throws as pyxtal_feature_count does.
ResultShape pyxtal_result_shape(const StructureBatch& batch, const PyxtalParameters& params);

// Fills `out` (pyxtal_result_shape).
void compute_pyxtal(const StructureBatch& batch, const PyxtalParameters& params, double* out,
                    const ControlPtr& control);

}  // namespace orbiquant
