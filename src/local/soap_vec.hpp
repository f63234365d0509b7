#pragma once
// Two doubles side by side for the SOAP kernels: each lane does exactly the scalar
// arithmetic of its own output, so vectorising over outputs never changes a sum's order.

#include <cstddef>

namespace orbiquant {

typedef double soap_v2 __attribute__((vector_size(16)));
// Four wide, only inside functions compiled for the "avx" target; loaded and stored there
// through memcpy written in place.
typedef double soap_v4 __attribute__((vector_size(32)));
// The two-wide type, loadable from any double address.
typedef double soap_v2u __attribute__((vector_size(16), aligned(8), may_alias));

inline soap_v2 soap_load(const double* p) { return *reinterpret_cast<const soap_v2u*>(p); }
inline void soap_store(double* p, soap_v2 v) { *reinterpret_cast<soap_v2u*>(p) = v; }
inline soap_v2 soap_splat(double v) { return soap_v2{v, v}; }

// Kernels with a four-wide clone (target "avx", no fused multiply-add) pick it by this.
inline bool soap_processor_has_avx() {
    static const bool has = __builtin_cpu_supports("avx");
    return has;
}

}  // namespace orbiquant
