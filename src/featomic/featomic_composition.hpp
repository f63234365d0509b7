#pragma once
// The Featomic functions over atoms: species compositions and sorted neighbour distances.

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/result_clearing.hpp"
#include "core/structure_batch.hpp"
#include "featomic/featomic_parameters.hpp"

namespace orbiquant {

// Columns of the sorted-distance rows: max_neighbors per species, or max_neighbors.
// std::overflow_error when the product cannot be represented; a negative width (from a
// negative max_neighbors) is refused with "max_neighbors must be positive".
std::int64_t featomic_sorted_distances_width(std::int64_t max_neighbors, std::int64_t n_species,
                                             bool separate_neighbor_types);

// The composition result: a row of len(species) counts per structure (per_system) or per atom.
ResultShape featomic_atomic_composition_shape(const StructureBatch& batch, const std::vector<int>& species,
                                              bool per_system);

// Everything after the result (featomic_atomic_composition_shape; cleared by the driver) is allocated.
void compute_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int>& species,
                                         bool per_system, double* out, const ControlPtr& control);

// The sorted-distance result: n_atoms rows of featomic_sorted_distances_width values (which
// throws first), a block of an atom without neighbours of a species left at zero.
ResultShape featomic_sorted_distances_shape(const StructureBatch& batch, std::int64_t max_neighbors,
                                            std::int64_t n_species, bool separate_neighbor_types);

// `parameters` carries species, cutoff and num_threads; `out` holds featomic_sorted_distances_shape.
void compute_featomic_sorted_distances(const StructureBatch& batch, const FeatomicParameters& parameters,
                                       std::int64_t max_neighbors, bool separate_neighbor_types, double* out,
                                       const ControlPtr& control);

}  // namespace orbiquant
