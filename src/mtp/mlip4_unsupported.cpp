// JSON potentials are refused at load, so no model ever reaches the other entry point.

#include <stdexcept>

#include "mtp/mlip4_potential.hpp"

namespace orbiquant {

void load_mlip4_potential(OfficialMtpModel&, const std::string& path) {
    throw std::invalid_argument(std::string(mlip4_unsupported_message) + ": '" + path + "'");
}

std::int64_t mlip4_feature_count(const OfficialMtpModel&) { throw std::logic_error(mlip4_unsupported_message); }

}  // namespace orbiquant
