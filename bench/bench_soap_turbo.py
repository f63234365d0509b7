"""SOAP-turbo benchmark: 64 rattled 64-atom silicon cells, alpha_max 8, l_max 6 (rcut_hard
and rcut_soft 5 Å, polynomial basis, no compression). Atoms per second on one thread and the
speed-up on all threads (num_threads goes through the option record).

    python bench/bench_soap_turbo.py [--repeat 3] [--basis 0|1] [--compression TEXT]
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbiquant_core as oq  # noqa: E402
from structures import batch_of, diamond_supercell  # noqa: E402
from harness import timed_compute  # noqa: E402


def options(threads, basis, compression):
    o = oq.SoapTurboOptions()
    o.species = [14]
    o.alpha_max = [8]
    o.atom_sigma_r = [0.5]
    o.atom_sigma_r_scaling = [0.0]
    o.atom_sigma_t = [0.5]
    o.atom_sigma_t_scaling = [0.0]
    o.amplitude_scaling = [1.0]
    o.central_weight = [1.0]
    o.l_max = 6
    o.rcut_hard = 5.0
    o.rcut_soft = 5.0
    o.basis = basis
    o.compression = compression
    o.num_threads = threads
    return o


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--basis", type=int, default=0)
    parser.add_argument("--compression", default="")
    args = parser.parse_args()
    structures = []
    for seed in range(64):
        positions, cell = diamond_supercell(2, seed=seed)
        structures.append((np.full(len(positions), 14), positions, cell))
    batch = batch_of(structures)
    n_atoms = len(batch[0])
    t = os.cpu_count()
    best = {}
    for threads in (1, t):
        calc = oq.SoapTurboCalculator(options(threads, args.basis, args.compression))
        calc.compute(*batch)
        best[threads] = min(timed_compute(calc, batch) for _ in range(args.repeat))
    one, all_ = best[1], best[t]
    print(f"silicon 64 x 64: {n_atoms} atoms, F = {calc.feature_count}")
    print(f"  1 thread:   {one:8.3f} s  {n_atoms / one:10.0f} atoms/s")
    print(f"  {t} threads: {all_:8.3f} s  {n_atoms / all_:10.0f} atoms/s  speed-up {one / all_:5.2f}  "
          f"efficiency {one / all_ / t:4.2f}")


if __name__ == "__main__":
    main()
