#include "core/species.hpp"

#include <stdexcept>

namespace orbiquant {

SpeciesIndex build_species_index(const std::vector<int>& species) {
    SpeciesIndex index;
    index.max_load_factor(1.0f);
    index.reserve(species.size());
    for (std::size_t i = 0; i < species.size(); ++i) {
        if (!index.emplace(species[i], static_cast<std::int32_t>(i)).second) {
            throw std::invalid_argument("species must not contain duplicates");
        }
    }
    return index;
}

void validate_batch_species(const StructureBatch& batch, const std::vector<int>& species) {
    const SpeciesIndex index = build_species_index(species);
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        const std::int32_t z = batch.numbers[i];
        if (z <= 0) throw std::invalid_argument("atomic numbers must be positive");
        if (index.find(z) == index.end()) {
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        }
    }
}

bool find_atom_species(const StructureBatch& batch, const SpeciesIndex& index, std::int64_t first,
                       std::int64_t count, std::int32_t* out) {
    bool all_found = true;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto it = index.find(batch.numbers[first + i]);
        all_found = all_found && it != index.end();
        out[i] = it != index.end() ? it->second : -1;
    }
    return all_found;
}

void atom_species_indices(const StructureBatch& batch, const SpeciesIndex& index, std::int64_t first,
                          std::int64_t count, std::int32_t* out) {
    if (!find_atom_species(batch, index, first, count, out)) {
        throw std::invalid_argument("batch contains an atomic number outside calculator species");
    }
}

std::vector<std::int32_t> atom_species_indices(const StructureBatch& batch, const SpeciesIndex& index) {
    std::vector<std::int32_t> atom_species(static_cast<std::size_t>(batch.n_atoms));
    atom_species_indices(batch, index, 0, batch.n_atoms, atom_species.data());
    return atom_species;
}

}  // namespace orbiquant
