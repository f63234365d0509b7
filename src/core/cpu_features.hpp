#pragma once
// The instruction sets this processor runs, read once: kernels with wider copies chosen at run
// time pick them by these.

namespace orbiquant {

struct CpuFeatures {
    bool avx = false;
    bool avx2 = false;
    bool fma = false;
    bool avx512f = false;
    bool avx512dq = false;
    bool avx512vl = false;
};

const CpuFeatures& cpu_features();

}  // namespace orbiquant
