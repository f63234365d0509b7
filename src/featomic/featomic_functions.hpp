#pragma once
// The small Featomic functions: species compositions, sorted neighbour distances and
// the pair table of a neighbour list.

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "featomic/featomic_parameters.hpp"

namespace orbiquant {

// Columns of the sorted-distance rows: max_neighbors per species, or max_neighbors.
// std::overflow_error when the product cannot be represented; a negative width (from a
// negative max_neighbors) is refused with "negative dimensions are not allowed".
std::int64_t featomic_sorted_distances_width(std::int64_t max_neighbors, std::int64_t n_species,
                                             bool separate_neighbor_types);

// Everything after the result (rows of len(species) values, zero-filled here) is allocated.
void compute_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int>& species,
                                         bool per_system, double* out, const ControlPtr& control);

// `parameters` carries species, cutoff and num_threads; `out` holds n_atoms rows of
// featomic_sorted_distances_width values and is zero-filled here.
void compute_featomic_sorted_distances(const StructureBatch& batch, const FeatomicParameters& parameters,
                                       std::int64_t max_neighbors, bool separate_neighbor_types, double* out,
                                       const ControlPtr& control);

// Nine doubles per kept pair: i, j, three shifts, the pair vector, the distance.
struct FeatomicPairList {
    std::vector<double> pairs;
    std::vector<std::int64_t> pair_offsets;  // leading 0, then the row count after each structure
};

constexpr std::int64_t featomic_pair_columns = 9;

// The pair fields of one neighbour entry, written to `row` (nine doubles).
inline void write_featomic_pair(double* row, std::int64_t i, std::int32_t j, const std::int32_t* shift,
                                const double* vector, double d2) {
    row[0] = static_cast<double>(i);
    row[1] = static_cast<double>(j);
    row[2] = static_cast<double>(shift[0]);
    row[3] = static_cast<double>(shift[1]);
    row[4] = static_cast<double>(shift[2]);
    row[5] = vector[0];
    row[6] = vector[1];
    row[7] = vector[2];
    row[8] = d2 > 0.0 ? std::sqrt(d2) : 0.0;
}

// Caller-owned destination of a pair table: nine doubles per pair, then n_structures + 1
// offsets.
struct FeatomicPairArrays {
    double* pairs;
    std::int64_t* pair_offsets;
};

// Gives the destination for `pairs` kept pairs; called once, on the calling thread, after the
// pairs are counted and before any is written.
using FeatomicPairAllocator = std::function<FeatomicPairArrays(std::int64_t pairs)>;

// The pair table written straight into the arrays `allocate` provides, the structures in
// parallel: every row lies where the walk in structure order would have put it.
void compute_featomic_pair_list_to(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                   bool self_pairs, const ControlPtr& control, const FeatomicPairAllocator& allocate);

FeatomicPairList compute_featomic_pair_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                            bool self_pairs, const ControlPtr& control);

}  // namespace orbiquant
