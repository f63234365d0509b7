// The kernels of the global and pair functions under every schedule the driver can give them:
// one structure or many, teams of 1, 2, 3 and 8, the small-work rule on and off. Every schedule
// must write every row, with the bits of one thread walking the structures in order: sums split
// over a team, per-structure tables shared by it, and the order of pairs all show here. The task
// keeps list rows and batch atoms apart by type; a neighbour entry is still a plain list row, so
// a kernel that read a batch array with one would write other bits under the schedules that
// search each structure alone.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/batch_driver.hpp"
#include "core/test_support.hpp"
#include "featomic/featomic_composition.hpp"
#include "featomic/featomic_pair_list.hpp"
#include "featomic/spherical_expansion.hpp"
#include "global/ead.hpp"
#include "global/matrices.hpp"
#include "global/mbtr.hpp"
#include "global/pyxtal.hpp"

namespace orbiquant {
namespace {

using testing_support::OwnedBatch;

// Rattled cells of two species (silicon-like spacing), one structure per size.
OwnedBatch rattled(const std::vector<std::int64_t>& sizes) {
    OwnedBatch b;
    // The fixed seed makes every call build the same coordinates for the same sizes.
    std::uint64_t state = 12345;
    const auto uniform = [&state] {
        // One step of a 64-bit linear congruential generator; wraparound of the unsigned multiply
        // is the intended modulus.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits divided by 2^53 give a double in [0, 1).
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (const std::int64_t n : sizes) {
        // The edge grows with the cube root of the atom count, so density stays near constant; an
        // empty structure still gets the edge of one atom.
        const double edge = 2.35 * std::cbrt(static_cast<double>(n > 0 ? n : 1)) + 1.0;
        std::vector<double> xyz;
        std::vector<std::int32_t> z;
        for (std::int64_t i = 0; i < n; ++i) {
            // Every third atom is species 6, the rest 14, so even small structures hold both
            // species.
            z.push_back(i % 3 == 0 ? 6 : 14);
            for (int c = 0; c < 3; ++c) xyz.push_back(uniform() * edge);
        }
        // The off-diagonal entries make the cell non-orthogonal, so kernels that assume a diagonal
        // cell are exercised.
        b.add_structure({edge, 0.0, 0.0, 0.2, edge, 0.0, -0.3, 0.1, edge}, xyz, z);
    }
    return b;
}

using Run = std::function<std::vector<double>(const StructureBatch&)>;

// A dense result of `cols` columns per atom (or per structure), filled with a sentinel first so
// that a row written by no schedule shows as well.
template <class Fn>
std::vector<double> dense(std::int64_t rows, std::int64_t cols, Fn&& fn) {
    // The product rows * cols is the whole dense buffer, every element first set to -7.0.
    std::vector<double> out(static_cast<std::size_t>(rows * cols), -7.0);
    fn(out.data());
    return out;
}

// Each run gets its own control object, so no run shares state with another.
ControlPtr fresh() { return std::make_shared<ComputeControl>(); }

struct Family {
    std::string name;
    Run run;
    bool reads_list;  // false: no neighbour list, so no schedule that searches one
    // Reads the batch list before its kernels (pair counts), or counts its progress in a pass of
    // its own after the structures: structures_in_order only.
    bool in_order_only;
    // False runs the family on the many-structure batch without its empty structure.
    bool empty_structures = true;
};

std::vector<Family> families() {
    std::vector<Family> table;
    const std::vector<int> species = {6, 14};
    // 130 columns per row match the largest structure of the test, the 130-atom single batch.
    table.push_back({"coulomb matrix", [](const StructureBatch& b) {
                         return dense(b.n_structures, 130 * 130, [&](double* out) {
                             compute_coulomb_matrix_rows(b, 130, "sorted_l2", 2.4, out, fresh());
                         });
                     },
                     false, false, false});
    for (const std::int32_t kind : {0, 1, 2, 7}) {
        for (const char* permutation : {"none", "eigenspectrum"}) {
            table.push_back({"matrix kind " + std::to_string(kind) + " " + permutation,
                             [kind, permutation](const StructureBatch& b) {
                                 MatrixArguments a;
                                 a.n_atoms_max = 130;
                                 a.permutation = permutation;
                                 a.kind = kind;
                                 // Only kind 7 reads the Ewald settings, so they are set just for
                                 // it.
                                 if (kind == 7) {
                                     a.ewald.alpha = 0.7;
                                     a.ewald.r_cut = 4.0;
                                     a.ewald.g_cut = 2.5;
                                 }
                                 const std::int64_t width = matrix_row_width(130, permutation);
                                 return dense(b.n_structures, width,
                                              [&](double* out) { compute_matrix_rows(b, a, width, out, fresh()); });
                             },
                             false, kind == 1, kind != 1});
        }
    }
    for (const int geometry : {0, 1, 2, 3, 4}) {
        for (const bool local : {false, true}) {
            for (const int normalization : {0, 3}) {
                table.push_back({"mbtr geometry " + std::to_string(geometry) + (local ? " local" : " global") +
                                     " normalization " + std::to_string(normalization),
                                 [=](const StructureBatch& b) {
                                     MbtrParameters p;
                                     p.species = species;
                                     p.geometry = geometry;
                                     p.local = local;
                                     p.normalization = normalization;
                                     p.grid_n = 12;
                                     // Each geometry gets its own grid range; geometry 4 alone
                                     // starts below zero.
                                     p.grid_max = geometry == 0 ? 20.0 : (geometry == 3 ? 180.0 : 4.0);
                                     p.grid_min = geometry == 4 ? -1.0 : 0.0;
                                     p.weighting = 3;
                                     p.r_cut = 3.6;
                                     return dense(local ? b.n_atoms : b.n_structures, mbtr_column_count(p),
                                                  [&](double* out) {
                                                      // The buffer is cleared to zero before compute_mbtr,
                                                      // so for these families the sentinel check sees
                                                      // zeros, not -7.0, in any element the kernel leaves
                                                      // alone.
                                                      std::memset(out, 0,
                                                                  static_cast<std::size_t>(
                                                                      (local ? b.n_atoms : b.n_structures) *
                                                                      mbtr_column_count(p)) *
                                                                      sizeof(double));
                                                      compute_mbtr(b, p, out, fresh());
                                                  });
                                 },
                                 geometry != 0, false});
            }
        }
    }
    table.push_back({"ead", [](const StructureBatch& b) {
                         const std::vector<double> eta{0.5, 1.2}, rs{0.0, 1.5, 2.5};
                         // The width is ead_column_count(2, 2, 3), with the two eta values and
                         // three rs values passed to compute_ead.
                         return dense(b.n_atoms, ead_column_count(2, 2, 3),
                                      [&](double* out) { compute_ead(b, 2, 3.6, eta, rs, out, fresh()); });
                     },
                     true, false});
    for (const int kind : {0, 1, 2, 3}) {
        table.push_back({"pyxtal kind " + std::to_string(kind), [kind](const StructureBatch& b) {
                             PyxtalParameters p;
                             p.kind = kind;
                             p.weight_on = true;
                             p.cutoff = 3.4;
                             // One weight per batch atom, varying with the atom index modulo 37
                             // (radii modulo 29 for kind 3), so a kernel that looked them up by
                             // list row instead of batch atom would give other bits under
                             // per-structure search.
                             for (std::int64_t i = 0; i < b.n_atoms; ++i) {
                                 p.neighbor_weights.push_back(0.5 + 0.01 * static_cast<double>(i % 37));
                                 if (kind == 3) p.neighbor_radii.push_back(1.5 + 0.005 * static_cast<double>(i % 29));
                             }
                             // The width comes from pyxtal_feature_count with the same parameters
                             // the kernel receives.
                             return dense(b.n_atoms, pyxtal_feature_count(p),
                                          [&](double* out) { compute_pyxtal(b, p, out, fresh()); });
                         },
                         true, false});
    }
    table.push_back({"featomic composition", [species](const StructureBatch& b) {
                         // Two columns, one per species in the list.
                         return dense(b.n_atoms, 2, [&](double* out) {
                             compute_featomic_atomic_composition(b, species, false, out, fresh());
                         });
                     },
                     false, false});
    table.push_back({"featomic sorted distances", [species](const StructureBatch& b) {
                         FeatomicParameters p;
                         p.species = species;
                         p.cutoff = 3.6;
                         // 2 * 20 columns: the two species times the 20 passed to the kernel.
                         return dense(b.n_atoms, 2 * 20, [&](double* out) {
                             compute_featomic_sorted_distances(b, p, 20, true, out, fresh());
                         });
                     },
                     true, false});
    for (const bool full : {true, false}) {
        table.push_back({std::string("featomic pair list ") + (full ? "full" : "half"),
                         [full](const StructureBatch& b) {
                             // The last two flags are (full, !full), so the half list is asked for
                             // with the second flag set.
                             const FeatomicPairList list = compute_featomic_pair_list(b, 3.6, full, !full, fresh());
                             // Pairs and offsets go into one vector so that same_bits compares
                             // both the pairs and how they split among structures.
                             std::vector<double> all = list.pairs;
                             all.insert(all.end(), list.pair_offsets.begin(), list.pair_offsets.end());
                             return all;
                         },
                         true, true});
    }
    table.push_back({"featomic spherical by pair", [species](const StructureBatch& b) {
                         FeatomicParameters p;
                         p.species = species;
                         p.cutoff = 3.6;
                         p.max_radial = 3;
                         p.max_angular = 3;
                         const FeatomicPairExpansion e = compute_featomic_spherical_by_pair(b, p, fresh());
                         // Values, pairs and offsets are joined so a change in pair order shows
                         // even when the values match.
                         std::vector<double> all = e.values;
                         all.insert(all.end(), e.pairs.begin(), e.pairs.end());
                         all.insert(all.end(), e.pair_offsets.begin(), e.pair_offsets.end());
                         return all;
                     },
                     true, true});
    return table;
}

// The family's rows with the driver's choices overridden on this thread.
std::vector<double> run_under(const Family& family, const StructureBatch& batch,
                              const driver_testing::ScheduleOverride& choice) {
    // The override holds for this thread until scope is destroyed, which happens after family.run
    // returns.
    const driver_testing::ScopedScheduleOverride scope(choice);
    return family.run(batch);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    // memcmp compares bits, so 0.0 against -0.0 or a changed NaN counts as a difference; the size
    // check comes first so both buffers hold the same number of bytes.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(KernelSchedules, EveryFamilyGivesTheSameBitsUnderEverySchedule) {
    const OwnedBatch one = rattled({130});
    // Includes an empty and a one-atom structure, the edge cases for splitting work.
    const OwnedBatch many = rattled({12, 0, 30, 5, 1, 22, 9, 17});
    // The same sizes minus the empty structure, for families marked as not taking one.
    const OwnedBatch many_full = rattled({12, 30, 5, 1, 22, 9, 17});
    for (const Family& family : families()) {
        // structures_in_order runs for every family; list readers add batch_list_first and
        // search_per_structure, other families add structures_without_list, and in-order-only
        // families get no others.
        std::vector<StructureSchedule> schedules{StructureSchedule::structures_in_order};
        if (!family.in_order_only && family.reads_list) {
            schedules.push_back(StructureSchedule::batch_list_first);
            schedules.push_back(StructureSchedule::search_per_structure);
        } else if (!family.in_order_only) {
            schedules.push_back(StructureSchedule::structures_without_list);
        }
        for (const OwnedBatch* owned : {&one, family.empty_structures ? &many : &many_full}) {
            const StructureBatch batch = owned->view();
            // The reference is one thread walking structures in order, the schedule every other is
            // compared with.
            driver_testing::ScheduleOverride reference_choice;
            reference_choice.schedule = StructureSchedule::structures_in_order;
            reference_choice.num_threads = 1;
            const std::vector<double> reference = run_under(family, batch, reference_choice);
            ASSERT_FALSE(reference.empty()) << family.name;
            // Any -7.0 left in the reference means some row was never written.
            for (const double v : reference) ASSERT_NE(v, -7.0) << family.name << ": a row no kernel wrote";
            for (const StructureSchedule schedule : schedules) {
                for (const int threads : {1, 2, 3, 8}) {
                    // 1 and 16 atoms per thread turn the small-work rule off and on, changing how
                    // many threads a small structure gets.
                    for (const std::int64_t min_atoms : {1, 16}) {
                        SCOPED_TRACE(::testing::Message()
                                     << family.name << ", " << batch.n_structures << " structures, schedule "
                                     << static_cast<int>(schedule) << ", " << threads << " threads, " << min_atoms
                                     << " atoms per thread");
                        driver_testing::ScheduleOverride choice;
                        choice.schedule = schedule;
                        choice.num_threads = threads;
                        choice.min_atoms_per_thread = min_atoms;
                        // Every schedule, thread count and work size must reproduce the reference
                        // bit for bit.
                        EXPECT_TRUE(same_bits(run_under(family, batch, choice), reference));
                    }
                }
            }
        }
    }
}

// The pair functions read the batch list before any kernel: only structures_in_order gives it.
TEST(KernelSchedules, PairCountsNeedTheBatchList) {
    // Two small structures are enough, since the call must fail before any kernel runs.
    const OwnedBatch owned = rattled({6, 4});
    for (const StructureSchedule schedule :
         {StructureSchedule::search_per_structure, StructureSchedule::batch_list_first}) {
        driver_testing::ScheduleOverride choice;
        choice.schedule = schedule;
        const driver_testing::ScopedScheduleOverride scope(choice);
        // Both schedules that do not give the batch list first must make the pair list throw
        // std::logic_error.
        EXPECT_THROW(compute_featomic_pair_list(owned.view(), 3.0, true, false, fresh()), std::logic_error);
    }
}

}  // namespace
}  // namespace orbiquant
