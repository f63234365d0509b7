#include "core/neighbor_translations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "core/neighbor_images.hpp"

namespace orbiquant {
namespace neighbor_search {
namespace {

struct Atoms {
    std::vector<double> positions, x, y, z;
    void add(double px, double py, double pz) {
        positions.insert(positions.end(), {px, py, pz});
        x.push_back(px);
        y.push_back(py);
        z.push_back(pz);
    }
    std::int64_t size() const { return static_cast<std::int64_t>(x.size()); }
};

// Random atoms in a random cell, some of them moved many cells away along a random lattice
// vector (as in an unwrapped frame), with the image box the search would use.
struct Case {
    double cell[9];
    Atoms atoms;
    std::int64_t counts[3];
};

Case random_case(std::mt19937_64& rng, double cutoff, bool thin = false) {
    std::uniform_real_distribution<double> unit(0.0, 1.0), tilt(-0.4, 0.4), edge(2.0, 6.0);
    Case c;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) c.cell[3 * r + k] = r == k ? edge(rng) : tilt(rng);
    }
    if (thin) {
        for (int k = 0; k < 3; ++k) c.cell[6 + k] *= 0.01;
    }
    const int n = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
        double u[3] = {unit(rng), unit(rng), unit(rng)};
        if (rng() % 4 == 0) u[rng() % 3] += static_cast<double>(static_cast<int>(rng() % 41) - 20);
        double p[3];
        for (int k = 0; k < 3; ++k) p[k] = (u[0] * c.cell[k] + u[1] * c.cell[3 + k]) + u[2] * c.cell[6 + k];
        c.atoms.add(p[0], p[1], p[2]);
    }
    const CellGeometry g = cell_geometry(c.cell);
    AtomExtents e;
    e.add(g, c.atoms.positions.data(), 0, c.atoms.size());
    image_counts(g, e, c.atoms.size(), cutoff, c.counts);
    return c;
}

// fn(a, b, c, v) for every translation of the box, in enumeration order.
template <class Fn>
void each_box_translation(const CellGeometry& g, const std::int64_t counts[3], Fn&& fn) {
    for (std::int64_t a = -counts[0]; a <= counts[0]; ++a) {
        for (std::int64_t b = -counts[1]; b <= counts[1]; ++b) {
            for (std::int64_t cc = -counts[2]; cc <= counts[2]; ++cc) {
                const std::int32_t shift[3] = {static_cast<std::int32_t>(a), static_cast<std::int32_t>(b),
                                               static_cast<std::int32_t>(cc)};
                double v[3];
                translation_of(g.a, shift, v);
                fn(a, b, cc, v);
            }
        }
    }
}

// Every translation of the box that puts an image of some atom within `reach` (per axis) of
// some atom, or within the distance `ball` of it, is in the plan, with that atom in its run's
// set; runs come in enumeration order and never overlap.
TEST(NeighborTranslations, PlanHoldsEveryTranslationThatBringsAnImageNearAnAtom) {
    std::mt19937_64 rng(17);
    int far_cases = 0;
    for (int trial = 0; trial < 80; ++trial) {
        const double cutoff = 1.0 + 2.0 * static_cast<double>(rng() % 100) / 100.0;
        // Thin cells now and then: runs long enough to be cut down to the ball.
        const bool ball = trial % 2 == 1;
        const Case c = random_case(rng, cutoff, trial % 4 == 1);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << (ball ? " ball" : " box"));
        const CellGeometry g = cell_geometry(c.cell);
        const double reach[3] = {cutoff, ball ? cutoff : 1.5 * cutoff, ball ? cutoff : 2.0 * cutoff};
        TranslationPlan plan;
        plan_translations(g, c.counts, c.atoms.x.data(), c.atoms.y.data(), c.atoms.z.data(), c.atoms.size(), reach,
                          ball ? cutoff : 0.0, plan, nullptr);
        if (plan.masks.size() > 0) ++far_cases;
        // (a, b, c, atom) of the plan, in its order.
        std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> order;
        std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> planned;
        std::int64_t images = 0;
        for (const TranslationRun& run : plan.runs) {
            for (std::int64_t cc = run.c0; cc <= run.c1; ++cc) {
                order.emplace_back(run.a, run.b, cc);
                const std::int32_t* set = plan.set_data(run.atoms);
                for (std::int64_t k = 0; k < plan.set_size(run.atoms); ++k) {
                    planned.insert({run.a, run.b, cc, set == nullptr ? k : set[k]});
                    ++images;
                }
            }
        }
        EXPECT_EQ(images, plan.images());
        for (std::size_t k = 1; k < order.size(); ++k) ASSERT_LT(order[k - 1], order[k]);
        std::int64_t needed = 0;
        each_box_translation(g, c.counts, [&](std::int64_t a, std::int64_t b, std::int64_t cc, const double* v) {
            for (std::int64_t j = 0; j < c.atoms.size(); ++j) {
                const double p[3] = {c.atoms.x[j] + v[0], c.atoms.y[j] + v[1], c.atoms.z[j] + v[2]};
                bool near = false;
                for (std::int64_t i = 0; i < c.atoms.size() && !near; ++i) {
                    const double d[3] = {p[0] - c.atoms.x[i], p[1] - c.atoms.y[i], p[2] - c.atoms.z[i]};
                    near = ball ? (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2] <= cutoff * cutoff
                                : std::fabs(d[0]) <= reach[0] && std::fabs(d[1]) <= reach[1] &&
                                      std::fabs(d[2]) <= reach[2];
                }
                if (near) {
                    ++needed;
                    EXPECT_TRUE(planned.count({a, b, cc, j})) << a << " " << b << " " << cc << " atom " << j;
                }
            }
        });
        EXPECT_GE(images, needed);
    }
    EXPECT_GT(far_cases, 5);
}

