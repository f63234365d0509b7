#include "featomic/featomic_composition.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/neighbor_list.hpp"
#include "core/thread_scratch.hpp"
#include "core/species.hpp"

namespace orbiquant {

namespace {

const char* const kMaxNeighborsMessage = "max_neighbors must be positive";

// The first min(count, width) values of the ascending order of `values`, then the cutoff
// in the slots left; an empty list leaves the block as it is.
void write_sorted_block(std::vector<double>& values, std::int64_t width, double cutoff, double* block) {
    if (values.empty()) return;
    const std::size_t count = values.size();
    const std::size_t kept = std::min<std::size_t>(count, static_cast<std::size_t>(width));
    // The distances are never NaN, so the smallest `kept` in order are the same values whichever
    // way they are found: a minimum, or a selection and a sort of the few selected.
    if (kept == 1 && count > 1) {
        std::iter_swap(values.begin(), std::min_element(values.begin(), values.end()));
    } else if (kept < count) {
        const auto last = values.begin() + static_cast<std::ptrdiff_t>(kept);
        std::nth_element(values.begin(), last - 1, values.end());
        std::sort(values.begin(), last - 1);
    } else {
        std::sort(values.begin(), values.end());
    }
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(kept), block);
    std::fill(block + kept, block + width, cutoff);
}

// Per-thread distance lists, kept between centres, structures and calls.
struct SortedDistanceScratch {
    std::vector<std::vector<double>> lists;
    std::vector<double> merged;
    std::size_t capacity_bytes() const {
        std::size_t bytes = lists.capacity() * sizeof(std::vector<double>) + scratch_bytes(merged);
        for (const std::vector<double>& l : lists) bytes += scratch_bytes(l);
        return bytes;
    }
};

}  // namespace

std::int64_t featomic_sorted_distances_width(std::int64_t max_neighbors, std::int64_t n_species,
                                             bool separate_neighbor_types) {
    std::int64_t width = max_neighbors;
    if (separate_neighbor_types && !checked_mul(max_neighbors, n_species, width)) {
        throw std::overflow_error("Featomic sorted distance row is too large");
    }
    // Before anything else: a negative count sizes no result.
    if (width < 0) throw std::invalid_argument(kMaxNeighborsMessage);
    return width;
}

ResultShape featomic_atomic_composition_shape(const StructureBatch& batch, const std::vector<int>& species,
                                              bool per_system) {
    return {per_system ? batch.n_structures : batch.n_atoms, static_cast<std::int64_t>(species.size()),
            UnwrittenPart::all};
}

ResultShape featomic_sorted_distances_shape(const StructureBatch& batch, std::int64_t max_neighbors,
                                            std::int64_t n_species, bool separate_neighbor_types) {
    return {batch.n_atoms, featomic_sorted_distances_width(max_neighbors, n_species, separate_neighbor_types),
            UnwrittenPart::all};
}

void compute_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int>& species,
                                         bool per_system, double* out, const ControlPtr& control) {
    // Columns looked up once: the workers never meet an atomic number outside the map, even
    // if another thread rewrites the caller's array meanwhile.
    std::vector<std::int32_t> columns;
    const std::int64_t S = static_cast<std::int64_t>(species.size());
    BatchPlan plan;
    plan.schedule = StructureSchedule::structures_without_list;
    plan.preamble = CallPreamble{{}, BatchRule::offsets, ControlRule::reset,
                                 {CallStep::checks, CallStep::control, CallStep::batch}};
    plan.num_threads = 0;
    plan.output = {out, featomic_atomic_composition_shape(batch, species, per_system)};
    run_structures(
        batch, plan, control, CallChecks{[&] { columns = checked_atom_species(batch, species); }},
        [&](const StructureTask& task) {
            for (std::int64_t i = 0; i < task.count; ++i) {
                const std::int64_t atom = task.output_row(i).value;
                const std::int64_t row = per_system ? task.index : atom;
                out[row * S + columns[static_cast<std::size_t>(atom)]] += 1.0;
            }
        });
}

void compute_featomic_sorted_distances(const StructureBatch& batch, const FeatomicParameters& parameters,
                                       std::int64_t max_neighbors, bool separate_neighbor_types, double* out,
                                       const ControlPtr& control) {
    const std::int64_t S = static_cast<std::int64_t>(parameters.species.size());
    std::int64_t W = 0;
    std::vector<std::int32_t> atom_species;
    const auto checks = [&] {
        validate_featomic_parameters(parameters);
        atom_species = checked_atom_species(batch, parameters.species);
        if (max_neighbors < 1) throw std::invalid_argument(kMaxNeighborsMessage);
        W = featomic_sorted_distances_width(max_neighbors, S, separate_neighbor_types);
    };
    const double cutoff = parameters.cutoff;
    // Each structure's rows are read right after its own search, while they are still in cache:
    // a batch of small structures never holds (and never writes out) one list for all of them.
    BatchPlan plan = batch_list_plan(StructureSchedule::search_per_structure, cutoff, parameters.num_threads);
    // The offsets are checked before any structure is searched, as the batch search would, then
    // the positions: no batch validator runs here, and a NaN position would silently drop its
    // atom from the search.
    plan.preamble = CallPreamble{{}, BatchRule::offsets_and_positions, ControlRule::reset,
                                 {CallStep::checks, CallStep::batch, CallStep::control}};
    plan.output = {out, featomic_sorted_distances_shape(batch, max_neighbors, S, separate_neighbor_types)};
    run_structures(batch, plan, control, CallChecks{checks}, [&](const StructureTask& task) {
        const std::int32_t* species_of = task.by_list_row(atom_species.data());
        const auto centre = [&](std::int64_t i, SortedDistanceScratch& scratch) {
            scratch.lists.resize(static_cast<std::size_t>(S));
            for (std::vector<double>& l : scratch.lists) l.clear();
            const NeighborView view = task.neighbors(i);
            for (std::int64_t k = 0; k < view.count; ++k) {
                // The centre's home-cell entry is not a neighbour; its other images are.
                if (task.is_self(view, k, i)) continue;
                const double d2 = view.distances_squared[k];
                const double d = d2 > 0.0 ? std::sqrt(d2) : 0.0;
                scratch.lists[static_cast<std::size_t>(species_of[view.neighbors[k]])].push_back(d);
            }
            double* row = out + task.output_row(i).value * W;
            if (separate_neighbor_types) {
                for (std::int64_t c = 0; c < S; ++c) {
                    write_sorted_block(scratch.lists[static_cast<std::size_t>(c)], max_neighbors, cutoff,
                                       row + c * max_neighbors);
                }
            } else {
                scratch.merged.clear();
                for (const std::vector<double>& l : scratch.lists) {
                    scratch.merged.insert(scratch.merged.end(), l.begin(), l.end());
                }
                write_sorted_block(scratch.merged, max_neighbors, cutoff, row);
            }
        };
        if (task.atom_threads > 1) {
            task.for_each_atom([&](std::int64_t i) { centre(i, *ScratchLease<SortedDistanceScratch>()); });
            return;
        }
        // On this thread alone: the scratch is looked up once per structure, not once per atom.
        const ScratchLease<SortedDistanceScratch> lease;
        task.for_each_atom([&](std::int64_t i) { centre(i, *lease); });
    });
}

}  // namespace orbiquant
