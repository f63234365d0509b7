#pragma once
// The translations of an image box that can bring some atom's image near some centre, found
// without walking the box: the atoms are grouped into clusters (split where they leave a wide
// gap along an axis, as an unwrapped atom far from the others does), and for every pair of
// clusters only the lattice points whose translation can carry an image of the one within
// `reach` of the other are kept. The result lists them in enumeration order (a, then b, then c,
// each ascending) as runs of consecutive c, each with the atoms whose images to test, so that the
// work grows with the translations kept, not with the box. Internal to the search.

#include <cstddef>
#include <cstdint>

#include "core/compute_control.hpp"
#include "core/neighbor_images.hpp"
#include "core/scratch_vector.hpp"
#include "core/thread_scratch.hpp"

namespace orbiquant {
namespace neighbor_search {

// Translations (a, b, c0) .. (a, b, c1) of the box, and the atoms to test for them: `atoms` -1
// for every finite atom, else a set of the plan.
struct TranslationRun {
    std::int32_t a, b, c0, c1;
    std::int32_t atoms;
};

struct TranslationPlan {
    std::int64_t m = 0;  // finite atoms
    ScratchVector<TranslationRun> runs;
    ScratchVector<std::int64_t> run_images;  // per run + 1: images of the runs before it
    ScratchVector<std::int32_t> set_atoms;   // finite-atom indices of each set, ascending
    ScratchVector<std::int64_t> set_starts;  // per set + 1
    // Working storage of the planner.
    ScratchVector<std::int32_t> cluster_of;  // per finite atom
    ScratchVector<std::int32_t> order;
    ScratchVector<std::int32_t> group;
    ScratchVector<std::int64_t> keys;
    ScratchVector<double> boxes;  // six per cluster: least x, y, z, then greatest x, y, z
    struct Piece {
        std::int32_t a, b, c0, c1, cluster;
    };
    ScratchVector<Piece> pieces;
    ScratchVector<std::uint64_t> masks;  // per set

    std::int64_t set_size(std::int32_t set) const {
        return set < 0 ? m : set_starts[static_cast<std::size_t>(set) + 1] - set_starts[static_cast<std::size_t>(set)];
    }
    // The finite atoms of a set (null: every finite atom, in order).
    const std::int32_t* set_data(std::int32_t set) const {
        return set < 0 ? nullptr : set_atoms.data() + set_starts[static_cast<std::size_t>(set)];
    }
    std::int64_t images() const { return run_images.empty() ? 0 : run_images.back(); }

    std::size_t capacity_bytes() const {
        return scratch_bytes(runs, run_images, set_atoms, set_starts, cluster_of, order, group, keys, boxes, pieces,
                             masks);
    }
};

// The plan for the finite atoms (x, y, z, m of them) in the box of `counts`: every translation
// that can put an image of an atom within reach[k] of an atom along every axis k, and, when
// `ball` is above 0, within the distance `ball` of it, is in a run (with that atom in the run's
// set); others may be too. CancelledError when `control` (may be
// null) is cancelled meanwhile.
void plan_translations(const CellGeometry& g, const std::int64_t counts[3], const double* x, const double* y,
                       const double* z, std::int64_t m, const double reach[3], double ball, TranslationPlan& plan,
                       const ComputeControl* control);

// Where image number `index` of the plan's sequence (runs in order, each translation's atoms in
// order) lies: its run, the translation's number within the run and the atom's place in the set.
struct PlanCursor {
    std::int64_t run;
    std::int64_t step;
    std::int64_t atom;
};
PlanCursor plan_cursor(const TranslationPlan& plan, std::int64_t index);

// The translation of step `step` of a run.
inline Translation run_translation(const double* a, const TranslationRun& run, std::int64_t step) {
    Translation tr;
    tr.shift[0] = run.a;
    tr.shift[1] = run.b;
    tr.shift[2] = static_cast<std::int32_t>(run.c0 + step);
    translation_of(a, tr.shift, tr.v);
    return tr;
}

}  // namespace neighbor_search
}  // namespace orbiquant
