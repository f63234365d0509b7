"""Featomic spherical expansion benchmark: 32 rattled 64-atom silicon cells, cutoff 5,
density width 0.3, max_radial 6, max_angular 4, the power spectrum (kind 3) and the
expansion (kind 0). Atoms per second on one thread and the speed-up on all threads.

    python bench/bench_featomic.py [--repeat 3]
"""

import argparse
import os
import sys
import time

# NumPy's BLAS threads would otherwise spin beside the descriptor team.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbiquant_core as oq  # noqa: E402
from structures import diamond_supercell  # noqa: E402

PARAMS = dict(cutoff=5.0, density_width=0.3, max_radial=6, max_angular=4)


def batch():
    numbers, positions, cells, offsets = [], [], [], [0]
    for seed in range(32):
        p, cell = diamond_supercell(2, seed=seed)
        numbers.append(np.full(len(p), 14, np.int32))
        positions.append(p)
        cells.append(cell)
        offsets.append(offsets[-1] + len(p))
    return (np.concatenate(numbers), np.vstack(positions), np.array(cells),
            np.ones((len(cells), 3), np.int32), np.array(offsets, np.int64))


def timed(b, kind, threads):
    t0 = time.perf_counter()
    oq.compute_featomic_spherical(*b, [14], kind=kind, num_threads=threads, **PARAMS)
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    b = batch()
    n_atoms = len(b[0])
    t = os.cpu_count()
    for kind, name in ((3, "power spectrum"), (0, "spherical expansion")):
        results = {}
        for threads in (1, t):
            timed(b, kind, threads)  # warm the caches and the team
            results[threads] = min(timed(b, kind, threads) for _ in range(args.repeat))
        one, all_ = results[1], results[t]
        print(f"{name} (kind {kind}): {n_atoms} atoms")
        print(f"  1 thread:   {one:8.3f} s  {n_atoms / one:10.0f} atoms/s")
        print(f"  {t} threads: {all_:8.3f} s  {n_atoms / all_:10.0f} atoms/s  speed-up {one / all_:5.2f}  "
              f"efficiency {one / all_ / t:4.2f}")


if __name__ == "__main__":
    main()
