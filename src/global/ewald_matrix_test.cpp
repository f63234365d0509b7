#include "global/ewald_matrix.hpp"
#include "global/matrices.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orbiquant {
namespace {

using testing_support::error;
using testing_support::OwnedBatch;
using testing_support::outcome;

// compute_matrix with the Ewald kind and no permutation: each structure's n x n block of its row
// (n_atoms_max x n_atoms_max, zero-padded), or the call's error.
std::vector<std::vector<double>> region_matrices(const StructureBatch& batch, const EwaldParameters& parameters,
                                                 std::int64_t n_atoms_max, const ControlPtr& control,
                                                 const std::string& permutation = "none") {
    MatrixArguments arguments;
    arguments.n_atoms_max = n_atoms_max;
    arguments.permutation = permutation;
    arguments.kind = static_cast<std::int32_t>(MatrixKind::ewald);
    arguments.ewald = parameters;
    const std::int64_t width = n_atoms_max * n_atoms_max;
    std::vector<double> rows(static_cast<std::size_t>(batch.n_structures * width), -1.0);
    compute_matrix_rows(batch, arguments, width, rows.data(), control);
    std::vector<std::vector<double>> matrices(static_cast<std::size_t>(batch.n_structures));
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::int64_t n = batch.offsets[s + 1] - batch.offsets[s];
        for (std::int64_t i = 0; i < n; ++i) {
            for (std::int64_t j = 0; j < n; ++j) matrices[s].push_back(rows[s * width + i * n_atoms_max + j]);
        }
    }
    return matrices;
}

// Three structures: 2, 1 and 3 atoms in cubic and skewed cells.
OwnedBatch small_batch() {
    OwnedBatch b;
    b.add_structure(OwnedBatch::cubic(3.1), {0.2, 0.1, 0.3, 1.1, 0.4, 0.2}, {8, 1});
    b.add_structure(OwnedBatch::cubic(2.5), {0.5, 0.5, 0.5}, {26});
    b.add_structure({4.1, 0, 0, 1.3, 3.7, 0, -0.9, 1.1, 4.6}, {0.0, 0.0, 0.0, 1.6, 0.2, 0.9, -0.7, 1.9, 3.8},
                    {14, 8, 1});
    return b;
}

TEST(EwaldMatrix, RegionFillsEverySlotLikeTheSingleStructureCall) {
    const OwnedBatch data = small_batch();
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
    // A structure above n_atoms_max is checked, then refused in structure order.
    EXPECT_EQ(outcome([&] { region_matrices(batch, parameters, 2, std::make_shared<ComputeControl>()); }),
              error<std::invalid_argument>("structure exceeds n_atoms_max"));
}

TEST(EwaldMatrix, CancelledControlRunsNothing) {
    const OwnedBatch data = small_batch();
    auto control = std::make_shared<ComputeControl>();
    control->cancel();
    EXPECT_EQ(outcome([&] { region_matrices(data.view(), EwaldParameters(), 3, control); }),
              testing_support::describe(CancelledError()));
    EXPECT_EQ(control->completed_count(), 0);
}

TEST(EwaldMatrix, RegionCarriesTheWorkerErrorOut) {
    // A singular cell the batch validator would have refused by rounding only is refused by the
    // kernel; a zero cell is the validator's to refuse.
    const OwnedBatch good = small_batch();
    OwnedBatch data = good;
    for (int k = 0; k < 9; ++k) data.cells[9 + k] = 0.0;
    EXPECT_EQ(outcome([&] { region_matrices(data.view(), EwaldParameters(), 3, std::make_shared<ComputeControl>()); }),
              error<std::invalid_argument>("cell matrix is singular"));
    EwaldParameters one_cutoff;
    one_cutoff.r_cut = 4.0;
    EXPECT_EQ(outcome([&] { region_matrices(good.view(), one_cutoff, 3, std::make_shared<ComputeControl>()); }),
              error<std::invalid_argument>("r_cut and g_cut must be provided together"));
    // The checks of every structure come first: before a wrong permutation name, before the size
    // test of an earlier structure.
    EXPECT_EQ(outcome([&] {
                  region_matrices(good.view(), one_cutoff, 3, std::make_shared<ComputeControl>(), "None");
              }),
              error<std::invalid_argument>("r_cut and g_cut must be provided together"));
    EXPECT_EQ(outcome([&] {
                  region_matrices(good.view(), EwaldParameters(), 3, std::make_shared<ComputeControl>(), "None");
              }),
              error<std::invalid_argument>("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'"));
    EXPECT_EQ(outcome([&] { region_matrices(good.view(), one_cutoff, 1, std::make_shared<ComputeControl>()); }),
              error<std::invalid_argument>("r_cut and g_cut must be provided together"));
}

TEST(EwaldMatrix, SetupDerivesDefaultsAndBounds) {
    const OwnedBatch data = small_batch();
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
    const OwnedBatch data = small_batch();
    const StructureBatch batch = data.view();
    const std::vector<double> cold = compute_ewald_matrix(batch, 0, EwaldParameters());
    compute_ewald_matrix(batch, 2, EwaldParameters());
    EXPECT_EQ(compute_ewald_matrix(batch, 0, EwaldParameters()), cold);
}

}  // namespace
}  // namespace orbiquant
