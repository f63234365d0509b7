#pragma once
// The Featomic pair list: the pair table of a neighbour list, counted then written in place.

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"

namespace orbiquant {

// Nine doubles per kept pair: i, j, three shifts, the pair vector, the distance.
struct FeatomicPairList {
    std::vector<double> pairs;
    std::vector<std::int64_t> pair_offsets;  // leading 0, then the row count after each structure
};

constexpr std::int64_t featomic_pair_columns = 9;

// The pair fields of one neighbour entry, written to `row` (nine doubles).
inline void write_featomic_pair(double* row, std::int64_t i, std::int32_t j, const std::int32_t* shift,
                                const double* vector, double d2) {
    row[0] = static_cast<double>(i);
    row[1] = static_cast<double>(j);
    row[2] = static_cast<double>(shift[0]);
    row[3] = static_cast<double>(shift[1]);
    row[4] = static_cast<double>(shift[2]);
    row[5] = vector[0];
    row[6] = vector[1];
    row[7] = vector[2];
    row[8] = d2 > 0.0 ? std::sqrt(d2) : 0.0;
}

// Caller-owned destination of a pair table: nine doubles per pair, then n_structures + 1
// offsets.
struct FeatomicPairArrays {
    double* pairs;
    std::int64_t* pair_offsets;
};

// Gives the destination for `pairs` kept pairs; called once, on the calling thread, after the
// pairs are counted and before any is written.
using FeatomicPairAllocator = std::function<FeatomicPairArrays(std::int64_t pairs)>;

// The pair table written straight into the arrays `allocate` provides, the structures in
// parallel: every row lies where the walk in structure order would have put it.
void compute_featomic_pair_list_to(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                   bool self_pairs, const ControlPtr& control, const FeatomicPairAllocator& allocate);

FeatomicPairList compute_featomic_pair_list(const StructureBatch& batch, double cutoff, bool full_neighbor_list,
                                            bool self_pairs, const ControlPtr& control);

}  // namespace orbiquant
