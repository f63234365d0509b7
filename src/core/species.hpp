#pragma once
// Atomic number to position in a calculator's species list.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/structure_batch.hpp"

namespace orbiquant {

using SpeciesIndex = std::unordered_map<std::int32_t, std::int32_t>;

// Throws "species must not contain duplicates" for a repeated entry.
SpeciesIndex build_species_index(const std::vector<int>& species);

// "batch contains an atomic number outside calculator species: <Z> (atom <i> in structure <s>)".
std::string outside_species_message(const StructureBatch& batch, std::int64_t i);

// Every atom of the arrays must have a positive atomic number found in `species`. Returns the
// index of `species`.
SpeciesIndex validate_batch_species(const StructureBatch& batch, const std::vector<int>& species);

// The same check, returning the species index of every atom (one pass over the atoms).
std::vector<std::int32_t> checked_atom_species(const StructureBatch& batch, const std::vector<int>& species);

// Species index of atoms [first, first + count) of the batch into out[0 .. count), -1 for an
// atom whose number `index` lacks; false when there was such an atom.
bool find_atom_species(const StructureBatch& batch, const SpeciesIndex& index, std::int64_t first,
                       std::int64_t count, std::int32_t* out);

// The same, refusing an atom whose number `index` lacks with "batch contains an atomic number
// outside calculator species".
void atom_species_indices(const StructureBatch& batch, const SpeciesIndex& index, std::int64_t first,
                          std::int64_t count, std::int32_t* out);

// atom_species_indices of every atom of the batch.
std::vector<std::int32_t> atom_species_indices(const StructureBatch& batch, const SpeciesIndex& index);

}  // namespace orbiquant
