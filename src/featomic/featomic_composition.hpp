#pragma once
// The Featomic functions over atoms: species compositions and sorted neighbour distances.

#include <cstdint>
#include <vector>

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

}  // namespace orbiquant
