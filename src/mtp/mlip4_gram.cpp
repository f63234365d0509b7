/*
 * Computes entries of the Gram matrix of the MLIP-4 basis functions, and from them which functions
 * are linearly dependent, in Mtp4Quad arithmetic. A basis function is an Mtp4NodeGraph: n vertex
 * labels, then an n by n symmetric matrix whose diagonal holds each rank and whose off-diagonal
 * entries count contractions, plus one coordinate direction per free index. basis_gram_entry joins
 * two graphs and orders their vertices by label. integrate_in_place then expands contractions into
 * coordinate sums, and multi_integrate_sq evaluates the remaining exponents run by run.
 * mtp4_gram_pivots eliminates each zero-test class separately, and recursion steps and entries are
 * charged to the shared Mtp4WorkBudget.
 */
#include "mtp/mlip4_gram.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace orbiquant {
namespace {

// Entry (r, c) of the matrix that follows the n labels; at(n, e, v, v) is the rank of vertex v.
std::int32_t at(std::int32_t n, const std::vector<std::int32_t>& entries, int r, int c) {
    return entries[n + r * n + c];
}

// Free indices of vertex v: its rank minus its contractions.
std::int64_t free_indices(std::int32_t n, const std::vector<std::int32_t>& entries, int v) {
    // For example, a rank-3 vertex contracted twice with one other vertex keeps 3 - 2 = 1 free
    // index.
    std::int64_t f = at(n, entries, v, v);
    for (int c = 0; c < n; ++c) {
        if (c != v) f -= at(n, entries, v, c);
    }
    return f;
}

// Takes the first pair r < c that still shares a contraction and removes one. It then sums over d
// = 0, 1, 2 the integral with one extra power of coordinate d on both vertices. Counts and
// exponents are restored after each branch so the next d sees the same state; k contractions thus
// make 3^k leaves, each charged one unit. With no contractions left, consecutive vertices with
// equal labels form a run integrated together, so callers must keep equal labels adjacent.
Mtp4Quad integrate_in_place(std::int32_t n, std::vector<std::int32_t>& entries, std::vector<Mtp4Exponents>& exponents,
                            Mtp4WorkBudget& budget) {
    budget.spend(1);
    if (n < 1) return Mtp4Quad(1.0);
    for (int r = 0; r < n; ++r) {
        for (int c = r + 1; c < n; ++c) {
            if (entries[n + r * n + c] <= 0) continue;
            --entries[n + r * n + c];
            --entries[n + c * n + r];
            Mtp4Quad sum(0.0);
            for (int d = 0; d < 3; ++d) {
                ++exponents[r][d];
                ++exponents[c][d];
                mtp4_quad_add(sum, integrate_in_place(n, entries, exponents, budget));
                --exponents[r][d];
                --exponents[c][d];
            }
            ++entries[n + r * n + c];
            ++entries[n + c * n + r];
            // Only the first contracted pair is expanded at this level; the recursive calls take
            // the rest.
            return sum;
        }
    }
    Mtp4Quad result(1.0);
    int begin = 0;
    while (begin < n) {
        int end = begin + 1;
        while (end < n && entries[end] == entries[begin]) ++end;
        const std::vector<Mtp4Exponents> run(exponents.begin() + begin, exponents.begin() + end);
        mtp4_quad_mul(result, multi_integrate_sq(run, budget));
        begin = end;
    }
    return result;
}

// Walks every choice of one term from each reduced polynomial. counts records how often each
// monomial was picked, and product carries the coefficients chosen so far.
struct Enumeration {
    const std::vector<Mtp4SpherePolynomial>& polys;
    Mtp4WorkBudget& budget;
    std::map<Mtp4Exponents, int> counts;
    Mtp4Quad result;

