// ACSF parameter tables, feature count and count/length consistency.

#include "local/acsf.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orbiquant {
namespace {

using testing_support::grid_batch;
using testing_support::OwnedBatch;

// Extremes used by the overflow and wrap-around cases.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Species 1 to s, with every count zero and every parameter list empty.
AcsfOptions with_species(std::size_t s) {
    AcsfOptions o;
    for (std::size_t i = 0; i < s; ++i) o.species.push_back(static_cast<int>(i) + 1);
    return o;
}

// Sets counts without parameter lists, for acsf_feature_count and for inconsistent-length cases.
AcsfOptions with_counts(std::size_t s, std::int64_t n2, std::int64_t n3, std::int64_t n4, std::int64_t n5) {
    AcsfOptions o = with_species(s);
    o.n_g2 = n2;
    o.n_g3 = n3;
    o.n_g4 = n4;
    o.n_g5 = n5;
    return o;
}

// The triples are (1, 1, 1), (1, 2, -1) and (0.5, 1, 1). Eta 1 repeats in function 1 and the pair
// (1, 1) repeats in function 2, so each gets index 0 again.
TEST(AcsfTables, DeduplicatesG4ParametersInOrderOfFirstAppearance) {
    AcsfOptions o = with_species(1);
    o.n_g4 = 3;
    o.g4_params = {1.0, 1.0, 1.0, 1.0, 2.0, -1.0, 0.5, 1.0, 1.0};
    const AcsfTables t = build_acsf_tables(o);
    EXPECT_EQ(t.distinct_etas, (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(t.eta_index, (std::vector<std::uint64_t>{0, 0, 1}));
    const std::vector<std::pair<double, double>> expected_zl{{1.0, 1.0}, {2.0, -1.0}};
    EXPECT_EQ(t.distinct_zeta_lambda, expected_zl);
    EXPECT_EQ(t.zeta_lambda_index, (std::vector<std::uint64_t>{0, 1, 0}));
}

TEST(AcsfTables, ZetaAndLambdaAreComparedAsAPair) {
    // (1, -1) and (-1, 1) hold the same two numbers but are different pairs; values
    // are compared exactly, so 0.5 and 0.5000000000000001 are distinct etas.
    AcsfOptions o = with_species(1);
    o.n_g4 = 4;
    // Etas 0.5, 0.5000000000000001, 0.5, 0.5 give indices 0, 1, 0, 0. Pairs (1, -1), (-1, 1), (1,
    // -1), (2, 2) give indices 0, 1, 0, 2.
    o.g4_params = {0.5, 1.0, -1.0, 0.5000000000000001, -1.0, 1.0, 0.5, 1.0, -1.0, 0.5, 2.0, 2.0};
    const AcsfTables t = build_acsf_tables(o);
    EXPECT_EQ(t.distinct_etas, (std::vector<double>{0.5, 0.5000000000000001}));
    EXPECT_EQ(t.eta_index, (std::vector<std::uint64_t>{0, 1, 0, 0}));
    const std::vector<std::pair<double, double>> expected_zl{{1.0, -1.0}, {-1.0, 1.0}, {2.0, 2.0}};
    EXPECT_EQ(t.distinct_zeta_lambda, expected_zl);
    EXPECT_EQ(t.zeta_lambda_index, (std::vector<std::uint64_t>{0, 1, 0, 2}));
}

TEST(AcsfTables, ManyParametersKeepFirstAppearanceOrder) {
    // A long list with repeats in a scrambled order, -0.0 equal to 0.0 as a lambda, checked
    // against a plain linear search; G5 tables follow the same rule.
    AcsfOptions o = with_species(1);
    // 20000 triples are filled for G4 and G5 in the same loop, so both tables compare against one
    // reference.
    const std::int64_t n = 20000;
    for (std::int64_t k = 0; k < n; ++k) {
        // 5003 is prime and does not divide 7919, so (k * 7919) % 5003 takes every residue over
        // 5003 consecutive k. That makes 5003 distinct etas in a scrambled first-appearance order.
        const double eta = 0.001 * static_cast<double>((k * 7919) % 5003 + 1);
        const double zeta = static_cast<double>(k % 3 + 1);
        // lambda cycles -0.0, 0.0, 1, -1 with k % 4 and zeta cycles with k % 3, so all 12
        // combinations occur; merging -0.0 with 0.0 leaves 9 pairs.
        const double lambda = k % 4 == 0 ? -0.0 : (k % 4 == 1 ? 0.0 : (k % 4 == 2 ? 1.0 : -1.0));
        for (std::vector<double>* params : {&o.g4_params, &o.g5_params}) {
            params->insert(params->end(), {eta, zeta, lambda});
        }
    }
    o.n_g4 = o.n_g5 = n;
    const AcsfTables t = build_acsf_tables(o);
    std::vector<double> etas;
    std::vector<std::pair<double, double>> pairs;
    std::vector<std::uint64_t> eta_index, pair_index;
    // Reference result from a linear std::find, which compares with == just as the hash maps do.
    for (std::int64_t k = 0; k < n; ++k) {
        const double* p = o.g4_params.data() + 3 * k;
        auto e = std::find(etas.begin(), etas.end(), p[0]);
        if (e == etas.end()) e = etas.insert(etas.end(), p[0]);
        eta_index.push_back(static_cast<std::uint64_t>(e - etas.begin()));
        const std::pair<double, double> zl{p[1], p[2]};
        auto z = std::find(pairs.begin(), pairs.end(), zl);
        if (z == pairs.end()) z = pairs.insert(pairs.end(), zl);
        pair_index.push_back(static_cast<std::uint64_t>(z - pairs.begin()));
    }
    EXPECT_EQ(etas.size(), 5003u);
    EXPECT_EQ(pairs.size(), 9u);  // 3 zetas x {0, 1, -1}: -0.0 and 0.0 are one lambda
    EXPECT_EQ(t.distinct_etas, etas);
    EXPECT_EQ(t.eta_index, eta_index);
    EXPECT_EQ(t.distinct_zeta_lambda, pairs);
    EXPECT_EQ(t.zeta_lambda_index, pair_index);
    EXPECT_EQ(t.g5_distinct_etas, etas);
    EXPECT_EQ(t.g5_eta_index, eta_index);
    EXPECT_EQ(t.g5_distinct_zeta_lambda, pairs);
    EXPECT_EQ(t.g5_zeta_lambda_index, pair_index);
}

// Without G4 or G5 counts, dedup runs no iterations and every G4 table stays empty.
TEST(AcsfTables, EmptyWithoutG4Functions) {
    AcsfOptions o = with_species(2);
    const AcsfTables t = build_acsf_tables(o);
    EXPECT_TRUE(t.distinct_etas.empty());
    EXPECT_TRUE(t.distinct_zeta_lambda.empty());
    EXPECT_TRUE(t.eta_index.empty());
    EXPECT_TRUE(t.zeta_lambda_index.empty());
}

TEST(AcsfFeatureCount, Formula) {
    // (S, n2, n3, n4, n5) = (2, 2, 1, 3, 1) gives 2 * 4 + (2 * 4 * 3) / 2 = 20. With S = 0 below,
    // every term is zero whatever the counts.
    EXPECT_EQ(acsf_feature_count(with_counts(2, 2, 1, 3, 1)), 20);
    EXPECT_EQ(acsf_feature_count(with_counts(1, 0, 0, 0, 0)), 1);
    EXPECT_EQ(acsf_feature_count(with_counts(0, 5, 5, 5, 5)), 0);
    // 3 (1 + 1 + 2) + (3 * 2 * 4) / 2
    EXPECT_EQ(acsf_feature_count(with_counts(3, 1, 2, 1, 1)), 24);
    // Truncating division: 5 (0 + 1) 6 / 2.
    EXPECT_EQ(acsf_feature_count(with_counts(5, 0, 0, 0, 1)), 20);
}

TEST(AcsfFeatureCount, LargestRepresentableValuesDoNotThrow) {
    // S = 1 and n_g2 = kMax - 1 give 1 * (1 + kMax - 1), which reaches kMax exactly.
    EXPECT_EQ(acsf_feature_count(with_counts(1, kMax - 1, 0, 0, 0)), kMax);
    // 1 + (1 (2^62 - 1) 2) / 2: the product 2^63 - 2 still fits.
    EXPECT_EQ(acsf_feature_count(with_counts(1, 0, 0, (std::int64_t{1} << 62) - 1, 0)), std::int64_t{1} << 62);
}

TEST(AcsfFeatureCount, OverflowThrows) {
    // Each case overflows at a different step of the formula.
    const std::int64_t big = std::int64_t{1} << 62;
    EXPECT_THROW(acsf_feature_count(with_counts(1, 0, 0, big, 0)), std::overflow_error);  // product 2^63
    EXPECT_THROW(acsf_feature_count(with_counts(1, 0, 0, 0, big)), std::overflow_error);
    EXPECT_THROW(acsf_feature_count(with_counts(1, kMax, 0, 0, 0)), std::overflow_error);  // 1 + n_g2
    // 1 + (kMax - 1) fits, but adding n_g3 = 1 then overflows.
    EXPECT_THROW(acsf_feature_count(with_counts(1, kMax - 1, 1, 0, 0)), std::overflow_error);
    EXPECT_THROW(acsf_feature_count(with_counts(2, big, 0, 0, 0)), std::overflow_error);  // S times
    EXPECT_THROW(acsf_feature_count(with_counts(1, 0, 0, kMax, 1)), std::overflow_error);  // n_g4 + n_g5
    EXPECT_THROW(acsf_feature_count(with_counts(1, kMax - 1, 0, 1, 0)), std::overflow_error);  // radial + angular
}

TEST(AcsfCountsConsistent, MatchingLengths) {
    AcsfOptions o = with_counts(1, 2, 1, 1, 2);
    o.g2_params.assign(4, 1.0);
    o.g3_params.assign(1, 1.0);
    o.g4_params.assign(3, 1.0);
    o.g5_params.assign(6, 1.0);
    EXPECT_TRUE(acsf_counts_consistent(o));
    // Default options have all counts zero and empty lists, which match.
    EXPECT_TRUE(acsf_counts_consistent(AcsfOptions{}));
}

// Counts and list lengths per term, named so that a failure prints the case.
struct CountCase {
    const char* name;
    std::int64_t n2, n3, n4, n5;
    std::size_t l2, l3, l4, l5;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class AcsfCountsInconsistent : public ::testing::TestWithParam<CountCase> {};

// Every case sets all four lists, so one mismatching or negative term must make the whole check
// false.
TEST_P(AcsfCountsInconsistent, Refused) {
    const CountCase& c = GetParam();
    AcsfOptions o = with_counts(1, c.n2, c.n3, c.n4, c.n5);
    o.g2_params.assign(c.l2, 1.0);
    o.g3_params.assign(c.l3, 1.0);
    o.g4_params.assign(c.l4, 1.0);
    o.g5_params.assign(c.l5, 1.0);
    EXPECT_FALSE(acsf_counts_consistent(o));
}

// Counts whose product with the entries per function wraps around in 64 bits onto the
// actual list length: a check that multiplies would accept them.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcsfCountsInconsistent,
    ::testing::Values(CountCase{"g2_short", 2, 0, 0, 0, 3, 0, 0, 0}, CountCase{"g2_long", 1, 0, 0, 0, 3, 0, 0, 0},
                      CountCase{"g3", 2, 0, 0, 0, 4, 1, 0, 0}, CountCase{"g4", 0, 0, 1, 0, 0, 0, 4, 0},
                      CountCase{"g5", 0, 0, 0, 1, 0, 0, 0, 2}, CountCase{"negative_g3", 0, -1, 0, 0, 0, 0, 0, 0},
                      CountCase{"negative_g5", 0, 0, 0, -2, 0, 0, 0, 0},
                      CountCase{"huge_g2_empty", std::int64_t{1} << 62, 0, 0, 0, 0, 0, 0, 0},
                      // 2 * INT64_MIN wraps to 0.
                      CountCase{"g2_wraps_to_zero", kMin, 0, 0, 0, 0, 0, 0, 0},
                      // 2 * (1 - 2^63) wraps to 2.
                      CountCase{"g2_wraps_to_two", kMin + 1, 0, 0, 0, 2, 0, 0, 0},
                      // 3 * 6148914691236517206 = 2^64 + 2 wraps to 2.
                      CountCase{"g4_wraps_to_two", 0, 0, 6148914691236517206, 0, 0, 0, 2, 0},
                      CountCase{"g5_wraps_to_two", 0, 0, 0, 6148914691236517206, 0, 0, 0, 2},
                      // 3 * (-6148914691236517205) = 1 - 2^64 wraps to 1.
                      CountCase{"g5_negative_wraps", 0, 0, 0, -6148914691236517205, 0, 0, 0, 1}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(AcsfValidateOptions, CheckOrder) {
    // Returns the invalid_argument message, or an empty string when validation passes; any other
    // exception escapes and fails the test.
    auto message = [](const AcsfOptions& o) {
        try {
            validate_acsf_options(o);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    AcsfOptions o = with_counts(1, 1, 1, 1, 1);
    // The zero is a G2 r_s, which may be zero; only the etas must be positive.
    o.g2_params = {1.0, 0.0};
    o.g3_params = {1.0};
    o.g4_params = {1.0, 1.0, -1.0};
    o.g5_params = {1.0, 1.0, 1.0};
    EXPECT_EQ(message(o), "");
    AcsfOptions bad = o;
    bad.g3_params = {std::numeric_limits<double>::quiet_NaN()};
    // A NaN in g3 and a zero G4 zeta appear at once; the G4 message wins because G4 is checked
    // first.
    bad.g4_params = {1.0, 0.0, 1.0};
    EXPECT_EQ(message(bad), "ACSF G4 eta and zeta parameters must be positive");
    bad.g4_params = o.g4_params;
    // With G4 restored, the NaN in g3_params is reported.
    EXPECT_EQ(message(bad), "ACSF parameters must be finite");
    bad = o;
    bad.n_g4 = 6148914691236517206;
    // 3 * n_g4 wraps to 2 in 64 bits, which would match these two values under multiplication;
    // length_matches refuses it.
    bad.g4_params = {1.0, 1.0};
    EXPECT_EQ(message(bad), "invalid ACSF parameters: g4_params must hold 3 x n_g4 values");
}

TEST(AcsfBatchPlan, CarriesTheOptionsToTheDriver) {
    AcsfOptions o = with_species(1);
    o.r_cut = 4.25;
    o.num_threads = 3;
    const BatchPlan plan = acsf_batch_plan(o);
    // acsf_batch_plan does not set schedule, prune_images or with_shifts, so these lines pin the
    // values a default BatchPlan carries.
    EXPECT_EQ(plan.schedule, StructureSchedule::search_per_structure);
    EXPECT_EQ(plan.cutoff, 4.25);
    EXPECT_EQ(plan.num_threads, 3);
    EXPECT_FALSE(plan.prune_images);
    EXPECT_TRUE(plan.with_shifts);
    o.num_threads = 0;
    EXPECT_EQ(acsf_batch_plan(o).num_threads, 0);
    // Radial-only options use the 32-atom threshold, and either angular term lowers it to 2.
    EXPECT_EQ(acsf_batch_plan(o).min_atoms_per_thread, 32);
    o.n_g5 = 1;
    EXPECT_EQ(acsf_batch_plan(o).min_atoms_per_thread, 2);
    o.n_g5 = 0;
    o.n_g4 = 1;
    EXPECT_EQ(acsf_batch_plan(o).min_atoms_per_thread, 2);
}

// Two silicon-like structures of 9 and 40 atoms and a lone one of 60, rows computed into a
// buffer that holds garbage: every row of every structure must be written in full.
OwnedBatch small_batch(const std::vector<std::int64_t>& sizes) {
    OwnedBatch b;
    // Appends one grid_batch per size, giving a batch of several structures.
    for (const std::int64_t n : sizes) b.append(grid_batch({n}, 2.7 * std::cbrt(static_cast<double>(n)), {8, 14, 14}));
    return b;
}

TEST(AcsfCalculator, WritesEveryElementOfItsRows) {
    AcsfOptions o;
    o.species = {8, 14};
    o.r_cut = 3.5;
    // The g2 pairs are (0.5, 1.0) and (2.0, 0.0); an r_s of 0 is allowed.
    o.g2_params = {0.5, 1.0, 2.0, 0.0};
    o.n_g2 = 2;
    o.g3_params = {1.3};
    o.n_g3 = 1;
    // The two G4 triples share eta 0.1, giving one distinct eta and two (zeta, lambda) pairs.
    o.g4_params = {0.1, 1.0, 1.0, 0.1, 2.0, -1.0};
    o.n_g4 = 2;
    o.g5_params = {0.2, 1.0, -1.0};
    o.n_g5 = 1;
    for (const std::vector<std::int64_t>& sizes : std::vector<std::vector<std::int64_t>>{{9, 40}, {60}}) {
        // One and three threads, so rows computed with several threads are checked too.
        for (const int threads : {1, 3}) {
            o.num_threads = threads;
            const AcsfCalculator calc(o);
            const OwnedBatch owned = small_batch(sizes);
            const StructureBatch batch = owned.view();
            const std::size_t size = static_cast<std::size_t>(batch.n_atoms * calc.feature_count());
            std::vector<double> zeroed(size, 0.0), garbage(size, std::numeric_limits<double>::quiet_NaN());
            // The second buffer starts as NaN with 1e300 in every third slot, so any element
            // compute left unwritten would differ from the zeroed run.
            for (std::size_t k = 0; k < size; k += 3) garbage[k] = 1e300;
            calc.compute(batch, zeroed.data(), std::make_shared<ComputeControl>());
            calc.compute(batch, garbage.data(), std::make_shared<ComputeControl>());
            // memcmp compares bit patterns, so NaN results would still match while -0.0 against
            // 0.0 would not.
            EXPECT_EQ(std::memcmp(zeroed.data(), garbage.data(), size * sizeof(double)), 0);
            // Keeps rows that are zero in both runs from passing trivially.
            EXPECT_TRUE(std::any_of(zeroed.begin(), zeroed.end(), [](double v) { return v != 0.0; }));
        }
    }
}

}  // namespace
}  // namespace orbiquant
