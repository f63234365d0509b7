// Moment kernels on hand-made neighbour rows: the feature count formula, exact values at
// the range bounds, and the text-potential row of one neighbour.

#include "mtp/mtp_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace orbiquant {
namespace {

MtpOptions with(int species, int basis, int funcs, int rank) {
    MtpOptions o;
    for (int s = 0; s < species; ++s) o.species.push_back(s + 1);
    o.radial_basis_size = basis;
    o.radial_funcs_count = funcs;
    o.max_rank = rank;
    return o;
}

TEST(MtpOptionsFeatureCount, FollowsTheFormulaForAnyValues) {
    EXPECT_EQ(mtp_options_feature_count(with(1, 4, 1, 2)), 38);
    EXPECT_EQ(mtp_options_feature_count(with(2, 3, 2, 5)), 12 * 6 * 13 / 2 + 12 * 3);
    EXPECT_EQ(mtp_options_feature_count(with(1, 0, 1, 2)), 0);
    EXPECT_EQ(mtp_options_feature_count(with(1, -1, 1, 2)), -2);   // L = -1: -1 * 3 * 0 / 2 + -1 * 2
    EXPECT_EQ(mtp_options_feature_count(with(1, 2, 1, -3)), -6);   // 2 * -2 * 3 / 2 + 2 * (-3 / 2 + 1)
    EXPECT_THROW(mtp_options_feature_count(with(3, 2147483647, 2147483647, 0)), std::overflow_error);
    EXPECT_THROW(mtp_options_feature_count(with(1, 2147483647, 2147483647, 2)), std::overflow_error);
}

// One centre (atom 0) with its home entry and one neighbour (atom 1) at distance r along x.
struct OneNeighbour {
    NeighborList list;
    std::int32_t species[2] = {0, 0};
    explicit OneNeighbour(double r) {
        list.row_offsets = {0, 2, 2};
        list.neighbors = {0, 1};
        list.shifts = {0, 0, 0, 0, 0, 0};
        list.vectors = {0.0, 0.0, 0.0, r, 0.0, 0.0};
        list.distances_squared = {0.0, r * r};
    }
    MtpCentre centre() const { return {neighbors_of(list, 0), 0, species}; }
};

std::vector<double> options_row(const MtpOptions& o, double r) {
    const OneNeighbour n(r);
    const MtpOptionsLayout layout = make_mtp_options_layout(o);
    std::vector<double> row(static_cast<std::size_t>(layout.features), -1.0);
    MtpScratch scratch;
    mtp_options_atom(layout, n.centre(), row.data(), scratch);
    return row;
}

TEST(MtpOptionsAtom, ExactValuesAtTheRangeBounds) {
    MtpOptions o = with(1, 3, 2, 1);
    o.min_dist = 2.0;
    o.max_dist = 3.0;
    // L = 6, rank 1: six rank-0 moments, 21 rank-0 products, 21 rank-1 products.
    const std::vector<double> at_min = options_row(o, 2.0);
    ASSERT_EQ(at_min.size(), 48u);
    const std::vector<double> rank0 = {1.0, -1.0, 1.0, 0.0, 0.0, 0.0};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(at_min[c], rank0[c]) << c;
    // Rank-1 products: u = (1, 0, 0), so the same as the rank-0 products.
    for (int k = 0; k < 21; ++k) EXPECT_EQ(at_min[6 + k], at_min[27 + k]) << k;
    EXPECT_EQ(at_min[6], 1.0);   // (c0, c0)
    EXPECT_EQ(at_min[7], -1.0);  // (c0, c1)
    for (double r : {3.0, 1.999, 3.001}) {
        for (double v : options_row(o, r)) EXPECT_EQ(v, 0.0) << r;
    }
}

TEST(Mlip2Atom, OneNeighbourOneBasicMoment) {
    OfficialMtpModel m;
    m.species_count = 1;
    m.radial_basis_type = "RBChebyshev";
    m.min_dist = 1.0;
    m.max_dist = 3.0;
    m.radial_basis_size = 3;
    m.radial_funcs_count = 1;
    m.scaling = 2.0;
    m.radial_coeffs = {1.0, 10.0, 100.0};
    m.alpha_moments_count = 2;
    m.alpha_index_basic = {{0, 1, 0, 0}};
    m.alpha_index_times = {{0, 0, 3, 1}};
    m.alpha_moment_mapping = {0, 1};
    MtpScratch scratch;
    for (const bool repulsive : {false, true}) {
        m.radial_basis_type = repulsive ? "RBChebyshev_repuls" : "RBChebyshev";
        const Mlip2Plan p = make_mlip2_plan(m);
        // r = 0.5 below min_dist: plain s = -1.5, q = -2.5; repulsive s = -1, q = -2.
        const double s = repulsive ? -1.0 : -1.5, q = repulsive ? -2.0 : -2.5;
        const double b0 = q * q, b1 = s * q * q, b2 = 2.0 * s * b1 - b0;
        const double f = 2.0 * (b0 + 10.0 * b1 + 100.0 * b2);
        const OneNeighbour n(0.5);
        std::vector<double> row(3);
        mtp_mlip2_atom(m, p, n.centre(), 0, row.data(), scratch);
        EXPECT_EQ(row[0], 1.0);
        EXPECT_DOUBLE_EQ(row[1], f);  // x / r = 1
        EXPECT_DOUBLE_EQ(row[2], 3.0 * f * f);
    }
}

}  // namespace
}  // namespace orbiquant
