"""Timing and reporting shared by the benchmarks."""

import time


def timed_compute(calc, batch):
    """Wall seconds of one calc.compute(*batch)."""
    t0 = time.perf_counter()
    calc.compute(*batch)
    return time.perf_counter() - t0


def best_wall_and_cpu(call, repeat):
    """Best wall seconds of `repeat` calls after one warm-up, with the process CPU seconds of that
    call (all its threads: CPU/wall tells how many cores it kept busy)."""
    call()
    best_wall, best_cpu = float("inf"), 0.0
    for _ in range(repeat):
        c0, t0 = time.process_time(), time.perf_counter()
        call()
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        if wall < best_wall:
            best_wall, best_cpu = wall, cpu
    return best_wall, best_cpu


def report_scaling(name, n_atoms, features, one, many, threads):
    """The one-thread and all-thread lines of a calculator benchmark."""
    print(f"{name}: {n_atoms} atoms, F = {features}")
    print(f"  1 thread:   {one:8.3f} s  {n_atoms / one:10.0f} atoms/s")
    print(f"  {threads} threads: {many:8.3f} s  {n_atoms / many:10.0f} atoms/s  speed-up {one / many:5.2f}  "
          f"efficiency {one / many / threads:4.2f}")


def widest_simd_path():
    """The widest of the paths the module's kernels choose among, by the flags this CPU reports
    and the module's rule (AVX-512 needs F, DQ and VL beside AVX2 and FMA), printed beside every
    figure: the kernels pick their copies by it."""
    try:
        with open("/proc/cpuinfo") as info:
            flags = set(next((line.split(":", 1)[1].split() for line in info if line.startswith("flags")), []))
    except OSError:
        return "unknown"
    if {"avx", "avx2", "fma", "avx512f", "avx512dq", "avx512vl"} <= flags:
        return "AVX-512"
    if {"avx", "avx2", "fma"} <= flags:
        return "AVX2+FMA"
    return "AVX" if "avx" in flags else "SSE2"
