#pragma once
// ln |Gamma(x)| for code that runs on worker threads: lgamma stores the sign in libc's
// process-wide signgam, a write shared by every thread; lgamma_r returns the same value and
// hands the sign back instead.

#include <math.h>

namespace orbiquant {

inline double log_gamma(double x, int& sign) {
    int s = 1;
    const double value = ::lgamma_r(x, &s);
    sign = s;
    return value;
}

inline double log_gamma(double x) {
    int sign = 1;
    return log_gamma(x, sign);
}

}  // namespace orbiquant
