/*
 * Builds small MLIP-4 models from basis keys and checks each stage of planning and compilation:
 * which split each tree node keeps, how canonical halves are shared between keys, how sphere
 * monomials reduce, the Gram entries of small graphs, the order of leaf monomials and the kinds of
 * inner nodes, the output values for a hand-built neighbourhood, and which functions
 * orthonormalisation drops. The compiled() helper prepares keys the way the loader does and calls
 * compile_mtp4_plan once, after every tree has been added. The last test rebuilds the pivots with
 * a plain LDL elimination of the whole Gram matrix and compares the two sets bit for bit.
 */
#include "mtp/mlip4_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mtp/mlip4_gram.hpp"

namespace orbiquant {
namespace {

// A key for n vertices holds n*(n+1) entries, so n is the root of n^2 + n = size. For example, 2
// entries give sqrt(9) = 3 and n = (3 - 1) / 2 = 1, 6 give n = 2 and 12 give n = 3; lround absorbs
// any rounding in sqrt.
Mtp4BasisKey key(std::vector<std::int32_t> entries) {
    Mtp4BasisKey k;
    k.entries = std::move(entries);
    k.n = static_cast<std::int32_t>(std::lround((std::sqrt(4.0 * k.entries.size() + 1.0) - 1.0) / 2.0));
    return k;
}

// The vertex count and entries come from the same key arithmetic; directions is passed through
// unchanged and is empty by default.
Mtp4NodeGraph graph(std::vector<std::int32_t> entries, std::vector<std::int32_t> directions = {}) {
    const Mtp4BasisKey k = key(entries);
    return {k.n, k.entries, std::move(directions)};
}

// Only the two leading components are added, so the comparisons below are made at double precision
// against small exact numbers.
double value(const Mtp4Quad& q) { return q.c[0] + q.c[1]; }

// A model planned and compiled from the given basis functions (sorted and unique, as the
// loader hands them over).
NativeMtp4ModelData compiled(std::vector<std::vector<std::int32_t>> basis, bool is_orth = false) {
    NativeMtp4ModelData m;
    m.is_orth = is_orth;
    for (auto& b : basis) m.basis_functions.push_back(key(b));
    // Sorting and removing duplicates means a key listed twice is planned once; every tree is
    // added before the single compile call.
    std::sort(m.basis_functions.begin(), m.basis_functions.end());
    m.basis_functions.erase(std::unique(m.basis_functions.begin(), m.basis_functions.end()), m.basis_functions.end());
    for (const Mtp4BasisKey& k : m.basis_functions) add_basis_function(m, k);
    compile_mtp4_plan(m);
    return m;
}

TEST(Mtp4Planner, SplitsVisitedInOrderAndTieBreaks) {
    // Three unconnected vertices: every split costs 0 and none of the halves is known, so the
    // first split visited, (0, 0, 1), stays.
    NativeMtp4ModelData a = compiled({{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    // at() throws for a key that was never planned, so this lookup also checks that the top-level
    // node exists.
    const Mtp4TreeNode& top = *a.tree_memo.at(key({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(top.split, (std::vector<std::int32_t>{0, 0, 1}));
    // Labels (0, 1, 1): with [0, 0] and the pair of label-1 vertices already planned, the split
    // (0, 1, 1) knows both halves and wins over the equal-cost earlier ones...
    const std::vector<std::int32_t> triple = {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    NativeMtp4ModelData b = compiled({{0, 0}, {1, 1, 0, 0, 0, 0}, triple});
    EXPECT_EQ(b.tree_memo.at(key(triple))->split, (std::vector<std::int32_t>{0, 1, 1}));
    // ... while with only the pair planned, (0, 0, 1) knows [1, 0] and (0, 1, 1) knows the
    // pair: a tie, and the earlier split stays.
    NativeMtp4ModelData c = compiled({{1, 1, 0, 0, 0, 0}, triple});
    EXPECT_EQ(c.tree_memo.at(key(triple))->split, (std::vector<std::int32_t>{0, 0, 1}));
    // Lower cost beats known halves: a contraction between vertices 1 and 2 makes (0, 1, 1)
    // the only split that does not cut it.
    const std::vector<std::int32_t> chain = {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1};
    // The chain's entries carry a contraction between vertices 1 and 2, so any split that
    // separates those two vertices costs more than (0, 1, 1).
    NativeMtp4ModelData d = compiled({{0, 0}, chain});
    const Mtp4TreeNode& cn = *d.tree_memo.at(key(chain));
    EXPECT_EQ(cn.split, (std::vector<std::int32_t>{0, 1, 1}));
    // The single vertex goes to the left half and the contracted pair of vertices 1 and 2 goes to
    // the right, as one two-vertex key.
    EXPECT_EQ(cn.left->entries, (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(cn.right->entries, (std::vector<std::int32_t>{0, 0, 1, 1, 1, 1}));
}

TEST(Mtp4Planner, CanonicalHalvesAreShared) {
    // canonical_vertex_order rewrites its argument, so it is given a heap temporary and only the
    // returned permutation is checked here.
    EXPECT_EQ(canonical_vertex_order(*std::make_unique<Mtp4BasisKey>(key({1, 0, 2, 0, 0, 1}))),
              (std::vector<std::int32_t>{1, 0}));
    Mtp4BasisKey k = key({1, 0, 2, 0, 0, 1});
    canonical_vertex_order(k);
    // Applying the order {1, 0} rewrites {1, 0, 2, 0, 0, 1} as {0, 1, 1, 0, 0, 2}: the canonical
    // form, with the vertices swapped.
    EXPECT_EQ(k.entries, (std::vector<std::int32_t>{0, 1, 1, 0, 0, 2}));
    // Among equal forms the first permutation found stays (identity here).
    Mtp4BasisKey same = key({0, 0, 1, 0, 0, 1});
    EXPECT_EQ(canonical_vertex_order(same), (std::vector<std::int32_t>{0, 1}));

    // The same graph with its vertices listed in two orders: two top-level nodes, shared halves.
    NativeMtp4ModelData m = compiled({{0, 1, 1, 1, 1, 1}, {1, 0, 1, 1, 1, 1}});
    // There are two top-level nodes, one for each listing, plus the two single-vertex halves that
    // both of them point to.
    EXPECT_EQ(m.tree_memo.size(), 4u);
    const Mtp4TreeNode& first = *m.tree_memo.at(key({0, 1, 1, 1, 1, 1}));
    const Mtp4TreeNode& second = *m.tree_memo.at(key({1, 0, 1, 1, 1, 1}));
    // The halves are compared as pointers, so both keys reuse the same memoised nodes, with left
    // and right swapped between them.
    EXPECT_EQ(first.left, second.right);
    EXPECT_EQ(first.right, second.left);
    EXPECT_EQ(second.vertex_order, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(m.radial_funcs_count, 2);

    // A split result: vertex 1 alone on the right of a labelled chain.
    const Mtp4SplitResult s = split_basis_graph(key({2, 1, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1}), {0, 1, 0});
    EXPECT_EQ(s.left.entries, (std::vector<std::int32_t>{0, 2, 1, 0, 0, 1}));
    EXPECT_EQ(s.right.entries, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(s.vertex_order, (std::vector<std::int32_t>{2, 0, 1}));
}

TEST(Mtp4Gram, SphereMonomialsAndGaussianMoments) {
    std::map<Mtp4Exponents, Mtp4SpherePolynomial> memo;
    // Exponent triples are read as (x, y, z). On the unit sphere z^2 becomes 1 - x^2 - y^2, so the
    // result has three terms.
    const Mtp4SpherePolynomial z2 = reduce_sphere_monomial({0, 0, 2}, memo);
    ASSERT_EQ(z2.size(), 3u);
    EXPECT_EQ(value(z2.at({0, 0, 0})), 1.0);
    EXPECT_EQ(value(z2.at({0, 2, 0})), -1.0);
    EXPECT_EQ(value(z2.at({2, 0, 0})), -1.0);
    // A single power of z is left as it is, so xyz keeps its only term.
    const Mtp4SpherePolynomial xyz = reduce_sphere_monomial({1, 1, 1}, memo);
    ASSERT_EQ(xyz.size(), 1u);
    EXPECT_EQ(value(xyz.at({1, 1, 1})), 1.0);
    // z^4 = (1 - x^2 - y^2)^2: coefficients 1, -2, -2, 1, 2, 1.
    const Mtp4SpherePolynomial z4 = reduce_sphere_monomial({0, 0, 4}, memo);
    EXPECT_EQ(value(z4.at({0, 0, 0})), 1.0);
    EXPECT_EQ(value(z4.at({2, 0, 0})), -2.0);
    EXPECT_EQ(value(z4.at({2, 2, 0})), 2.0);
    EXPECT_EQ(value(z4.at({4, 0, 0})), 1.0);

    Mtp4WorkBudget budget{0, 1 << 30, "over budget"};
    // The exponent lists are integrated as Gaussian moments: z^2 * z^2 gives 3, x * x gives 1 and
    // a lone odd power gives 0. The contraction graph with no vertices integrates to 1.
    EXPECT_EQ(value(multi_integrate_sq({{0, 0, 2}, {0, 0, 2}}, budget)), 3.0);
    EXPECT_EQ(value(multi_integrate_sq({{1, 0, 0}, {1, 0, 0}}, budget)), 1.0);
    EXPECT_EQ(value(multi_integrate_sq({{1, 0, 0}}, budget)), 0.0);
    EXPECT_EQ(value(multi_integrate_sq({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, budget)), 3.0);
    EXPECT_EQ(value(integrate_contraction_graph(0, {}, {}, budget)), 1.0);
}

TEST(Mtp4Gram, EntriesOfSmallGraphs) {
    struct Case {
        Mtp4NodeGraph a, b;
        double expected;
    };
    // Entries of a graph with itself are squared norms. The two 33 cases check that the entry is
    // the same in both argument orders. Pairs whose label counts, vertex counts or rank parities
    // differ come out as 0.
    const Case cases[] = {
        {graph({0, 0}), graph({0, 0}), 1.0},
        {graph({0, 0, 1, 1, 1, 1}), graph({0, 0, 1, 1, 1, 1}), 15.0},
        {graph({0, 0, 1, 1, 1, 1}), graph({0, 0, 2, 2, 2, 2}), 33.0},
        {graph({0, 0, 2, 2, 2, 2}), graph({0, 0, 1, 1, 1, 1}), 33.0},
        {graph({0, 0, 2, 2, 2, 2}), graph({0, 0, 2, 2, 2, 2}), 175.0},
        {graph({0, 1}, {2}), graph({0, 1}, {2}), 1.0},
        {graph({0, 1}, {0}), graph({0, 1}, {2}), 0.0},
        {graph({0, 0}), graph({1, 0}), 0.0},                        // label counts differ
        {graph({0, 0}), graph({0, 0, 1, 1, 1, 1}), 0.0},            // vertex counts differ
        {graph({0, 1, 1, 1, 1, 1}), graph({1, 0, 1, 1, 1, 1}), 3.0},  // the same function
        {graph({0, 1}, {0}), graph({0, 1}, {0}), 1.0},
        {graph({0, 2}, {0, 0}), graph({0, 2}, {0, 0}), 1.0},  // x^2 is one variable of the rule
        {graph({0, 2}, {0, 1}), graph({0, 2}, {1, 0}), 1.0},
        {graph({0, 1}, {1}), graph({0, 0}), 0.0},                   // rank parities differ
    };
    for (const Case& c : cases) {
        // Each case gets a fresh budget, so work counted for one case does not add to the next.
        Mtp4WorkBudget budget{0, 1 << 30, "over budget"};
        // The entry sizes are printed on failure to show which case failed.
        EXPECT_EQ(value(basis_gram_entry(c.a, c.b, budget)), c.expected)
            << c.a.entries.size() << " " << c.b.entries.size();
    }
}

TEST(Mtp4Plan, LeavesInnerNodesAndOutputs) {
    // Single vertices only: every output is a leaf node; orthonormalisation changes nothing.
    for (bool orth : {false, true}) {
        // With only single vertices, node_graphs stays empty and the two outputs are simply leaves
        // 0 and 1.
        const NativeMtp4ModelData m = compiled({{0, 0}, {2, 0}}, orth);
        EXPECT_EQ(m.outputs, (std::vector<std::int32_t>{0, 1}));
        EXPECT_TRUE(m.node_graphs.empty());
        EXPECT_EQ(m.radial_funcs_count, 3);
    }
    const NativeMtp4ModelData pair = compiled({{0, 0, 1, 1, 1, 1}});
    // A vertex with one index in each of x, y and z gives three leaves of the form mu = 0, one
    // power each.
    ASSERT_EQ(pair.leaf_monomials.size(), 3u);
    EXPECT_EQ(pair.leaf_index.at({0, 1, 0, 0}), 0);
    EXPECT_EQ(pair.leaf_index.at({0, 0, 1, 0}), 1);
    EXPECT_EQ(pair.leaf_index.at({0, 0, 0, 1}), 2);
    // Leaves come first in eval_nodes. The product node is therefore index 3, and it sums leaf d
    // times leaf d for d = 0..2, which is the dot product of the rank-1 vector with itself.
    ASSERT_EQ(pair.eval_nodes.size(), 4u);
    const Mtp4EvalNode& inner = pair.eval_nodes[3];
    EXPECT_EQ(inner.kind, Mtp4EvalNode::product_kind);
    ASSERT_EQ(inner.products.size(), 3u);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(inner.products[d].a, d);
        EXPECT_EQ(inner.products[d].b, d);
        EXPECT_EQ(inner.products[d].mult, 1);
    }
    EXPECT_EQ(pair.outputs, (std::vector<std::int32_t>{3}));

    // A rank-2 vertex: six leaf monomials in order of discovery; z^2 reads the rank-0 leaf.
    const NativeMtp4ModelData r2 = compiled({{0, 0}, {0, 2}});
    // Leaf 0 is the rank-0 sum from the {0, 0} key, followed by the six rank-2 monomials in the
    // order they were found.
    const std::vector<std::array<std::int32_t, 4>> expected = {{0, 0, 0, 0}, {0, 2, 0, 0}, {0, 1, 1, 0},
                                                               {0, 1, 0, 1}, {0, 0, 2, 0}, {0, 0, 1, 1},
                                                               {0, 0, 0, 2}};
    ASSERT_EQ(r2.leaf_monomials.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Mtp4LeafMonomial& l = r2.leaf_monomials[i];
        EXPECT_EQ((std::array<std::int32_t, 4>{l.mu, l.a, l.b, l.c}), expected[i]) << i;
    }
    // Node 6 sits where the leaf z^2 would be. It is a linear node, leaf0 - leaf1 - leaf4, because
    // on unit directions the sum of f z^2 equals the sum of f (1 - x^2 - y^2).
    const Mtp4EvalNode& z2 = r2.eval_nodes[6];
    EXPECT_EQ(z2.kind, Mtp4EvalNode::linear_kind);
    ASSERT_EQ(z2.terms.size(), 3u);
    EXPECT_EQ(z2.terms[0].child, 0);
    EXPECT_EQ(z2.terms[0].coeff, 1.0);
    EXPECT_EQ(z2.terms[1].child, 1);
    EXPECT_EQ(z2.terms[1].coeff, -1.0);
    EXPECT_EQ(z2.terms[2].child, 4);
    EXPECT_EQ(z2.terms[2].coeff, -1.0);
    // A tensor of rank above 0 is compiled but gives no output.
    EXPECT_EQ(r2.outputs, (std::vector<std::int32_t>{0}));
}

TEST(Mtp4Plan, WorkedExampleOfThreeOutputs) {
    // The outputs are the scalar of one vertex, the square of a rank-1 vector and the full
    // contraction of a rank-2 tensor.
    const NativeMtp4ModelData m = compiled({{0, 0}, {0, 0, 1, 1, 1, 1}, {0, 0, 2, 2, 2, 2}});
    const std::vector<std::array<std::int32_t, 4>> order = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1},
                                                            {0, 2, 0, 0}, {0, 1, 1, 0}, {0, 1, 0, 1}, {0, 0, 2, 0},
                                                            {0, 0, 1, 1}, {0, 0, 0, 2}};
    ASSERT_EQ(m.leaf_monomials.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Mtp4LeafMonomial& l = m.leaf_monomials[i];
        EXPECT_EQ((std::array<std::int32_t, 4>{l.mu, l.a, l.b, l.c}), order[i]) << i;
    }
    // Two neighbours with radial values 2 and 1 in directions (0.6, 0, 0.8) and (0, 1, 0).
    const double f[2] = {2.0, 1.0};
    const double u[2][3] = {{0.6, 0.0, 0.8}, {0.0, 1.0, 0.0}};
    // The leaf values are sized per evaluation node, as mtp4_node_value expects; the slots past
    // the leaves stay 0.
    std::vector<double> leaves(m.eval_nodes.size(), 0.0);
    for (std::size_t l = 0; l < m.leaf_monomials.size(); ++l) {
        const Mtp4LeafMonomial& lm = m.leaf_monomials[l];
        // Monomials with c >= 2 are linear nodes computed from other leaves, as shown above, so
        // only the raw sums over neighbours are filled in.
        if (lm.c >= 2) continue;
        for (int j = 0; j < 2; ++j) {
            leaves[l] += std::pow(u[j][0], lm.a) * std::pow(u[j][1], lm.b) * std::pow(u[j][2], lm.c) * f[j];
        }
    }
    std::vector<double> values(m.eval_nodes.size());
    // done starts at zero, so each node is computed once and then reused by the later outputs that
    // share it.
    std::vector<char> done(m.eval_nodes.size(), 0);
    ASSERT_EQ(m.outputs.size(), 3u);
    // Worked values. The scalar is 2 + 1 = 3. The vector is 2(0.6, 0, 0.8) + (0, 1, 0) = (1.2, 1,
    // 1.6), whose square is 1.44 + 1 + 2.56 = 5. The rank-2 contraction is 4 * 1 + 1 * 1 + 4 (u1 .
    // u2)^2 = 5, because the two directions are orthogonal.
    const double expected[3] = {3.0, 5.0, 5.0};
    for (int o = 0; o < 3; ++o) {
        EXPECT_NEAR(mtp4_node_value(m, m.outputs[o], leaves, values.data(), done.data()), expected[o], 1e-14);
    }
}

TEST(Mtp4Plan, OrthonormalisationDropsDependentFunctions) {
    // The same scalar listed with its vertices in two orders: the later key is flagged.
    const std::vector<std::vector<std::int32_t>> basis = {{0, 1, 1, 1, 1, 1}, {1, 0, 1, 1, 1, 1}, {0, 0}};
    const NativeMtp4ModelData plain = compiled(basis, false);
    const NativeMtp4ModelData orth = compiled(basis, true);
    EXPECT_EQ(plain.outputs.size(), 3u);
    ASSERT_EQ(orth.outputs.size(), 2u);
    // The outputs that survive match the plain model's first two, in the same order.
    EXPECT_EQ(orth.outputs[0], plain.outputs[0]);
    EXPECT_EQ(orth.outputs[1], plain.outputs[1]);
    // Exactly one flag is set: the one functional duplicate.
    EXPECT_EQ(std::count(orth.dependent.begin(), orth.dependent.end(), true), 1);
    // Independent functions of one class all stay: the three scalars of label 0 pairs.
    const NativeMtp4ModelData ind = compiled({{0, 0}, {0, 0, 1, 1, 1, 1}, {0, 0, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0}}, true);
    EXPECT_EQ(ind.outputs.size(), 4u);
}

// The textbook elimination over the whole Gram matrix, for comparison with the per-class one.
std::vector<Mtp4Quad> full_pivots(const NativeMtp4ModelData& m) {
    // This is an LDL^T elimination in quad precision. Each entry subtracts the sum of L_iq L_jq
    // d_q over the earlier columns; diagonal entries become the pivots d_i.
    const std::size_t n = m.node_graphs.size();
    std::vector<Mtp4Quad> l(n * n), d(n);
    Mtp4WorkBudget budget{0, 1 << 30, "over budget"};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            Mtp4Quad g = basis_gram_entry(m.node_graphs[i], m.node_graphs[j], budget);
            for (std::size_t q = 0; q < j; ++q) {
                Mtp4Quad t = l[i * n + q];
                mtp4_quad_mul(t, l[j * n + q]);
                mtp4_quad_mul(t, d[q]);
                mtp4_quad_sub(g, t);
            }
            if (j == i) d[i] = g;
            else l[i * n + j] = mtp4_quad_compare_abs(d[j], 1e-30) > 0 ? mtp4_quad_div(g, d[j]) : Mtp4Quad(0.0);
        }
    }
    return d;
}

TEST(Mtp4Plan, PerClassEliminationEqualsTheFullOneBitForBit) {
    const NativeMtp4ModelData m = compiled({{0, 0},
                                            {1, 0},
                                            {0, 1},
                                            {1, 1},
                                            {0, 2},
                                            {0, 0, 1, 1, 1, 1},
                                            {0, 1, 1, 1, 1, 1},
                                            {1, 0, 1, 1, 1, 1},
                                            {0, 0, 2, 2, 2, 2},
                                            {0, 0, 2, 1, 1, 1},
                                            {0, 0, 1, 1, 1, 2},
                                            {0, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1},
                                            {0, 0, 1, 1, 1, 0, 1, 2, 1, 0, 1, 1},
                                            {1, 1, 1, 1, 1, 1},
                                            {0, 1, 2, 2, 2, 2},
                                            {1, 1, 2, 2, 2, 2},
                                            {0, 0, 2, 1, 1, 2},
                                            {0, 1, 2, 1, 1, 1},
                                            {0, 0, 0, 2, 1, 0, 1, 2, 1, 0, 1, 1}},
                                           true);
    // More than 20 node graphs ensures several classes and a nontrivial elimination inside some of
    // them.
    ASSERT_GT(m.node_graphs.size(), 20u);
    Mtp4WorkBudget budget{0, 1 << 30, "over budget"};
    const std::vector<Mtp4Quad> fast = mtp4_gram_pivots(m, budget);
    const std::vector<Mtp4Quad> full = full_pivots(m);
    ASSERT_EQ(fast.size(), full.size());
    for (std::size_t u = 0; u < fast.size(); ++u) {
        // memcmp over the four value components requires identical representations, not just equal
        // sums.
        EXPECT_EQ(std::memcmp(fast[u].c, full[u].c, 4 * sizeof(double)), 0) << u << " " << fast[u].c[0] << " " << full[u].c[0];
    }
}

}  // namespace
}  // namespace orbiquant
