#pragma once
// MtpCalculator: moment tensor descriptors of every atom, from a loaded potential or from
// the options alone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/calculator_shell.hpp"
#include "core/compute_control.hpp"
#include "core/structure_batch.hpp"
#include "mtp/mtp_model.hpp"
#include "mtp/mtp_options.hpp"

namespace orbiquant {

class MtpCalculator : public CalculatorShell<MtpOptions> {
public:
    // Loads options.potential_path when it is set; a reader error means no calculator.
    explicit MtpCalculator(MtpOptions options);

    std::int64_t feature_count() const;
    std::vector<int> species() const { return options().species; }
    // n_atoms rows of feature_count() values, or the placeholder when the options path's
    // options break its rules.
    ResultShape result_shape(const StructureBatch& batch) const;
    void compute(const StructureBatch& batch, double* out, const ControlPtr& control) const;

    // Empty without a potential.
    const std::shared_ptr<const OfficialMtpModel>& model() const { return model_; }

    bool official_model() const { return model_ != nullptr; }
    bool official_mlip4() const { return model_ && model_->is_mlip4; }
    std::string official_format() const;
    std::vector<std::int32_t> official_alpha_moment_mapping() const;
    double official_min_dist() const { return model_ ? model_->min_dist : 0.0; }
    double official_max_dist() const { return model_ ? model_->max_dist : 0.0; }
    std::int32_t official_radial_basis_size() const { return model_ ? model_->radial_basis_size : 0; }
    std::int32_t official_radial_funcs_count() const { return model_ ? model_->radial_funcs_count : 0; }
    std::string official_radial_basis_type() const { return model_ ? model_->radial_basis_type : std::string(); }

private:
    void compute_mlip4(const StructureBatch& batch, double* out, const ControlPtr& control) const;

    std::shared_ptr<const OfficialMtpModel> model_;
};

}  // namespace orbiquant
