"""LODE benchmark (kind 4 of compute_featomic_spherical): 8 rattled 216-atom MgO cells,
k_cutoff 2.5, density width 1.0, max_radial 6, max_angular 4, exponents 1 and 3.
Atoms per second on one thread and on all threads, a first call (empty radial caches:
a radius no earlier call used) against a repeat call, and one structure growing from
1x1x1 to 3x3x3 cells (216 to 5832 atoms; the reciprocal vectors grow with the volume).

    python bench/bench_featomic_lode.py [--repeat 3] [--no-growth]
"""

import argparse
import itertools
import os
import sys
import time

# NumPy's BLAS threads would otherwise spin beside the descriptor team.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbiquant_core as oq  # noqa: E402
from structures import rocksalt_supercell  # noqa: E402

SPECIES = [12, 8]
PARAMS = dict(kind=4, k_cutoff=2.5, density_width=1.0, max_radial=6, max_angular=4, cutoff=6.0)
_fresh = itertools.count(1)


def batch(count=8, reps=3):
    numbers, positions, cells, offsets = [], [], [], [0]
    for seed in range(count):
        z, p, cell = rocksalt_supercell(reps, seed=seed)
        numbers.append(z)
        positions.append(p)
        cells.append(cell)
        offsets.append(offsets[-1] + len(p))
    return (np.concatenate(numbers), np.vstack(positions), np.array(cells),
            np.ones((len(cells), 3), np.int32), np.array(offsets, np.int64))


def repeated(structure, reps):
    z, p, cell = structure
    grid = np.array(list(itertools.product(range(reps), repeat=3)), dtype=float)
    positions = (p[None, :, :] + (grid @ cell)[:, None, :]).reshape(-1, 3)
    return (np.tile(z, len(grid)), positions, (cell * reps)[None], np.ones((1, 3), np.int32),
            np.array([0, len(positions)], np.int64))


def timed(b, exponent, threads, radius=6.0):
    t0 = time.perf_counter()
    oq.compute_featomic_spherical(*b, SPECIES, exponent=exponent, num_threads=threads, radial_radius=radius,
                                  **PARAMS)
    return time.perf_counter() - t0


def fresh_radius():
    # A radius no earlier call used: every worker's radial cache starts empty.
    return 6.0 + 1e-9 * next(_fresh)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-growth", action="store_true")
    args = parser.parse_args()
    b = batch()
    n_atoms = len(b[0])
    t = os.cpu_count()
    print(f"{len(b[2])} MgO cells of {n_atoms // len(b[2])} atoms, k_cutoff {PARAMS['k_cutoff']}")
    for exponent in (1, 3):
        print(f"exponent {exponent}")
        for threads in (1, t):
            first = min(timed(b, exponent, threads, fresh_radius()) for _ in range(args.repeat))
            timed(b, exponent, threads)
            repeat = min(timed(b, exponent, threads) for _ in range(args.repeat))
            print(f"  {threads:2d} thread(s): first call {first:7.3f} s ({n_atoms / first:8.0f} atoms/s), "
                  f"repeat {repeat:7.3f} s ({n_atoms / repeat:8.0f} atoms/s)")
    if args.no_growth:
        return
    print("one structure, exponent 1, one worker per structure")
    base = rocksalt_supercell(3, seed=0)
    for reps in (1, 2, 3):
        s = repeated(base, reps)
        timed(s, 1, 1)
        seconds = min(timed(s, 1, 1) for _ in range(max(1, args.repeat - 1)))
        print(f"  {reps}x{reps}x{reps}: {len(s[0]):5d} atoms {seconds:8.3f} s  {len(s[0]) / seconds:8.0f} atoms/s")


if __name__ == "__main__":
    main()