    void visit(std::size_t v, const Mtp4Quad& product) {
        budget.spend(1);
        if (v == polys.size()) {
            Mtp4Quad term = product;
            // A choice survives only if every monomial was picked an even number of times k; it
            // then carries (k - 1)!!, so k = 2 gives 1, k = 4 gives 3 and k = 6 gives 15. One odd
            // count drops the whole choice. Zero counts stay in the map after the decrement below
            // and are ignored.
            for (const auto& kv : counts) {
                if (kv.second == 0) continue;
                if (kv.second % 2) return;
                Mtp4Quad factorial(1.0);
                for (int m = kv.second - 1; m > 1; m -= 2) factorial = mtp4_quad_mul_double(factorial, m);
                mtp4_quad_mul(term, factorial);
            }
            mtp4_quad_add(result, term);
            return;
        }
        for (const auto& kv : polys[v]) {
            Mtp4Quad next = kv.second;
            if (v > 0) {
                next = product;
                mtp4_quad_mul(next, kv.second);
            }
            ++counts[kv.first];
            visit(v + 1, next);
            --counts[kv.first];
        }
    }
};

// Zero-test class of a node graph: per occurring label, its vertex count and the parity of
// its vertices with an even rank. Two graphs can have a non-zero entry only within a class.
std::vector<std::array<std::int64_t, 3>> gram_class(const Mtp4NodeGraph& g) {
    std::map<std::int32_t, std::array<std::int64_t, 2>> per_label;
    for (int v = 0; v < g.n; ++v) {
        auto& x = per_label[g.entries[v]];
        ++x[0];
        if (at(g.n, g.entries, v, v) % 2 == 0) x[1] ^= 1;
    }
    std::vector<std::array<std::int64_t, 3>> out;
    for (const auto& kv : per_label) out.push_back({kv.first, kv.second[0], kv.second[1]});
    return out;
}

}  // namespace

// Rewrites x^a y^b z^c so that z keeps no power above 1, memoising each exponent triple. For
// example, z^2 becomes {(0,0,0): 1, (2,0,0): -1, (0,2,0): -1}. A memo hit returns a copy of the
// stored polynomial.
Mtp4SpherePolynomial reduce_sphere_monomial(const Mtp4Exponents& e, std::map<Mtp4Exponents, Mtp4SpherePolynomial>& memo) {
    const auto found = memo.find(e);
    if (found != memo.end()) return found->second;
    Mtp4SpherePolynomial poly;
    if (e[2] < 2) {
        poly.emplace(e, Mtp4Quad(1.0));
    } else {
        // z^2 = 1 - x^2 - y^2 on the unit sphere.
        poly = reduce_sphere_monomial({e[0], e[1], e[2] - 2}, memo);
        for (const Mtp4Exponents& minus : {Mtp4Exponents{e[0] + 2, e[1], e[2] - 2}, Mtp4Exponents{e[0], e[1] + 2, e[2] - 2}}) {
            for (const auto& kv : reduce_sphere_monomial(minus, memo)) {
                auto it = poly.find(kv.first);
                // A monomial new to poly enters negated; an existing one has the coefficient
                // subtracted, so terms from the two subtracted expansions merge.
                if (it == poly.end()) poly.emplace(kv.first, mtp4_quad_neg(kv.second));
                else mtp4_quad_sub(it->second, kv.second);
            }
        }
    }
    memo.emplace(e, poly);
    return poly;
}

// The memo lives for one call and is shared only across the factors of this run.
Mtp4Quad multi_integrate_sq(const std::vector<Mtp4Exponents>& factors, Mtp4WorkBudget& budget) {
    std::map<Mtp4Exponents, Mtp4SpherePolynomial> memo;
    std::vector<Mtp4SpherePolynomial> polys;
    polys.reserve(factors.size());
    for (const Mtp4Exponents& f : factors) polys.push_back(reduce_sphere_monomial(f, memo));
    Enumeration walk{polys, budget, {}, Mtp4Quad(0.0)};
    walk.visit(0, Mtp4Quad(1.0));
    return walk.result;
}

Mtp4Quad integrate_contraction_graph(std::int32_t n, std::vector<std::int32_t> entries,
                                     std::vector<Mtp4Exponents> exponents, Mtp4WorkBudget& budget) {
    return integrate_in_place(n, entries, exponents, budget);
}

