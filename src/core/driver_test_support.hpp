#pragma once
// What the batch driver's C++ tests share: structures on an irregular grid in skewed cells, a plan
// of a schedule and a fresh control.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/batch_driver.hpp"

namespace orbiquant {
namespace testing_support {

// Structures of the given sizes, each in its own skewed cell of edge `edge`, fully periodic, with
// atoms on a slightly irregular grid so that every atom has a different environment; atomic
// numbers taken from `species` in turn.
struct GridBatch {
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    std::vector<std::int64_t> offsets{0};

    explicit GridBatch(const std::vector<std::int64_t>& sizes, double edge = 6.0,
                       const std::vector<std::int32_t>& species = {6}) {
        for (const std::int64_t n : sizes) {
            for (std::int64_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(i);
                numbers.push_back(species[static_cast<std::size_t>(i) % species.size()]);
                positions.insert(positions.end(), {std::fmod(0.37 * t, 1.0) * edge, std::fmod(0.61 * t + 0.1, 1.0) * edge,
                                                   std::fmod(0.83 * t + 0.2, 1.0) * edge});
            }
            cells.insert(cells.end(), {edge, 0, 0, 0.3, edge, 0, -0.2, 0.4, edge});
            pbc.insert(pbc.end(), {1, 1, 1});
            offsets.push_back(offsets.back() + n);
        }
    }
    StructureBatch view() const {
        return {numbers.data(), positions.data(), cells.data(), pbc.data(), offsets.data(),
                static_cast<std::int64_t>(offsets.size()) - 1, offsets.back()};
    }
};

inline BatchPlan plan_of(StructureSchedule schedule, int threads, std::int64_t min_atoms = 1) {
    BatchPlan plan;
    plan.schedule = schedule;
    plan.cutoff = 3.0;
    plan.num_threads = threads;
    plan.min_atoms_per_thread = min_atoms;
    return plan;
}

inline ControlPtr fresh_control() { return std::make_shared<ComputeControl>(); }

}  // namespace testing_support
}  // namespace orbiquant
