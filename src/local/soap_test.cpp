// SOAP tables, cache keys, radial caches, weights, harmonics and the layout check.

#include "local/soap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::error;
using testing_support::outcome;

// Two species, sigma 0.5, r_cut 3. There is one alpha per (n, l) and one beta per (n, n', l). The
// defaults give 6 alphas rising from 0.5 in steps of 0.25, and 18 betas 1, 1/2, 1/3 and so on.
SoapOptions gto_options(int n_max = 2, int l_max = 2) {
    SoapOptions o;
    o.species = {8, 14};
    o.species_weights = {1.0, 1.0};
    o.n_max = n_max;
    o.l_max = l_max;
    o.sigma = 0.5;
    o.r_cut = 3.0;
    const std::size_t L = static_cast<std::size_t>(l_max) + 1, N = static_cast<std::size_t>(n_max);
    for (std::size_t k = 0; k < N * L; ++k) o.alphas.push_back(0.5 + 0.25 * double(k));
    for (std::size_t k = 0; k < N * N * L; ++k) o.betas.push_back(1.0 / (1.0 + double(k)));
    return o;
}

TEST(SoapTables, ConstantsAndFormulas) {
    const SoapOptions o = gto_options();
    ASSERT_EQ(soap_option_error(o), nullptr);
    const SoapTables t = build_soap_tables(o);
    // l_prefactors[l] is checked for l 0 and 2 as pi sqrt(8 / (2l + 1)).
    EXPECT_EQ(t.pi_1_5, 5.568327996831707);
    EXPECT_EQ(t.l_prefactors[0], 3.141592653589793 * std::sqrt(8.0));
    EXPECT_EQ(t.l_prefactors[2], 3.141592653589793 * std::sqrt(8.0 / 5.0));
    EXPECT_EQ(t.ylm_norms[0], 0.28209479177387814);
    // With l_max 2, ylm_norms are indexed l * 3 + m; slot 5 is l 1, m 2.
    EXPECT_EQ(t.ylm_norms[1 * 3 + 2], 0.0);  // m > l stays 0
    // sigma 0.5 gives 1 / (2 * 0.25) = 2.
    const double a = 2.0;  // 1 / (2 sigma^2)
    // Index l * N + n with N 2: l 1, n 1 reads alphas[3] = 0.5 + 3 * 0.25 = 1.25.
    EXPECT_EQ(t.gto_a[1 * 2 + 1], std::pow(a + o.alphas[3], -2.5) * a);
    EXPECT_EQ(t.gto_b[1 * 2 + 1], o.alphas[3] * a / (a + o.alphas[3]));
    // These options build the Gaussian-type key and leave the polynomial values empty.
    EXPECT_EQ(t.poly_key, 0u);
    EXPECT_NE(t.gto_key, 0u);
    EXPECT_TRUE(t.poly_values.empty());
}

TEST(SoapTables, KeysChangeWithEveryValueTheBlocksDependOn) {
    const SoapOptions o = gto_options();
    const std::uint64_t key = build_soap_tables(o).gto_key;
    SoapOptions p = o;
    // sigma reaches the blocks through a, so the key must change.
    p.sigma = 0.6;
    EXPECT_NE(build_soap_tables(p).gto_key, key);
    p = o;
    // alphas[5] starts at 1.75; any change of its bits must reach the key.
    p.alphas[5] = 0.75000000000000011;
    EXPECT_NE(build_soap_tables(p).gto_key, key);
    // Options the blocks do not depend on leave the key alone.
    p = o;
    p.betas[0] = 9.0;
    p.r_cut = 4.0;
    EXPECT_EQ(build_soap_tables(p).gto_key, key);
    // Building twice from the same options gives the same key.
    EXPECT_EQ(build_soap_tables(o).gto_key, key);
}

TEST(SoapRadialCache, FindsInsertsAndRebindsByValue) {
    SoapRadialCache cache;
    const std::vector<double> values{0.5, 2.0, 2.0, 1.0};
    // Key 42, call 1, blocks of 3 values.
    cache.bind(42, values, 1, 3);
    EXPECT_EQ(cache.find(7), nullptr);
    double* block = cache.insert(7);
    block[0] = 1.0, block[1] = 2.0, block[2] = 3.0;
    ASSERT_NE(cache.find(7), nullptr);
    EXPECT_EQ(cache.find(7)[2], 3.0);
    // Same key and values in a later call: the blocks stay.
    cache.bind(42, values, 2, 3);
    EXPECT_EQ(cache.size(), 1u);
    // Same key standing for other values (a collision): the blocks go.
    cache.bind(42, {0.5, 2.0, 2.0, 1.5}, 3, 3);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.find(7), nullptr);
}

