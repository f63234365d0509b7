/*
 * Maps atomic numbers to positions in a calculator's species list, and checks or translates a
 * batch's atoms through that map. build_species_index builds the map and refuses a repeated entry.
 * check_batch_species runs that map over every atom, testing the sign before the lookup and naming
 * the first bad atom with its structure; validate_batch_species and checked_atom_species differ
 * only in whether they keep each atom's position. find_atom_species and atom_species_indices
 * translate a slice with an already built map and do no sign test.
 */
#include "core/species.hpp"

#include <stdexcept>
#include <string>

namespace orbiquant {

SpeciesIndex build_species_index(const std::vector<int>& species) {
    SpeciesIndex index;
    // A maximum load factor of 1 together with a reserve of the list size lets every entry go in
    // without a rehash.
    index.max_load_factor(1.0f);
    index.reserve(species.size());
    for (std::size_t i = 0; i < species.size(); ++i) {
        // emplace keeps the first occurrence and reports the repeat, so the first duplicate throws
        // before any atom is looked at.
        if (!index.emplace(species[i], static_cast<std::int32_t>(i)).second) {
            throw std::invalid_argument("species must not contain duplicates");
        }
    }
    return index;
}

namespace {

// The structure that holds atom i, or -1 when no structure does (offsets are not validated here:
// the first structure whose range holds i is named).
std::int64_t structure_of_atom(const StructureBatch& batch, std::int64_t i) {
    if (batch.offsets == nullptr) return -1;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        // A structure with equal offsets holds no atom, so the loop passes over it.
        if (batch.offsets[s] <= i && i < batch.offsets[s + 1]) return s;
    }
    return -1;
}

}  // namespace

std::string outside_species_message(const StructureBatch& batch, std::int64_t i) {
    std::string message = "batch contains an atomic number outside calculator species: " +
                          std::to_string(batch.numbers[i]) + " (atom " + std::to_string(i);
    const std::int64_t s = structure_of_atom(batch, i);
    // E.g. atom 1 with offsets {0, 2} gives " in structure 0)"; with no structures it gives ", in
    // no structure)".
    message += s < 0 ? ", in no structure)" : " in structure " + std::to_string(s) + ")";
    return message;
}

namespace {

// at(i, k) for every atom i with the position k of its number in `index`, after the checks.
template <class At>
SpeciesIndex check_batch_species(const StructureBatch& batch, const std::vector<int>& species, At&& at) {
    SpeciesIndex index = build_species_index(species);
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        const std::int32_t z = batch.numbers[i];
        // The sign comes first, so a non-positive number is refused even when species lists it.
        if (z <= 0) throw std::invalid_argument("atomic numbers must be positive");
        const auto it = index.find(z);
        if (it == index.end()) throw std::invalid_argument(outside_species_message(batch, i));
        at(i, it->second);
    }
    return index;
}

}  // namespace

SpeciesIndex validate_batch_species(const StructureBatch& batch, const std::vector<int>& species) {
    return check_batch_species(batch, species, [](std::int64_t, std::int32_t) {});
}

std::vector<std::int32_t> checked_atom_species(const StructureBatch& batch, const std::vector<int>& species) {
    // A negative n_atoms gives an empty vector, and the check loop then runs zero times.
    std::vector<std::int32_t> atom_species(static_cast<std::size_t>(batch.n_atoms > 0 ? batch.n_atoms : 0));
    check_batch_species(batch, species, [&](std::int64_t i, std::int32_t k) {
        atom_species[static_cast<std::size_t>(i)] = k;
    });
    return atom_species;
}

bool find_atom_species(const StructureBatch& batch, const SpeciesIndex& index, std::int64_t first,
                       std::int64_t count, std::int32_t* out) {
    bool all_found = true;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto it = index.find(batch.numbers[first + i]);
        // Once false, all_found stays false, but the loop goes on so all count entries of out are
        // written.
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
