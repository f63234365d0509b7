// MtpCalculator end to end on the kernel side (so that the sanitizer builds run the driver,
// the scratch and both paths): thread-count invariance, progress without reset, cancel
// before the call, the empty batch and the closed message.

#include "mtp/mtp_calculator.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::error;
using testing_support::OwnedBatch;
using testing_support::outcome;

// Two structures: two atoms in a 4 Å cube (periodic images in range) and three in a
// skewed cell.
OwnedBatch small_batch() {
    OwnedBatch b;
    // Positions are x, y, z per atom, and the last list gives one atomic number per atom. Both 8
    // and 1 are in the species list of options().
    b.add_structure(OwnedBatch::cubic(4.0), {0.1, 0.2, 0.3, 1.9, 0.4, 0.2}, {8, 1});
    b.add_structure({4.6, 0.0, 0.0, 0.8, 4.1, 0.0, -0.5, 0.6, 4.4}, {0.0, 0.0, 0.0, 1.4, 0.9, 0.3, 2.8, 2.1, 1.7},
                    {1, 8, 8});
    return b;
}

// Two species, R = 2 and B = 3 give L = 12 channels. With max_rank 5, each atom's row holds
// 12·13·6/2 + 12·3 = 504 values.
MtpOptions options(int threads) {
    MtpOptions o;
    o.species = {8, 1};
    o.max_rank = 5;
    o.radial_funcs_count = 2;
    o.radial_basis_size = 3;
    o.min_dist = 0.5;
    o.num_threads = threads;
    return o;
}

// The buffer is sized to exactly n_atoms × feature_count(), and a fresh one is made per call, so
// runs never see each other's values.
std::vector<double> run(const MtpCalculator& calc, const StructureBatch& batch, const ControlPtr& control) {
    std::vector<double> out(static_cast<std::size_t>(batch.n_atoms * calc.feature_count()), 0.0);
    calc.compute(batch, out.data(), control);
    return out;
}

TEST(MtpCalculator, OptionsPathRowsDoNotDependOnThreads) {
    const OwnedBatch batch = small_batch();
    const auto control = std::make_shared<ComputeControl>();
    const std::vector<double> one = run(MtpCalculator(options(1)), batch.view(), control);
    // The comparison is exact, not within a tolerance: the rows for 2, 3 and 7 threads must match
    // the single-thread rows bit for bit.
    for (int threads : {2, 3, 7}) EXPECT_EQ(run(MtpCalculator(options(threads)), batch.view(), control), one);
    EXPECT_EQ(control->completed_count(), 8);  // never reset: 2 per call
    // compute advances the completed count, but the test expects it to leave the total at zero.
    EXPECT_EQ(control->total_count(), 0);
    // A non-zero sum of squares shows the rows are not all zero, so the equality above is not met
    // trivially.
    double sum = 0.0;
    for (double v : one) sum += v * v;
    EXPECT_GT(sum, 0.0);
}

TEST(MtpCalculator, CancelledBeforeTheCallAndTheEmptyBatch) {
    const OwnedBatch batch = small_batch();
    const MtpCalculator calc(options(2));
    const auto control = std::make_shared<ComputeControl>();
    // The control is cancelled before compute runs, so the call must throw before any structure is
    // counted.
    control->cancel();
    std::vector<double> out(5 * static_cast<std::size_t>(calc.feature_count()));
    EXPECT_EQ(outcome([&] { calc.compute(batch.view(), out.data(), control); }), error<CancelledError>(
                                                                                   "descriptor computation cancelled"));
    EXPECT_EQ(control->completed_count(), 0);
    // The still-cancelled control does not stop an empty batch: with no structures the call is
    // expected to finish without error.
    EXPECT_EQ(outcome([&] { calc.compute(OwnedBatch().view(), out.data(), control); }), "");
}

