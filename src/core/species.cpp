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

}  // namespace orbiquant