// Returns exact zero without integrating when the zero tests fail. Otherwise it builds one
// combined graph with a's vertices first and b's after, with no contractions between the two
// blocks.
Mtp4Quad basis_gram_entry(const Mtp4NodeGraph& a, const Mtp4NodeGraph& b, Mtp4WorkBudget& budget) {
    // Zero tests: equal vertex counts per label, even counts of even and of odd ranks.
    std::map<std::int32_t, std::array<std::int64_t, 4>> labels;  // count a, count b, even, odd
    for (int v = 0; v < a.n; ++v) {
        auto& x = labels[a.entries[v]];
        ++x[0];
        ++x[at(a.n, a.entries, v, v) % 2 == 0 ? 2 : 3];
    }
    for (int v = 0; v < b.n; ++v) {
        auto& x = labels[b.entries[v]];
        ++x[1];
        ++x[at(b.n, b.entries, v, v) % 2 == 0 ? 2 : 3];
    }
    for (const auto& kv : labels) {
        if (kv.second[0] != kv.second[1]) return Mtp4Quad(0.0);
    }
    // With equal counts per label, even totals of even-rank and odd-rank vertices hold exactly
    // when a and b share the parity of their even-rank vertices, which is what gram_class records.
    for (const auto& kv : labels) {
        if (kv.second[2] % 2 || kv.second[3] % 2) return Mtp4Quad(0.0);
    }
    // Relabelling by (more vertices, larger rank sum, label) first; labels that occur in
    // neither graph would all sort after these, so they need no record.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int32_t>> records;
    for (const auto& kv : labels) {
        std::int64_t diag = 0;
        for (int v = 0; v < a.n; ++v) diag += a.entries[v] == kv.first ? at(a.n, a.entries, v, v) : 0;
        for (int v = 0; v < b.n; ++v) diag += b.entries[v] == kv.first ? at(b.n, b.entries, v, v) : 0;
        records.emplace_back(-(kv.second[0] + kv.second[1]), -diag, kv.first);
    }
    // For example, a label with 4 vertices sorts before one with 2; among equal counts, the larger
    // rank sum comes first. rename then hands out new labels 0, 1, ... in that order.
    std::sort(records.begin(), records.end());
    std::map<std::int32_t, std::int32_t> rename;
    for (std::size_t i = 0; i < records.size(); ++i) rename[std::get<2>(records[i])] = static_cast<std::int32_t>(i);

    const int n = a.n + b.n;
    std::vector<std::int32_t> labels_m(n), diag_m(n);
    std::vector<std::int32_t> matrix(static_cast<std::size_t>(n) * n, 0);
    for (int v = 0; v < a.n; ++v) {
        labels_m[v] = rename[a.entries[v]];
        for (int c = 0; c < a.n; ++c) matrix[v * n + c] = at(a.n, a.entries, v, c);
    }
    for (int v = 0; v < b.n; ++v) {
        labels_m[a.n + v] = rename[b.entries[v]];
        for (int c = 0; c < b.n; ++c) matrix[(a.n + v) * n + a.n + c] = at(b.n, b.entries, v, c);
    }
    for (int v = 0; v < n; ++v) diag_m[v] = matrix[v * n + v];
    std::vector<int> order(n);
    for (int v = 0; v < n; ++v) order[v] = v;
    // Sorting by new label, then by rank, keeps equal labels adjacent, as integrate_in_place's
    // runs require; ties keep a-then-b order. position maps each combined vertex to its sorted
    // slot.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        return std::make_pair(labels_m[x], diag_m[x]) < std::make_pair(labels_m[y], diag_m[y]);
    });
    std::vector<int> position(n);
    for (int p = 0; p < n; ++p) position[order[p]] = p;
    std::vector<std::int32_t> entries(static_cast<std::size_t>(n) * (n + 1));
    for (int p = 0; p < n; ++p) {
        entries[p] = labels_m[order[p]];
        for (int q = 0; q < n; ++q) entries[n + p * n + q] = matrix[order[p] * n + order[q]];
    }
    std::vector<Mtp4Exponents> exponents(n, Mtp4Exponents{0, 0, 0});
    const Mtp4NodeGraph* graphs[2] = {&a, &b};
    int offset = 0;
    for (const Mtp4NodeGraph* g : graphs) {
        std::size_t next = 0;
        for (int v = 0; v < g->n; ++v) {
            // Each free index of a vertex takes the next entry of the graph's directions as the
            // coordinate whose exponent it raises, at that vertex's sorted position. The bound on
            // next stops the loop when directions run out.
            const std::int64_t f = free_indices(g->n, g->entries, v);
            for (std::int64_t i = 0; i < f && next < g->directions.size(); ++i) {
                ++exponents[position[offset + v]][g->directions[next++]];
            }
        }
        offset += g->n;
    }
    return integrate_in_place(n, entries, exponents, budget);
}

