/*
 * Turns an MLIP-4 radial basis JSON object into an Mtp4RadialBasis and evaluates its basis_size
 * values at a squared distance. build_mtp4_radial_basis picks a branch by class name, reads and
 * checks that class's members, and precomputes what evaluate reads: squared cutoffs, the Cinf
 * exponent factor and normaliser, and the three-term recurrence rows. Those rows come from the
 * built-in Vdw table or from the Cinf Chebyshev series. evaluate branches on the same name and
 * relies on the constants the builder set for it.
 */
#include "mtp/mlip4_radial.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orbiquant {
namespace {

#include "mtp/mlip4_cinf_tables.inc"

constexpr double vdw_normaliser = 102.29506754983308;
constexpr double euler_e = 2.718281828459045;
const double default_vdw_damped_params[4] = {-0.33528, 2.86229, 1.001, 1.452};

// Sums terms[0..25] weighted by cos(2 l theta), so terms must hold at least 26 coefficients; at
// theta = 0 every cosine is 1 and the result is their plain sum.
double chebyshev_even_series(const double* terms, double theta) {
    double sum = 0.0;
    for (int l = 25; l >= 0; --l) sum += std::cos(2.0 * l * theta) * terms[l];
    return sum;
}

}  // namespace

// Row k is the (a, b, c) step that yields value k + 1 from values k and k - 1; the Vdw evaluation
// starts that step at k = 1, so it reads rows 1..basis_size - 2.
const double mtp4_vdw_table[mtp4_vdw_table_rows][3] = {
    {0.0, 0.0, 0.0},
    {8.872487187883284, -0.5422673965908963, 0.0},
    {6.792512682983876, -0.5091137723402054, -0.11270796776868278},
    {5.972002400505755, -0.49087114241565555, -0.14722092496126352},
    {5.530598320075912, -0.48035575337826497, -0.16744802378433613},
    {5.255319423424717, -0.4740985766689242, -0.1808122633621807},
    {5.067596302630623, -0.47032060045247903, -0.19028339087109822},
    {4.9315709616362255, -0.46805169339824887, -0.19733221438355172},
    {4.82855147527615, -0.46673400566672774, -0.2027751415885972},
    {4.74785129937756, -0.4660322465482525, -0.2071014475294185},
    {4.682927545738707, -0.46573736030877994, -0.21062159215708787},
    {4.629555818318056, -0.4657149683071808, -0.21354163399558965},
    {4.584890170484104, -0.46587647915647734, -0.21600344379545805},
    {4.546945216517202, -0.4661622475210167, -0.2181077327517342},
    {4.514294869328139, -0.4665314145160493, -0.21992787517373352},
    {4.4858890321049545, -0.466955593424251, -0.22151853809869307},
    {4.460937755716289, -0.46741484165219815, -0.22292125214046166},
    {4.438835621855327, -0.4678950315618141, -0.22416811324448324},
    {4.419110980184993, -0.46838609928224884, -0.22528430543278916},
    {4.401391023970225, -0.4688808571975269, -0.2262898588616433},
    {4.385377236254711, -0.4693741757292287, -0.2272008995687825},
    {4.370827791102051, -0.46986241150681984, -0.2280305538444488},
};

double mtp4_cinf_normaliser(double theta) { return chebyshev_even_series(mtp4_cinf_U, theta); }

std::array<double, 3> mtp4_cinf_row(int row, double theta) {
    return {chebyshev_even_series(mtp4_cinf_T[row][0], theta), chebyshev_even_series(mtp4_cinf_T[row][1], theta),
            chebyshev_even_series(mtp4_cinf_T[row][2], theta)};
}

