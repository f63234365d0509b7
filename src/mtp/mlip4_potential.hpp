#pragma once
// Entry points of JSON potentials used by the loader and the calculator. This build has
// no JSON reader: every JSON potential is refused when it is loaded.

#include <cstdint>
#include <string>

#include "mtp/mtp_model.hpp"

namespace orbiquant {

constexpr const char* mlip4_unsupported_message = "MLIP-4 potentials are not supported by this build";

// Sets is_mlip4, mlip4_model and the radial fields of `model` from the JSON file at `path`;
// here always std::invalid_argument with mlip4_unsupported_message, ": '", the path
// and "'".
void load_mlip4_potential(OfficialMtpModel& model, const std::string& path);

// Row length of a loaded JSON potential (its output count).
std::int64_t mlip4_feature_count(const OfficialMtpModel& model);

}  // namespace orbiquant