// A thin cell: the plan's translations are those of the ball, not of the box around it.
TEST(NeighborTranslations, ThinCellPlanIsTheBallAroundTheAtoms) {
    const double cell[9] = {5.0, 0, 0, 0, 5.0, 0, 0, 0, 1e-4};
    const CellGeometry g = cell_geometry(cell);
    Atoms atoms;
    atoms.add(0.0, 0.0, 0.0);
    const std::int64_t counts[3] = {2, 2, 50001};
    const double reach[3] = {5.0, 5.0, 5.0};
    TranslationPlan plan;
    plan_translations(g, counts, atoms.x.data(), atoms.y.data(), atoms.z.data(), 1, reach, 5.0, plan, nullptr);
    // Images within 5 of the atom: the column (0, 0) from -50000 to 50000 and the four at distance
    // 5 (a few more for rounding); the box around the ball would hold nine whole columns.
    EXPECT_GE(plan.images(), 100001 + 4);
    EXPECT_LE(plan.images(), 100001 + 64);
}

// The plan of a far atom among wrapped ones holds a few dozen translations, whatever the
// distance: not one per cell between them.
TEST(NeighborTranslations, FarAtomCostsTheSameTranslationsAtAnyDistance) {
    const double cell[9] = {5.0, 0, 0, 0, 5.0, 0, 0, 0, 5.0};
    const CellGeometry g = cell_geometry(cell);
    std::vector<std::int64_t> images;
    for (const double far : {-1e3, -1e5, -1e7}) {
        Atoms atoms;
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> unit(0.0, 5.0);
        for (int i = 0; i < 20; ++i) atoms.add(unit(rng), unit(rng), unit(rng));
        atoms.z[7] += far;
        atoms.positions[3 * 7 + 2] += far;
        AtomExtents e;
        e.add(g, atoms.positions.data(), 0, atoms.size());
        std::int64_t counts[3];
        image_counts(g, e, atoms.size(), 2.0, counts);
        ASSERT_GT(counts[2], -far / 5.0 - 1);
        const double reach[3] = {4.0, 4.0, 4.0};
        TranslationPlan plan;
        plan_translations(g, counts, atoms.x.data(), atoms.y.data(), atoms.z.data(), atoms.size(), reach, 0.0, plan,
                          nullptr);
        images.push_back(plan.images());
    }
    // The box holds 20 x 9 x (2 counts + 1) images, 7.2e8 at the farthest.
    for (const std::int64_t count : images) EXPECT_LT(count, 5000);
}

