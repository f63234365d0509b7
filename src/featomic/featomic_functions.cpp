#include "featomic/featomic_functions.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/checked_math.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"

namespace orbiquant {

namespace {

// Species index of every atom of the batch; the species check has already passed.
std::vector<std::int32_t> atom_species_indices(const StructureBatch& batch, const SpeciesIndex& index) {
    std::vector<std::int32_t> atom_species(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t a = 0; a < batch.n_atoms; ++a) {
        const auto it = index.find(batch.numbers[a]);
        if (it == index.end()) {
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        }
        atom_species[static_cast<std::size_t>(a)] = it->second;
    }
    return atom_species;
}

void zero_fill(double* out, std::int64_t rows, std::int64_t cols) {
    if (rows > 0 && cols > 0) std::memset(out, 0, static_cast<std::size_t>(rows * cols) * sizeof(double));
}

// The first min(count, width) values of the ascending order of `values`, then the cutoff
// in the slots left; an empty list leaves the block as it is.
void write_sorted_block(std::vector<double>& values, std::int64_t width, double cutoff, double* block) {
    if (values.empty()) return;
    const std::size_t count = values.size();
    const std::size_t kept = std::min<std::size_t>(count, static_cast<std::size_t>(width));
    if (kept < count) {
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
};

SortedDistanceScratch& sorted_distance_scratch() {
    thread_local SortedDistanceScratch scratch;
    return scratch;
}

// Lists above this many doubles are released after a structure instead of being kept.
constexpr std::size_t kKeepDistances = std::size_t(1) << 20;

void trim_list(std::vector<double>& v) {
    if (v.capacity() > kKeepDistances) std::vector<double>().swap(v);
}

}  // namespace

void check_featomic_offsets(const StructureBatch& batch) {
    if (batch.n_structures <= 0) return;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (batch.offsets[s + 1] < batch.offsets[s]) throw std::invalid_argument("offsets must be monotonic");
    }
    if (batch.offsets[0] != 0 || batch.offsets[batch.n_structures] != batch.n_atoms) {
        throw std::invalid_argument("offsets do not describe the flattened arrays");
    }
}

std::int64_t featomic_sorted_distances_width(std::int64_t max_neighbors, std::int64_t n_species,
                                             bool separate_neighbor_types) {
    if (!separate_neighbor_types) return max_neighbors;
    std::int64_t width = 0;
    if (!checked_mul(max_neighbors, n_species, width)) {
        throw std::overflow_error("Featomic sorted distance row is too large");
    }
    return width;
}

void compute_featomic_atomic_composition(const StructureBatch& batch, const std::vector<int>& species,
                                         bool per_system, double* out, const ControlPtr& control) {
    validate_batch_species(batch, species);
    control->reset(batch.n_structures);
    // No neighbour list is built here, so nothing else checks the atom ranges the
    // offsets describe before they index the arrays and the rows.
    check_featomic_offsets(batch);
    const SpeciesIndex index = build_species_index(species);
    const std::int64_t S = static_cast<std::int64_t>(species.size());
    zero_fill(out, per_system ? batch.n_structures : batch.n_atoms, S);
    parallel_for_static(batch.n_structures, resolve_thread_count(0), [&](std::int64_t s) {
        if (control->is_cancelled()) return;
        for (std::int64_t a = batch.offsets[s]; a < batch.offsets[s + 1]; ++a) {
            const std::int64_t row = per_system ? s : a;
            out[row * S + index.find(batch.numbers[a])->second] += 1.0;
        }
        control->add_completed();
    });
    throw_if_cancelled(control);
}

void compute_featomic_sorted_distances(const StructureBatch& batch, const FeatomicParameters& parameters,
                                       std::int64_t max_neighbors, bool separate_neighbor_types, double* out,
                                       const ControlPtr& control) {
    validate_featomic_parameters(parameters);
    validate_batch_species(batch, parameters.species);
    if (max_neighbors < 1) throw std::invalid_argument("max_neighbors must be positive");
    control->reset(batch.n_structures);
    const std::int64_t S = static_cast<std::int64_t>(parameters.species.size());
    const std::int64_t W = featomic_sorted_distances_width(max_neighbors, S, separate_neighbor_types);
    const std::vector<std::int32_t> atom_species =
        atom_species_indices(batch, build_species_index(parameters.species));
    zero_fill(out, batch.n_atoms, W);
    const NeighborList list =
        build_neighbor_list(batch, control, parameters.num_threads, false, true, parameters.cutoff);
    const double cutoff = parameters.cutoff;

    parallel_for_static(batch.n_structures, resolve_thread_count(parameters.num_threads), [&](std::int64_t s) {
        if (control->is_cancelled()) return;
        SortedDistanceScratch& scratch = sorted_distance_scratch();
        scratch.lists.resize(static_cast<std::size_t>(S));
        for (std::int64_t a = batch.offsets[s]; a < batch.offsets[s + 1]; ++a) {
            for (std::vector<double>& l : scratch.lists) l.clear();
            const NeighborView view = neighbors_of(list, a);
            for (std::int64_t k = 0; k < view.count; ++k) {
                if (is_self_neighbor(view.neighbors, view.shifts, static_cast<std::uint64_t>(k), a)) continue;
                const double d2 = view.distances_squared[k];
                const double d = d2 > 0.0 ? std::sqrt(d2) : 0.0;
                scratch.lists[static_cast<std::size_t>(atom_species[view.neighbors[k]])].push_back(d);
            }
            double* row = out + a * W;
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
        }
        for (std::vector<double>& l : scratch.lists) trim_list(l);
        trim_list(scratch.merged);
        control->add_completed();
    });
    throw_if_cancelled(control);
}

FeatomicPairList compute_featomic_pair_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                            bool self_pairs, const ControlPtr& control) {
    if (!(cutoff > 0.0) || !is_finite_value(cutoff)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    control->reset(batch.n_structures);
    const NeighborList list = build_neighbor_list(batch, control, 0, false, true, cutoff);
    FeatomicPairList result;
    result.pair_offsets.reserve(static_cast<std::size_t>(batch.n_structures) + 1);
    result.pair_offsets.push_back(0);
    std::int64_t rows = 0;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(control);
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const NeighborView view = neighbors_of(list, i);
            for (std::int64_t k = 0; k < view.count; ++k) {
                const std::int32_t j = view.neighbors[k];
                const std::int32_t* t = view.shifts + 3 * k;
                bool keep;
                if (j != i) {
                    keep = full_neighbor_list || j > i;
                } else {
                    keep = self_pairs || t[0] != 0 || t[1] != 0 || t[2] != 0;
                }
                if (!keep) continue;
                const std::size_t at = result.pairs.size();
                result.pairs.resize(at + featomic_pair_columns);
                write_featomic_pair(result.pairs.data() + at, i, j, t, view.vectors + 3 * k,
                                    view.distances_squared[k]);
                ++rows;
            }
        }
        result.pair_offsets.push_back(rows);
        control->add_completed();
    }
    throw_if_cancelled(control);
    return result;
}

}  // namespace orbiquant
