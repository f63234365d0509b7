// SOAP-turbo option texts, feature counts, compression maps and species bases.

#include "local/soap_turbo.hpp"

#include "core/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orbiquant {
namespace {

using testing_support::OwnedBatch;

// Two species with atomic numbers 8 and 1 and atom_sigma_r 0.4 and 0.3; every other option keeps
// its default, so rcut_hard is 5.0 and basis is 0.
SoapTurboOptions two_species(std::vector<int> alpha, int l_max, const std::string& compression) {
    SoapTurboOptions o;
    o.species = {8, 1};
    o.alpha_max = std::move(alpha);
    o.atom_sigma_r = {0.4, 0.3};
    o.l_max = l_max;
    o.compression = compression;
    return o;
}

// Only a whole text equal to none or off in any letter case maps to empty; surrounding spaces
// block that mapping and are kept. The two high bytes pass through unchanged and only the trailing
// ASCII letter is lowered.
TEST(SoapTurboText, LowerCasesEveryByteAndMapsNoneAndOff) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"NONE", ""}, {"Off", ""}, {"off", ""}, {"TriVial", "trivial"}, {" none", " none"}, {"none ", "none "},
        {"1_1", "1_1"}, {"", ""}, {std::string("\xC4\x80Z", 3), std::string("\xC4\x80z", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_option_text(c.in), c.out) << c.in;
}

// Going by these cases, a wrong length, a digit above 2, a separator other than underscore, a
// leading space or a prefix of "trivial" all count zero features.
TEST(SoapTurboFeatureCount, RefusedTextsCountZero) {
    // Texts shorter than "a_b" are never read at their third character.
    for (const char* text : {"1", "1_", "_", "12", "3_1", "1_3", "1-1", "1_1_", "x", "trivia", " 1_1"}) {
        EXPECT_EQ(soap_turbo_feature_count(two_species({3, 3}, 2, text)), 0) << text;
    }
    // The third byte is a NUL inside a three-byte string, so it must be refused as a character
    // rather than taken as the end of the text.
    EXPECT_EQ(soap_turbo_feature_count(two_species({3, 3}, 2, std::string("1_\0", 3))), 0);
}

// Uncompressed count is m(m+1)/2·(l_max+1) with m the sum of alpha_max: {3,2} and l_max 0 gives
// 15·1 = 15, and l_max 1 gives 30. With {3,3} and l_max 1, "2_2" equals the full 21·2 = 42. An
// empty alpha_max gives m = 0 and so zero features.
TEST(SoapTurboFeatureCount, TableValues) {
    const struct {
        std::vector<int> alpha;
        int l_max;
        const char* compression;
        std::int64_t features;
    } cases[] = {
        {{3, 2}, 0, "", 15},       {{3, 2}, 0, "trivial", 9}, {{3, 2}, 1, "none", 30}, {{}, 3, "", 0},
        {{3, 3}, 1, "0_0", 2},     {{3, 3}, 1, "0_1", 4},     {{3, 3}, 1, "0_2", 6},   {{3, 3}, 1, "1_0", 6},
        {{3, 3}, 1, "1_1", 12},    {{3, 3}, 1, "1_2", 24},    {{3, 3}, 1, "2_0", 12},  {{3, 3}, 1, "2_1", 36},
        {{3, 3}, 1, "2_2", 42},    {{1, 1}, 0, "trivial", 3},
    };
    for (const auto& c : cases) {
        const SoapTurboOptions o = two_species(c.alpha, c.l_max, c.compression);
        EXPECT_EQ(soap_turbo_feature_count(o), c.features) << c.compression;
    }
}

// With alpha_max and l_max at the int maximum, m(m+1)/2 exceeds 64 bits. The checked form reports
// this by returning false, and the plain form throws, so a wrapped count is never produced.
TEST(SoapTurboFeatureCount, OverflowIsReportedNotWrapped) {
    const int big = std::numeric_limits<int>::max();
    for (const char* text : {"", "trivial", "2_2", "1_2"}) {
        SoapTurboOptions o = two_species({big, big}, big, text);
        std::int64_t f = 0;
        EXPECT_FALSE(soap_turbo_feature_count_checked(o, f)) << text;
        EXPECT_THROW(soap_turbo_feature_count(o), std::overflow_error) << text;
    }
}