TEST(SoapRadialCache, StaysWithinItsByteBound) {
    SoapRadialCache cache;
    // 56 values per block; the 100000 distinct keys below go far past the bound.
    cache.bind(1, {1.0}, 1, 56);
    std::size_t largest = 0;
    for (std::uint64_t k = 0; k < 100000; ++k) {
        double* b = cache.insert(k * 0x9e3779b97f4a7c15ull);
        b[0] = double(k);
        largest = std::max(largest, cache.size());
        // This holds at every step because grow_index sized the capacities from the bound once,
        // and bytes counts capacities.
        EXPECT_LE(cache.bytes(), SoapRadialCache::max_bytes);
    }
    // The count stayed under the number inserted, so insert cleared at least once.
    EXPECT_LT(largest, 100000u);
    // The newest block survives the clearing that made room for it.
    ASSERT_NE(cache.find(99999 * 0x9e3779b97f4a7c15ull), nullptr);
    EXPECT_EQ(cache.find(99999 * 0x9e3779b97f4a7c15ull)[0], 99999.0);
}

// Compares bytes, not values: 0.0 and -0.0 differ, and NaNs with equal bits match.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(SoapHarmonics, DegreeOneSlotsAndTheOrigin) {
    // l_max 3 gives 16 slots laid out l * l + l + m: slot 1 is l 1, m -1; slot 2 is m 0; slot 3 is
    // m 1.
    const SoapOptions o = gto_options(1, 3);
    const SoapTables t = build_soap_tables(o);
    double y[16];
    // The normalisations come from lgamma, so the constants agree up to rounding.
    soap_solid_harmonics(t, 3, 1.0, 0.0, 0.0, y);
    // Along x only the cosine term (m -1) is nonzero, negative by the Condon-Shortley phase. Along
    // y the m 1 slot carries the value, along z the m 0 slot.
    EXPECT_DOUBLE_EQ(y[1], -0.48860251190292003);
    EXPECT_EQ(y[2], 0.0);
    EXPECT_EQ(y[3], 0.0);
    soap_solid_harmonics(t, 3, 0.0, 1.0, 0.0, y);
    EXPECT_DOUBLE_EQ(y[3], -0.48860251190292003);
    soap_solid_harmonics(t, 3, 0.0, 0.0, 1.0, y);
    EXPECT_DOUBLE_EQ(y[2], 0.4886025119029199);
    // At the origin r^l vanishes for every l > 0, leaving only the l 0 constant.
    soap_solid_harmonics(t, 3, 0.0, 0.0, 0.0, y);
    EXPECT_EQ(y[0], 0.28209479177387814);
    for (int k = 1; k < 16; ++k) EXPECT_EQ(y[k], 0.0) << k;
}

// The definition: N_lm r^l P_l^m(cos theta) with the Condon-Shortley phase, times sqrt(2)
// cos(m phi) or sin(m phi) away from m = 0, from the standard library's Legendre functions.
double harmonic_by_definition(int l, int m, double x, double y, double z) {
    const double r = std::sqrt(x * x + y * y + z * z);
    // Same rule as the solid harmonics at r 0: only l 0 survives.
    if (r == 0.0) return l == 0 ? 0.28209479177387814 : 0.0;
    const int am = std::abs(m);
    // (l - |m|)! / (l + |m|)! is taken through tgamma(k + 1) = k!.
    const double norm = std::sqrt((2.0 * l + 1.0) / (4.0 * 3.141592653589793) * std::tgamma(l - am + 1.0) /
                                  std::tgamma(l + am + 1.0));
    // std::assoc_legendre leaves out the Condon-Shortley phase, so (-1)^|m| is put back here.
    const double legendre = (am % 2 ? -1.0 : 1.0) * std::assoc_legendre(unsigned(l), unsigned(am), z / r);
    const double phi = std::atan2(y, x);
    // Negative m takes the cosine and positive m the sine, matching slots 1 and 3 in the test
    // above.
    const double angular = m == 0 ? 1.0 : std::sqrt(2.0) * (m < 0 ? std::cos(am * phi) : std::sin(am * phi));
    return norm * std::pow(r, l) * legendre * angular;
}

