#include "core/cpu_features.hpp"

namespace orbiquant {

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = [] {
        CpuFeatures f;
#if defined(__x86_64__)
        __builtin_cpu_init();  // may run before the runtime's own initialisation
        f.avx = __builtin_cpu_supports("avx");
        f.avx2 = __builtin_cpu_supports("avx2");
        f.fma = __builtin_cpu_supports("fma");
        f.avx512f = __builtin_cpu_supports("avx512f");
        f.avx512dq = __builtin_cpu_supports("avx512dq");
        f.avx512vl = __builtin_cpu_supports("avx512vl");
#endif
        return f;
    }();
    return features;
}

}  // namespace orbiquant
