#pragma once
// Exact inner products of MLIP-4 evaluation nodes (Gram entries) as sphere integrals in
// quad-double arithmetic, and the elimination that flags linearly dependent nodes.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "mtp/mlip4_model.hpp"
#include "mtp/mlip4_quad.hpp"

namespace orbiquant {

using Mtp4Exponents = std::array<std::int32_t, 3>;
using Mtp4SpherePolynomial = std::map<Mtp4Exponents, Mtp4Quad>;

// Inner nodes of one class (same label counts and rank parities) beyond this are refused
// with the same message: the elimination keeps its factor per class.
constexpr std::int64_t mtp4_max_orth_class = 2048;

Mtp4Quad basis_gram_entry(const Mtp4NodeGraph& a, const Mtp4NodeGraph& b, Mtp4WorkBudget& budget);
Mtp4Quad integrate_contraction_graph(std::int32_t n, std::vector<std::int32_t> entries,
                                     std::vector<Mtp4Exponents> exponents, Mtp4WorkBudget& budget);
Mtp4Quad multi_integrate_sq(const std::vector<Mtp4Exponents>& factors, Mtp4WorkBudget& budget);
Mtp4SpherePolynomial reduce_sphere_monomial(const Mtp4Exponents& e, std::map<Mtp4Exponents, Mtp4SpherePolynomial>& memo);

// The pivots D of the elimination, one per entry of model.node_graphs.
std::vector<Mtp4Quad> mtp4_gram_pivots(const NativeMtp4ModelData& model, Mtp4WorkBudget& budget);

// True for a pivot that marks its node linearly dependent on the earlier ones: |D| < 1e-20,
// compared in quad-double.
bool mtp4_pivot_is_dependent(const Mtp4Quad& pivot);

// Sets model.dependent from the elimination of the Gram matrix of model.node_graphs.
void mtp4_mark_dependent(NativeMtp4ModelData& model, Mtp4WorkBudget& budget);

}  // namespace orbiquant
