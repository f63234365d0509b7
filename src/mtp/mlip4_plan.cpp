/*
 * Plans and compiles MLIP-4 basis functions into one evaluation graph. add_basis_function splits
 * each multi-vertex contraction graph at its cheapest bipartition, puts both halves into canonical
 * vertex order through split_basis_graph and canonical_vertex_order so equal subgraphs share one
 * tree_memo entry, and recurses down to single vertices. compile_mtp4_plan then walks the memo:
 * single-vertex tensors become leaf monomials in x, y and z, higher powers of z are rewritten
 * through lower ones, each inner tree component becomes a sum of products of child components,
 * dependent nodes are marked when is_orth is set, and scalar basis functions become outputs.
 * mtp4_node_value evaluates the graph lazily.
 */
#include "mtp/mlip4_plan.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "mtp/mlip4_gram.hpp"

namespace orbiquant {
namespace {

// Raises 3 to r by repeated multiplication; callers bound r first, through check_rank or a clamp.
std::int64_t power_of_three(std::int64_t r) {
    std::int64_t p = 1;
    for (std::int64_t i = 0; i < r; ++i) p *= 3;
    return p;
}

void check_rank(std::int64_t rank) {
    // A negative rank, from more contractions than a graph's diagonals allow, is refused with the
    // same message as an oversized one.
    if (rank < 0 || rank > mtp4_max_tensor_rank) throw std::invalid_argument("MLIP-4 basis function rank is too large");
}

// Copies only the graph part of a tree node, so its rank can be computed and it can be compared
// with memo keys.
Mtp4BasisKey key_of(const Mtp4TreeNode& node) {
    Mtp4BasisKey key;
    key.n = node.n;
    key.entries = node.entries;
    return key;
}

// True when the permuted form of `key` under p is smaller than under best: labels first,
// then the matrix row by row.
bool permuted_less(const Mtp4BasisKey& key, const std::vector<std::int32_t>& p, const std::vector<std::int32_t>& best) {
    // Ties return false, so a permutation replaces the current best only when it is strictly
    // smaller.
    const int n = key.n;
    for (int k = 0; k < n; ++k) {
        const std::int32_t a = key.label(p[k]), b = key.label(best[k]);
        if (a != b) return a < b;
    }
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const std::int32_t a = key.at(p[r], p[c]), b = key.at(best[r], best[c]);
            if (a != b) return a < b;
        }
    }
    return false;
}

}  // namespace

// steps is never reset here, so one budget accumulates over every call it is passed to; a limit of
// L allows exactly L steps and the throw comes on step L + 1.
void Mtp4WorkBudget::spend(std::int64_t n) {
    steps += n;
    if (steps > limit) throw std::invalid_argument(message);
}

std::int64_t mtp4_graph_rank(const Mtp4BasisKey& key) {
    std::int64_t rank = 0;
    for (int r = 0; r < key.n; ++r) {
        // Each diagonal entry counts a vertex's indices and each contraction consumes one index at
        // each end; labels 0, 0 with matrix [[1, 1], [1, 1]] give 1 + 1 - 2 x 1 = 0, a scalar.
        rank += key.at(r, r);
        for (int c = r + 1; c < key.n; ++c) rank -= 2 * std::int64_t(key.at(r, c));
    }
    return rank;
}

std::vector<std::int32_t> canonical_vertex_order(Mtp4BasisKey& key, Mtp4WorkBudget* budget) {
    const int n = key.n;
    std::vector<std::int32_t> p(n), best(n);
    for (int i = 0; i < n; ++i) p[i] = best[i] = i;
    // Starting from the identity, the smallest permutation, next_permutation visits the other n! -
    // 1 orders once each at one budget step apiece; on ties the earliest permutation stays best.
    while (std::next_permutation(p.begin(), p.end())) {
        if (budget) budget->spend(1);
        if (permuted_less(key, p, best)) best = p;
    }
    // Rewrites key in the winning order, so graphs that differ only by vertex numbering end with
    // identical entries and share one memo key; best[k] is the old vertex now at position k.
    std::vector<std::int32_t> entries(key.entries.size());
    for (int k = 0; k < n; ++k) entries[k] = key.label(best[k]);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) entries[n + r * n + c] = key.at(best[r], best[c]);
    }
    key.entries = std::move(entries);
    return best;
}

