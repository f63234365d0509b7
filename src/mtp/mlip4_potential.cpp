/*
 * Loads a JSON MLIP-4 potential into a new shared model, then copies its species count, radial
 * function count and radial basis settings into the fields of the top-level model; the feature
 * count is the number of outputs in the compiled plan.
 */
#include "mtp/mlip4_potential.hpp"

#include <memory>

#include "mtp/mlip4_model.hpp"

namespace orbiquant {

void load_mlip4_potential(OfficialMtpModel& model, const std::string& path) {
    model.is_mlip4 = true;
    model.mlip4_model = std::make_shared<NativeMtp4Model>();
    load_mlip4_json(*model.mlip4_model, path);
    const NativeMtp4ModelData& data = *model.mlip4_model->data;
    model.species_count = data.species_count;
    model.radial_funcs_count = data.radial_funcs_count;
    model.min_dist = data.radial_basis.min_dist;
    model.max_dist = data.radial_basis.max_dist;
    model.radial_basis_size = data.radial_basis.basis_size;
    model.radial_basis_type = data.radial_basis.class_name;
}

std::int64_t mlip4_feature_count(const OfficialMtpModel& model) {
    return static_cast<std::int64_t>(model.mlip4_model->data->outputs.size());
}

}  // namespace orbiquant