TEST(SoapTurboCompressionMap, EveryModeHasFeatureCountEntriesOverValidIndices) {
    for (const char* text : {"", "trivial", "0_0", "0_1", "0_2", "1_0", "1_1", "1_2", "2_0", "2_1", "2_2"}) {
        // The three-character pair modes are built with equal alpha_max for every species. The
        // other modes use unequal values.
        const bool equal = std::string(text).size() == 3;
        SoapTurboOptions o = two_species(equal ? std::vector<int>{3, 3} : std::vector<int>{3, 2}, 2, text);
        o.species = {8, 1, 6};
        // The third species copies the first one's alpha_max, giving {3,3,3} for the pair modes
        // and {3,2,3} for the others.
        o.alpha_max.push_back(o.alpha_max[0]);
        const std::int64_t m = o.alpha_max[0] + o.alpha_max[1] + o.alpha_max[2];
        // The spectrum has l_max + 1 = 3 blocks of m(m+1)/2 values. For {3,2,3}, m = 8 gives 36·3
        // = 108; for {3,3,3}, m = 9 gives 45·3 = 135.
        const std::int64_t spectrum = m * (m + 1) / 2 * 3;
        const SoapTurboCompressionMap map = build_soap_turbo_compression_map(o, text);
        // One map entry per output feature. Each entry is a non-empty list of weighted terms
        // indexing the spectrum.
        ASSERT_EQ(static_cast<std::int64_t>(map.size()), soap_turbo_feature_count(o)) << text;
        std::vector<int> uses(static_cast<std::size_t>(spectrum), 0);
        for (const auto& entry : map) {
            ASSERT_FALSE(entry.empty()) << text;
            for (const auto& term : entry) {
                ASSERT_GE(term.index, 0);
                ASSERT_LT(term.index, spectrum);
                ++uses[term.index];
            }
        }
        // Every spectrum value reaches the output once, or twice for the split pairs of the
        // non-symmetric modes; "trivial" drops some.
        for (int u : uses) {
            if (std::string(text) == "trivial") {
                EXPECT_LE(u, 1);
            } else {
                EXPECT_GE(u, 1) << text;
                EXPECT_LE(u, 2) << text;
            }
        }
    }
}

// With {2,2} and l_max 1, m = 4 gives 10·2 = 20 features. Each one is exactly its own spectrum
// value with weight 1.
TEST(SoapTurboCompressionMap, FullPairModeIsTheIdentity) {
    const SoapTurboOptions o = two_species({2, 2}, 1, "2_2");
    const SoapTurboCompressionMap map = build_soap_turbo_compression_map(o, "2_2");
    ASSERT_EQ(map.size(), 20u);
    for (std::size_t f = 0; f < map.size(); ++f) {
        ASSERT_EQ(map[f].size(), 1u);
        EXPECT_EQ(map[f][0].index, static_cast<std::int64_t>(f));
        EXPECT_EQ(map[f][0].weight, 1.0);
    }
}

