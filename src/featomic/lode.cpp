#include "featomic/lode.hpp"

#include <stdexcept>

namespace orbiquant {

void compute_featomic_lode(const StructureBatch&, const FeatomicParameters&, const std::vector<std::int32_t>&,
                           double*, const ControlPtr&) {
    throw std::invalid_argument("Featomic LODE (kind 4) is not supported by this build");
}

}  // namespace orbiquant