TEST(SoapHarmonics, BlocksOfEveryLengthMatchEachVectorAloneAndTheDefinition) {
    for (const int l_max : {0, 1, 3, 6, 8, 12}) {
        const SoapTables t = build_soap_tables(gto_options(1, l_max));
        const std::size_t L2 = std::size_t(l_max + 1) * std::size_t(l_max + 1);
        // Lengths below, at and around 8 and 16 give blocks with full and partial chunks.
        for (const std::size_t n : {1, 2, 3, 7, 8, 9, 16, 19}) {
            std::vector<double> x(n), y(n), z(n), block(L2 * n), one(L2);
            for (std::size_t j = 0; j < n; ++j) {
                x[j] = 1.3 * std::sin(0.7 * double(j) + 0.1);
                y[j] = -0.9 * std::cos(1.9 * double(j) + 0.4);
                // Neighbour 5 lies in the z = 0 plane.
                z[j] = j == 5 ? 0.0 : 0.8 * std::sin(2.3 * double(j) + 1.1);
            }
            if (n > 4) x[4] = y[4] = z[4] = 0.0;  // a neighbour at the centre
            // Every copy the processor runs gives the generic copy's bits.
            std::vector<double> generic(L2 * n);
            {
                // The generic path is forced only for this scope; its bits are the reference.
                const ScopedSimdPath forced(SimdPath::generic);
                soap_solid_harmonics_block(t, l_max, n, x.data(), y.data(), z.data(), generic.data());
            }
            // simd_paths lists the paths this processor can run.
            for (const SimdPath path : testing_support::simd_paths()) {
                const ScopedSimdPath forced(path);
                soap_solid_harmonics_block(t, l_max, n, x.data(), y.data(), z.data(), block.data());
                ASSERT_TRUE(same_bits(block, generic)) << simd_path_name(path) << " " << l_max << " " << n;
            }
            for (std::size_t j = 0; j < n; ++j) {
                soap_solid_harmonics(t, l_max, x[j], y[j], z[j], one.data());
                for (int l = 0; l <= l_max; ++l) {
                    for (int m = -l; m <= l; ++m) {
                        // The block is lm-major: value lm of neighbour j sits at lm * n + j.
                        const std::size_t lm = std::size_t(l * l + l + m);
                        // Every lane of a chunk, full or partial, does the same arithmetic.
                        ASSERT_EQ(block[lm * n + j], one[lm]) << l_max << " " << n << " " << j << " " << lm;
                        const double expected = harmonic_by_definition(l, m, x[j], y[j], z[j]);
                        // The tolerance is 1e-12 absolute below magnitude 1 and relative above it,
                        // since r^l grows with l up to 12.
                        ASSERT_NEAR(one[lm], expected, 1e-12 * std::max(1.0, std::abs(expected))) << l << " " << m;
                    }
                }
            }
        }
    }
}

// Three Gaussian-type bases: exponents shared over l, one exponent shared by every l among
// others of their own, and every exponent its own.
SoapOptions expansion_options(int n_max, int l_max, int kind) {
    SoapOptions o = gto_options(n_max, l_max);
    o.species = {8, 14};
    // Unequal species weights make a species mixup change the coefficients.
    o.species_weights = {1.0, 1.75};
    o.r_cut = 2.5;
    o.sigma = 0.4;
    o.alphas.clear();
    for (int l = 0; l <= l_max; ++l) {
        for (int n = 0; n < n_max; ++n) {
            const double shared = 0.3 + 0.45 * n;
            // Example n 1, l 2: shared is 0.75. Kind 0 keeps 0.75; kinds 1 and 2 use 0.75 + 0.14 +
            // 0.022 = 0.912 because n is not 0. At l 0 every kind gives shared.
            o.alphas.push_back(kind == 0 || (kind == 1 && n == 0) ? shared : shared + 0.07 * l + 0.011 * n * l);
        }
    }
    // Betas of both signs, one for each of the N * N * L entries gto_options made.
    for (std::size_t k = 0; k < o.betas.size(); ++k) o.betas[k] = std::cos(0.37 * double(k)) / (1.0 + 0.1 * double(k));
    return o;
}

