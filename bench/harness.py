"""Timing and reporting shared by the benchmarks."""

import time


def timed_compute(calc, batch):
    """Wall seconds of one calc.compute(*batch)."""
    t0 = time.perf_counter()
    calc.compute(*batch)
    return time.perf_counter() - t0


def report_scaling(name, n_atoms, features, one, many, threads):
    """The one-thread and all-thread lines of a calculator benchmark."""
    print(f"{name}: {n_atoms} atoms, F = {features}")
    print(f"  1 thread:   {one:8.3f} s  {n_atoms / one:10.0f} atoms/s")
    print(f"  {threads} threads: {many:8.3f} s  {n_atoms / many:10.0f} atoms/s  speed-up {one / many:5.2f}  "
          f"efficiency {one / many / threads:4.2f}")