Mtp4SplitResult split_basis_graph(const Mtp4BasisKey& key, const std::vector<std::int32_t>& split,
                                  Mtp4WorkBudget* budget) {
    const int n = key.n;
    int n_left = 0;
    // Vertices with split 0 form the left half and the rest the right; each half stores its labels
    // then its square matrix, hence n x (n + 1) entries.
    for (int u = 0; u < n; ++u) n_left += split[u] == 0;
    const int n_right = n - n_left;
    Mtp4SplitResult result;
    Mtp4BasisKey* side[2] = {&result.left, &result.right};
    result.left.n = n_left;
    result.right.n = n_right;
    result.left.entries.assign(static_cast<std::size_t>(n_left) * (n_left + 1), 0);
    result.right.entries.assign(static_cast<std::size_t>(n_right) * (n_right + 1), 0);
    std::vector<int> position(n);
    int next[2] = {0, 0};
    std::vector<std::int32_t> order;  // split-0 vertices, then split-1 vertices
    for (int u = 0; u < n; ++u) {
        const int s = split[u];
        position[u] = next[s]++;
        side[s]->entries[position[u]] = key.label(u);
    }
    for (int s = 0; s < 2; ++s) {
        for (int u = 0; u < n; ++u) {
            if (split[u] == s) order.push_back(u);
        }
    }
    for (int u = 0; u < n; ++u) {
        for (int v = 0; v < n; ++v) {
            // Contractions between the halves are dropped here; the caller accounts for them as
            // the cut between the two children.
            if (split[u] != split[v]) continue;
            Mtp4BasisKey& k = *side[split[u]];
            k.entries[k.n + position[u] * k.n + position[v]] = key.at(u, v);
        }
    }
    const std::vector<std::int32_t> pa = canonical_vertex_order(result.left, budget);
    const std::vector<std::int32_t> pb = canonical_vertex_order(result.right, budget);
    result.vertex_order.resize(n);
    // Composes the canonical orders with order, so vertex_order[p] is the vertex of key at
    // canonical position p, left half first, then right.
    for (int p = 0; p < n_left; ++p) result.vertex_order[p] = order[pa[p]];
    for (int p = 0; p < n_right; ++p) result.vertex_order[n_left + p] = order[n_left + pb[p]];
    return result;
}

Mtp4TreeNode* add_basis_function(NativeMtp4ModelData& model, const Mtp4BasisKey& key, Mtp4WorkBudget* budget) {
    // A key already in the memo returns its existing node, so a subgraph shared by several basis
    // functions is planned once.
    const auto found = model.tree_memo.find(key);
    if (found != model.tree_memo.end()) return found->second.get();
    auto owned = std::make_unique<Mtp4TreeNode>();
    owned->n = key.n;
    owned->entries = key.entries;
    Mtp4TreeNode* node = owned.get();
    // The node enters the memo before its halves are planned, so the memo counts taken below
    // already include it.
    model.tree_memo.emplace(key, std::move(owned));
    for (int u = 0; u < key.n; ++u) {
        // label + 1 saturates here; the loader refuses a count beyond int32 afterwards.
        const std::int64_t count = std::int64_t(key.label(u)) + 1;
        const std::int32_t clamped = static_cast<std::int32_t>(std::min<std::int64_t>(count, 2147483647));
        // radial_funcs_count ends as one more than the largest label of any planned graph.
        model.radial_funcs_count = std::max(model.radial_funcs_count, clamped);
    }
    const int n = key.n;
    if (n == 1) return node;

    const std::int64_t rank = mtp4_graph_rank(key);
    std::int64_t best_cost = std::numeric_limits<std::int32_t>::max();
    int best_known = 0;
    std::vector<std::int32_t> best, split(n);
    // Vertex 0 takes bit n - 1, which stays 0 for every value below 2^(n-1), so vertex 0 is always
    // on the left and each two-sided bipartition is tried once; for n = 3 the values 1, 2, 3 give
    // splits 001, 010, 011.
    const std::uint32_t splits = (std::uint32_t(1) << (n - 1)) - 1;
    for (std::uint32_t value = 1; value <= splits; ++value) {
        for (int i = 0; i < n; ++i) split[i] = static_cast<std::int32_t>((value >> (n - 1 - i)) & 1u);
        // Cost is the node's rank plus the contractions cut between the halves; equal costs prefer
        // the split with more halves already memoised, so existing subtrees are reused.
        std::int64_t cost = rank;
        for (int r = 0; r < n; ++r) {
            for (int c = r + 1; c < n; ++c) {
                if (split[r] != split[c]) cost += key.at(r, c);
            }
        }
        const Mtp4SplitResult halves = split_basis_graph(key, split, budget);
        const int known = static_cast<int>(model.tree_memo.count(halves.left) + model.tree_memo.count(halves.right));
        if (cost < best_cost || (cost == best_cost && known > best_known)) {
            best_cost = cost;
            best_known = known;
            best = split;
        }
    }
    // The winning split is recomputed for its halves and vertex order, then each half is planned
    // recursively and stored as a child.
    Mtp4SplitResult halves = split_basis_graph(key, best, budget);
    node->split = best;
    node->vertex_order = halves.vertex_order;
    node->left = add_basis_function(model, halves.left, budget);
    node->right = add_basis_function(model, halves.right, budget);
    return node;
}

