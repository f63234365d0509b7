#pragma once
// The scaled NEP descriptor row of one atom: Chebyshev radial channels with a cosine
// cutoff, three-body angular invariants of orders 1 .. l_max, and the optional
// four-body, five-body and mixed-order blocks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/atom_index.hpp"
#include "core/neighbor_list.hpp"
#include "core/thread_scratch.hpp"
#include "nep/nep_model.hpp"

namespace orbiquant {

// Accumulated forms of the orders 1 .. 8 of one angular channel: order l starts at
// l^2 - 1 with A_l0, then A_l1, B_l1, ..., A_ll, B_ll.
constexpr int nep_angular_sum_size = 80;

struct NepAngularSums {
    double values[nep_angular_sum_size];
};

// Per-thread scratch of the kernel. prepare() sizes it for a model; storage is kept
// between atoms and calls, and only what the model's orders and flags use is held.
struct NepWorkspace {
    std::vector<double> radial_sums;             // n_max_radial + 1
    std::vector<NepAngularSums> angular_sums;    // n_max_angular + 1, none without angular blocks
    std::vector<double> angular_invariants;      // block-major: block b, channel n at b (n_max_angular + 1) + n
    std::vector<double> basis_values;            // radial basis functions of the current neighbour

    void prepare(const NepModel& model);
    std::size_t capacity_bytes() const {
        return scratch_bytes(radial_sums, angular_sums, angular_invariants, basis_values);
    }
};

// Writes all descriptor_dimension columns of output row `atom` of `out` for the atom of list row
// `centre`, whose neighbours' model types are types[neighbour index]. The list is one built
// without shifts; the workspace has been prepared for `model`. Throws nothing.
void compute_nep_atom_descriptor(const NepModel& model, const NeighborList& list, const std::int32_t* types,
                                 ListRow centre, BatchAtom atom, double* out, NepWorkspace& workspace) noexcept;

}  // namespace orbiquant
