#pragma once
// Entry points of JSON potentials used by the loader and the calculator.

#include <cstdint>
#include <string>

#include "mtp/mtp_model.hpp"

namespace orbiquant {

// Sets is_mlip4, a freshly loaded mlip4_model and the species, radial function and radial
// basis fields of `model` from the JSON file at `path`; the reader's messages otherwise.
void load_mlip4_potential(OfficialMtpModel& model, const std::string& path);

// Row length of a loaded JSON potential (its output count).
std::int64_t mlip4_feature_count(const OfficialMtpModel& model);

}  // namespace orbiquant
