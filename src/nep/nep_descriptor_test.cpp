// NEP descriptor kernel: what it writes, how its workspace is sized and reused.

#include "nep/nep_descriptor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nep/nep_model.hpp"

namespace orbiquant {
namespace {

struct Sizes {
    int n_max_radial, n_max_angular, basis_radial, basis_angular, l_max;
    std::string flags;  // tokens after l_max
    int flag_count;     // how many of them are non-zero
};

// One-type model (version 3, one hidden neuron) whose values are a simple function of
// their position, so that every coefficient and scale is distinct and non-zero.
std::shared_ptr<const NepModel> model_for(const Sizes& s) {
    const int D = (s.n_max_radial + 1) + (s.l_max + s.flag_count) * (s.n_max_angular + 1);
    const int total = (D + 2 + 1) + (s.n_max_radial + 1) * (s.basis_radial + 1) +
                      (s.n_max_angular + 1) * (s.basis_angular + 1) + D;
    std::string text = "nep3 1 Si\ncutoff 5 4 30 100\n";
    text += "n_max " + std::to_string(s.n_max_radial) + " " + std::to_string(s.n_max_angular) + "\n";
    text += "basis_size " + std::to_string(s.basis_radial) + " " + std::to_string(s.basis_angular) + "\n";
    text += "l_max " + std::to_string(s.l_max) + " " + s.flags + "\nANN 1 0\n";
    for (int v = 0; v < total; ++v) text += std::to_string(0.5 + 0.01 * (v % 37)) + "\n";
    return parse_nep_model(text, "mem");
}

// Two atoms of one structure: each sees the other, its own image and itself.
NeighborList dimer_list() {
    NeighborList list;
    list.cutoff = 5.0;
    list.row_offsets = {0, 3, 6};
    list.neighbors = {0, 1, 0, 1, 0, 1};
    list.vectors = {0, 0, 0, 1.1, 0.7, -0.4, 0, 0, 3.9, 0, 0, 0, -1.1, -0.7, 0.4, 2.0, -2.0, 1.0};
    for (std::size_t e = 0; e < list.neighbors.size(); ++e) {
        const double* v = list.vectors.data() + 3 * e;
        list.distances_squared.push_back((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    }
    return list;
}

TEST(NepKernel, WritesExactlyItsOwnRowAndEveryColumnOfIt) {
    const auto model = model_for({3, 2, 4, 3, 4, "2 1 1 1 1 1", 6});
    const int D = model->descriptor_dimension;
    ASSERT_EQ(D, 4 + 10 * 3);
    const NeighborList list = dimer_list();
    const std::int32_t types[2] = {0, 0};
    const double sentinel = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(3 * static_cast<std::size_t>(D), sentinel);
    NepWorkspace workspace;
    workspace.prepare(*model);
    compute_nep_atom_descriptor(*model, list, types, ListRow(1), BatchAtom(1), out.data(), workspace);
    for (int c = 0; c < D; ++c) {
        EXPECT_TRUE(std::isnan(out[c])) << c;
        EXPECT_TRUE(std::isfinite(out[D + c])) << c;
        EXPECT_TRUE(std::isnan(out[2 * D + c])) << c;
    }
}

TEST(NepKernel, WorkspaceHoldsOnlyWhatTheOrdersUse) {
    // No angular block: many angular channels and a large angular basis take no space.
    auto model = model_for({2, 300, 1, 40, 0, "0 0", 0});
    NepWorkspace workspace;
    workspace.prepare(*model);
    EXPECT_EQ(workspace.radial_sums.size(), 3u);
    EXPECT_TRUE(workspace.angular_sums.empty());
    EXPECT_TRUE(workspace.angular_invariants.empty());
    EXPECT_EQ(workspace.basis_values.size(), 2u);
    // Extra blocks without three-body orders read empty sums but still need their channels.
    model = model_for({2, 3, 1, 40, 0, "1 1", 2});
    workspace.prepare(*model);
    EXPECT_EQ(workspace.angular_sums.size(), 4u);
    EXPECT_EQ(workspace.angular_invariants.size(), 8u);
    EXPECT_EQ(workspace.basis_values.size(), 2u);
    model = model_for({2, 3, 1, 40, 1, "0 0", 0});
    workspace.prepare(*model);
    EXPECT_EQ(workspace.basis_values.size(), 41u);
}

TEST(NepKernel, ReusedWorkspaceGivesTheRowOfAFreshOne) {
    const auto big = model_for({6, 5, 8, 8, 8, "1 1 1 1 1 1", 6});
    const auto small = model_for({1, 1, 2, 1, 2, "1 0", 1});
    const NeighborList list = dimer_list();
    const std::int32_t types[2] = {0, 0};
    std::vector<double> big_row(big->descriptor_dimension), fresh(small->descriptor_dimension),
        reused(small->descriptor_dimension);
    NepWorkspace workspace;
    workspace.prepare(*big);
    compute_nep_atom_descriptor(*big, list, types, ListRow(0), BatchAtom(0), big_row.data(), workspace);
    workspace.prepare(*small);
    compute_nep_atom_descriptor(*small, list, types, ListRow(0), BatchAtom(0), reused.data(), workspace);
    NepWorkspace clean;
    clean.prepare(*small);
    compute_nep_atom_descriptor(*small, list, types, ListRow(0), BatchAtom(0), fresh.data(), clean);
    EXPECT_EQ(reused, fresh);
    // And back to the big model after the small one.
    std::vector<double> again(big->descriptor_dimension);
    workspace.prepare(*big);
    compute_nep_atom_descriptor(*big, list, types, ListRow(0), BatchAtom(0), again.data(), workspace);
    EXPECT_EQ(again, big_row);
}

TEST(NepKernel, SelfAndCoincidentEntriesAreSkipped) {
    const auto model = model_for({1, 1, 1, 1, 2, "1 1", 2});
    NeighborList list;
    list.cutoff = 5.0;
    list.row_offsets = {0, 2};
    list.neighbors = {0, 0};
    list.vectors = {0, 0, 0, -0.0, 0, 0};
    list.distances_squared = {0.0, -0.0};
    const std::int32_t types[1] = {0};
    std::vector<double> out(model->descriptor_dimension, 1.0);
    NepWorkspace workspace;
    workspace.prepare(*model);
    compute_nep_atom_descriptor(*model, list, types, ListRow(0), BatchAtom(0), out.data(), workspace);
    for (double v : out) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace orbiquant
