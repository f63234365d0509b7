#pragma once
// Descriptors of one atom from a compiled MLIP-4 model: radial functions of every
// neighbour, leaf monomials summed over the neighbours, then the evaluation graph read
// lazily, once per node, for the output nodes only.

#include <cstdint>
#include <vector>

#include "core/neighbor_list.hpp"
#include "core/thread_scratch.hpp"
#include "mtp/mlip4_model.hpp"

namespace orbiquant {

// Per-thread buffers, sized by the model and reused from atom to atom.
struct Mtp4AtomScratch {
    std::vector<double> leaves;  // one per evaluation node; the leaf monomials come first
    std::vector<double> basis;   // B
    std::vector<double> radial;  // R
    std::vector<double> values;  // node memo
    std::vector<char> done;

    std::size_t capacity_bytes() const { return scratch_bytes(leaves, basis, radial, values, done); }
};

// Row of len(outputs) values for the centre whose list row is `row` and whose species
// position is `centre_species`; atom_species maps a neighbour entry to its species position
// (-1 outside the calculator's species). std::invalid_argument "batch contains an atomic
// number outside MLIP-4 species_order" for a centre outside them.
void mtp4_atom_row(const NativeMtp4ModelData& model, const NeighborView& view, std::int64_t row,
                   const std::int32_t* atom_species, std::int32_t centre_species, double* out, Mtp4AtomScratch& scratch);

}  // namespace orbiquant
