"""Bispectrum benchmark: one rattled 216-atom silicon cell, SNAP-style bispectrum (kind 3,
all components with j >= j1) at twojmax 6 and 8, cutoff 5; and the SO(3) power spectrum at
the defaults. Atoms per second.

    python bench/bench_pyxtal.py [--repeat 3]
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
        ("bispectrum twojmax 6", dict(kind=3, twojmax=6, cutoff=5.0)),
        ("bispectrum twojmax 8", dict(kind=3, twojmax=8, cutoff=5.0)),
        ("SO(3) defaults", dict(kind=0)),
    ]
    print(f"silicon {n_atoms} atoms")
    for name, kw in cases:
        best = float("inf")
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            out = oq.compute_pyxtal(*batch, **kw)
            best = min(best, time.perf_counter() - t0)
        print(f"  {name:22s}: {best * 1e3:9.2f} ms  {n_atoms / best:10.0f} atoms/s  F = {out.shape[1]}")


if __name__ == "__main__":
    main()
