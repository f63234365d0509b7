/*
 * Tests mtp4_atom_row on models built from small JSON documents and on hand-made neighbour
 * entries. The tests cover which entries are skipped, worked output values for a Chebyshev and a
 * damped radial basis, reuse of the scratch between atoms, and the errors for a centre outside the
 * species.
 */
#include "mtp/mlip4_compute.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/test_support.hpp"

namespace orbiquant {
namespace {

using testing_support::invalid_argument_message;

// Wraps the pieces in a PairDescriptorPot document with a non-orthogonal basis. By default it uses
// one species, 8, and a hypers list of 1.0. It then moves the compiled data out of the loaded
// model.
NativeMtp4ModelData load(const std::string& radial, const std::string& params, const std::string& basis,
                         const std::string& species = "[8]", const std::string& hypers = "[1.0]") {
    NativeMtp4Model model;
    load_mlip4_json_text(model, "{\"PairDescriptorPot\": {\"species_order\": " + species + ", \"params\": " + params +
                                    ", \"hypers\": " + hypers + ", \"radial_basis\": " + radial +
                                    ", \"mtp_basis\": {\"is_orth\": false, \"basis_functions\": " + basis + "}}}");
    return std::move(*model.data);
}

// Parallel arrays behind a NeighborView; each squared distance is computed from its vector. The
// shift defaults to 1 in its first component, so an entry is a periodic image rather than the
// centre's own entry unless 0 is passed.
struct Entries {
    std::vector<std::int32_t> neighbors, shifts;
    std::vector<double> vectors, d2;

    void add(std::int32_t j, double x, double y, double z, std::int32_t shift = 1) {
        neighbors.push_back(j);
        shifts.insert(shifts.end(), {shift, 0, 0});
        vectors.insert(vectors.end(), {x, y, z});
        d2.push_back(x * x + y * y + z * z);
    }
    NeighborView view() const {
        return {neighbors.data(), shifts.data(), vectors.data(), d2.data(), static_cast<std::int64_t>(neighbors.size())};
    }
};

TEST(Mtp4AtomRow, WorkedExampleThroughTheRadialFunctions) {
    // B = 1 Chebyshev: f_0(r) = (r - 5)^2 coefficient scaling; radial values 2 and 1.
    const NativeMtp4ModelData m = load(R"(["RadialBasisChebyshev", {"basis_size": 1, "mindist": 1, "maxdist": 5}])",
                                       "[0.5, 0, 0, 0, 0]", "[[0, 0], [0, 0, 1, 1, 1, 1], [0, 0, 2, 2, 2, 2]]",
                                       "[8]", "[2.0]");
    const double r1 = 5.0 - std::sqrt(2.0), r2 = 4.0;
    Entries e;
    e.add(0, 0.0, 0.0, 0.0, 0);               // the centre itself: skipped
    e.add(1, 0.6 * r1, 0.0, 0.8 * r1);        // f = 2
    e.add(2, 1.0, 1.0, 1.0);                  // species outside the calculator's: skipped
    e.add(1, 0.0, r2, 0.0);                   // f = 1
    e.add(1, 0.0, 0.0, 5.000001);             // beyond max_dist
    const std::int32_t species[3] = {0, 0, -1};
    Mtp4AtomScratch scratch;
    // Prefilled with -1 so that any output the call failed to write would show.
    std::vector<double> row(3, -1.0);
    mtp4_atom_row(m, e.view(), 0, species, 0, row.data(), scratch);
    // The two used directions, (0.6, 0, 0.8) and (0, 1, 0), are perpendicular. Row 0 is 2 + 1 = 3.
    // Both 5s equal 2^2 + 1^2; for example, 2u1 + u2 = (1.2, 1, 1.6) has squared length 1.44 + 1 +
    // 2.56 = 5.
    EXPECT_NEAR(row[0], 3.0, 1e-13);
    EXPECT_NEAR(row[1], 5.0, 1e-13);
    EXPECT_NEAR(row[2], 5.0, 1e-13);
    // The same buffers serve the next atom: an atom without neighbours reads zeros.
    Entries none;
    // A zero-count view runs no loop iterations, so every leaf stays at its reset value of 0.
    mtp4_atom_row(m, none.view(), 0, species, 0, row.data(), scratch);
    EXPECT_EQ(row, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(invalid_argument_message([&] { mtp4_atom_row(m, e.view(), 0, species, -1, row.data(), scratch); }),
              "batch contains an atomic number outside MLIP-4 species_order");
}

TEST(Mtp4AtomRow, NeighbourAtTheCutoffIsUsedAndDampedCoverageIsChecked) {
    // The damped class has no cutoff test of its own: a neighbour exactly at the cutoff counts.
    const NativeMtp4ModelData m = load(R"(["RadialBasisVdwDamped", {"basis_size": 1, "cutoff": 4}])",
                                       "[1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0]", "[[0, 0]]", "[8, 1, 6]");
    Entries e;
    e.add(1, 4.0, 0.0, 0.0);
    e.add(1, 0.0, 4.0000001, 0.0);
    const std::int32_t species[3] = {0, 1, 2};
    Mtp4AtomScratch scratch;
    double out = -1.0;
    // Only the entry at exactly 4.0 contributes, hence the single term in the check. The other
    // entry, just past 4, is dropped by mtp4_atom_row's own r > max_dist test.
    mtp4_atom_row(m, e.view(), 0, species, 0, &out, scratch);
    const double radius = (1.001 + 1.452) * -0.33528 + 2.86229, q = radius * radius;
    EXPECT_NEAR(out, 100.0 / (4096.0 + q * q * q), 1e-15);
    // Centre position 2 passes mtp4_atom_row's own species check. This error comes from the damped
    // basis, whose params do not reach that pair.
    EXPECT_EQ(invalid_argument_message([&] { mtp4_atom_row(m, e.view(), 0, species, 2, &out, scratch); }),
              "RadialBasisVdwDamped params do not cover MLIP-4 species");
}

}  // namespace
}  // namespace orbiquant
