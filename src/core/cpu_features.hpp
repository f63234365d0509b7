#pragma once
// The instruction sets this processor runs, read once, and the one way kernels with wider copies
// choose among them.
//
// A kernel with wider copies writes each as a function compiled with __attribute__((target(...)))
// for its instruction set (no target_clones: it needs ifunc, which not every C library has), and
// chooses its copy at each call from the path in force, active_simd_path() (SimdCopies::best()):
// the widest this processor runs, unless a test forces a narrower one (ScopedSimdPath). For any
// path a kernel takes the widest copy it has at or below it (SimdCopies). Every copy of a kernel
// computes the same expressions in the same order, so the choice changes speed only; tests force
// each path the processor runs, so every copy runs in the tests of every machine.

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

// Narrowest first. avx: AVX; avx2: AVX2 and FMA; avx512: AVX-512 F, DQ and VL.
enum class SimdPath { generic, avx, avx2, avx512 };

bool simd_path_supported(SimdPath path);
// The widest path this processor runs (read once).
SimdPath best_simd_path();
const char* simd_path_name(SimdPath path);

// The path kernels take now: best_simd_path(), or the path a test forces.
SimdPath active_simd_path();

// For tests and benchmarks: every kernel with several copies takes its copy for `path`, which the
// processor must run (std::invalid_argument "SIMD path not supported by this processor"
// otherwise), until clear_forced_simd_path(). Process-wide; since every copy gives the same bits,
// a change while a call runs changes its speed only.
void force_simd_path(SimdPath path);
void clear_forced_simd_path();

// force_simd_path for a scope, then the path forced before it (or none) again.
class ScopedSimdPath {
public:
    explicit ScopedSimdPath(SimdPath path);
    ~ScopedSimdPath();
    ScopedSimdPath(const ScopedSimdPath&) = delete;
    ScopedSimdPath& operator=(const ScopedSimdPath&) = delete;

private:
    int previous_;
};

// The copies of one kernel by path, null where it has none of its own (a null generic: the
// caller takes another way where the processor has no copy).
template <class F>
struct SimdCopies {
    F generic;
    F avx = nullptr;
    F avx2 = nullptr;
    F avx512 = nullptr;

    // The path of the widest copy at or below `path`, and that copy.
    constexpr SimdPath resolve(SimdPath path) const {
        if (path == SimdPath::avx512 && avx512 != nullptr) return SimdPath::avx512;
        if (path >= SimdPath::avx2 && avx2 != nullptr) return SimdPath::avx2;
        if (path >= SimdPath::avx && avx != nullptr) return SimdPath::avx;
        return SimdPath::generic;
    }
    constexpr F at(SimdPath path) const {
        switch (resolve(path)) {
            case SimdPath::avx512:
                return avx512;
            case SimdPath::avx2:
                return avx2;
            case SimdPath::avx:
                return avx;
            default:
                return generic;
        }
    }
    // The copy for the path in force; kernels call it at each call, so that a forced path holds.
    F best() const { return at(active_simd_path()); }
};

}  // namespace orbiquant