// class_name and basis_size are stored before any check, so a throw leaves basis partly filled.
// Keys are read before validation, so a missing or non-numeric key is reported ahead of a size or
// range error.
void build_mtp4_radial_basis(const std::string& class_name, std::int32_t basis_size, const Mlip4JsonValue& params,
                             Mtp4RadialBasis& basis) {
    basis.class_name = class_name;
    basis.basis_size = basis_size;
    // The match is case-sensitive; any other spelling falls through to the mindist/maxdist path
    // and fails there on a key or as an unsupported class.
    if (class_name == "RadialBasisVdwDamped") {
        basis.max_dist = json_number(json_get_member(params, "cutoff"));
        basis.min_dist = 0.0;
        // Without the key the four built-in values apply, which cover species 0 and 1, since
        // evaluate reads radii at index species + 2.
        if (const Mlip4JsonValue* given = params.find("params")) {
            for (const Mlip4JsonValue& v : json_elements(*given)) basis.vdw_params.push_back(json_number(v));
        } else {
            basis.vdw_params.assign(default_vdw_damped_params, default_vdw_damped_params + 4);
        }
        const char* bad = "invalid MLIP-4 RadialBasisVdwDamped parameters: ";
        // The size is checked before the cutoff, so size 0 with cutoff 0 reports the size.
        // max_dist_sq and recurrence stay unset because evaluate returns before reading them.
        if (!(basis_size == 1 || basis_size == 2)) {
            throw std::invalid_argument(std::string(bad) + "size must be 1 or 2");
        }
        if (!(basis.max_dist > 0.0)) throw std::invalid_argument(std::string(bad) + "cutoff must be positive");
        if (basis.vdw_params.size() < 2) {
            throw std::invalid_argument(std::string(bad) + "params must hold at least 2 values");
        }
        return;
    }
    // Both distances are read before the class is checked, so an unknown class without mindist
    // reports the missing key.
    basis.min_dist = json_number(json_get_member(params, "mindist"));
    basis.max_dist = json_number(json_get_member(params, "maxdist"));
    const std::string bad = "invalid MLIP-4 radial basis parameters: ";
    if (basis_size < 1 || basis_size > mtp4_max_radial_basis_size) {
        throw std::invalid_argument(bad + "size must be in 1.." + std::to_string(mtp4_max_radial_basis_size));
    }
    if (!(basis.min_dist >= 0.0)) throw std::invalid_argument(bad + "mindist must not be negative");
    if (!(basis.max_dist > basis.min_dist)) throw std::invalid_argument(bad + "maxdist must be greater than mindist");
    basis.max_dist_sq = basis.max_dist * basis.max_dist;
    // After the size check this is 1..21 zeroed rows; Chebyshev leaves them zero because its
    // evaluation uses no recurrence.
    basis.recurrence.assign(static_cast<std::size_t>(basis_size), {0.0, 0.0, 0.0});
    if (class_name == "RadialBasisCinf") {
        // Example: mindist 2 and maxdist 4 give z = 0.5 and theta = acos(0.625); z = 0 gives theta
        // = pi / 2.
        const double z = basis.min_dist / basis.max_dist;
        const double theta = std::acos(1.25 * z);
        // Beyond the series' range (Z > 0.8) every coefficient, and so every value, would be NaN.
        if (std::isnan(theta)) throw std::invalid_argument(bad + "RadialBasisCinf needs mindist <= 0.8 maxdist");
        // (z + 49) / 50 stays below 1 for every allowed z, so the cut lies inside max_dist; z =
        // 0.5 and maxdist 4 give 15.84, and an exponent factor of -1.5.
        basis.inner_cutoff_sq = (z + 49.0) * basis.max_dist_sq / 50.0;
        basis.exponent_factor = (1.0 - z * z) * (-2.0);
        for (int k = 0; k < basis_size; ++k) basis.recurrence[k] = mtp4_cinf_row(k, theta);
        basis.normaliser = mtp4_cinf_normaliser(theta);
    } else if (class_name == "RadialBasisVdw") {
        // Checked after the shared checks, so Vdw with size 22 and mindist 0 reports the size.
        if (!(basis.min_dist > 0.0)) throw std::invalid_argument("RadialBasisVdw requires mindist > 0");
        for (int k = 0; k < basis_size; ++k) {
            basis.recurrence[k] = {mtp4_vdw_table[k][0], mtp4_vdw_table[k][1], mtp4_vdw_table[k][2]};
        }
        basis.inner_cutoff_sq = basis.min_dist * basis.min_dist * 1.02;
    } else if (class_name != "RadialBasisChebyshev") {
        throw std::invalid_argument("unsupported native MLIP-4 radial basis JSON class");
    }
}

