/*
 * Checks the MBTR helpers against the contracts their header states. A reference broadening that
 * visits every bin shows that mbtr_broaden, which may skip bins, changes no bit of the result. The
 * neighbour cutoff is checked across weightings. check_mbtr_weighting is probed at the exact edge
 * of each refusal, and mbtr_weight at its thresholds. Each test starts from default
 * MbtrParameters, so the tests share no state and may run in any order.
 */
#include "global/mbtr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace orbiquant {
namespace {

// Every bin of the grid, as the broadening is defined.
void broaden_every_bin(double* bins, const MbtrParameters& p, double x, double w) {
    // Spacing of grid_n points that span grid_min to grid_max inclusive. With grid -1..7 and 257
    // points, delta is 8 / 256 = 0.03125.
    const double delta = (p.grid_max - p.grid_min) / (p.grid_n - 1);
    // Offsets from x are divided by s before erf is taken, so s grows in proportion to grid_sigma.
    const double s = 1.4142135623730951 * p.grid_sigma;
    for (int i = 0; i < p.grid_n; ++i) {
        // Bin i is one delta wide and centred on grid_min + i * delta, so the first bin starts
        // half a step below grid_min.
        const double lo = (p.grid_min - 0.5 * delta) + i * delta;
        const double hi = lo + delta;
        // e is the erf difference across the bin. Halving it and dividing by delta gives an
        // average over the bin's width.
        const double e = std::erf((hi - x) / s) - std::erf((lo - x) / s);
        // Without normalize_gaussians the same value is multiplied by grid_sigma times a constant,
        // so wider Gaussians are not flattened.
        bins[i] += p.normalize_gaussians ? (e * 0.5 / delta) * w
                                         : (p.grid_sigma * 2.5066282746310002) * (e * 0.5 / delta) * w;
    }
}

// memcmp demands equal bits. Every bin starts at 0.25, so an addition smaller than that value's
// rounding step leaves the bin unchanged; skipping such a bin therefore gives the same bits as
// adding it.
TEST(Mbtr, SkippedBinsWouldHaveGainedExactlyNothing) {
    for (bool normalize : {true, false}) {
        for (double sigma : {0.01, 0.1, 0.7}) {
            MbtrParameters p;
            p.grid_min = -1.0;
            p.grid_max = 7.0;
            p.grid_sigma = sigma;
            p.grid_n = 257;
            p.normalize_gaussians = normalize;
            // x lies outside the grid (-1.8, 7.8), on its ends, and just off a bin centre: with
            // delta 0.03125, bin 128 is centred on -1 + 128 * 0.03125 = 3.0.
            for (double x : {-1.8, -1.0, 0.0, 0.3333, 2.71828, 6.999, 7.0, 7.8, 3.0 + 1e-9}) {
                std::vector<double> a(257, 0.25), b(257, 0.25);
                mbtr_broaden(a.data(), p, x, 0.7);
                broaden_every_bin(b.data(), p, x, 0.7);
                ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0)
                    << "x=" << x << " sigma=" << sigma;
            }
        }
    }
}

TEST(Mbtr, NeighbourCutoffFromTheWeighting) {
    MbtrParameters p;
    // The defaults are geometry 1, weighting 1, threshold 0.001 and scale 0.5. The geometry 3
    // expectation below is exactly half of this one.
    EXPECT_EQ(mbtr_neighbor_cutoff(p), 13.815510557964274);
    p.geometry = 3;
    EXPECT_EQ(mbtr_neighbor_cutoff(p), 6.907755278982137);
    // With unity weighting and r_cut 0 the expected cutoff is grid_max.
    p.weighting = 0;
    p.r_cut = 0.0;
    EXPECT_EQ(mbtr_neighbor_cutoff(p), 6.0);  // grid_max
    p.weighting = 1;
    p.threshold = 2.0;  // -ln 2 < 0: the cutoff base
    p.r_cut = 0.0;
    EXPECT_EQ(mbtr_neighbor_cutoff(p), 6.0);
    // A NaN threshold with r_cut 4 expects r_cut as the cutoff.
    p.threshold = std::nan("");
    p.r_cut = 4.0;
    EXPECT_EQ(mbtr_neighbor_cutoff(p), 4.0);
}