// Reads a memo node for every entry of basis_functions, so each of them must have been added
// first; tree_memo.at throws otherwise.
void compile_mtp4_plan(NativeMtp4ModelData& model, Mtp4WorkBudget* gram_budget) {
    std::int64_t total_products = 0;
    // 1. Leaf monomials of every single-vertex tensor, in memo key order.
    for (auto& entry : model.tree_memo) {
        Mtp4TreeNode& node = *entry.second;
        if (node.n != 1) continue;
        // A single-vertex key holds its label and then its diagonal, which is its rank.
        const std::int32_t mu = node.entries[0];
        const std::int64_t rank = node.entries[1];
        check_rank(rank);
        const std::int64_t count = power_of_three(rank);
        if (std::int64_t(model.leaf_monomials.size()) + count > mtp4_max_eval_nodes) {
            throw std::invalid_argument("MLIP-4 basis needs too many evaluation nodes");
        }
        for (std::int64_t c = 0; c < count; ++c) {
            std::int32_t digits[3] = {0, 0, 0};
            std::int64_t rest = c;
            // Counting the base-3 digits of c gives the powers of x, y and z, so components that
            // permute the same indices share one leaf: with rank 2, c = 1 and c = 3 both give x y.
            for (std::int64_t i = 0; i < rank; ++i, rest /= 3) ++digits[rest % 3];
            const std::array<std::int32_t, 4> key4 = {mu, digits[0], digits[1], digits[2]};
            auto it = model.leaf_index.find(key4);
            if (it == model.leaf_index.end()) {
                it = model.leaf_index.emplace(key4, static_cast<std::int32_t>(model.leaf_monomials.size())).first;
                model.leaf_monomials.push_back({mu, digits[0], digits[1], digits[2]});
            }
            node.components.push_back(it->second);
        }
    }
    // 2. One evaluation node per leaf monomial; z^2 = 1 - x^2 - y^2 for the higher powers of z.
    const std::int32_t leaves = static_cast<std::int32_t>(model.leaf_monomials.size());
    // Evaluation node i stands for leaf monomial i, so leaf indices double as node indices and
    // inner nodes are appended after them.
    model.eval_nodes.assign(static_cast<std::size_t>(leaves), Mtp4EvalNode{});
    for (std::int32_t i = 0; i < leaves; ++i) {
        const Mtp4LeafMonomial& m = model.leaf_monomials[i];
        Mtp4EvalNode& e = model.eval_nodes[i];
        // Powers of z below 2 are read from leaf_values; higher ones become x^a y^b z^(c-2) (1 -
        // x^2 - y^2), which holds for unit direction vectors, and at throws std::out_of_range when
        // a lower monomial was never produced.
        if (m.c < 2) {
            e.kind = Mtp4EvalNode::leaf_kind;
            e.leaf = i;
            continue;
        }
        e.kind = Mtp4EvalNode::linear_kind;
        e.terms.push_back({model.leaf_index.at({m.mu, m.a, m.b, m.c - 2}), 1.0});
        e.terms.push_back({model.leaf_index.at({m.mu, m.a + 2, m.b, m.c - 2}), -1.0});
        e.terms.push_back({model.leaf_index.at({m.mu, m.a, m.b + 2, m.c - 2}), -1.0});
    }
    // 3. Inner nodes: every component of a tree node is a sum of products of its children's
    // components over the directions of the contractions between the halves.
    for (auto& entry : model.tree_memo) {
        // Keys compare vertex count first, so both children, having fewer vertices, are compiled
        // before their parent and their components are complete when read here.
        Mtp4TreeNode& node = *entry.second;
        if (node.n < 2) continue;
        const Mtp4BasisKey key = key_of(node);
        const Mtp4TreeNode& lc = *node.left;
        const Mtp4TreeNode& rc = *node.right;
        const std::int64_t rank_p = mtp4_graph_rank(key);
        const std::int64_t rank_l = mtp4_graph_rank(key_of(lc));
        const std::int64_t rank_r = mtp4_graph_rank(key_of(rc));
        check_rank(rank_p);
        // Each cut contraction removes one index from each child, so k = (rank_l + rank_r -
        // rank_p) / 2 counts the summed directions.
        const std::int64_t k = (rank_l + rank_r - rank_p) / 2;
        const int n = node.n;
        std::vector<std::int64_t> free_count(n), first_free(n);
        std::int64_t running = 0;
        for (int v = 0; v < n; ++v) {
            // h counts v's indices left after contractions inside its own half, its indices in the
            // child tensor; removing the x cut contractions leaves its free indices in the parent,
            // laid out consecutively from first_free[v].
            std::int64_t h = key.at(v, v), x = 0;
            for (int u = 0; u < n; ++u) {
                if (u == v) continue;
                if (node.split[u] == node.split[v]) h -= key.at(v, u);
                else x += key.at(v, u);
            }
            free_count[v] = h - x;
            first_free[v] = running;
            running += h - x;
        }
        // Contractions between the halves, numbered pair by pair; each vertex's list ascends.
        const int n_left = lc.n, n_right = rc.n;
        std::vector<std::vector<std::int64_t>> contractions(n);
        std::int64_t numbered = 0;
        for (int i = 0; i < n_left; ++i) {
            for (int j = 0; j < n_right; ++j) {
                const int u = node.vertex_order[i], w = node.vertex_order[n_left + j];
                for (std::int32_t q = 0; q < key.at(u, w); ++q, ++numbered) {
                    contractions[u].push_back(numbered);
                    contractions[w].push_back(numbered);
                }
            }
        }
        // A child's index slots: >= 0 a free index of the node, < 0 contraction -(q + 1).
        auto slots_of = [&](int begin, int count) {
            std::vector<std::int64_t> slots;
            for (int i = begin; i < begin + count; ++i) {
                const int u = node.vertex_order[i];
                for (std::int64_t f = 0; f < free_count[u]; ++f) slots.push_back(first_free[u] + f);
                for (std::int64_t q : contractions[u]) slots.push_back(-(q + 1));
            }
            return slots;
        };
        // Each child's slots follow its canonical vertex order, every vertex contributing its
        // parent-free indices and then its cut contractions in ascending number.
        const std::vector<std::int64_t> left_slots = slots_of(0, n_left);
        const std::vector<std::int64_t> right_slots = slots_of(n_left, n_right);
        // Counts that disagree with the ranks would index past a child's components, so the layout
        // is checked before any component is built.
        if (numbered != k || std::int64_t(left_slots.size()) != rank_l || std::int64_t(right_slots.size()) != rank_r ||
            running != rank_p) {
            throw std::logic_error("internal MLIP-4 plan layout mismatch");
        }
        const std::int64_t components = power_of_three(rank_p);
        // k is clamped before the power is taken, and the caps below refuse the basis before any
        // evaluation node of this tree node is built.
        const std::int64_t per_component = power_of_three(std::min<std::int64_t>(k, 2 * mtp4_max_tensor_rank));
        if (std::int64_t(model.eval_nodes.size()) + components > mtp4_max_eval_nodes ||
            per_component > mtp4_max_eval_products || total_products + components * per_component > mtp4_max_eval_products) {
            throw std::invalid_argument("MLIP-4 basis needs too many evaluation nodes");
        }
        total_products += components * per_component;
        std::vector<std::int32_t> digits(static_cast<std::size_t>(rank_p)), e(static_cast<std::size_t>(k));
        for (std::int64_t c = 0; c < components; ++c) {
            std::int64_t rest = c;
            // digits[0] is the most significant base-3 digit of c, matching the
            // most-significant-first numbers component_of builds for the children.
            for (std::int64_t i = rank_p - 1; i >= 0; --i, rest /= 3) digits[i] = static_cast<std::int32_t>(rest % 3);
            Mtp4EvalNode eval;
            eval.kind = Mtp4EvalNode::product_kind;
            eval.products.reserve(static_cast<std::size_t>(per_component));
            // Each t fixes one direction per summed contraction; with two rank-1 halves joined
            // once, rank_p = 0 and k = 1, and the three products are x x, y y and z z, a dot
            // product.
            for (std::int64_t t = 0; t < per_component; ++t) {
                std::int64_t r = t;
                for (std::int64_t q = k - 1; q >= 0; --q, r /= 3) e[q] = static_cast<std::int32_t>(r % 3);
                auto component_of = [&](const std::vector<std::int64_t>& slots) {
                    std::int64_t number = 0;
                    for (std::int64_t s : slots) number = number * 3 + (s >= 0 ? digits[s] : e[-s - 1]);
                    return number;
                };
                eval.products.push_back({lc.components[component_of(left_slots)],
                                         rc.components[component_of(right_slots)], 1});
            }
            node.components.push_back(static_cast<std::int32_t>(model.eval_nodes.size()));
            model.eval_nodes.push_back(std::move(eval));
            // node_graphs grows in step with the inner evaluation nodes, so the node at index i
            // has node_graphs[i - leaves], which is how dependent is read below.
            model.node_graphs.push_back({node.n, node.entries, digits});
        }
    }
    // 4, 5. Linear dependence of the inner nodes.
    model.dependent.assign(model.node_graphs.size(), false);
    if (model.is_orth && !model.node_graphs.empty()) {
        // Without a caller budget a fresh one with the default gram limit is used.
        Mtp4WorkBudget fallback{0, Mlip4LoadLimits().gram_steps, "MLIP-4 basis is too large to orthonormalise"};
        mtp4_mark_dependent(model, gram_budget ? *gram_budget : fallback);
    }
    // 6. Scalar basis functions give the descriptors.
    for (const Mtp4BasisKey& key : model.basis_functions) {
        const Mtp4TreeNode& node = *model.tree_memo.at(key);
        // Only scalar graphs give a descriptor, their single component; an inner node marked
        // dependent is skipped, while leaf nodes are never marked.
        if (mtp4_graph_rank(key) != 0) continue;
        const std::int32_t e0 = node.components[0];
        if (e0 >= leaves && model.dependent[e0 - leaves]) continue;
        model.outputs.push_back(e0);
    }
}

double mtp4_node_value(const NativeMtp4ModelData& model, std::int32_t node, const std::vector<double>& leaf_values,
                       double* values, char* done) {
    // done and values are caller buffers indexed by evaluation node, with done starting at zero;
    // each node is computed once, its children first by recursion.
    if (done[node]) return values[node];
    const Mtp4EvalNode& e = model.eval_nodes[node];
    double value = 0.0;
    if (e.kind == Mtp4EvalNode::leaf_kind) {
        value = leaf_values[e.leaf];
    } else if (e.kind == Mtp4EvalNode::linear_kind) {
        for (const Mtp4LinearTerm& t : e.terms) value = value + mtp4_node_value(model, t.child, leaf_values, values, done) * t.coeff;
    } else {
        for (const Mtp4Product& p : e.products) {
            const double a = mtp4_node_value(model, p.a, leaf_values, values, done);
            const double b = mtp4_node_value(model, p.b, leaf_values, values, done);
            // mult scales each product; compile_mtp4_plan sets it to 1 for every product it
            // builds.
            value = value + b * (a * static_cast<double>(p.mult));
        }
    }
    done[node] = 1;
    values[node] = value;
    return value;
}

}  // namespace orbiquant