// c(w, n, l, m) by the definition, sums in plain loops: pi^1.5 sum over n' of betas times the
// sum over the block's neighbours of weight Y_lm gto_a exp(-gto_b d2).
std::vector<double> coefficients_by_definition(const SoapOptions& o, const SoapTables& t, const NeighborList& list,
                                               const std::vector<std::int32_t>& species, std::int64_t atom) {
    // c is laid out by species, then n, then lm: index (w * N + n) * L2 + i.
    const std::size_t N = std::size_t(o.n_max), L = std::size_t(o.l_max) + 1, L2 = L * L, S = o.species.size();
    std::vector<double> c(S * N * L2, 0.0), y(L2);
    const NeighborView v = neighbors_of(list, atom);
    for (std::int64_t k = 0; k < v.count; ++k) {
        // Species index of neighbour k; the weight and the part of c written follow from it.
        const std::size_t w = std::size_t(species[std::size_t(v.neighbors[k])]);
        const double* d = v.vectors + 3 * k;
        soap_solid_harmonics(t, o.l_max, d[0], d[1], d[2], y.data());
        const double weight = o.species_weights[w];
        for (std::size_t l = 0; l < L; ++l) {
            for (std::size_t n = 0; n < N; ++n) {
                for (std::size_t q = 0; q < N; ++q) {
                    // Radial value of neighbour k for basis function q of degree l, taken from the
                    // squared distance.
                    const double radial = t.gto_a[l * N + q] * std::exp(-t.gto_b[l * N + q] * v.distances_squared[k]);
                    // beta mixes basis function q into output n for this l.
                    const double beta = o.betas[(l * N + n) * N + q];
                    // Slots l * l through (l + 1)^2 - 1 hold the 2l + 1 values of degree l.
                    for (std::size_t i = l * l; i < (l + 1) * (l + 1); ++i) {
                        c[(w * N + n) * L2 + i] += t.pi_1_5 * beta * weight * y[i] * radial;
                    }
                }
            }
        }
    }
    return c;
}

TEST(SoapExpansion, CachedAndDirectRadialValuesGiveTheSameCoefficientsAsTheDefinition) {
    // A perfect crystal (distances repeat: the cache finds them) and a rattled one.
    testing_support::OwnedBatch rattled;
    rattled.add_crystal(3, 1.4, {8, 14}, 2);
    testing_support::OwnedBatch perfect = rattled;
    for (std::size_t k = 0; k < perfect.positions.size(); ++k) {
        // Snaps every coordinate to a multiple of 1.4, so equal distances recur and the cache is
        // hit.
        perfect.positions[k] = 1.4 * std::round(perfect.positions[k] / 1.4);
    }
    for (const SimdPath path : testing_support::simd_paths()) {
    const ScopedSimdPath forced(path);
    SCOPED_TRACE(simd_path_name(path));
    for (const testing_support::OwnedBatch* batch : {&perfect, &rattled}) {
        for (const int kind : {0, 1, 2}) {
            for (const int n_max : {3, 8, 12}) {
                SoapOptions direct = expansion_options(n_max, 4, kind);
                SoapOptions cached = direct;
                cached.inner_average = true;  // the Gaussian-type cache serves averaged rows
                const SoapTables t = build_soap_tables(direct);
                // Cutoff r_cut + soap_cutoff_sigmas * sigma, the same for both option sets since
                // only inner_average differs.
                const NeighborList list = build_neighbor_list(batch->view(), nullptr, 1, false, true,
                                                              direct.r_cut + soap_cutoff_sigmas * direct.sigma);
                const std::vector<std::int32_t> species = atom_species_indices(batch->view(), t.species_index);
                // Separate workspaces, so the cached run's cache never serves the direct run.
                SoapWorkspace a, b;
                prepare_soap_workspace(a, direct, t);
                prepare_soap_workspace(b, cached, t);
                const StructureBatch view = batch->view();
                ASSERT_EQ(view.n_structures, 1);
                const ControlPtr control = std::make_shared<ComputeControl>();
                const StructureTask task = StructureTask::over_batch_list(view, 0, list, 1, control);
                const SoapAtomContext ca{task, 25, direct, species.data(), t, 2};
                const SoapAtomContext cb{task, 25, cached, species.data(), t, 2};
                // The first pass fills the cache; the second finds every block and must still
                // match the direct values.
                for (int pass = 0; pass < 2; ++pass) {  // the second pass finds every block
                    for (std::int64_t atom = 0; atom < batch->atoms(); ++atom) {
                        soap_expand_atom(ca, atom, a);
                        soap_expand_atom(cb, atom, b);
                        // Exact equality: cached and direct radial values must give identical
                        // coefficients.
                        ASSERT_EQ(a.coefficients, b.coefficients) << kind << " " << n_max << " " << atom;
                        if (pass == 1) continue;
                        const std::vector<double> expected = coefficients_by_definition(direct, t, list, species, atom);
                        // Tolerance is 1e-12 of the largest expected coefficient.
                        double scale = 0.0;
                        for (const double e : expected) scale = std::max(scale, std::abs(e));
                        ASSERT_GT(scale, 0.0);
                        for (std::size_t k = 0; k < expected.size(); ++k) {
                            ASSERT_NEAR(a.coefficients[k], expected[k], 1e-12 * scale) << kind << " " << n_max << " " << k;
                        }
                    }
                }
                // The cache must have taken blocks.
                EXPECT_GT(b.gto_cache.size(), 0u);
            }
        }
    }
    }
}