// out needs room for basis_size values; every branch writes all of them, the cut-off cases
// included.
void Mtp4RadialBasis::evaluate(int species_i, int species_j, double* out, double r_squared) const {
    const int n = basis_size;
    const double x = r_squared;
    if (class_name == "RadialBasisVdwDamped") {
        const std::size_t count = vdw_params.size();
        // Species i reads vdw_params[i + 2], so with four values only species 0 and 1 pass.
        if (species_i < 0 || species_j < 0 || static_cast<std::size_t>(species_i) + 2 >= count ||
            static_cast<std::size_t>(species_j) + 2 >= count) {
            throw std::invalid_argument("RadialBasisVdwDamped params do not cover MLIP-4 species");
        }
        const double radius = (vdw_params[species_i + 2] + vdw_params[species_j + 2]) * vdw_params[0] + vdw_params[1];
        const double q = radius * radius;
        // With x = r^2 this is 100 / (r^6 + radius^6), positive at any distance because there is
        // no cutoff; only size 2 writes the r^8 term.
        out[0] = 100.0 / (x * x * x + q * q * q);
        if (n == 2) out[1] = 100.0 / (x * x * x * x + q * q * q * q);
        return;
    }
    if (class_name == "RadialBasisChebyshev") {
        // The common factor (r - max_dist)^2 brings every value smoothly to zero at the cutoff.
        if (x >= max_dist_sq) {
            for (int k = 0; k < n; ++k) out[k] = 0.0;
            return;
        }
        const double r = std::sqrt(x);
        const double d = r - max_dist;
        out[0] = d * d;
        if (n >= 2) {
            // s maps [min_dist, max_dist] onto [-1, 1] without clamping, and the loop is the
            // Chebyshev recurrence carried with the factor d^2. Example: min 1, max 5 and r = 3
            // give d^2 = 4, s = 0 and values 4, 0, -4.
            const double s = (2.0 * r - (min_dist + max_dist)) / (max_dist - min_dist);
            out[1] = s * d * d;
            for (int k = 2; k < n; ++k) out[k] = 2.0 * s * out[k - 1] - out[k - 2];
        }
        return;
    }
    if (class_name == "RadialBasisVdw") {
        // The core test runs first, so a distance that passes both tests gets the core value.
        if (x <= inner_cutoff_sq) {
            out[0] = 2.5;
            for (int k = 1; k < n; ++k) out[k] = 0.0;
            return;
        }
        if (x >= max_dist_sq) {
            for (int k = 0; k < n; ++k) out[k] = 0.0;
            return;
        }
        // Outside the core t < 1 / 1.02, so t - 1 is negative and g lies in (0, 1).
        const double t = min_dist * min_dist / x;
        const double g = std::exp(1.0 / (t - 1.0));
        out[0] = 2.5 * std::pow(1.0 - euler_e * g, 3.0);
        if (n >= 2) out[1] = t * t * t * g * vdw_normaliser;
        for (int k = 1; k + 1 < n; ++k) {
            const std::array<double, 3>& row = recurrence[k];
            const double before = k == 1 ? 0.0 : out[k - 1];  // out[0] is the core term, not g_0
            out[k + 1] = row[0] * ((t + row[1]) * out[k] + row[2] * before);
        }
        return;
    }
    // RadialBasisCinf
    if (x >= inner_cutoff_sq) {
        for (int k = 0; k < n; ++k) out[k] = 0.0;
        return;
    }
    // Below the inner cutoff t < (z + 49) / 50 < 1, so 1 - t stays positive. The first value falls
    // to zero as t nears 1, and the recurrence starts with no previous value.
    const double t = x / max_dist_sq;
    out[0] = std::exp(exponent_factor / (1.0 - t)) * normaliser;
    for (int k = 0; k + 1 < n; ++k) {
        const std::array<double, 3>& row = recurrence[k];
        const double before = k == 0 ? 0.0 : out[k - 1];
        out[k + 1] = row[0] * ((t + row[1]) * out[k] + row[2] * before);
    }
}

}  // namespace orbiquant
