#pragma once
// The long-range (LODE) kind of compute_featomic_spherical.

#include <cstdint>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "featomic/featomic_parameters.hpp"

namespace orbiquant {

// Runs after the entry point's parameter and species checks and its reset; fills `out`
// (n_atoms rows of the expansion's feature count). `atom_species` holds the species
// index of every atom of the batch.
void compute_featomic_lode(const StructureBatch& batch, const FeatomicParameters& parameters,
                           const std::vector<std::int32_t>& atom_species, double* out, const ControlPtr& control);

}  // namespace orbiquant
