#include "core/exp_array.hpp"

#include <cmath>

namespace orbiquant {

void exp_array(const double* x, double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

}  // namespace orbiquant
