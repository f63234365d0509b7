#pragma once
// A loaded MLIP-4 potential: species, parameter vector, radial basis, the sorted basis
// functions (contraction graphs of moment tensors), their memoised contraction trees and
// the compiled evaluation graph. Built once, single-threaded, then only read.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mtp/mlip4_radial.hpp"

namespace orbiquant {

// One contraction graph: n vertex labels, then the n x n contraction matrix row by row.
struct Mtp4BasisKey {
    std::int32_t n = 0;
    std::vector<std::int32_t> entries;

    std::int32_t label(int u) const { return entries[u]; }
    std::int32_t at(int r, int c) const { return entries[n + r * n + c]; }
};

inline bool operator<(const Mtp4BasisKey& a, const Mtp4BasisKey& b) {
    if (a.n != b.n) return a.n < b.n;
    return a.entries < b.entries;
}
inline bool operator==(const Mtp4BasisKey& a, const Mtp4BasisKey& b) { return a.n == b.n && a.entries == b.entries; }

// Free indices of a graph: the diagonal sum minus twice the contractions.
std::int64_t mtp4_graph_rank(const Mtp4BasisKey& key);

struct Mtp4TreeNode {
    std::int32_t n = 0;
    std::vector<std::int32_t> entries;
    Mtp4TreeNode* left = nullptr;   // not owning; the half holding vertex 0
    Mtp4TreeNode* right = nullptr;  // not owning
    std::vector<std::int32_t> split;
    std::vector<std::int32_t> vertex_order;
    std::vector<std::int32_t> components;  // evaluation node of each Cartesian component
};

struct Mtp4LeafMonomial {
    std::int32_t mu = 0, a = 0, b = 0, c = 0;
};

struct Mtp4LinearTerm {
    std::int32_t child = 0;
    double coeff = 0.0;
};

struct Mtp4Product {
    std::int32_t a = 0, b = 0, mult = 1;
};

struct Mtp4EvalNode {
    enum Kind : std::int32_t { leaf_kind = 0, linear_kind = 1, product_kind = 2 };
    std::int32_t kind = leaf_kind;
    std::int32_t leaf = -1;
    std::vector<Mtp4LinearTerm> terms;
    std::vector<Mtp4Product> products;
};

struct Mtp4NodeGraph {
    std::int32_t n = 0;
    std::vector<std::int32_t> entries;
    std::vector<std::int32_t> directions;
};

struct NativeMtp4ModelData {
    std::int32_t species_count = 0;
    std::int32_t radial_funcs_count = 0;
    std::vector<std::int32_t> species_order;
    std::vector<double> params;
    double scaling = 1.0;
    Mtp4RadialBasis radial_basis;
    bool is_orth = false;
    std::map<Mtp4BasisKey, std::unique_ptr<Mtp4TreeNode>> tree_memo;
    std::vector<Mtp4BasisKey> basis_functions;
    std::vector<Mtp4LeafMonomial> leaf_monomials;
    std::map<std::array<std::int32_t, 4>, std::int32_t> leaf_index;
    std::vector<Mtp4EvalNode> eval_nodes;
    std::vector<Mtp4NodeGraph> node_graphs;
    std::vector<std::int32_t> outputs;
    std::vector<bool> dependent;
};

struct NativeMtp4Model {
    std::unique_ptr<NativeMtp4ModelData> data = std::make_unique<NativeMtp4ModelData>();
};

// Counts the elementary steps of one load's exponential searches (canonical vertex orders,
// sphere-integral expansions); beyond its limit the load is refused with `message` instead
// of running for days on a hostile or oversized basis.
struct Mtp4WorkBudget {
    std::int64_t steps = 0;
    std::int64_t limit = 0;
    const char* message = "";
    void spend(std::int64_t n);
};

struct Mlip4LoadLimits {
    std::int64_t plan_steps = std::int64_t(1) << 31;  // "MLIP-4 basis is too large to plan"
    std::int64_t gram_steps = std::int64_t(1) << 28;  // "MLIP-4 basis is too large to orthonormalise"
};

// Files larger than this are refused before they are read.
constexpr std::int64_t mlip4_max_file_bytes = std::int64_t(256) << 20;

// The whole file at `path`, refused with "MLIP-4 JSON potential '<path>' is larger than
// <max_bytes> bytes" beyond max_bytes; also for files of unknown size (pipes, devices).
std::string read_mlip4_file(const std::string& path, std::int64_t max_bytes);

// Reads the potential at `path` into a fresh data record of `model`. A std::invalid_argument
// of the contents reads "invalid MLIP-4 MTP potential '<path>': <message>".
void load_mlip4_json(NativeMtp4Model& model, const std::string& path);
// The same from the file's contents (the file reader calls it after a bounded read).
void load_mlip4_json_text(NativeMtp4Model& model, const std::string& text, const Mlip4LoadLimits& limits = {});

}  // namespace orbiquant