// Every copy of every kernel of the expansion and the spectrum gives the generic copy's bits:
// the three bases, n_max with and without the wide copies (multiples of four and eight up to 16,
// and others), averaged and per-atom rows, every compression.
TEST(SoapExpansion, EveryPathGivesTheGenericCoefficientsAndRowsBitwise) {
    testing_support::OwnedBatch batch;
    batch.add_crystal(3, 1.4, {8, 14}, 5);
    const StructureBatch view = batch.view();
    ASSERT_EQ(view.n_structures, 1);
    for (const int kind : {0, 1, 2}) {
        for (const int n_max : {3, 4, 8, 12, 16}) {
            for (const bool inner_average : {false, true}) {
                for (const int compression : {0, 1, 2, 3}) {
                    SoapOptions o = expansion_options(n_max, 6, kind);
                    o.inner_average = inner_average;
                    o.compression = compression;
                    const SoapTables t = build_soap_tables(o);
                    const NeighborList list =
                        build_neighbor_list(view, nullptr, 1, false, true, o.r_cut + soap_cutoff_sigmas * o.sigma);
                    const std::vector<std::int32_t> species = atom_species_indices(view, t.species_index);
                    const ControlPtr control = std::make_shared<ComputeControl>();
                    const StructureTask task = StructureTask::over_batch_list(view, 0, list, 1, control);
                    const SoapAtomContext context{task, 49, o, species.data(), t,
                                                  compression == soap_summed_species ? 1 : 2};
                    const std::int64_t F = soap_feature_count(o);
                    // Coefficients and row of every atom under the path in force.
                    auto compute = [&] {
                        SoapWorkspace ws;
                        prepare_soap_workspace(ws, o, t);
                        std::vector<double> out, row(static_cast<std::size_t>(F)), scratch;
                        for (std::int64_t atom = 0; atom < batch.atoms(); ++atom) {
                            soap_expand_atom(context, atom, ws);
                            out.insert(out.end(), ws.coefficients.begin(), ws.coefficients.end());
                            // Each atom's coefficients are followed by its row in out, so one byte
                            // comparison covers both.
                            soap_power_spectrum({7, o, t, F}, ws.coefficients.data(), row.data(), scratch);
                            out.insert(out.end(), row.begin(), row.end());
                        }
                        return out;
                    };
                    std::vector<double> generic;
                    {
                        const ScopedSimdPath forced(SimdPath::generic);
                        generic = compute();
                    }
                    for (const SimdPath path : testing_support::simd_paths()) {
                        const ScopedSimdPath forced(path);
                        // Each path is compared bitwise against the generic run.
                        EXPECT_TRUE(same_bits(compute(), generic))
                            << simd_path_name(path) << " kind " << kind << " n_max " << n_max << " average "
                            << inner_average << " compression " << compression;
                    }
                }
            }
        }
    }
}