// The bounds of the image box from its eight corners are those of a walk over every translation,
// bit for bit (each component of a translation is monotonic in each shift as evaluated).
TEST(NeighborTranslations, BoxBoundsFromTheCornersAreThoseOfEveryTranslation) {
    std::mt19937_64 rng(29);
    for (int trial = 0; trial < 200; ++trial) {
        const Case c = random_case(rng, 1.0 + static_cast<double>(rng() % 300) / 100.0);
        const CellGeometry g = cell_geometry(c.cell);
        AtomExtents e;
        e.add(g, c.atoms.positions.data(), 0, c.atoms.size());
        double lo[3], hi[3];
        lattice_bounds(g.a, e, c.counts, lo, hi);
        double want_lo[3], want_hi[3];
        for (int k = 0; k < 3; ++k) {
            want_lo[k] = std::numeric_limits<double>::infinity();
            want_hi[k] = -std::numeric_limits<double>::infinity();
        }
        each_box_translation(g, c.counts, [&](std::int64_t, std::int64_t, std::int64_t, const double* v) {
            for (int k = 0; k < 3; ++k) {
                want_lo[k] = std::min(want_lo[k], e.rmin[k] + v[k]);
                want_hi[k] = std::max(want_hi[k], e.rmax[k] + v[k]);
            }
        });
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(lo[k] - 1e-10, want_lo[k] - 1e-10) << "trial " << trial << " axis " << k;
            EXPECT_EQ(hi[k] + 1e-10, want_hi[k] + 1e-10) << "trial " << trial << " axis " << k;
        }
    }
}

// The pruned enumeration (images near some atom, home images first, then shifts from the
// largest down) equals the enumeration over the whole box, image for image and bit for bit, also
// for atoms many cells away.
TEST(NeighborTranslations, PrunedImagesAreThoseOfTheWholeBox) {
    std::mt19937_64 rng(41);
    for (int trial = 0; trial < 60; ++trial) {
        const double cutoff = 1.0 + 2.0 * static_cast<double>(rng() % 100) / 100.0;
        Case c = random_case(rng, cutoff);
        if (trial % 7 == 0) c.atoms.positions[1] = std::numeric_limits<double>::quiet_NaN();
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        const CellGeometry g = cell_geometry(c.cell);
        const std::int64_t n = c.atoms.size();
        const double* positions = c.atoms.positions.data();
        ScratchVector<Image> images;
        enumerate_pruned_images(g, positions, 100, n, c.counts, cutoff, images);
        std::vector<Image> want;
        for (std::int64_t j = 0; j < n; ++j) {
            const double* r = positions + 3 * j;
            want.push_back(Image{{r[0], r[1], r[2]}, static_cast<std::int32_t>(100 + j), {0, 0, 0}});
        }
        for (std::int64_t ia = -c.counts[0]; ia <= c.counts[0]; ++ia) {
            for (std::int64_t ib = -c.counts[1]; ib <= c.counts[1]; ++ib) {
                for (std::int64_t ic = -c.counts[2]; ic <= c.counts[2]; ++ic) {
                    if (ia == 0 && ib == 0 && ic == 0) continue;
                    for (std::int64_t j = 0; j < n; ++j) {
                        const double* r = positions + 3 * j;
                        const double g0 = fractional(g, r, 0) - static_cast<double>(ia);
                        const double g1 = fractional(g, r, 1) - static_cast<double>(ib);
                        const double g2 = fractional(g, r, 2) - static_cast<double>(ic);
                        const double p[3] = {(g0 * g.a[0] + g1 * g.a[3]) + g2 * g.a[6],
                                             (g0 * g.a[1] + g1 * g.a[4]) + g2 * g.a[7],
                                             (g0 * g.a[2] + g1 * g.a[5]) + g2 * g.a[8]};
                        bool near = false;
                        for (std::int64_t m = 0; m < n && !near; ++m) {
                            const double* q = positions + 3 * m;
                            const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
                            near = std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff;
                        }
                        if (!near) continue;
                        want.push_back(Image{{p[0], p[1], p[2]}, static_cast<std::int32_t>(100 + j),
                                             {static_cast<std::int32_t>(-ia), static_cast<std::int32_t>(-ib),
                                              static_cast<std::int32_t>(-ic)}});
                    }
                }
            }
        }
        ASSERT_EQ(images.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(std::memcmp(&images[k], &want[k], sizeof(Image)), 0) << "image " << k;
        }
    }
}

}  // namespace
}  // namespace neighbor_search
}  // namespace orbiquant
