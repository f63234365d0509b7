#include "featomic/featomic_parameters.hpp"

#include <stdexcept>

#include "core/checked_math.hpp"

namespace orbiquant {

namespace {

bool finite_positive(double x) { return is_finite_value(x) && x > 0.0; }

}  // namespace

void validate_featomic_parameters(const FeatomicParameters& p) {
    const bool ok = finite_positive(p.cutoff) && finite_positive(p.density_width) && p.max_radial >= 0 &&
                    p.max_angular >= 0 && finite_positive(p.k_cutoff) && p.exponent > 0 &&
                    finite_positive(p.radial_radius);
    if (!ok) throw std::invalid_argument("invalid Featomic descriptor parameters");
}

}  // namespace orbiquant
