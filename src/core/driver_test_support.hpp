#pragma once
// What the batch driver's C++ tests share besides the owned batches of test_support.hpp: a plan of
// a schedule and a fresh control.

#include <cstdint>
#include <memory>

#include "core/batch_driver.hpp"
#include "core/test_support.hpp"

namespace orbiquant {
namespace testing_support {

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
