"""D00OZ-IZOD benchmark: 64 rattled 64-atom silicon cells at the default options
(r_cut 6, n_radial 8, l_max 4, both blocks). Atoms per second on one thread and the
speed-up on all threads.

    python bench/bench_c00psmlff.py [--repeat 3]
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbiquant_core as oq  # noqa: E402
from structures import batch_of, diamond_supercell  # noqa: E402
from harness import timed_compute  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    cells = []
    for seed in range(64):
        positions, cell = diamond_supercell(2, seed=seed)
        cells.append((np.full(len(positions), 14), positions, cell))
    batch = batch_of(cells)
    n_atoms = len(batch[0])
    best = {}
    for threads in (1, os.cpu_count()):
        o = oq.C00PSMlffOptions()
        o.species = [14]
        o.num_threads = threads
        calc = oq.C00PSMlffCalculator(o)
        calc.compute(*batch)
        best[threads] = min(timed_compute(calc, batch) for _ in range(args.repeat))
    one, all_ = best[1], best[os.cpu_count()]
    t = os.cpu_count()
    print(f"silicon 64 x 64: {n_atoms} atoms, F = {calc.feature_count}")
    print(f"  1 thread:   {one:8.3f} s  {n_atoms / one:10.0f} atoms/s")
    print(f"  {t} threads: {all_:8.3f} s  {n_atoms / all_:10.0f} atoms/s  speed-up {one / all_:5.2f}")


if __name__ == "__main__":
    main()
