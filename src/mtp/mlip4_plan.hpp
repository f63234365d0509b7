#pragma once
// Planning and compilation of MLIP-4 bases: every basis function's contraction graph is
// split, recursively, into two halves with memoised canonical forms; the trees become an
// evaluation graph of leaf monomials and sums of products, whose scalar nodes are the
// descriptors. With orthonormalisation requested, linearly dependent nodes are found by an
// exact (quad-double) elimination of their Gram matrix and give no descriptor.

#include <cstdint>
#include <vector>

#include "mtp/mlip4_model.hpp"

namespace orbiquant {

// Bounds that keep planning and evaluation finite: the split search is exponential in the
// vertices, and a tensor of rank r has 3^r components.
constexpr int mtp4_max_basis_vertices = 8;
constexpr int mtp4_max_tensor_rank = 12;
constexpr std::int64_t mtp4_max_eval_nodes = std::int64_t(1) << 20;
constexpr std::int64_t mtp4_max_eval_products = std::int64_t(1) << 24;

struct Mtp4SplitResult {
    Mtp4BasisKey left;
    Mtp4BasisKey right;
    std::vector<std::int32_t> vertex_order;
};

// The budgets count the permutations tried and the expansion steps (none when null).
Mtp4TreeNode* add_basis_function(NativeMtp4ModelData& model, const Mtp4BasisKey& key, Mtp4WorkBudget* budget = nullptr);
Mtp4SplitResult split_basis_graph(const Mtp4BasisKey& key, const std::vector<std::int32_t>& split,
                                  Mtp4WorkBudget* budget = nullptr);
std::vector<std::int32_t> canonical_vertex_order(Mtp4BasisKey& key, Mtp4WorkBudget* budget = nullptr);

void compile_mtp4_plan(NativeMtp4ModelData& model, Mtp4WorkBudget* gram_budget = nullptr);

// Value of evaluation node `node` for one atom, memoised in values / done (one entry per node).
double mtp4_node_value(const NativeMtp4ModelData& model, std::int32_t node, const std::vector<double>& leaf_values,
                       double* values, char* done);

}  // namespace orbiquant
