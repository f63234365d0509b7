/*
 * Reads the processor's instruction-set flags once, derives which SIMD paths it can run and the
 * widest of them, and keeps a process-wide forced path, an atomic number with -1 for none, that
 * active_simd_path prefers over the widest.
 */
#include "core/cpu_features.hpp"

#include <atomic>
#include <initializer_list>
#include <stdexcept>

namespace orbiquant {

const CpuFeatures& cpu_features() {
    // A function-local static: the flags are read once, even when threads race on the first call;
    // off x86-64 every flag stays false, so only generic runs.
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

bool simd_path_supported(SimdPath path) {
    const CpuFeatures& f = cpu_features();
    switch (path) {
        case SimdPath::generic:
            return true;
        case SimdPath::avx:
            return f.avx;
        case SimdPath::avx2:
            // Each path needs every feature of the narrower paths it builds on, so avx2 also
            // requires avx and fma.
            return f.avx && f.avx2 && f.fma;
        case SimdPath::avx512:
            return f.avx && f.avx2 && f.fma && f.avx512f && f.avx512dq && f.avx512vl;
    }
    return false;
}

SimdPath best_simd_path() {
    static const SimdPath best = [] {
        // Paths are tried widest first, and the first supported one is kept for the life of the
        // process.
        for (SimdPath path : {SimdPath::avx512, SimdPath::avx2, SimdPath::avx})
            if (simd_path_supported(path)) return path;
        return SimdPath::generic;
    }();
    return best;
}

namespace {
// The forced path as its number, or -1 for none.
std::atomic<int> forced_path{-1};
}  // namespace

SimdPath active_simd_path() {
    const int forced = forced_path.load(std::memory_order_relaxed);
    return forced < 0 ? best_simd_path() : static_cast<SimdPath>(forced);
}

void force_simd_path(SimdPath path) {
    // The check comes before the store, so a refused path leaves the forced path as it was.
    if (!simd_path_supported(path)) throw std::invalid_argument("SIMD path not supported by this processor");
    forced_path.store(static_cast<int>(path), std::memory_order_relaxed);
}

void clear_forced_simd_path() { forced_path.store(-1, std::memory_order_relaxed); }

ScopedSimdPath::ScopedSimdPath(SimdPath path) : previous_(forced_path.load(std::memory_order_relaxed)) {
    force_simd_path(path);
}

// Restores the saved number, -1 when nothing was forced, so nested scopes must end in reverse
// order.
ScopedSimdPath::~ScopedSimdPath() { forced_path.store(previous_, std::memory_order_relaxed); }

const char* simd_path_name(SimdPath path) {
    switch (path) {
        case SimdPath::generic:
            return "generic";
        case SimdPath::avx:
            return "avx";
        case SimdPath::avx2:
            return "avx2";
        case SimdPath::avx512:
            return "avx512";
    }
    return "unknown";
}

}  // namespace orbiquant
