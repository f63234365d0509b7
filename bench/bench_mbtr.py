"""MBTR benchmark: one rattled 216-atom silicon cell, geometries k2 (distance) and k3
(angle), grid_n 100, default weighting, global and local. Atoms per second.

    python bench/bench_mbtr.py [--repeat 3]
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbiquant_core as oq  # noqa: E402
from structures import batch_of, diamond_supercell  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    positions, cell = diamond_supercell(3, seed=0)
    batch = batch_of([(np.full(len(positions), 14), positions, cell)])
    n_atoms = len(batch[0])
    cases = [
        ("k2 distance", dict(geometry=1, grid_min=0.0, grid_max=14.0, grid_sigma=0.1)),
        ("k3 angle", dict(geometry=3, grid_min=0.0, grid_max=180.0, grid_sigma=2.0)),
    ]
    print(f"silicon 216 atoms, grid_n 100, default weighting (exponential, scale 0.5, threshold 1e-3)")
    for name, kw in cases:
        for local in (False, True):
            best = float("inf")
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                out = oq.compute_mbtr(*batch, [14], grid_n=100, local=local, **kw)
                best = min(best, time.perf_counter() - t0)
            mode = "local " if local else "global"
            print(f"  {name:12s} {mode}: {best * 1e3:9.2f} ms  {n_atoms / best:10.0f} atoms/s  shape {out.shape}")


if __name__ == "__main__":
    main()
