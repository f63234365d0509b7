"""SOAP benchmark.

1. 64 rattled 216-atom silicon cells, one species, n_max 8, l_max 6, r_cut 5, sigma 0.5,
   Gaussian-type basis, per-atom rows, compression 0.
2. 32 rattled 64-atom MgO cells, two species, defaults otherwise (r_cut 6, sigma 1,
   n_max 8, l_max 6, inner averaging), Gaussian-type basis.

For each: atoms per second and microseconds per atom on one thread, the speed-up and
parallel efficiency at 2, 4 and all threads (num_threads goes through the option record),
and the share of the one-thread time taken by the neighbour search and the driver (a run
with the same cutoff and the smallest expansion, n_max 1 and l_max 0). The machine is shared: each figure is the best of --repeat runs.

    python bench/bench_soap.py [--repeat 3]
"""

import argparse
import os
import sys
import time

# Idle BLAS threads spin after the basis set-up and would compete with the OpenMP team.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", str(os.cpu_count()))

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbiquant_core as oq  # noqa: E402
from structures import batch_of, diamond_supercell, rocksalt_supercell  # noqa: E402

def gto_basis(n_max, l_max, r_cut):
    """Exponents spread from the cutoff inwards (the same for every l) and an orthonormalising
    contraction per l from the primitives' overlap matrix."""
    import math

    alphas = np.array([1.0 / (2.0 * (r_cut * (k + 1) / n_max) ** 2) for k in range(n_max)])
    betas = []
    for l in range(l_max + 1):
        # overlap of r^l exp(-a r^2) primitives: Gamma(l + 3/2) / (2 (a + b)^(l + 3/2))
        s = np.array([[math.gamma(l + 1.5) / (2.0 * (a + b) ** (l + 1.5)) for b in alphas] for a in alphas])
        w, v = np.linalg.eigh(s)
        betas.append((v @ np.diag(w ** -0.5) @ v.T).ravel())
    return list(np.tile(alphas, l_max + 1)), list(np.concatenate(betas))


def options(species, threads, **fields):
    o = oq.SoapOptions()
    o.species = species
    o.species_weights = [1.0] * len(species)
    for key, value in fields.items():
        setattr(o, key, value)
    o.alphas, o.betas = gto_basis(o.n_max, o.l_max, o.r_cut)
    o.num_threads = threads
    return o


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def search_time(batch, species, repeat, **fields):
    """One thread, the same cutoff and batch, the smallest expansion (n_max 1, l_max 0): what is
    left is the neighbour search and the driver."""
    small = dict(fields, n_max=1, l_max=0)
    calc = oq.SoapCalculator(options(species, 1, **small))
    calc.compute(*batch)
    return min(timed(lambda: calc.compute(*batch)) for _ in range(repeat))


def measure(name, batch, species, repeat, **fields):
    n_atoms = len(batch[0])
    counts = sorted({1, 2, 4, os.cpu_count()})
    results = {}
    for threads in counts:
        calc = oq.SoapCalculator(options(species, threads, **fields))
        calc.compute(*batch)  # warm caches, pages and the thread team
        results[threads] = min(timed(lambda: calc.compute(*batch)) for _ in range(repeat))
    share = search_time(batch, species, repeat, **fields) / results[1]
    one = results[1]
    print(f"{name}: {n_atoms} atoms, F = {calc.feature_count}")
    print(f"  1 thread: {one:7.3f} s  {n_atoms / one:9.0f} atoms/s  {1e6 * one / n_atoms:6.1f} us/atom  "
          f"search and driver {100 * share:4.1f} %")
    for t in counts[1:]:
        print(f"  {t} threads: {results[t]:7.3f} s  {n_atoms / results[t]:9.0f} atoms/s  speed-up "
              f"{one / results[t]:5.2f}  efficiency {one / results[t] / t:4.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    si = []
    for seed in range(64):
        positions, cell = diamond_supercell(3, seed=seed)
        si.append((np.full(len(positions), 14), positions, cell))
    mgo = [rocksalt_supercell(2, seed=seed) for seed in range(32)]
    measure("silicon 64 x 216, per-atom rows", batch_of(si), [14], args.repeat, n_max=8, l_max=6, r_cut=5.0,
            sigma=0.5, inner_average=False, compression=0)
    measure("MgO 32 x 64, defaults (inner average)", batch_of(mgo), [12, 8], args.repeat)


if __name__ == "__main__":
    main()
