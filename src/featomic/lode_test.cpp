/*
 * Checks the LODE numeric helpers against tabulated reference values with relative tolerances,
 * then the reciprocal-vector enumeration (order, blocks, half-space, refused cells), the bounded
 * radial cache (byte bound, hits, key changes, rollback on a throw) and cancellation of the LODE
 * kind of compute_featomic_spherical. The cancellation test runs the computation on the test
 * thread while a watcher thread polls the output buffer, cancels once the first row changes, and
 * snapshots the buffer. Afterwards it checks how many rows changed after the snapshot.
 */
#include "featomic/lode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/test_support.hpp"
#include "featomic/spherical_expansion.hpp"

namespace orbiquant {
namespace {

using testing_support::invalid_argument_message;
using testing_support::outcome;

// Used both to turn a k vector back into integer indices (h_i = k . a_i / 2 pi) and to build a
// cube of side 2 pi, whose reciprocal basis vectors have unit length.
constexpr double kPi = 3.141592653589793;

// Reference values below were evaluated with 50-digit arithmetic (mpmath).

struct Kummer {
    double a, b, z, value;
    const char* branch;
};

// Each case carries the name of the branch it is meant to reach, streamed into the failure message
// so a failing branch is named.
TEST(LodeHypergeometric, EveryBranchAgainstArbitraryPrecision) {
    const Kummer cases[] = {
        {1.5, 2.5, 3.7, 1.3689396253445841e+1, "z >= 0"},
        {2.5, 3.5, 0.0, 1.0, "z = 0"},
        {1.5, 2.5, -7.9, 5.9793502839398994e-2, "d > 0, series above -8"},
        {1.5, 2.5, -25.0, 1.0634723104583469e-2, "0 < d < 2, transformed series"},
        {2.0, 3.5, -150.0, 1.6554992433792718e-4, "0 < d < 2, large y"},
        {1.5, 4.5, -20.0, 5.5879431499488232e-2, "d = 3, recurrence on the series"},
        {1.5, 5.5, -400.0, 1.0782831489933655e-3, "d = 4, recurrence on the large-y form"},
        {2.0, 6.5, -60.0, 6.1213934537770542e-3, "d = 4.5, recurrence with e0 = 1/2"},
        {3.0, 2.5, -30.0, -1.6407757160068589e-5, "d = -1/2, transformed series"},
        {4.5, 2.5, -5.0, -9.6256385701220959e-4, "d = -2, terminating above -8"},
        {4.5, 2.5, -40.0, 6.4514293905356559e-16, "d = -2, terminating"},
        {3.0, 1.5, -6.0, 1.782418978933024e-3, "d = -3/2, series above -8"},
        {3.0, 1.5, -300.0, 1.4244421254085336e-8, "d = -3/2, transformed series"},
        {3.0, 1.5, -520.0, 2.7059806677631063e-9, "d = -3/2, series beyond 500 terms"},
        {2.0, 1.5, -900.0, -3.0967509095435643e-7, "d = -1/2, series overflows"},
        {5.0, 2.5, -2000.0, -4.4332446267972072e-17, "d = -5/2, far beyond"},
    };
    for (const Kummer& c : cases) {
        const double value = hypergeometric_1f1(c.a, c.b, c.z);
        // The plain series above z = -8 loses digits to its alternating terms.
        const double tolerance = c.z < 0.0 && c.z >= -8.0 ? 1e-10 : 1e-12;
        // The bound is relative: tolerance times |value|, so the negative references (d = -1/2,
        // -5/2 cases) get a positive bound too.
        EXPECT_NEAR(value, c.value, tolerance * std::fabs(c.value)) << c.branch;
    }
}

// For large positive z, M grows roughly like e^z, and e^800 is beyond the double range, so the
// series cannot stay finite and must raise the overflow message.
TEST(LodeHypergeometric, OverflowingSeriesIsReported) {
    EXPECT_EQ(invalid_argument_message([] { hypergeometric_1f1(1.5, 2.5, 800.0); }),
              "Featomic radial integral overflow");
}

// The points straddle x = 1 (0.999, 1.0, 1.5) so both evaluation regimes and their meeting point
// are covered; zero and negative x must give +infinity.
TEST(LodeExponentialIntegral, BothRegimes) {
    const double cases[][2] = {
        {1e-3, 6.331539364136149},     {0.3, 0.9056766516758468},     {0.999, 0.21975218202294455},
        {1.0, 0.21938393439552029},    {1.5, 0.10001958240663265},    {2.0, 0.04890051070806112},
        {5.0, 0.0011482955912753257},  {10.0, 4.156968929685325e-06}, {30.0, 3.0215520106888124e-15},
        {200.0, 6.885226106307636e-90},
    };
    for (const auto& c : cases) EXPECT_NEAR(lode_exponential_integral(c[0]), c[1], 1e-14 * c[1]) << "x " << c[0];
    EXPECT_EQ(lode_exponential_integral(0.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(lode_exponential_integral(-1.0), std::numeric_limits<double>::infinity());
}

TEST(LodePotential, EveryExponentAgainstTheIncompleteGamma) {
    // pre_p x^((p - 3)/2) Gamma((3 - p)/2, x) at x = k^2 sigma^2 / 2 below and above 1.
    const double cases[][4] = {
        {1, 0.7, 0.5, 24.121996325874844},   {1, 2.3, 0.9, 0.27880462845154337},
        {1, 4.0, 1.5, 1.1961598120077637e-8}, {2, 0.7, 0.5, 20.481930305702096},
        {2, 2.3, 0.9, 0.33000819831792472},  {2, 4.0, 1.5, 9.7372297635244515e-9},
        {3, 0.7, 0.5, 14.299904548162992},   {3, 2.3, 0.9, 0.25267689381250005},
        {3, 4.0, 1.5, 5.0492244781795284e-9}, {4, 0.7, 0.5, 9.7958221926938185},
        {4, 2.3, 0.9, 0.1540636203540305},   {4, 4.0, 1.5, 2.0575753786300588e-9},
        {5, 0.7, 0.5, 6.7120265950191371},   {5, 2.3, 0.9, 0.080695732965325689},
        {5, 4.0, 1.5, 7.1211027457623482e-10}, {6, 0.7, 0.5, 4.5379689663286129},
        {6, 2.3, 0.9, 0.03773540103394609},  {6, 4.0, 1.5, 2.178777724497613e-10},
        {7, 0.7, 0.5, 2.987496201669677},    {7, 2.3, 0.9, 0.016121722788286155},
        {7, 4.0, 1.5, 6.0387730697011129e-11}, {8, 0.7, 0.5, 1.9010658558954102},
        {8, 2.3, 0.9, 0.0063894206226209047}, {8, 4.0, 1.5, 1.5412370721157219e-11},
        {9, 0.7, 0.5, 1.165885250312957},    {9, 2.3, 0.9, 0.0023745739757475557},
        {9, 4.0, 1.5, 3.6650317072973047e-12},
    };
    for (const auto& c : cases) {
        const int p = static_cast<int>(c[0]);
        // The closed forms of even exponents subtract nearly equal terms at large x.
        const double tolerance = c[3] < 1e-8 && p >= 4 ? 1e-10 : 1e-13;
        EXPECT_NEAR(lode_potential(p, c[1], c[2]), c[3], tolerance * c[3]) << "p " << p << " k " << c[1];
    }
}

// Recovers the integer indices of each vector by projecting on the cell rows and rounding, which
// works because b_i . a_j = 2 pi delta_ij; the output keeps the input order, so comparing lists
// also checks the enumeration order.
std::vector<std::vector<int>> indices(const std::vector<LodeKVector>& ks, const double* cell) {
    // h_i = k . a_i / (2 pi)
    std::vector<std::vector<int>> out;
    for (const LodeKVector& k : ks) {
        std::vector<int> h(3);
        for (int i = 0; i < 3; ++i) {
            const double* a = cell + 3 * i;
            h[i] = static_cast<int>(std::lround((k.k[0] * a[0] + k.k[1] * a[1] + k.k[2] * a[2]) / (2 * kPi)));
        }
        out.push_back(h);
    }
    return out;
}

// With unit reciprocal vectors |k| = |h|: cutoff 1.2 admits only the three unit vectors, each once
// with its half-space sign, while 1.5 also admits the nine of length sqrt 2 ~ 1.414; the expected
// lists show the (0, 0, h3), (0, h2, h3), (h1, h2, h3) phase order.
TEST(LodeReciprocalVectors, HalfSpaceOrderOfAUnitLattice) {
    const double side = 2 * kPi;
    const double cell[9] = {side, 0, 0, 0, side, 0, 0, 0, side};
    using H = std::vector<std::vector<int>>;
    EXPECT_EQ(indices(lode_reciprocal_vectors(cell, 1.2), cell), (H{{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}));
    EXPECT_EQ(indices(lode_reciprocal_vectors(cell, 1.5), cell),
              (H{{0, 0, 1}, {0, 1, -1}, {0, 1, 0}, {0, 1, 1}, {1, -1, 0}, {1, 0, -1}, {1, 0, 0}, {1, 0, 1},
                 {1, 1, 0}}));
    const LodeReciprocalVectors two(cell, 1.2);
    EXPECT_EQ(two.counts()[0], 2);
    EXPECT_EQ(two.counts()[2], 2);
    // |k| exactly at the cutoff is left out.
    EXPECT_EQ(lode_reciprocal_vectors(cell, 1.0).size(), 0u);
    const std::vector<LodeKVector> ks = lode_reciprocal_vectors(cell, 1.2);
    // The third vector is h = (1, 0, 0); the test expects its norm and first direction component
    // to be exactly 1.
    EXPECT_EQ(ks[2].k_norm, 1.0);
    EXPECT_EQ(ks[2].k_hat[0], 1.0);
}

// A triclinic cell with a block size of 7, which need not divide the count, so the last block
// comes back partly filled.
TEST(LodeReciprocalVectors, BlocksGiveTheWholeList) {
    const double cell[9] = {3.1, 0, 0, 0.4, 2.9, 0, -0.3, 0.5, 3.3};
    const std::vector<LodeKVector> all = lode_reciprocal_vectors(cell, 7.0);
    ASSERT_GT(all.size(), 50u);
    LodeReciprocalVectors enumeration(cell, 7.0);
    std::vector<LodeKVector> blocks(7);
    std::size_t seen = 0;
    // next() is called until it returns 0, and each block's vectors must match the whole list in
    // position, compared by norm and z component.
    for (std::size_t n; (n = enumeration.next(blocks.data(), blocks.size())) > 0;) {
        for (std::size_t i = 0; i < n; ++i, ++seen) {
            ASSERT_LT(seen, all.size());
            EXPECT_EQ(blocks[i].k_norm, all[seen].k_norm);
            EXPECT_EQ(blocks[i].k[2], all[seen].k[2]);
        }
    }
    EXPECT_EQ(seen, all.size());
    // Exactly one of k, -k, never 0, all below the cutoff; the reciprocal vectors satisfy
    // b_i . a_j = 2 pi delta_ij.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_GT(all[i].k_norm, 0.0);
        EXPECT_LT(all[i].k_norm, 7.0);
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            // s is the L1 norm of k_i + k_j; a value near zero would mean k_j = -k_i, i.e. both
            // members of a pair were emitted.
            const double s = std::fabs(all[i].k[0] + all[j].k[0]) + std::fabs(all[i].k[1] + all[j].k[1]) +
                             std::fabs(all[i].k[2] + all[j].k[2]);
            EXPECT_GT(s, 1e-9);
        }
        for (int a = 0; a < 3; ++a) {
            const double* row = cell + 3 * a;
            const double h = (all[i].k[0] * row[0] + all[i].k[1] * row[1] + all[i].k[2] * row[2]) / (2 * kPi);
            // Each projection onto a cell row must be an integer within 1e-12, which holds only
            // for true reciprocal lattice vectors.
            EXPECT_NEAR(h, std::round(h), 1e-12);
        }
    }
}

// The singular cell's third row is the sum of the first two. For the cube of side 3 the reciprocal
// vectors have length 2 pi / 3 ~ 2.09, so cutoff 100 reaches about 48 steps per axis and is
// accepted, while 2000 reaches about 955.
TEST(LodeReciprocalVectors, RefusedCells) {
    const double singular[9] = {1, 0, 0, 0, 1, 0, 1, 1, 0};
    EXPECT_EQ(invalid_argument_message([&] { LodeReciprocalVectors(singular, 1.0); }), "cell matrix is singular");
    const double nan_cell[9] = {std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(invalid_argument_message([&] { LodeReciprocalVectors(nan_cell, 1.0); }), "cell matrix is singular");
    const double cell[9] = {3, 0, 0, 0, 3, 0, 0, 0, 3};
    const std::string many = "too many LODE reciprocal vectors for the current cell and k_cutoff";
    EXPECT_EQ(invalid_argument_message([&] { LodeReciprocalVectors(cell, 1e10); }), many);   // a count beyond int32
    EXPECT_EQ(invalid_argument_message([&] { LodeReciprocalVectors(cell, 1e300); }), many);  // infinite product
    EXPECT_EQ(invalid_argument_message([&] { LodeReciprocalVectors(cell, 2000.0); }), many);  // box beyond the bound
    EXPECT_EQ(outcome([&] { LodeReciprocalVectors(cell, 100.0); }), "");
}

// A 4096-byte cache with 4 doubles (32 bytes) per entry meets 500 distinct keys per pass, far more
// than fit, so entries are dropped and recomputed; every returned row must still hold the right
// values.
TEST(LodeRadialCache, BoundedInBytesAndExactAfterStartingAgain) {
    LodeRadialCache cache(4096);
    cache.use_key(3, 1, 6.0, 4);
    int computed = 0;
    // Builds a filler that counts its calls and writes k * (i + 1), so hits, misses and wrong rows
    // can all be told apart.
    auto fill = [&](double k) {
        return [&computed, k](double* out) {
            ++computed;
            for (int i = 0; i < 4; ++i) out[i] = k * (i + 1);
        };
    };
    std::size_t largest = 0, most = 0;
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 1; i <= 500; ++i) {
            const double k = 0.01 * i;
            const double* v = cache.find_or_insert(k, fill(k));
            for (int j = 0; j < 4; ++j) ASSERT_EQ(v[j], k * (j + 1));
            largest = std::max(largest, cache.capacity_bytes());
            most = std::max(most, cache.size());
        }
    }
    // At 32 bytes of values per entry the entry count can never pass 4096 / 32 = 128; the
    // allocated bytes must stay under three times the budget.
    EXPECT_LE(most * (4 * sizeof(double)), 4096u);
    EXPECT_LT(largest, 3 * 4096u);
    EXPECT_EQ(computed, 1500);  // far more keys than room: every pass recomputes
    // A hit computes nothing; a new key empties the cache.
    const int before = computed;
    cache.find_or_insert(7.5, fill(7.5));
    cache.find_or_insert(7.5, fill(7.5));
    EXPECT_EQ(computed, before + 1);
    // The same key again keeps the entries, so 7.5 is still a hit; only the new radius below
    // empties the cache.
    cache.use_key(3, 1, 6.0, 4);
    cache.find_or_insert(7.5, fill(7.5));
    EXPECT_EQ(computed, before + 1);
    cache.use_key(3, 1, 7.0, 4);
    EXPECT_EQ(cache.size(), 0u);
    // A failed computation leaves nothing behind.
    EXPECT_EQ(invalid_argument_message([&] {
                  cache.find_or_insert(1.0, [](double*) { throw std::invalid_argument("boom"); });
              }),
              "boom");
    EXPECT_EQ(cache.size(), 0u);
    const double* v = cache.find_or_insert(1.0, fill(1.0));
    EXPECT_EQ(v[3], 4.0);
}


#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer annotation hooks, declared only when building under it.
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

// The bits of out[k], read while the kernel may be writing there: a stale value only makes the
// watcher look again. ThreadSanitizer ignores this look of the test's at a buffer under write
// (every access of the module stays checked).
std::uint64_t bits_at(const double* out, std::size_t k) {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
    // Reads the double's bits with a relaxed atomic 64-bit load, so the poll never tears a value
    // the kernel is writing.
    const std::uint64_t bits = __atomic_load_n(reinterpret_cast<const std::uint64_t*>(out + k), __ATOMIC_RELAXED);
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    return bits;
}

TEST(LodeCancellation, EveryCentreOfAChunkTestsTheControl) {
    // Eight atoms are one chunk of centres, and a large k_cutoff gives each pass hundreds of
    // slices of vectors: once the centres have begun (the first row changes), a cancel must stop
    // the chunk at its next centre. At most the centre in hand when the cancel lands changes after
    // it; a chunk that ran on would change every row in each slice left.
    testing_support::OwnedBatch b;
    std::vector<double> xyz;
    std::vector<std::int32_t> z;
    for (int i = 0; i < 8; ++i) {
        xyz.insert(xyz.end(), {0.45 * i + 0.1, std::fmod(1.3 * i, 4.0), std::fmod(2.1 * i + 0.5, 4.0)});
        z.push_back(i % 2 == 0 ? 8 : 1);
    }
    // One triclinic cell with eight atoms alternating species 8 and 1.
    b.add_structure({4.0, 0, 0, 0.2, 4.1, 0, -0.3, 0.1, 3.9}, xyz, z);
    FeatomicParameters p;
    p.species = {8, 1};
    p.cutoff = 3.0;
    p.max_radial = 5;
    p.max_angular = 4;
    // A large k_cutoff makes the run long enough for the watcher to see the first row change
    // before the call ends.
    p.k_cutoff = 60.0;
    p.num_threads = 1;
    const std::int64_t F = featomic_spherical_feature_count(p, FeatomicSphericalKind::lode);
    std::vector<double> out(static_cast<std::size_t>(8 * F), 0.0);
    std::vector<double> at_cancel(out.size());
    // A fresh control owned by the test, so the watcher can cancel it.
    const ControlPtr control = ensure_compute_control(nullptr);
    std::atomic<bool> done{false};
    // Spins until any bit of row 0 is set or the call has ended; in the second case it returns
    // without cancelling, and the assertion below reports it.
    std::thread watcher([&] {
        // Any bit of the first row set: the centres of the first pass have begun.
        for (;;) {
            if (done.load()) return;
            bool begun = false;
            for (std::int64_t k = 0; k < F && !begun; ++k) {
                begun = bits_at(out.data(), static_cast<std::size_t>(k)) != 0;
            }
            if (begun) break;
        }
        // Cancels first, then snapshots every value, so anything differing from the snapshot later
        // was written after the cancel.
        control->cancel();
        for (std::size_t k = 0; k < out.size(); ++k) {
            const std::uint64_t v = bits_at(out.data(), k);
            std::memcpy(&at_cancel[k], &v, sizeof v);
        }
    });
    // outcome turns the call's exception into its description, compared with that of
    // CancelledError below.
    const std::string what = outcome(
        [&] { compute_featomic_spherical(b.view(), p, FeatomicSphericalKind::lode, out.data(), control); });
    done = true;
    watcher.join();
    ASSERT_TRUE(control->is_cancelled()) << "the call ended before its centres began";
    EXPECT_EQ(what, testing_support::describe(CancelledError()));
    int changed = 0;
    // Counts the rows that differ from the snapshot; at most the one centre in progress may.
    for (std::int64_t r = 0; r < 8; ++r) {
        const std::size_t bytes = static_cast<std::size_t>(F) * sizeof(double);
        changed += std::memcmp(out.data() + r * F, at_cancel.data() + r * F, bytes) != 0 ? 1 : 0;
    }
    EXPECT_LE(changed, 1);
}

}  // namespace
}  // namespace orbiquant
