/*
 * Checks a FeatomicParameters value before any descriptor work and throws std::invalid_argument
 * naming the first field that breaks its rule.
 */
#include "featomic/featomic_parameters.hpp"

#include <stdexcept>
#include <string>

#include "core/checked_math.hpp"

namespace orbiquant {

namespace {

// Zero, negative values, NaN and both infinities all fail.
bool finite_positive(double x) { return is_finite_value(x) && x > 0.0; }

}  // namespace

// Species and num_threads are not checked here, and exponent has only a lower bound.
void validate_featomic_parameters(const FeatomicParameters& p) {
    const auto refuse = [](const char* rule) {
        throw std::invalid_argument(std::string("invalid Featomic descriptor parameters: ") + rule);
    };
    if (!finite_positive(p.cutoff)) refuse("cutoff must be finite and positive");
    if (!finite_positive(p.density_width)) refuse("density_width must be finite and positive");
    if (p.max_radial < 0) refuse("max_radial must not be negative");
    if (p.max_angular < 0) refuse("max_angular must not be negative");
    if (!finite_positive(p.k_cutoff)) refuse("k_cutoff must be finite and positive");
    if (p.exponent <= 0) refuse("exponent must be positive");
    if (!finite_positive(p.radial_radius)) refuse("radial_radius must be finite and positive");
}

}  // namespace orbiquant
