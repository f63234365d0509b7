// exp_array against the std::exp loop, and the error figures its bitwise argument rests on.
//   exp_array_bench speed [REPEATS]     ns per value at lengths 8, 56, 70, 512, 4096, arguments
//                                       uniform in [-350, 0]; every path, alternating with the
//                                       std::exp loop, median of REPEATS rounds (default 15); the
//                                       speed-up is the median of each round's own ratio, which a
//                                       shared machine's changing load disturbs least
//   exp_array_bench error [COUNT]       the C library's largest error in ulp over COUNT random
//                                       arguments in [-745, 709] and COUNT evenly spread over
//                                       [-400, 0] (default 10^8 each, reference expl; the worst
//                                       ones rechecked in 113-bit arithmetic); each vector path's
//                                       own error before rounding over a sample (113-bit
//                                       reference) and the share of lanes handed to std::exp
// The C library's exp takes another form on processors without fused multiply-adds; this bench
// and the tests measure and compare with whichever form runs here.

#include <quadmath.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/exp_array.hpp"

using namespace orbiquant;

namespace {

// The copies of exp_array: the std::exp loop and the vector ones.
const SimdPath kPaths[] = {SimdPath::generic, SimdPath::avx2, SimdPath::avx512};
constexpr int kPathCount = 3;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds per value of fn over `len`-long arrays taken in turn from `pool`.
template <class F>
double time_per_value(F&& fn, const std::vector<double>& pool, std::vector<double>& out, std::size_t len) {
    const std::size_t values = std::size_t(1) << 21;
    const std::size_t calls = values / len;
    const std::size_t windows = pool.size() / len;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t c = 0; c < calls; ++c) {
        const std::size_t w = c % windows;
        fn(pool.data() + w * len, out.data() + w * len, len);
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(calls * len);
}

void speed(int repeats) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> uniform(-350.0, 0.0);
    std::vector<double> pool(std::size_t(1) << 16), out(pool.size());
    for (double& v : pool) v = uniform(gen);
    const auto library = [](const double* x, double* y, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
    };
    std::printf("ns per value, arguments uniform in [-350, 0], median of %d alternating rounds\n", repeats);
    std::printf("%6s %10s", "length", "std::exp");
    for (SimdPath p : kPaths)
        if (p != SimdPath::generic && simd_path_supported(p)) std::printf(" %10s", simd_path_name(p));
    std::printf(" %10s %8s\n", "exp_array", "speed-up");
    for (std::size_t len : {8, 56, 70, 512, 4096}) {
        std::vector<std::vector<double>> times(kPathCount + 2);
        for (int r = 0; r < repeats; ++r) {
            times[0].push_back(time_per_value(library, pool, out, len));
            for (int p = 1; p < kPathCount; ++p)
                if (simd_path_supported(kPaths[p]))
                    times[p].push_back(time_per_value(
                        [p](const double* x, double* y, std::size_t n) { exp_array_with_path(kPaths[p], x, y, n); },
                        pool, out, len));
            times[kPathCount].push_back(time_per_value(exp_array, pool, out, len));
            times[kPathCount + 1].push_back(times[0].back() / times[kPathCount].back());
        }
        std::printf("%6zu %10.3f", len, median(times[0]));
        for (int p = 1; p < kPathCount; ++p)
            if (!times[p].empty()) std::printf(" %10.3f", median(times[p]));
        std::printf(" %10.3f %7.2fx\n", median(times[kPathCount]), median(times[kPathCount + 1]));
    }
}

// Signed error of `got` in ulp of the binade of the reference.
template <class T>
double ulp_error(double got, T ref) {
    int e = 0;
    if constexpr (sizeof(T) > sizeof(long double))
        frexpq(ref, &e);
    else
        std::frexp(static_cast<long double>(ref), &e);
    return static_cast<double>((static_cast<T>(got) - ref) / static_cast<T>(std::ldexp(1.0, e - 53)));
}

struct Worst {
    double err = 0, x = 0;
    void see(double x_, double err_) {
        if (std::fabs(err_) > std::fabs(err)) err = err_, x = x_;
    }
};

void library_error(long long count) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> wide(-745.0, 709.0);
    Worst worst_random, worst_dense;
    std::vector<double> candidates;
    for (long long i = 0; i < count; ++i) {
        const double x = wide(gen);
        const long double ref = expl(static_cast<long double>(x));
        if (ref < 0x1p-1022L) continue;  // subnormal results have a coarser ulp
        const double err = ulp_error(std::exp(x), ref);
        if (std::fabs(err) > 0.5) candidates.push_back(x);
        worst_random.see(x, err);
    }
    for (long long i = 0; i < count; ++i) {
        const double x = -400.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(count);
        const double err = ulp_error(std::exp(x), expl(static_cast<long double>(x)));
        if (std::fabs(err) > 0.5) candidates.push_back(x);
        worst_dense.see(x, err);
    }
    Worst worst_exact;
    for (double x : candidates) worst_exact.see(x, ulp_error(std::exp(x), expq(static_cast<__float128>(x))));
    std::printf("C library exp, largest error (ulp): %.5f at x = %a over %lld random x in [-745, 709]; "
                "%.5f at x = %a over %lld evenly spread x in [-400, 0] (reference expl)\n",
                std::fabs(worst_random.err), worst_random.x, count, std::fabs(worst_dense.err), worst_dense.x, count);
    std::printf("  rechecked in 113-bit arithmetic: %zu results beyond 0.5 ulp, largest %.5f at x = %a\n",
                candidates.size(), std::fabs(worst_exact.err), worst_exact.x);
}

void own_error(long long count) {
    std::mt19937_64 gen(13);
    std::uniform_real_distribution<double> wide(-700.0, 700.0), typical(-350.0, 0.0);
    std::vector<double> x(static_cast<std::size_t>(count)), hi(x.size()), lo(x.size());
    for (SimdPath path : kPaths) {
        if (path == SimdPath::generic || !simd_path_supported(path)) continue;
        for (int range = 0; range < 2; ++range) {
            for (double& v : x) v = range == 0 ? typical(gen) : wide(gen);
            exp_array_parts_with_path(path, x.data(), hi.data(), lo.data(), x.size());
            Worst worst;
            long long handed = 0;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (std::isnan(lo[i])) {
                    ++handed;
                    continue;
                }
                const __float128 ref = expq(static_cast<__float128>(x[i]));
                int e = 0;
                frexpq(ref, &e);
                const __float128 value = static_cast<__float128>(hi[i]) + static_cast<__float128>(lo[i]);
                worst.see(x[i], static_cast<double>((value - ref) / static_cast<__float128>(std::ldexp(1.0, e - 53))));
            }
            std::printf("%-7s x in %-12s own error before rounding: largest %.6f ulp at x = %a; "
                        "handed to std::exp: %.3f %% of %lld\n",
                        simd_path_name(path), range == 0 ? "[-350, 0]" : "[-700, 700]", std::fabs(worst.err),
                        worst.x, 100.0 * static_cast<double>(handed) / static_cast<double>(count), count);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "speed";
    if (mode == "speed") {
        speed(argc > 2 ? std::atoi(argv[2]) : 15);
    } else if (mode == "error") {
        const long long count = argc > 2 ? std::atoll(argv[2]) : 100000000LL;
        library_error(count);
        own_error(std::min<long long>(count, 2000000));
    } else {
        std::fprintf(stderr, "usage: exp_array_bench speed [REPEATS] | error [COUNT]\n");
        return 2;
    }
    return 0;
}
