#include "global/ewald_matrix.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace orbiquant {
namespace {

using testing_support::error;
using testing_support::outcome;

// The region's matrices collected per structure (empty: not handed out).
std::vector<std::vector<double>> region_matrices(const StructureBatch& batch, const EwaldParameters& parameters,
                                                 std::int64_t n_atoms_max, const ControlPtr& control) {
    std::vector<std::vector<double>> matrices(static_cast<std::size_t>(batch.n_structures));
    ewald_matrix_compute_structures(batch, parameters, n_atoms_max, control,
                                    [&](std::int64_t s, std::vector<double>& m) { matrices[s] = m; });
    return matrices;
}

// Three structures: 2, 1 and 3 atoms in cubic and skewed cells.
struct SmallBatch {
    std::vector<std::int32_t> numbers = {8, 1, 26, 14, 8, 1};
    std::vector<double> positions = {0.2, 0.1, 0.3, 1.1, 0.4, 0.2,  //
                                     0.5, 0.5, 0.5,                 //
                                     0.0, 0.0, 0.0, 1.6, 0.2, 0.9, -0.7, 1.9, 3.8};
    std::vector<double> cells = {3.1, 0, 0, 0, 3.1, 0, 0, 0, 3.1,  //
                                 2.5, 0, 0, 0, 2.5, 0, 0, 0, 2.5,  //
                                 4.1, 0, 0, 1.3, 3.7, 0, -0.9, 1.1, 4.6};
    std::vector<std::int32_t> pbc = std::vector<std::int32_t>(9, 1);
    std::vector<std::int64_t> offsets = {0, 2, 3, 6};

    StructureBatch view() const {
        StructureBatch b;
        b.numbers = numbers.data();
        b.positions = positions.data();
        b.cells = cells.data();
        b.pbc = pbc.data();
        b.offsets = offsets.data();
        b.n_structures = 3;
        b.n_atoms = 6;
        return b;
    }
};

TEST(EwaldMatrix, RegionFillsEverySlotLikeTheSingleStructureCall) {
    const SmallBatch data;
    const StructureBatch batch = data.view();
    const EwaldParameters parameters;
    const std::vector<std::vector<double>> matrices =
        region_matrices(batch, parameters, 3, std::make_shared<ComputeControl>());
    for (std::int64_t s = 0; s < 3; ++s) {
        const std::vector<double> single = compute_ewald_matrix(batch, s, parameters);
        const std::int64_t n = batch.offsets[s + 1] - batch.offsets[s];
        ASSERT_EQ(single.size(), static_cast<std::size_t>(n * n));
        EXPECT_EQ(matrices[s], single) << s;
    }
    // A structure above n_atoms_max is checked but not computed; its slot stays empty.
    const std::vector<std::vector<double>> capped = region_matrices(batch, parameters, 2, std::make_shared<ComputeControl>());
    EXPECT_EQ(capped[0], matrices[0]);
    EXPECT_EQ(capped[1], matrices[1]);
    EXPECT_TRUE(capped[2].empty());
}

TEST(EwaldMatrix, CancelledControlLeavesSlotsEmpty) {
    const SmallBatch data;
    auto control = std::make_shared<ComputeControl>();
    control->cancel();
    const std::vector<std::vector<double>> matrices = region_matrices(data.view(), EwaldParameters(), 3, control);
    for (const auto& m : matrices) EXPECT_TRUE(m.empty());
    EXPECT_EQ(control->completed_count(), 0);
}

TEST(EwaldMatrix, RegionCarriesTheWorkerErrorOut) {
    // A singular cell the batch validator would have refused reaches the kernel directly.
    SmallBatch data;
    for (int k = 0; k < 9; ++k) data.cells[9 + k] = 0.0;
    EXPECT_EQ(outcome([&] { region_matrices(data.view(), EwaldParameters(), 3, std::make_shared<ComputeControl>()); }),
              error<std::invalid_argument>("cell matrix is singular"));
    EwaldParameters one_cutoff;
    one_cutoff.r_cut = 4.0;
    EXPECT_EQ(outcome([&] { region_matrices(SmallBatch().view(), one_cutoff, 3, std::make_shared<ComputeControl>()); }),
              error<std::invalid_argument>("r_cut and g_cut must be provided together"));
    // The checks run even when nothing is to be computed.
    EXPECT_EQ(outcome([&] { region_matrices(SmallBatch().view(), one_cutoff, -1, std::make_shared<ComputeControl>()); }),
              error<std::invalid_argument>("r_cut and g_cut must be provided together"));
    // An error of the consumer is carried out as well.
    EXPECT_EQ(outcome([&] {
                  ewald_matrix_compute_structures(SmallBatch().view(), EwaldParameters(), 3,
                                                  std::make_shared<ComputeControl>(),
                                                  [](std::int64_t s, std::vector<double>&) {
                                                      if (s == 1) throw std::overflow_error("consumer");
                                                  });
              }),
              error<std::overflow_error>("consumer"));
}

TEST(EwaldMatrix, SetupDerivesDefaultsAndBounds) {
    const SmallBatch data;
    const StructureBatch batch = data.view();
    const EwaldSetup setup = prepare_ewald_matrix(batch, 1, EwaldParameters());
    // One atom in a cube of side 2.5: alpha = sqrt(pi) (1 / V^2)^(1/6) = sqrt(pi) / 2.5.
    EXPECT_NEAR(setup.alpha, std::sqrt(M_PI) / 2.5, 1e-15);
    const double root = std::sqrt(std::log(1e5));
    EXPECT_NEAR(setup.r_cut, root / setup.alpha, 1e-14);
    EXPECT_NEAR(setup.g_cut, 2 * setup.alpha * root, 1e-14);
    EXPECT_TRUE(setup.reciprocal);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(setup.margin[c], setup.r_cut / 2.5 + 0.01, 1e-15);
        EXPECT_EQ(setup.m[c], static_cast<std::int64_t>(std::ceil(setup.g_cut * 2.5 / (2 * M_PI))));
    }
    // Infinite cutoffs leave both sums empty instead of converting an infinity.
    EwaldParameters unbounded;
    unbounded.r_cut = std::numeric_limits<double>::infinity();
    unbounded.g_cut = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(prepare_ewald_matrix(batch, 1, unbounded).reciprocal);
}

TEST(EwaldMatrix, FillIsTheSameWithWarmScratch) {
    // The per-thread scratch is reused across structures and sizes: results must not
    // depend on what an earlier structure left in it.
    const SmallBatch data;
    const StructureBatch batch = data.view();
    const std::vector<double> cold = compute_ewald_matrix(batch, 0, EwaldParameters());
    compute_ewald_matrix(batch, 2, EwaldParameters());
    EXPECT_EQ(compute_ewald_matrix(batch, 0, EwaldParameters()), cold);
}

}  // namespace
}  // namespace orbiquant