// M S M = I for the overlap matrix S the basis was built from.
void expect_orthonormalises(const SoapTurboOptions& o, std::size_t t) {
    const SoapTurboSpeciesBasis b = build_soap_turbo_species_basis(o, t);
    const int n = b.alpha_max;
    // With the central Gaussian present, the last of the n functions is the Gaussian, so only the
    // first n − 1 are polynomials.
    const int np = b.with_gaussian ? n - 1 : n;
    std::vector<double> S(static_cast<std::size_t>(n * n));
    for (int i = 0; i < np; ++i) {
        // The diagonal is (2i+7)/(2i+7) = 1, and off-diagonal terms stay below 1: for i = 0, j = 1
        // it is √63/8 ≈ 0.992.
        for (int j = 0; j < np; ++j) S[i * n + j] = std::sqrt((2.0 * i + 7) * (2.0 * j + 7)) / (i + j + 7);
    }
    if (b.with_gaussian) {
        const std::vector<double> cg = soap_turbo_central_coefficients(b);
        EXPECT_EQ(cg[n - 1], 1.0);
        // The Gaussian's row and column are its central coefficients. The last coefficient, 1, is
        // its own diagonal.
        for (int i = 0; i < n; ++i) S[(n - 1) * n + i] = S[i * n + n - 1] = cg[i];
    }
    const std::vector<double>& M = b.orthonormalizer;
    // The overlaps grow ill-conditioned with alpha: rounding is amplified by |M|^2.
    double largest = 0.0;
    for (double v : M) largest = std::max(largest, std::fabs(v));
    // If M's largest entry is 1000, for example, the allowed error grows to 1e-7.
    const double tolerance = 1e-13 * largest * largest;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double v = 0.0;
            for (int k = 0; k < n; ++k) {
                // The (i, j) entry of M·S·M, with every matrix stored row-major as n × n.
                for (int l = 0; l < n; ++l) v += M[i * n + k] * S[k * n + l] * M[l * n + j];
            }
            EXPECT_NEAR(v, i == j ? 1.0 : 0.0, tolerance) << "alpha " << n << " (" << i << ", " << j << ")";
        }
    }
}

// Index 0 is oxygen, with alpha_max from 1 to 8 under both bases and rcut_hard 4.
TEST(SoapTurboSpeciesBasis, OrthonormalisesTheOverlaps) {
    for (int basis : {0, 1}) {
        for (int alpha = 1; alpha <= 8; ++alpha) {
            SoapTurboOptions o = two_species({alpha, 2}, 2, "");
            o.basis = basis;
            o.rcut_hard = 4.0;
            expect_orthonormalises(o, 0);
        }
    }
}

TEST(SoapTurboSpeciesBasis, LoneGaussianIsItsOwnOrthonormaliser) {
    SoapTurboOptions o = two_species({1, 1}, 0, "");
    o.basis = 1;
    // Index 1 is hydrogen: its atom_sigma_r of 0.3 over the default rcut_hard of 5.0 gives sigma
    // 0.06. Under basis 1, its single function is the Gaussian.
    const SoapTurboSpeciesBasis b = build_soap_turbo_species_basis(o, 1);
    EXPECT_TRUE(b.with_gaussian);
    EXPECT_EQ(b.sigma, 0.3 / 5.0);
    ASSERT_EQ(b.orthonormalizer.size(), 1u);
    EXPECT_EQ(b.orthonormalizer[0], 1.0);
}

// A small two-species batch through the whole calculator: covers the kernels under the
// sanitisers. Rows have unit length, and "2_2" repeats the uncompressed row exactly.
OwnedBatch small_batch() {
    OwnedBatch b;
    // Three atoms (8, 1, 1) in the first structure and one hydrogen alone in a 20-wide cubic cell
    // give four atoms, hence the four rows checked below.
    b.add_structure({4.1, 0.0, 0.0, 0.8, 3.9, 0.0, -0.5, 0.6, 4.3}, {0.3, 0.2, 0.1, 1.2, 0.9, 0.4, 0.1, 1.3, 1.6},
                    {8, 1, 1});
    b.add_structure(OwnedBatch::cubic(20.0), {0.5, 0.5, 0.5}, {1});
    return b;
}

std::vector<double> run(const SoapTurboOptions& o, const StructureBatch& batch, int threads) {
    // The options are copied so that only num_threads differs between runs. The output is sized
    // from result_shape before compute writes it.
    SoapTurboOptions copy = o;
    copy.num_threads = threads;
    const SoapTurboCalculator calculator(copy);
    const ResultShape shape = calculator.result_shape(batch);
    std::vector<double> out(static_cast<std::size_t>(shape.rows * shape.cols), 0.0);
    calculator.compute(batch, out.data(), std::make_shared<ComputeControl>());
    return out;
}

