#include "nep/nep_calculator.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/thread_scratch.hpp"
#include "nep/nep_descriptor.hpp"

namespace orbiquant {

namespace {

// Model type of every atom of the batch, through the model's own element map.
std::vector<std::int32_t> atom_types(const NepModel& model, const StructureBatch& batch) {
    std::vector<std::int32_t> types(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto it = model.type_index_by_number.find(batch.numbers[i]);
        if (it == model.type_index_by_number.end()) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(batch.numbers[i]));
        }
        types[static_cast<std::size_t>(i)] = it->second;
    }
    return types;
}

[[noreturn]] void throw_nep_rows_not_finite(const NepModel& model) {
    throw std::invalid_argument("NEP model gives descriptor values that are not finite (its values overflow): " +
                                model.model_path);
}

// One region over all atoms of the batch list whatever the number of structures, or with a
// thread request of 1 the structures one after another on the calling thread, each with its own
// list. A batch without atoms ends the call first; then the atoms' types, then the offsets and the
// positions (no batch validator runs here: a NaN position would silently drop its atom from the
// search). No reset, no progress. Every row of an atom of a structure is written by the kernel;
// the driver clears `output`'s others (only in a batch without structures).
void compute_rows(const NepModel& model, const StructureBatch& batch, const ClosedCheck& closed, double cutoff,
                  int num_threads, const DenseOutput& output, const ControlPtr& control) {
    double* out = output.data;
    BatchPlan plan = batch_list_plan(StructureSchedule::atoms_of_batch_list, cutoff, num_threads);
    plan.preamble = CallPreamble{closed, BatchRule::offsets_and_positions, ControlRule::never_reset,
                                 {CallStep::end_without_atoms, CallStep::checks, CallStep::batch}};
    plan.with_shifts = false;
    plan.output = output;
    std::vector<std::int32_t> type_of_atom;
    const std::int32_t* types = nullptr;
    const auto checks = [&] {
        type_of_atom = atom_types(model, batch);
        types = type_of_atom.data();
    };
    run_structures(batch, plan, control, CallChecks{checks}, [&](const StructureTask& task) {
        const std::int32_t* by_row = task.by_list_row(types);
        const std::int64_t width = model.descriptor_dimension;
        task.for_each_atom([&](std::int64_t i) {
            const ScratchLease<NepWorkspace> workspace;
            workspace->prepare(model);
            compute_nep_atom_descriptor(model, task.list, by_row, task.row(i), task.output_row(i), out, *workspace);
            // Finite coefficients can still overflow (1e308 times a basis value): such rows are
            // no descriptor, and the file is at fault.
            if (!all_finite(out + task.output_row(i).value * width, width)) throw_nep_rows_not_finite(model);
        });
    });
}

}  // namespace

NepCalculatorState make_nep_calculator_state(const NepOptions& options) {
    NepCalculatorState state;
    state.model = load_nep_model(options.model_path);
    state.num_threads = options.num_threads;
    if (state.num_threads < 0) throw std::invalid_argument("NEP num_threads must be non-negative");
    return state;
}

ResultShape NepCalculator::result_shape(const StructureBatch& batch) const {
    return {batch.n_atoms, feature_count(), UnwrittenPart::rows_outside_structures};
}

void NepCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) const {
    const NepModel& m = model();
    const double cutoff = std::max(m.radial_cutoff, m.angular_cutoff);
    compute_rows(m, batch, closed_check(CloseCheckOrder::check_then_lock, "NEP calculator is closed"), cutoff,
                 options().num_threads, DenseOutput{out, result_shape(batch)}, control);
}

}  // namespace orbiquant
