/*
 * Computes three Featomic results over a StructureBatch: species counts per structure or per atom,
 * per-atom rows of ascending neighbour distances, and a table of neighbour pairs. The first two
 * validate the species, reset the control to one unit per structure and map every atom to its
 * species column once. They then hand per-structure tasks to run_structures, and the distance rows
 * reuse per-thread lists leased through ScratchLease. The pair table walks a neighbour list built
 * once for the whole batch, structure by structure on the calling thread, appending rows and a
 * running offset after each structure.
 */
#include "featomic/featomic_functions.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/neighbor_list.hpp"
#include "core/thread_scratch.hpp"
#include "core/species.hpp"

namespace orbiquant {

namespace {

// Nothing is written when either count is zero or negative, so an empty batch or an empty species
// list leaves `out` untouched.
void zero_fill(double* out, std::int64_t rows, std::int64_t cols) {
    if (rows > 0 && cols > 0) std::memset(out, 0, static_cast<std::size_t>(rows * cols) * sizeof(double));
}

// The first min(count, width) values of the ascending order of `values`, then the cutoff
// in the slots left; an empty list leaves the block as it is.
void write_sorted_block(std::vector<double>& values, std::int64_t width, double cutoff, double* block) {
    // The caller zero-filled the whole output first, so a species with no neighbour reads 0 here,
    // not the cutoff.
    if (values.empty()) return;
    const std::size_t count = values.size();
    // Example: five distances with width 3 keep the three smallest through partial_sort, while two
    // distances with width 3 sort both and pad the third slot with the cutoff.
    const std::size_t kept = std::min<std::size_t>(count, static_cast<std::size_t>(width));
    if (kept < count) {
        // Only the first `kept` entries end up ordered, and the caller's vector is reordered in
        // place.
        std::partial_sort(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(kept), values.end());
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
    // Adds the outer vector's capacity counted in vector objects to scratch_bytes of `merged` and
    // of every inner list.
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
    // checked_mul stores the product in `width` only when it fits, so overflow is reported before
    // the sign check. Example: max_neighbors 3 with two species gives 6.
    if (separate_neighbor_types && !checked_mul(max_neighbors, n_species, width)) {
        throw std::overflow_error("Featomic sorted distance row is too large");
    }
    // Before max_neighbors itself is checked: refused as any negative result shape is.
    if (width < 0) throw std::invalid_argument("negative dimensions are not allowed");
    return width;
}

void compute_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int>& species,
                                         bool per_system, double* out, const ControlPtr& control) {
    validate_batch_species(batch, species);
    // One unit per structure; the test expects a completed count of 3 for three structures, the
    // empty one included.
    control->reset(batch.n_structures);
    // Columns looked up once: the workers never meet an atomic number outside the map, even
    // if another thread rewrites the caller's array meanwhile.
    const std::vector<std::int32_t> columns = atom_species_indices(batch, build_species_index(species));
    const std::int64_t S = static_cast<std::int64_t>(species.size());
    BatchPlan plan;
    plan.schedule = StructureSchedule::structures_without_list;
    plan.num_threads = 0;
    // The first callback clears n_structures or n_atoms rows of S columns before any task adds to
    // them. Each task then adds 1.0 to the atom's species column, in its structure's row when
    // per_system is set and in its own global row otherwise. Example: numbers {8,1,1,8} with
    // species {8,1} give the row [2, 2].
    run_structures(
        batch, plan, control, [&] { zero_fill(out, per_system ? batch.n_structures : batch.n_atoms, S); },
        [&](const StructureTask& task) {
            for (std::int64_t a = task.first; a < task.first + task.count; ++a) {
                const std::int64_t row = per_system ? task.index : a;
                out[row * S + columns[static_cast<std::size_t>(a)]] += 1.0;
            }
        });
}

void compute_featomic_sorted_distances(const StructureBatch& batch, const FeatomicParameters& parameters,
                                       std::int64_t max_neighbors, bool separate_neighbor_types, double* out,
                                       const ControlPtr& control) {
    validate_featomic_parameters(parameters);
    validate_batch_species(batch, parameters.species);
    // Checked before the width is computed, so zero is refused here even though
    // featomic_sorted_distances_width would accept it.
    if (max_neighbors < 1) throw std::invalid_argument("max_neighbors must be positive");
    control->reset(batch.n_structures);
    const std::int64_t S = static_cast<std::int64_t>(parameters.species.size());
    const std::int64_t W = featomic_sorted_distances_width(max_neighbors, S, separate_neighbor_types);
    const std::vector<std::int32_t> atom_species =
        atom_species_indices(batch, build_species_index(parameters.species));
    // Zeroed before the workers start, because write_sorted_block never touches the block of a
    // species that has no neighbours.
    zero_fill(out, batch.n_atoms, W);
    const double cutoff = parameters.cutoff;
    BatchPlan plan;
    plan.schedule = StructureSchedule::batch_list_first;
    plan.cutoff = cutoff;
    plan.prune_images = false;
    // The shifts let is_self_neighbor tell the zero-shift home entry apart from the periodic
    // images of the centre.
    plan.with_shifts = true;
    plan.num_threads = parameters.num_threads;
    run_structures(batch, plan, control, [&](const StructureTask& task) {
        const ScratchLease<SortedDistanceScratch> lease;
        SortedDistanceScratch& scratch = *lease;
        // Resizing keeps the lists left by earlier centres and calls, so their capacity is reused;
        // each list is cleared per centre below.
        scratch.lists.resize(static_cast<std::size_t>(S));
        for (std::int64_t i = 0; i < task.count; ++i) {
            for (std::vector<double>& l : scratch.lists) l.clear();
            const NeighborView view = task.neighbors(i);
            for (std::int64_t k = 0; k < view.count; ++k) {
                // The centre's home-cell entry is not a neighbour; its other images are.
                if (is_self_neighbor(view.neighbors, view.shifts, static_cast<std::uint64_t>(k), task.row(i))) {
                    continue;
                }
                const double d2 = view.distances_squared[k];
                // A zero or NaN squared distance gives 0 without taking a square root.
                const double d = d2 > 0.0 ? std::sqrt(d2) : 0.0;
                scratch.lists[static_cast<std::size_t>(atom_species[view.neighbors[k]])].push_back(d);
            }
            // task.first is the batch-wide index of the task's first atom, so rows follow the
            // batch's atom order.
            double* row = out + (task.first + i) * W;
            if (separate_neighbor_types) {
                // Species c fills columns [c*max_neighbors, (c+1)*max_neighbors). Example: with
                // max 3 and species {8,1}, oxygen distances go in columns 0..2 and hydrogen
                // distances in 3..5.
                for (std::int64_t c = 0; c < S; ++c) {
                    write_sorted_block(scratch.lists[static_cast<std::size_t>(c)], max_neighbors, cutoff,
                                       row + c * max_neighbors);
                }
            } else {
                // The species lists are pooled so that the single block holds the nearest
                // max_neighbors neighbours of any species.
                scratch.merged.clear();
                for (const std::vector<double>& l : scratch.lists) {
                    scratch.merged.insert(scratch.merged.end(), l.begin(), l.end());
                }
                write_sorted_block(scratch.merged, max_neighbors, cutoff, row);
            }
        }
    });
}

FeatomicPairList compute_featomic_pair_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                            bool self_pairs, const ControlPtr& control) {
    // The negated comparison also rejects a NaN cutoff.
    if (!(cutoff > 0.0) || !is_finite_value(cutoff)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    control->reset(batch.n_structures);
    const NeighborList list = build_neighbor_list(batch, control, 0, false, true, cutoff);
    FeatomicPairList result;
    result.pair_offsets.reserve(static_cast<std::size_t>(batch.n_structures) + 1);
    // pair_offsets[s+1] - pair_offsets[s] is the number of rows of structure s.
    result.pair_offsets.push_back(0);
    std::int64_t rows = 0;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        // Cancellation is checked before each structure and once more after the last.
        throw_if_cancelled(control);
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const NeighborView view = neighbors_of(list, i);
            for (std::int64_t k = 0; k < view.count; ++k) {
                const std::int32_t j = view.neighbors[k];
                const std::int32_t* t = view.shifts + 3 * k;
                bool keep;
                // Between different atoms, a half list keeps only the j > i direction. For an atom
                // with itself, the zero-shift home entry is kept only with self_pairs, and every
                // image with a non-zero shift is kept.
                if (j != i) {
                    keep = full_neighbor_list || j > i;
                } else {
                    keep = self_pairs || t[0] != 0 || t[1] != 0 || t[2] != 0;
                }
                if (!keep) continue;
                const std::size_t at = result.pairs.size();
                // Grows by nine doubles per kept pair, which write_featomic_pair then fills.
                result.pairs.resize(at + featomic_pair_columns);
                write_featomic_pair(result.pairs.data() + at, i, j, t, view.vectors + 3 * k,
                                    view.distances_squared[k]);
                ++rows;
            }
        }
        result.pair_offsets.push_back(rows);
        // One completed unit per structure, matching the count given to reset.
        control->add_completed();
    }
    throw_if_cancelled(control);
    return result;
}

}  // namespace orbiquant