TEST(SoapTurboCalculator, WholeCallForBothBasesAndEveryMode) {
    const OwnedBatch data = small_batch();
    const StructureBatch batch = data.view();
    for (int basis : {0, 1}) {
        SoapTurboOptions o = two_species({3, 3}, 3, "");
        o.rcut_hard = 3.5;
        o.rcut_soft = 2.9;
        o.basis = basis;
        o.atom_sigma_r_scaling = {0.05, 0.08};
        o.atom_sigma_t = {0.5, 0.4};
        o.atom_sigma_t_scaling = {0.1, 0.05};
        o.amplitude_scaling = {1.0, 0.5};
        o.central_weight = {1.0, 0.7};
        o.radial_enhancement = basis + 1;
        // The uncompressed rows from one thread are the reference; each mode below runs on two
        // threads.
        const std::vector<double> full = run(o, batch, 1);
        for (const char* text : {"", "trivial", "0_0", "0_1", "0_2", "1_0", "1_1", "1_2", "2_0", "2_1", "2_2"}) {
            o.compression = text;
            const std::vector<double> out = run(o, batch, 2);
            const std::int64_t F = soap_turbo_feature_count(o);
            ASSERT_EQ(static_cast<std::int64_t>(out.size()), 4 * F);
            for (int row = 0; row < 4; ++row) {
                double sum = 0.0;
                for (std::int64_t f = 0; f < F; ++f) sum += out[row * F + f] * out[row * F + f];
                EXPECT_NEAR(sum, 1.0, 1e-12) << text << " row " << row;
            }
            if (std::string(text) == "2_2") {
                // Exact equality: "2_2", as the identity map, must reproduce the uncompressed rows
                // bit for bit across different thread counts.
                EXPECT_EQ(out, full);
            }
        }
    }
}

TEST(SoapTurboCalculator, ClosedTestComesFirstAndEmptyBatchSkipsTheReset) {
    SoapTurboCalculator closed{SoapTurboOptions()};
    closed.close();
    const OwnedBatch data = small_batch();
    // A single element is too small for the rows of this batch, so the closed check must come
    // before any write.
    std::vector<double> out(1);
    const auto control = std::make_shared<ComputeControl>();
    EXPECT_EQ(testing_support::outcome([&] { closed.compute(data.view(), out.data(), control); }),
              testing_support::error<std::runtime_error>("SOAPTurbo calculator is closed"));

    SoapTurboOptions o = two_species({2, 2}, 1, "");
    o.atom_sigma_r_scaling = o.atom_sigma_t_scaling = o.amplitude_scaling = {0.0, 0.0};
    o.atom_sigma_t = o.central_weight = {1.0, 1.0};
    const SoapTurboCalculator calculator(o);
    StructureBatch empty = data.view();
    const std::int64_t offsets[3] = {0, 0, 0};
    // Offsets {0, 0, 0} leave two structures with no atoms. The control's earlier reset to 9 and
    // its cancel must both survive the call.
    empty.offsets = offsets;
    empty.n_atoms = 0;
    control->reset(9);
    control->cancel();
    calculator.compute(empty, out.data(), control);
    EXPECT_TRUE(control->is_cancelled());
    EXPECT_EQ(control->total_count(), 9);
}

TEST(SoapTurboCalculator, RowsAreTheSameUnderEverySchedule) {
    SoapTurboOptions o = two_species({3, 4}, 3, "");
    o.rcut_hard = 3.5;
    o.rcut_soft = 3.0;
    o.basis = 1;
    o.atom_sigma_r_scaling = {0.05, 0.08};
    o.atom_sigma_t = {0.5, 0.4};
    o.atom_sigma_t_scaling = {0.1, 0.05};
    o.amplitude_scaling = {1.0, 0.5};
    o.central_weight = {1.0, 0.7};
    // Only oxygen is central, so the hydrogen rows must stay zero.
    o.central_species = {8};  // rows of the other species stay zero under every schedule too
    testing_support::expect_rows_independent_of_schedule(
        {8, 1}, 1.7, [&](const OwnedBatch& batch, int threads) { return run(o, batch.view(), threads); });
}

}  // namespace
}  // namespace orbiquant
