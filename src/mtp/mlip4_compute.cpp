/*
 * Builds one atom's MLIP-4 descriptor row. Each usable neighbour's squared distance goes through
 * the pair's radial basis. The B basis values are combined with that species pair's coefficient
 * block into R radial functions. Each leaf monomial of the unit direction, weighted by its radial
 * function, is summed into scratch.leaves. The output nodes are then read through mtp4_node_value,
 * which shares scratch.values and scratch.done across all outputs of the row. Every buffer is
 * reset at the start of each call, so one Mtp4AtomScratch can serve atom after atom.
 */
#include "mtp/mlip4_compute.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "mtp/mlip4_plan.hpp"

namespace orbiquant {

void mtp4_atom_row(const NativeMtp4ModelData& model, const NeighborView& view, std::int64_t row,
                   const std::int32_t* atom_species, std::int32_t centre_species, double* out, Mtp4AtomScratch& scratch) {
    const std::size_t nodes = model.eval_nodes.size();
    const std::int64_t S = model.species_count, R = model.radial_funcs_count, B = model.radial_basis.basis_size;
    scratch.leaves.assign(nodes, 0.0);
    scratch.values.assign(nodes, 0.0);
    scratch.done.assign(nodes, 0);
    scratch.basis.assign(static_cast<std::size_t>(B), 0.0);
    scratch.radial.assign(static_cast<std::size_t>(R), 0.0);
    if (centre_species < 0) throw std::invalid_argument("batch contains an atomic number outside MLIP-4 species_order");
    const Mtp4RadialBasis& basis = model.radial_basis;
    const double scaling = model.scaling;
    const std::size_t leaf_count = model.leaf_monomials.size();
    for (std::int64_t k = 0; k < view.count; ++k) {
        if (is_self_neighbor(view.neighbors, view.shifts, static_cast<std::uint64_t>(k), row)) continue;
        const std::int32_t js = atom_species[view.neighbors[k]];
        if (js < 0) continue;
        const double d2 = view.distances_squared[k];
        // The max keeps a slightly negative squared distance out of the square root. r <= 0 then
        // drops coincident entries, which would make w = 1 / r infinite. A neighbour exactly at
        // max_dist is kept.
        const double r = std::sqrt(std::max(d2, 0.0));
        if (r <= 0.0 || r > basis.max_dist) continue;
        basis.evaluate(centre_species, js, scratch.basis.data(), d2);
        // Coefficients are laid out as [centre species][neighbour species][R][B]. For example, S =
        // 3, R = 1 and B = 1 put centre 0 with neighbour 1 at offset 1.
        const double* coeffs = model.params.data() + ((S * centre_species + js) * R) * B;
        for (std::int64_t mu = 0; mu < R; ++mu) {
            double f = 0.0;
            for (std::int64_t b = 0; b < B; ++b) f += (scratch.basis[b] * coeffs[mu * B + b]) * scaling;
            scratch.radial[mu] = f;
        }
        const double w = 1.0 / r;
        const double ux = view.vectors[3 * k] * w, uy = view.vectors[3 * k + 1] * w, uz = view.vectors[3 * k + 2] * w;
        for (std::size_t l = 0; l < leaf_count; ++l) {
            const Mtp4LeafMonomial& m = model.leaf_monomials[l];
            if (m.c >= 2) continue;  // read through its linear-combination node
            double v = 1.0;
            for (std::int32_t i = 0; i < m.a; ++i) v *= ux;
            for (std::int32_t i = 0; i < m.b; ++i) v *= uy;
            if (m.c == 1) v *= uz;
            // Leaf l accumulates into slot l of leaves, matching the evaluation nodes, which begin
            // with the leaf monomials.
            scratch.leaves[l] += v * scratch.radial[m.mu];
        }
    }
    const std::size_t outputs = model.outputs.size();
    for (std::size_t o = 0; o < outputs; ++o) {
        out[o] = mtp4_node_value(model, model.outputs[o], scratch.leaves, scratch.values.data(), scratch.done.data());
    }
}

}  // namespace orbiquant