// Accepted when the call passes, else the message it raises.
std::string weighting_outcome(const MbtrParameters& p) {
    // An empty string stands for acceptance, so it compares directly against the outcome column of
    // the cases.
    try {
        check_mbtr_weighting(p);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// Each refusal is probed at the smallest positive double, at 0 and -0.0, at NaN, and one step
// either side of 1. The row with both r_cut and sharpness at 0 shows that r_cut is checked first.
// Geometry 0 rows are accepted whatever their weighting values.
TEST(Mbtr, WeightingsThatWeighNothingAreRefusedAtTheirExactEdges) {
    const std::string r_cut = "MBTR r_cut must be positive with weighting 2 or 3";
    const std::string sharpness = "MBTR sharpness must be positive with weighting 3";
    const std::string below_1 = "MBTR threshold must be below 1 with weighting 1 and a positive scale";
    const std::string at_most_1 = "MBTR threshold must be at most 1 with weighting 1 and scale 0";
    const double nan = std::nan("");
    // The smallest positive subnormal: above zero, so it passes the "positive" rules.
    const double tiny = std::nextafter(0.0, 1.0);
    const double under_1 = std::nextafter(1.0, 0.0);
    struct Case {
        int geometry, weighting;
        double r_cut, sharpness, scale, threshold;
        std::string outcome;
    };
    const Case cases[] = {
        {1, 2, tiny, 2.0, 0.5, 0.001, ""},
        {1, 2, 0.0, 2.0, 0.5, 0.001, r_cut},
        {2, 3, -0.0, 2.0, 0.5, 0.001, r_cut},
        {3, 3, nan, 2.0, 0.5, 0.001, r_cut},
        {4, 3, 1.0, tiny, 0.5, 0.001, ""},
        {4, 3, 1.0, 0.0, 0.5, 0.001, sharpness},
        {3, 3, 0.0, 0.0, 0.5, 0.001, r_cut},  // r_cut first
        {1, 2, 1.0, 0.0, 0.5, 2.0, ""},     // neither sharpness nor threshold is read
        {1, 1, 0.0, 0.0, 0.5, under_1, ""},
        {1, 1, nan, 2.0, tiny, 1.0, below_1},
        {1, 1, 6.0, 2.0, 0.0, 1.0, ""},
        {1, 1, 6.0, 2.0, 0.0, std::nextafter(1.0, 2.0), at_most_1},
        {1, 1, 6.0, 2.0, -0.5, 1e300, ""},
        {1, 1, 6.0, 2.0, 0.5, -1.0, ""},
        {1, 1, 6.0, 2.0, 0.5, nan, ""},
        {0, 2, nan, -1.0, 0.5, 2.0, ""},  // k1 weighs nothing
        {0, 1, 6.0, 2.0, 0.5, 2.0, ""},
        {7, 2, -1.0, 2.0, 0.5, 0.001, r_cut},
    };
    for (const Case& c : cases) {
        MbtrParameters p;
        p.geometry = c.geometry;
        p.weighting = c.weighting;
        p.r_cut = c.r_cut;
        p.sharpness = c.sharpness;
        p.scale = c.scale;
        p.threshold = c.threshold;
        EXPECT_EQ(weighting_outcome(p), c.outcome)
            << "geometry " << c.geometry << " weighting " << c.weighting << " r_cut " << c.r_cut << " sharpness "
            << c.sharpness << " scale " << c.scale << " threshold " << c.threshold;
    }
}

TEST(Mbtr, WeightsAtTheirEdges) {
    MbtrParameters p;
    // The threshold is set exactly to the default exponential weight at d1 = 3, so a weight equal
    // to the threshold is kept and one just past it drops to 0.
    p.threshold = std::exp(-0.5 * 3.0);
    EXPECT_EQ(mbtr_weight(p, 3.0, 0.0, 0.0), std::exp(-0.5 * 3.0));  // equal to the threshold counts
    EXPECT_EQ(mbtr_weight(p, 3.0 + 1e-9, 0.0, 0.0), 0.0);
    p.weighting = 2;
    // Weighting 2 at d = 2 expects 1 / 4. At 6.5, past the default r_cut of 6, it expects 0.
    EXPECT_EQ(mbtr_weight(p, 2.0, 0.0, 0.0), 0.25);
    EXPECT_EQ(mbtr_weight(p, 6.5, 0.0, 0.0), 0.0);
    p.weighting = 3;
    // Weighting 3 expects 1 at 0 and 0 at r_cut. At half the cutoff with sharpness 2 it expects 1
    // + 2 * 0.125 - 3 * 0.25 = 0.5.
    EXPECT_EQ(mbtr_weight(p, 0.0, 0.0, 0.0), 1.0);
    EXPECT_EQ(mbtr_weight(p, 6.0, 0.0, 0.0), 0.0);
    EXPECT_EQ(mbtr_weight(p, 3.0, 0.0, 0.0), 1.0 + 2.0 * 0.125 - 3.0 * 0.25);
}

}  // namespace
}  // namespace orbiquant
