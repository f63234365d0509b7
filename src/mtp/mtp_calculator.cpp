#include "mtp/mtp_calculator.hpp"

#include <stdexcept>

#include <algorithm>
#include <optional>

#include "core/batch_driver.hpp"
#include "core/checked_math.hpp"
#include "core/result_clearing.hpp"
#include "core/species.hpp"
#include "mtp/mlip2_potential.hpp"
#include "mtp/mlip4_compute.hpp"
#include "mtp/mlip4_potential.hpp"
#include "mtp/mtp_kernels.hpp"

namespace orbiquant {

namespace {

// Finite values of a file can still overflow (a coefficient of 1e308 times a basis value): such
// rows are no descriptor, and the file is at fault. Checked on each row right after it is written.
constexpr const char* rows_not_finite = "descriptor values are not finite (its values overflow)";

// Species index of every atom of the batch; -1 for an atomic number outside the species,
// which the MLIP-4 path refuses in that atom's row.
std::vector<std::int32_t> atom_species_or_unknown(const StructureBatch& batch, const std::vector<int>& species) {
    std::vector<std::int32_t> atom_species(static_cast<std::size_t>(batch.n_atoms));
    find_atom_species(batch, build_species_index(species), 0, batch.n_atoms, atom_species.data());
    return atom_species;
}

// Every computation tests the closed flag before it waits for the lock.
constexpr CloseCheckOrder kCheckClosed = CloseCheckOrder::check_then_lock;
constexpr const char* kClosed = "MTP calculator is closed";

// The structures of the batch after the calculators' batch checks, `checks` and one batch-wide
// neighbour search, a large one with its atoms over the team; `prepare` fills `atom_species`. The
// control is never reset, and a structure whose atom loop a cancel cut short still counts.
template <class Scratch = MtpScratch, class Checks, class Prepare, class AtomRow>
void run_mtp_structures(const StructureBatch& batch, const DenseOutput& output, const ControlPtr& control,
                        int num_threads, double cutoff, const ClosedCheck& closed, std::vector<CallStep> steps,
                        Checks&& checks, Prepare&& prepare, const std::vector<std::int32_t>& atom_species,
                        AtomRow&& atom_row) {
    BatchPlan plan = batch_list_plan(StructureSchedule::batch_list_first, cutoff, num_threads);
    plan.preamble = CallPreamble{closed, BatchRule::calculators, ControlRule::never_reset, std::move(steps)};
    plan.count_cut_short = true;
    plan.output = output;
    run_structures(batch, plan, control, CallChecks{checks}, prepare, [&](const StructureTask& task) {
        const std::int32_t* by_row = task.by_list_row(atom_species.data());
        task.for_each_atom([&](std::int64_t i) {
            const ScratchLease<Scratch> scratch;
            const MtpCentre centre{task.neighbors(i), task.row(i).value, by_row};
            atom_row(task.output_row(i).value, centre, *scratch);
        });
    });
}

}  // namespace

MtpCalculator::MtpCalculator(MtpOptions options) : CalculatorShell(std::move(options)) {
    const std::string& path = this->options().potential_path;
    if (path.empty()) return;
    auto model = std::make_shared<OfficialMtpModel>();
    load_mtp_potential(*model, path);
    model_ = std::move(model);
}

std::int64_t MtpCalculator::feature_count() const {
    if (!model_) return mtp_options_feature_count(options());
    if (model_->is_mlip4) return mlip4_feature_count(*model_);
    return static_cast<std::int64_t>(model_->alpha_moment_mapping.size()) + 1;
}

ResultShape MtpCalculator::result_shape(const StructureBatch& batch) const {
    if (!model_ && !mtp_options_valid(options())) return {};
    // Every kernel writes the whole row of each atom it reaches.
    return {batch.n_atoms, feature_count(), UnwrittenPart::rows_outside_structures};
}

std::string MtpCalculator::official_format() const {
    if (!model_) return std::string();
    return model_->is_mlip4 ? "MLIP-4" : "MLIP-2";
}

std::vector<std::int32_t> MtpCalculator::official_alpha_moment_mapping() const {
    return model_ ? model_->alpha_moment_mapping : std::vector<std::int32_t>();
}

void MtpCalculator::compute(const StructureBatch& batch, double* out, const ControlPtr& control) const {
    const MtpOptions& o = options();
    if (model_ && model_->is_mlip4) {
        compute_mlip4(batch, out, control);
        return;
    }

    const auto checks = [&] {
        validate_batch_species(batch, o.species);
        if (model_) {
            if (static_cast<std::int64_t>(model_->species_count) != static_cast<std::int64_t>(o.species.size())) {
                throw std::invalid_argument("MLIP-2 potential species_count does not match calculator species");
            }
        } else {
            validate_mtp_options(o);
        }
    };
    // A batch without atoms: nothing to do, and nothing searched or checked for cancellation.
    std::vector<CallStep> steps{CallStep::batch, CallStep::checks, CallStep::end_without_atoms};
    std::vector<std::int32_t> atom_species;
    const auto prepare = [&] { atom_species = atom_species_or_unknown(batch, o.species); };
    const DenseOutput output{out, result_shape(batch)};
    if (model_) {
        const OfficialMtpModel& model = *model_;
        const Mlip2Plan plan = make_mlip2_plan(model);
        run_mtp_structures(batch, output, control, o.num_threads, model.max_dist, closed_check(kCheckClosed, kClosed),
                           std::move(steps), checks, prepare, atom_species,
                           [&](std::int64_t atom, const MtpCentre& centre, MtpScratch& scratch) {
                               double* row = out + atom * plan.features;
                               mtp_mlip2_atom(model, plan, centre, atom_species[atom], row, scratch);
                               if (!all_finite(row, plan.features)) {
                                   throw_mtp_format_error(o.potential_path, rows_not_finite);
                               }
                           });
    } else {
        std::optional<MtpOptionsLayout> layout;
        run_mtp_structures(
            batch, output, control, o.num_threads, o.max_dist, closed_check(kCheckClosed, kClosed), std::move(steps),
            checks,
            [&] {
                prepare();
                layout.emplace(make_mtp_options_layout(o));
            },
            atom_species, [&](std::int64_t atom, const MtpCentre& centre, MtpScratch& scratch) {
                mtp_options_atom(*layout, centre, out + atom * layout->features, scratch);
            });
    }
}

// JSON potentials: no batch species check (each centre is checked in its row), the list is
// built even for a batch without atoms, and a cancelled control always ends the call.
void MtpCalculator::compute_mlip4(const StructureBatch& batch, double* out, const ControlPtr& control) const {
    const MtpOptions& o = options();
    const NativeMtp4ModelData& data = *model_->mlip4_model->data;
    const auto checks = [&] {
        if (static_cast<std::int64_t>(data.species_count) != static_cast<std::int64_t>(o.species.size())) {
            throw std::invalid_argument("MLIP-4 potential species_order does not match calculator species");
        }
        // The species index comes after the neighbour search on this path: a repeated species
        // is reported only where the search would not have ended the call first.
        std::vector<int> sorted = o.species;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            throw_if_cancelled(control);
            build_species_index(o.species);
        }
    };
    std::vector<std::int32_t> atom_species;
    const std::int64_t features = static_cast<std::int64_t>(data.outputs.size());
    const auto prepare = [&] { atom_species = atom_species_or_unknown(batch, o.species); };
    const DenseOutput output{out, {batch.n_atoms, features, UnwrittenPart::rows_outside_structures}};
    run_mtp_structures<Mtp4AtomScratch>(batch, output, control, o.num_threads, data.radial_basis.max_dist,
                                        closed_check(kCheckClosed, kClosed), {CallStep::batch, CallStep::checks},
                                        checks, prepare, atom_species,
                                        [&](std::int64_t atom, const MtpCentre& centre, Mtp4AtomScratch& scratch) {
                                            double* row = out + atom * features;
                                            mtp4_atom_row(data, centre.view, centre.row, centre.atom_species,
                                                          atom_species[atom], row, scratch);
                                            if (!all_finite(row, features)) {
                                                throw std::invalid_argument("invalid MLIP-4 MTP potential '" +
                                                                            o.potential_path + "': " +
                                                                            rows_not_finite);
                                            }
                                        });
}

}  // namespace orbiquant