bool mtp4_pivot_is_dependent(const Mtp4Quad& pivot) { return mtp4_quad_compare_abs(pivot, 1e-20) < 0; }

// dependent[u] is set for basis function u when its pivot is under 1e-20 in magnitude; there is
// one flag per node graph.
void mtp4_mark_dependent(NativeMtp4ModelData& model, Mtp4WorkBudget& budget) {
    const std::vector<Mtp4Quad> pivots = mtp4_gram_pivots(model, budget);
    model.dependent.assign(pivots.size(), false);
    for (std::size_t u = 0; u < pivots.size(); ++u) model.dependent[u] = mtp4_pivot_is_dependent(pivots[u]);
}

std::vector<Mtp4Quad> mtp4_gram_pivots(const NativeMtp4ModelData& model, Mtp4WorkBudget& budget) {
    const std::size_t m = model.node_graphs.size();
    std::vector<Mtp4Quad> pivots(m);
    // Entries between classes are exactly zero, so are the factor's entries between them:
    // each class is eliminated on its own, in the global order.
    std::map<std::vector<std::array<std::int64_t, 3>>, std::vector<std::size_t>> classes;
    // Members are pushed in increasing u, so each class keeps the global order.
    for (std::size_t u = 0; u < m; ++u) classes[gram_class(model.node_graphs[u])].push_back(u);
    // Every class size is checked before any entry is computed, so an oversized basis fails before
    // any integral is spent.
    for (const auto& kv : classes) {
        if (std::int64_t(kv.second.size()) > mtp4_max_orth_class) {
            throw std::invalid_argument("MLIP-4 basis is too large to orthonormalise");
        }
    }
    for (const auto& kv : classes) {
        const std::vector<std::size_t>& members = kv.second;
        const std::size_t s = members.size();
        std::vector<Mtp4Quad> lower(s * (s + 1) / 2);  // row i, column j < i at i (i - 1) / 2 + j
        std::vector<Mtp4Quad> d(s);
        auto l_at = [&](std::size_t i, std::size_t j) -> Mtp4Quad& { return lower[i * (i - 1) / 2 + j]; };
        // The loop is a row-by-row LDL^T: d[i] = G(i,i) minus the sum of L(i,q)^2 d[q], and L(i,j)
        // = (G(i,j) minus the sum of L(i,q) L(j,q) d[q]) / d[j]. For two identical functions with
        // Gram value g, d0 = g, L(1,0) = 1 and d1 = g - g = 0, so the second is flagged dependent.
        for (std::size_t i = 0; i < s; ++i) {
            for (std::size_t j = 0; j <= i; ++j) {
                Mtp4Quad g = basis_gram_entry(model.node_graphs[members[i]], model.node_graphs[members[j]], budget);
                for (std::size_t q = 0; q < j; ++q) {
                    Mtp4Quad t = l_at(i, q);
                    mtp4_quad_mul(t, l_at(j, q));
                    mtp4_quad_mul(t, d[q]);
                    mtp4_quad_sub(g, t);
                }
                // Charges the j products of the inner loop plus the entry itself.
                budget.spend(static_cast<std::int64_t>(j) + 1);
                if (j == i) {
                    d[i] = g;
                } else {
                    // A pivot at or below 1e-30 in magnitude gives a zero multiplier instead of a
                    // near division by zero, so a dependent member does not spread into later
                    // rows.
                    l_at(i, j) = mtp4_quad_compare_abs(d[j], 1e-30) > 0 ? mtp4_quad_div(g, d[j]) : Mtp4Quad(0.0);
                }
            }
        }
        // Pivots are written back at the members' global indices, so the result lines up with
        // node_graphs.
        for (std::size_t i = 0; i < s; ++i) pivots[members[i]] = d[i];
    }
    return pivots;
}

}  // namespace orbiquant
