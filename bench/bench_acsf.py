"""ACSF benchmark: 64 rattled 216-atom silicon cells and 64 rattled 64-atom MgO cells,
r_cut 6, 8 G2, 8 G4 and 4 G5 functions. Atoms per second on one thread and the speed-up
on all threads (num_threads goes through the option record).

    python bench/bench_acsf.py [--repeat 3]
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbiquant_core as oq  # noqa: E402
from structures import batch_of, diamond_supercell, rocksalt_supercell  # noqa: E402
from harness import timed_compute, report_scaling  # noqa: E402


def options(species):
    o = oq.AcsfOptions()
    o.species = species
    o.r_cut = 6.0
    g2 = [(eta, 0.0) for eta in (0.003, 0.01, 0.02, 0.05, 0.1, 0.2, 0.4, 0.8)]
    o.g2_params = [v for p in g2 for v in p]
    o.n_g2 = len(g2)
    g4 = [(0.005, zeta, lam) for zeta in (1.0, 2.0, 4.0, 16.0) for lam in (-1.0, 1.0)]
    o.g4_params = [v for p in g4 for v in p]
    o.n_g4 = len(g4)
    g5 = [(0.005, zeta, lam) for zeta in (1.0, 2.0) for lam in (-1.0, 1.0)]
    o.g5_params = [v for p in g5 for v in p]
    o.n_g5 = len(g5)
    return o


def measure(name, batch, species, repeat):
    n_atoms = len(batch[0])
    results = {}
    for threads in (1, os.cpu_count()):
        o = options(species)
        o.num_threads = threads
        calc = oq.AcsfCalculator(o)
        calc.compute(*batch)
        best = min(timed_compute(calc, batch) for _ in range(repeat))
        results[threads] = best
    one, all_ = results[1], results[os.cpu_count()]
    t = os.cpu_count()
    report_scaling(name, n_atoms, calc.feature_count, one, all_, t)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    si = []
    for seed in range(64):
        positions, cell = diamond_supercell(3, seed=seed)
        si.append((np.full(len(positions), 14), positions, cell))
    mgo = [rocksalt_supercell(2, seed=seed) for seed in range(64)]
    measure("silicon 64 x 216", batch_of(si), [14], args.repeat)
    measure("MgO 64 x 64", batch_of(mgo), [12, 8], args.repeat)


if __name__ == "__main__":
    main()