TEST(MtpCalculator, TextPotentialPathAndClose) {
    char path[] = "/tmp/mtp_calculator_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Two species, two basis functions and one radial function, with basic moments 0 and 1. One
    // product row adds 1 × m1 × m1 into slot 2, and the mapping picks slots 0 and 2.
    const std::string text =
        "MTP\nversion = 1.1.0\nspecies_count = 2\nradial_basis_type = RBChebyshev_repuls\nmin_dist = 1\n"
        "max_dist = 3.5\nradial_basis_size = 2\nradial_funcs_count = 1\nradial_coeffs\n0-0\n{1, 2}\n0-1\n{3, 4}\n"
        "1-0\n{5, 6}\n1-1\n{7, 8}\nalpha_moments_count = 3\nalpha_index_basic_count = 2\n"
        "alpha_index_basic = {{0, 0, 0, 0}, {0, 1, 0, 0}}\nalpha_index_times_count = 1\n"
        "alpha_index_times = {{1, 1, 1, 2}}\nalpha_scalar_moments = 2\nalpha_moment_mapping = {0, 2}\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    MtpOptions o = options(3);
    o.potential_path = path;
    MtpCalculator calc(o);
    std::remove(path);
    // Three columns: the constant first column, then the two mapped moments.
    ASSERT_EQ(calc.feature_count(), 3);
    const OwnedBatch batch = small_batch();
    const auto control = std::make_shared<ComputeControl>();
    const std::vector<double> rows = run(calc, batch.view(), control);
    for (int atom = 0; atom < 5; ++atom) {
        // Column 0 is the constant 1 that mtp_mlip2_atom writes before the mapped moments.
        EXPECT_EQ(rows[3 * atom], 1.0);
        EXPECT_NE(rows[3 * atom + 1], 0.0) << atom;
        EXPECT_GE(rows[3 * atom + 2], 0.0) << atom;  // a square
    }
    EXPECT_EQ(control->completed_count(), 2);
    calc.close();
    // After close, compute on the same batch throws instead of writing rows.
    EXPECT_EQ(outcome([&] { run(calc, batch.view(), control); }), error<std::runtime_error>("MTP calculator is closed"));
}

// Every path's rows under every schedule the driver gives: one structure with its atoms over the
// team, a few structures, many small ones, a large one among small ones.
TEST(MtpCalculator, EveryPathsRowsAreTheSameUnderEverySchedule) {
    // Four basic moments of degree up to 2, and two product rows that both add into slot 4, the
    // second with multiplier 2. The mapping {0, 3, 4} gives four columns.
    const testing_support::TempFile mlip2(
        "MTP\nversion = 1.1.0\nspecies_count = 2\nradial_basis_type = RBChebyshev_repuls\nmin_dist = 1\n"
        "max_dist = 3.5\nradial_basis_size = 3\nradial_funcs_count = 2\nradial_coeffs\n0-0\n{1, 2, 0.5}\n{0.3, -1, 2}\n"
        "0-1\n{3, 4, 1}\n{1, 1, -2}\n1-0\n{5, 6, -1}\n{0.2, 0.4, 0.1}\n1-1\n{7, 8, 2}\n{-0.5, 1, 1}\n"
        "alpha_moments_count = 5\nalpha_index_basic_count = 4\n"
        "alpha_index_basic = {{0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 1, 1}, {1, 0, 0, 2}}\nalpha_index_times_count = 2\n"
        "alpha_index_times = {{1, 1, 1, 4}, {2, 3, 2, 4}}\nalpha_scalar_moments = 3\nalpha_moment_mapping = {0, 3, 4}\n");
    std::string params;
    // The parameter values are deterministic: i × 7 mod 11 cycles through 0..10, so every value
    // lies in -0.5..0.5 in steps of 0.1.
    for (int i = 0; i < 2 * 2 * 2 * 3 + 8 + 2; ++i) params += (i ? ", " : "") + std::to_string(0.1 * (i * 7 % 11) - 0.5);
    const testing_support::TempFile mlip4(
        R"({"PairDescriptorPot": {"species_order": [8, 1], "params": [)" + params +
        R"(], "hypers": [1.0], "radial_basis": ["RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0,
        "maxdist": 3.5}], "mtp_basis": {"is_orth": false, "basis_functions": [[0, 0], [1, 0], [0, 1, 1, 1, 1, 1],
        [1, 1, 2, 2, 2, 2], [0, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1], [0, 1, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2],
        [0, 0, 3, 3, 3, 3], [1, 0, 1, 1, 1, 1]]}}})");
    // An empty path selects the options path, so one loop checks it and both potential files under
    // the same schedules.
    for (const std::string& path : {std::string(), mlip2.path(), mlip4.path()}) {
        SCOPED_TRACE(path.empty() ? std::string("options") : path);
        testing_support::expect_rows_independent_of_schedule(
            {8, 1}, 1.7, [&](const OwnedBatch& batch, int threads) {
                MtpOptions o = options(threads);
                // max_rank and max_dist are set for every path; max_dist 3.5 matches the cutoff
                // that both files declare.
                o.max_rank = 3;
                o.max_dist = 3.5;
                o.potential_path = path;
                return run(MtpCalculator(o), batch.view(), std::make_shared<ComputeControl>());
            });
    }
}

}  // namespace
}  // namespace orbiquant
