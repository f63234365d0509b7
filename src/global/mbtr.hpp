#pragma once
// Many-body tensor representation: Gaussian-broadened histograms of atomic numbers (k1),
// pair distances (k2) or angles (k3), one block of grid_n bins per species combination,
// per structure or per atom.

#include <cstdint>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/compute_control.hpp"
#include "core/result_clearing.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {

enum class MbtrGeometry : int { atomic_number = 0, distance = 1, inverse_distance = 2, angle = 3, cosine = 4 };
enum class MbtrWeightingFunction : int { unity = 0, exponential = 1, inverse_square = 2, smooth_cutoff = 3 };
enum class MbtrNormalization : int { none = 0, l2 = 1, n_atoms = 2, valle_oganov = 3 };

struct MbtrParameters {
    std::vector<int> species;
    int geometry = 1;
    int weighting = 1;
    int normalization = 0;
    double grid_min = 0.0;
    double grid_max = 6.0;
    double grid_sigma = 0.1;
    int grid_n = 50;
    bool normalize_gaussians = true;
    double scale = 0.5;
    double threshold = 0.001;
    double r_cut = 6.0;
    double sharpness = 2.0;
    bool local = false;
};

// Blocks per row for the species count as passed, in checked arithmetic.
std::int64_t mbtr_block_count(const MbtrParameters& params);
// grid_n times the block count; std::invalid_argument for a negative grid_n, std::overflow_error
// when the count cannot be represented.
std::int64_t mbtr_column_count(const MbtrParameters& params);
// "MBTR grid_n must be at most 100000" and the bound of the row width, checked by compute_mbtr
// after the parameter rules.
void check_mbtr_bounds(const MbtrParameters& params);
// The weighting parameters under which no term of a geometry other than 0 could get a weight
// (or a finite one): r_cut not positive with weighting 2 or 3, sharpness not positive with
// weighting 3, a threshold above every exponential weight. std::invalid_argument.
void check_mbtr_weighting(const MbtrParameters& params);

double mbtr_weight(const MbtrParameters& params, double d1, double d2, double d3);
// Adds the broadened contribution of x with weight w to the grid_n bins starting at `bins`.
void mbtr_broaden(double* bins, const MbtrParameters& params, double x, double w);
void mbtr_normalize(double* row, std::int64_t width, const MbtrParameters& params, std::int64_t n_atoms,
                    const std::vector<double>& species_counts, double volume);
// The neighbour cutoff the parameters ask for.
double mbtr_neighbor_cutoff(const MbtrParameters& params);

// The result of a batch: rows n_atoms when local, else n_structures, of mbtr_column_count
// columns, every element summed into; parameters past their bounds size the (0, 0) placeholder,
// which compute_mbtr then refuses after its checks. Throws as mbtr_column_count does.
ResultShape mbtr_result_shape(const StructureBatch& batch, const MbtrParameters& params);

// Fills `out` (mbtr_result_shape).
void compute_mbtr(const StructureBatch& batch, const MbtrParameters& params, double* out, const ControlPtr& control);

}  // namespace orbiquant
