// The Featomic kernels end to end on a small batch, into buffers filled with NaN: every
// element a kernel must set is set, and the forms agree with each other exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/test_support.hpp"
#include "featomic/featomic_composition.hpp"
#include "featomic/featomic_pair_list.hpp"
#include "featomic/spherical_expansion.hpp"

namespace orbiquant {
namespace {

using testing_support::OwnedBatch;

// A skewed two-species cell of four atoms, an empty structure, one atom in a small cell.
OwnedBatch small_batch() {
    // Gives five atoms in three structures, the middle one empty, so the composition and pair
    // offsets see a structure with no rows.
    OwnedBatch b;
    b.add_structure({4.1, 0.0, 0.0, 1.05, 3.8, 0.0, 0.7, -0.55, 3.95},
                    {0.1, 0.2, 0.3, 1.9, 0.4, 0.2, 0.7, 2.1, 1.3, 2.4, 1.8, 2.6}, {8, 1, 1, 8});
    b.add_empty(5.0);
    b.add_structure(OwnedBatch::cubic(2.1), {0.5, 0.5, 0.5}, {1});
    return b;
}

// NaN compares unequal to everything, so an element that no kernel writes fails both the EXPECT_EQ
// vector checks and the isfinite checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> spherical(const OwnedBatch& b, const FeatomicParameters& p, FeatomicSphericalKind kind) {
    // Allocates five rows, one per atom of small_batch, each of featomic_spherical_feature_count
    // values.
    std::vector<double> out(static_cast<std::size_t>(5 * featomic_spherical_feature_count(p, kind)), kNaN);
    compute_featomic_spherical(b.view(), p, kind, out.data(), ensure_compute_control(nullptr));
    return out;
}

TEST(FeatomicKernels, SpectraAgreeWithTheExpansion) {
    const OwnedBatch b = small_batch();
    FeatomicParameters p;
    p.species = {8, 1};
    p.cutoff = 3.0;
    p.max_radial = 3;
    p.max_angular = 2;
    p.num_threads = 2;
    // N is max_radial + 1 and L is max_angular + 1, as the layouts below assume.
    const std::int64_t S = 2, N = 4, L = 3;
    const std::vector<double> c = spherical(b, p, FeatomicSphericalKind::spherical_expansion);
    const std::vector<double> radial = spherical(b, p, FeatomicSphericalKind::radial_spectrum);
    const std::vector<double> power = spherical(b, p, FeatomicSphericalKind::power_spectrum);
    for (const double v : c) ASSERT_TRUE(std::isfinite(v));
    for (const double v : power) ASSERT_TRUE(std::isfinite(v));
    // Each atom row holds one block per centre species. The expansion block is (neighbour species,
    // lm, n), the radial block is (neighbour species, n), and the power block is (species pair q,
    // l, n, n2). Example: S=2, N=4 and L=3 give F=144, FR=16 and FP=288, where 3 counts the pairs
    // (0,0), (0,1) and (1,1).
    const std::int64_t F = S * S * N * L * L, FR = S * S * N, FP = S * 3 * L * N * N;
    for (std::int64_t a = 0; a < 5; ++a) {
        // Maps the atomic number to its index in p.species {8, 1}.
        const std::int64_t si = b.numbers[a] == 8 ? 0 : 1;
        for (std::int64_t s = 0; s < S; ++s) {
            for (std::int64_t n = 0; n < N; ++n) {
                // The l = 0 channel is computed the same way in both forms.
                const double expansion_l0 = c[a * F + si * S * N * L * L + s * L * L * N + n];
                EXPECT_EQ(radial[a * FR + si * S * N + s * N + n], expansion_l0);
                // The block for the other centre species stays zero in the radial spectrum.
                EXPECT_EQ(radial[a * FR + (1 - si) * S * N + s * N + n], 0.0);
            }
        }
        // Points to the atom's own centre-species block of the expansion.
        const double* row = c.data() + a * F + si * S * N * L * L;
        std::int64_t q = 0;
        for (std::int64_t s1 = 0; s1 < S; ++s1) {
            // q numbers the unordered species pairs with s1 <= s2 in the order the power spectrum
            // stores them.
            for (std::int64_t s2 = s1; s2 < S; ++s2, ++q) {
                for (std::int64_t l = 0; l < L; ++l) {
                    for (std::int64_t n = 0; n < N; ++n) {
                        for (std::int64_t n2 = 0; n2 < N; ++n2) {
                            double sum = 0.0;
                            for (std::int64_t m = -l; m <= l; ++m) {
                                // Places (l, m) in runs of 2l+1 entries. Example: l=1, m=-1 gives
                                // 1, and l=2, m=2 gives 8, which is L*L-1.
                                const std::int64_t lm = l * l + l + m;
                                sum += row[(s1 * L * L + lm) * N + n] * row[(s2 * L * L + lm) * N + n2];
                            }
                            // The factor is (-1)^l / sqrt(2l+1); for example, l=1 gives
                            // -1/sqrt(3).
                            const double sign = (l % 2 ? -1.0 : 1.0) / std::sqrt(2.0 * static_cast<double>(l) + 1.0);
                            // A cross-species pair is stored once, so it carries a factor of
                            // sqrt(2).
                            const double f = (s1 == s2 ? 1.0 : std::sqrt(2.0)) * sign;
                            EXPECT_NEAR(power[a * FP + si * 3 * L * N * N + ((q * L + l) * N + n) * N + n2], f * sum,
                                        1e-14);
                        }
                    }
                }
            }
        }
    }
}

TEST(FeatomicKernels, CompositionDistancesAndPairs) {
    const OwnedBatch b = small_batch();
    const ControlPtr control = ensure_compute_control(nullptr);
    std::vector<double> composition(3 * 2, kNaN);
    compute_featomic_atomic_composition(b.view(), {8, 1}, true, composition.data(), control);
    // Structure 0 has two oxygens and two hydrogens, the empty structure has none, and the lone
    // atom is hydrogen.
    EXPECT_EQ(composition, (std::vector<double>{2, 2, 0, 0, 0, 1}));
    EXPECT_EQ(control->completed_count(), 3);

    FeatomicParameters p;
    p.species = {8, 1};
    p.cutoff = 2.5;
    // Five atoms times a width of 6, which is max_neighbors 3 for each of two species.
    std::vector<double> distances(5 * 6, kNaN);
    compute_featomic_sorted_distances(b.view(), p, 3, true, distances.data(), control);
    for (const double d : distances) {
        // Every value is either 0, from an empty block, or a distance in (0, 2.5], which includes
        // the cutoff used as padding.
        ASSERT_TRUE(d == 0.0 || (d > 0.0 && d <= 2.5));
    }
    // The lone atom sees six images at 2.1 and nothing of species 8.
    EXPECT_EQ(std::vector<double>(distances.begin() + 24, distances.end()),
              (std::vector<double>{0, 0, 0, 2.1, 2.1, 2.1}));

    // The full list has no home entries, and the half list keeps them.
    const FeatomicPairList full = compute_featomic_pair_list(b.view(), 2.5, true, false, control);
    const FeatomicPairList half = compute_featomic_pair_list(b.view(), 2.5, false, true, control);
    ASSERT_EQ(full.pair_offsets.size(), 4u);
    // The empty structure adds no rows, so its two offsets are equal.
    EXPECT_EQ(full.pair_offsets[1], full.pair_offsets[2]);
    // Half with self pairs: the pairs between different atoms once, images both ways, plus
    // one home entry per atom.
    std::int64_t different = 0, images = 0;
    // Columns 0 and 1 hold i and j; equal values mark an image of an atom with itself.
    for (std::size_t r = 0; r < full.pairs.size(); r += 9) {
        (full.pairs[r] == full.pairs[r + 1] ? images : different)++;
    }
    // The full list holds both directions of every pair between different atoms, so halving that
    // count gives the half list's share.
    EXPECT_EQ(static_cast<std::int64_t>(half.pairs.size() / 9), different / 2 + images + 5);
}

TEST(FeatomicKernels, PairValuesSumToTheExpansion) {
    const OwnedBatch b = small_batch();
    FeatomicParameters p;
    p.species = {8, 1};
    p.cutoff = 3.0;
    p.max_radial = 2;
    p.max_angular = 2;
    // V is L*L = 9 channels times N = 3 radial values per pair. F holds one V block per (centre,
    // neighbour) species pair.
    const std::int64_t S = 2, N = 3, V = 9 * N, F = S * S * V;
    const std::vector<double> c = spherical(b, p, FeatomicSphericalKind::spherical_expansion);
    const FeatomicPairExpansion pairs =
        compute_featomic_spherical_by_pair(b.view(), p, ensure_compute_control(nullptr));
    ASSERT_EQ(pairs.width, V);
    ASSERT_EQ(pairs.pair_offsets.size(), 4u);
    // The last offset is the total number of pair rows.
    const std::size_t P = static_cast<std::size_t>(pairs.pair_offsets[3]);
    ASSERT_EQ(pairs.values.size(), static_cast<std::size_t>(V) * P);
    ASSERT_EQ(pairs.pairs.size(), 9 * P);
    std::vector<double> summed(static_cast<std::size_t>(5 * F), 0.0);
    for (std::size_t r = 0; r < P; ++r) {
        const double* fields = pairs.pairs.data() + r * 9;
        const double* values = pairs.values.data() + r * static_cast<std::size_t>(V);
        const std::int64_t i = static_cast<std::int64_t>(fields[0]), j = static_cast<std::int64_t>(fields[1]);
        const std::int64_t si = b.numbers[i] == 8 ? 0 : 1, sj = b.numbers[j] == 8 ? 0 : 1;
        // Adds each pair's values into centre atom i's block for the species pair (si, sj), which
        // must rebuild the expansion row.
        for (std::int64_t v = 0; v < V; ++v) summed[i * F + (si * S + sj) * V + v] += values[v];
    }
    // The tolerance scales with the size of the expected value.
    for (std::size_t k = 0; k < c.size(); ++k) EXPECT_NEAR(summed[k], c[k], 1e-13 * (1.0 + std::fabs(c[k])));
}

// A three-atom cell and its 7 x 7 x 7 supercell: the supercell's five thousand vectors run
// in several passes, and its rows repeat the cell's.
TEST(FeatomicKernels, LodeSupercellInBlocksRepeatsTheCell) {
    const std::vector<double> cell{3.1, 0.0, 0.0, 0.4, 2.9, 0.0, -0.3, 0.5, 3.3};
    const double fractional[3][3] = {{0.1, 0.2, 0.05}, {0.55, 0.4, 0.7}, {0.3, 0.8, 0.45}};
    const std::int32_t z[3] = {8, 1, 1};
    const int reps = 7, copies = reps * reps * reps;
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    for (int c = 0; c < copies; ++c) {
        // Splits the copy index c into the integer cell shift (c/49, c/7%7, c%7); for example,
        // c=50 gives (1, 0, 1).
        const double shift[3] = {static_cast<double>(c / (reps * reps)), static_cast<double>(c / reps % reps),
                                 static_cast<double>(c % reps)};
        for (int a = 0; a < 3; ++a) {
            numbers.push_back(z[a]);
            for (int x = 0; x < 3; ++x) {
                double v = 0.0;
                // Turns fractional plus shift into Cartesian coordinates as a sum over the rows of
                // the cell matrix.
                for (int i = 0; i < 3; ++i) v += (fractional[a][i] + shift[i]) * cell[3 * i + x];
                positions.push_back(v);
            }
        }
    }
    std::vector<double> cells(cell);
    // The second structure's cell is the first one scaled by 7.
    for (double v : cell) cells.push_back(v * reps);
    // Three periodic flags for each of the two structures.
    const std::vector<std::int32_t> pbc(6, 1);
    // Three atoms, then 3 * 343 = 1029 atoms.
    const std::vector<std::int64_t> offsets{0, 3, 3 + 3 * copies};
    const StructureBatch batch{numbers.data(), positions.data(), cells.data(), pbc.data(), offsets.data(), 2,
                               3 + 3 * copies};
    // The first structure is the cell itself (the supercell's first three atoms).
    std::vector<std::int32_t> all_numbers(numbers.begin(), numbers.begin() + 3);
    // The supercell's first copy has shift (0,0,0), so the first three atoms equal the cell's
    // atoms.
    all_numbers.insert(all_numbers.end(), numbers.begin(), numbers.end());
    std::vector<double> all_positions(positions.begin(), positions.begin() + 9);
    all_positions.insert(all_positions.end(), positions.begin(), positions.end());
    const StructureBatch both{all_numbers.data(), all_positions.data(), cells.data(), pbc.data(), offsets.data(), 2,
                              batch.n_atoms};
    FeatomicParameters p;
    p.species = {8, 1};
    p.max_radial = 1;
    p.max_angular = 2;
    p.k_cutoff = 4.0;
    p.density_width = 0.6;
    p.radial_radius = 3.0;
    p.num_threads = 2;
    const std::int64_t F = featomic_spherical_feature_count(p, FeatomicSphericalKind::lode);
    std::vector<double> out(static_cast<std::size_t>(both.n_atoms * F), kNaN);
    compute_featomic_spherical(both, p, FeatomicSphericalKind::lode, out.data(), ensure_compute_control(nullptr));
    double scale = 0.0;
    // The largest magnitude among the cell's three rows sets the tolerance, and the ASSERT_GT that
    // follows keeps the comparison from being trivial.
    for (std::int64_t k = 0; k < 3 * F; ++k) scale = std::max(scale, std::fabs(out[static_cast<std::size_t>(k)]));
    ASSERT_GT(scale, 0.0);
    for (std::int64_t a = 3; a < both.n_atoms; ++a) {
        // Each copy lists its atoms in the order 8, 1, 1, so supercell atom a matches cell atom
        // (a-3)%3; for example, a=7 maps to 1.
        const std::int64_t home = (a - 3) % 3;
        for (std::int64_t f = 0; f < F; ++f) {
            ASSERT_NEAR(out[static_cast<std::size_t>(a * F + f)], out[static_cast<std::size_t>(home * F + f)],
                        1e-11 * scale)
                << "atom " << a << " feature " << f;
        }
    }
}

// Every kind, LODE included, under every schedule the driver gives.
TEST(FeatomicKernels, RowsAreTheSameUnderEverySchedule) {
    FeatomicParameters p;
    p.species = {8, 1};
    p.cutoff = 3.5;
    p.max_radial = 2;
    p.max_angular = 2;
    p.density_width = 0.5;
    p.k_cutoff = 2.0;  // above the shortest reciprocal vector of the smallest cells
    for (const FeatomicSphericalKind kind :
         {FeatomicSphericalKind::spherical_expansion, FeatomicSphericalKind::radial_spectrum,
          FeatomicSphericalKind::power_spectrum, FeatomicSphericalKind::lode}) {
        // Tags any failure with the kind's integer value.
        SCOPED_TRACE(static_cast<int>(kind));
        testing_support::expect_rows_independent_of_schedule(
            {8, 1}, 1.7, [&](const OwnedBatch& batch, int threads) {
                // Each call gets the thread count it is given, and writes into rows filled with
                // NaN.
                FeatomicParameters q = p;
                q.num_threads = threads;
                std::vector<double> out(
                    static_cast<std::size_t>(batch.atoms() * featomic_spherical_feature_count(q, kind)), kNaN);
                compute_featomic_spherical(batch.view(), q, kind, out.data(), ensure_compute_control(nullptr));
                return out;
            });
    }
}

}  // namespace
}  // namespace orbiquant
