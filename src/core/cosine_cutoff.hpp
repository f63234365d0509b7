#pragma once
// The cosine cutoff shared by several families.

#include <cmath>

#include "core/math_constants.hpp"

namespace orbiquant {

// (cos(pi r / rc) + 1) / 2: 1 at r = 0, falling to 0 at r = rc, in this evaluation order.
inline double cosine_cutoff(double r, double rc) { return (std::cos((kPi * r) / rc) + 1.0) * 0.5; }

}  // namespace orbiquant
