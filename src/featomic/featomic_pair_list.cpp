#include "featomic/featomic_pair_list.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"

namespace orbiquant {

void compute_featomic_pair_list_to(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                   bool self_pairs, const ControlPtr& control, const FeatomicPairAllocator& allocate) {
    const auto checks = [&] {
        if (!(cutoff > 0.0) || !is_finite_value(cutoff)) {
            throw std::invalid_argument("neighbor cutoff must be finite and positive");
        }
    };
    // Entry k of local atom i's row is kept: a half list keeps one direction of every pair
    // between different atoms, and every periodic image of an atom with itself.
    const auto kept = [&](const StructureTask& task, const NeighborView& view, std::int64_t k, std::int64_t i) {
        const std::int64_t j = task.neighbor_atom(view.neighbors[k]).value;
        const std::int64_t atom = task.output_row(i).value;
        if (j != atom) return full_neighbor_list || j > atom;
        return self_pairs || !task.is_self(view, k, i);
    };
    // No batch validator runs here: a NaN position would silently drop its atom from the search.
    BatchPlan plan = per_structure_plan(cutoff, ControlRule::reset);
    plan.preamble.batch = BatchRule::offsets_and_positions;
    plan.preamble.steps = {CallStep::checks, CallStep::batch, CallStep::control};
    FeatomicPairArrays arrays{};
    // Kept rows of local atoms [from, to) of the task, written from `rows` on when it is not null.
    const auto walk_atoms = [&](const StructureTask& task, std::int64_t from, std::int64_t to, double* rows) {
        std::int64_t kept_rows = 0;
        for (std::int64_t i = from; i < to; ++i) {
            const NeighborView view = task.neighbors(i);
            for (std::int64_t k = 0; k < view.count; ++k) {
                if (!kept(task, view, k, i)) continue;
                if (rows) {
                    write_featomic_pair(rows + kept_rows * featomic_pair_columns, task.output_row(i).value,
                                        static_cast<std::int32_t>(task.neighbor_atom(view.neighbors[k]).value),
                                        view.shifts + 3 * k, view.vectors + 3 * k, view.distances_squared[k]);
                }
                ++kept_rows;
            }
        }
        return kept_rows;
    };
    // The walk is cheap: a structure's atoms go over the team from about a thousand per thread
    // (64 times the plan's least atoms per thread, 16 by default).
    run_counted_rows(
        batch, plan, control, CallChecks{checks}, 64, [](const NeighborList&) {},
        [&](const StructureTask& task, std::int64_t from, std::int64_t to) { return walk_atoms(task, from, to, nullptr); },
        [&](std::int64_t total, const std::vector<std::int64_t>& offsets) {
            arrays = allocate(total);
            std::copy(offsets.begin(), offsets.end(), arrays.pair_offsets);
        },
        [&](const StructureTask& task, std::int64_t from, std::int64_t to, std::int64_t at) {
            walk_atoms(task, from, to, arrays.pairs + at * featomic_pair_columns);
        });
}

FeatomicPairList compute_featomic_pair_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                            bool self_pairs, const ControlPtr& control) {
    FeatomicPairList result;
    compute_featomic_pair_list_to(
        batch, cutoff, full_neighbor_list, self_pairs, control,
        [&](std::int64_t pairs) {
            result.pairs.assign(static_cast<std::size_t>(pairs) * featomic_pair_columns, 0.0);
            result.pair_offsets.assign(static_cast<std::size_t>(batch.n_structures) + 1, 0);
            return FeatomicPairArrays{result.pairs.data(), result.pair_offsets.data()};
        });
    return result;
}

}  // namespace orbiquant