TEST(SoapWeights, FunctionsCentreAndSpecies) {
    SoapOptions o = gto_options();
    o.weighting_has_function = true;
    o.weighting_function = soap_weight_poly;
    o.weighting_r0 = 2.0;
    o.weighting_c = 1.5;
    o.weighting_m = 0.5;
    // At r = r0 the polynomial is 0, so the weight is 1.5 * 0^0.5 = 0.
    EXPECT_EQ(soap_neighbor_weight(o, false, 0, 2.0), 1.5 * std::pow(0.0, 0.5));
    // At the next double above r0 the weight is 0.
    EXPECT_EQ(soap_neighbor_weight(o, false, 0, 2.0000000000000004), 0.0);
    // Just inside r0 the polynomial rounds around 0: never NaN.
    double r = 2.0;
    // Walks the 2000 doubles just below r0.
    for (int k = 0; k < 2000; ++k) {
        r = std::nextafter(r, 0.0);
        const double w = soap_neighbor_weight(o, false, 0, r);
        ASSERT_TRUE(std::isfinite(w) && w >= 0.0) << r;
    }
    o.weighting_has_w0 = true;
    o.weighting_w0 = 0.25;
    o.species_weights = {1.0, 3.0};
    // At the centre with w0 set: 0.25 times species weight 3 gives 0.75.
    EXPECT_EQ(soap_neighbor_weight(o, true, 1, 0.0), 0.75);
    // r 3 lies beyond r0 2, so the weight is 0.
    EXPECT_EQ(soap_neighbor_weight(o, false, 1, 3.0), 0.0);
    // 5 names no weighting function, so invalid_argument is thrown.
    o.weighting_function = 5;
    EXPECT_EQ(outcome([&] { soap_neighbor_weight(o, false, 0, 1.0); }),
              error<std::invalid_argument>("invalid SOAP weighting function"));
}

TEST(SoapSpectrum, SmallLayoutsAndTheLayoutCheck) {
    // One species, two radial functions, l_max 0: the row is products of c[0] and c[1] times the l
    // 0 prefactor.
    SoapOptions o = gto_options(2, 0);
    o.species = {1};
    o.species_weights = {1.0};
    const SoapTables t = build_soap_tables(o);
    const double c[2] = {2.0, 3.0};  // (n = 0, n = 1), l = 0
    const double p = 3.141592653589793 * std::sqrt(8.0);
    std::vector<double> scratch;
    for (int compression : {0, 3, 2}) {
        o.compression = compression;
        const std::int64_t F = soap_feature_count(o);
        // One slot past F, preset to -1, shows nothing is written beyond the row.
        std::vector<double> out(static_cast<std::size_t>(F) + 1, -1.0);
        soap_power_spectrum({1, o, t, F}, c, out.data(), scratch);
        if (compression == 2) {
            // Compression 2 keeps the cross term 2 * 3 in both orders: 4, 6, 6, 9. The others keep
            // it once: 4, 6, 9.
            EXPECT_EQ(out, (std::vector<double>{p * 4.0, p * 6.0, p * 6.0, p * 9.0, -1.0}));
        } else {
            EXPECT_EQ(out, (std::vector<double>{p * 4.0, p * 6.0, p * 9.0, -1.0}));
        }
        // A row one short is refused without writing past it; one long is refused after.
        std::vector<double> short_row(static_cast<std::size_t>(F), -1.0);
        EXPECT_EQ(outcome([&] { soap_power_spectrum({1, o, t, F - 1}, c, short_row.data(), scratch); }),
                  error<std::logic_error>("internal SOAP feature layout mismatch"));
        // The short row is refused before any write: its last slot is still -1.
        EXPECT_EQ(short_row.back(), -1.0);
        EXPECT_EQ(outcome([&] { soap_power_spectrum({1, o, t, F + 1}, c, out.data(), scratch); }),
                  error<std::logic_error>("internal SOAP feature layout mismatch"));
    }
}

TEST(SoapFeatureCount, TableAndOverflow) {
    SoapOptions o;
    o.species = {1, 8};
    o.n_max = 8;
    o.l_max = 6;
    // Each count is a multiple of L = 7: 136, 36, 128 and 72 per degree.
    const std::int64_t expected[4] = {952, 252, 896, 504};
    for (int c = 0; c < 4; ++c) {
        o.compression = c;
        EXPECT_EQ(soap_feature_count(o), expected[c]);
    }
    o.compression = 9;
    // A compression outside 0..3 is counted like 0.
    EXPECT_EQ(soap_feature_count(o), 952);
    o.species.assign(100000, 1);
    // 100000 species with n_max INT_MAX overflow the 64-bit count.
    o.n_max = std::numeric_limits<int>::max();
    EXPECT_EQ(outcome([&] { soap_feature_count(o); }), error<std::overflow_error>("SOAP feature count is too large"));
}

}  // namespace
}  // namespace orbiquant
