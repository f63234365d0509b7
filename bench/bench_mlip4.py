"""MLIP-4 benchmark: a generated potential (two species, four radial functions, every
scalar contraction graph of up to three vertices with ranks up to 3) on 32 rattled
216-atom MgO cells. Load time with and without orthonormalisation, atoms per second on
one thread and the speed-up on all threads.

    python bench/bench_mlip4.py [--repeat 3]
"""

import argparse
import itertools
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbiquant_core as oq  # noqa: E402
from structures import rocksalt_supercell  # noqa: E402

RADIAL_FUNCS = 4
MAX_RANK = 3


def scalar_graphs(max_vertices=3):
    """Every contraction graph with all indices contracted, labels below RADIAL_FUNCS and
    ranks up to MAX_RANK, one vertex order per labelling (labels non-decreasing)."""
    out = [[mu, 0] for mu in range(RADIAL_FUNCS)]
    out += [[mu, k] for mu in range(RADIAL_FUNCS) for k in range(1, MAX_RANK + 1)]  # lower ranks for z^2
    for n in (2, 3):
        if n > max_vertices:
            break
        pairs = [(r, c) for r in range(n) for c in range(r + 1, n)]
        for labels in itertools.combinations_with_replacement(range(RADIAL_FUNCS), n):
            for counts in itertools.product(range(MAX_RANK + 1), repeat=len(pairs)):
                m = np.zeros((n, n), dtype=int)
                for (r, c), k in zip(pairs, counts):
                    m[r, c] = m[c, r] = k
                diag = m.sum(axis=1)
                if diag.max() > MAX_RANK or diag.min() == 0:
                    continue
                m[np.diag_indices(n)] = diag
                out.append(list(labels) + m.ravel().tolist())
    return out


def potential(is_orth):
    basis = scalar_graphs()
    species, b = 2, 8
    n_params = species * species * RADIAL_FUNCS * b + len(basis) + species
    params = np.random.default_rng(0).uniform(-0.2, 0.2, n_params).tolist()
    return {"PairDescriptorPot": {"species_order": [12, 8], "params": params, "hypers": [1.0],
                                  "radial_basis": ["RadialBasisChebyshev", {"basis_size": b, "mindist": 1.5,
                                                                            "maxdist": 5.0}],
                                  "mtp_basis": {"is_orth": is_orth, "basis_functions": basis}}}


def calculator(path, threads):
    o = oq.MtpOptions()
    o.species = [12, 8]
    o.potential_path = path
    o.num_threads = threads
    return oq.MtpCalculator(o)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    numbers, positions, cells, offsets = [], [], [], [0]
    for seed in range(32):
        z, p, cell = rocksalt_supercell(3, seed=seed)
        numbers.append(z)
        positions.append(p)
        cells.append(cell)
        offsets.append(offsets[-1] + len(z))
    batch = (np.concatenate(numbers), np.vstack(positions), np.array(cells),
             np.ones((len(cells), 3), dtype=np.int32), np.array(offsets, dtype=np.int64))
    n_atoms = len(batch[0])
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for orth in (False, True):
            paths[orth] = os.path.join(tmp, f"pot_{orth}.json")
            with open(paths[orth], "w") as f:
                json.dump(potential(orth), f)
        for orth in (False, True):
            best = min(_timed(lambda: calculator(paths[orth], 0)) for _ in range(args.repeat))
            calc = calculator(paths[orth], 0)
            print(f"load, is_orth={orth}: {best * 1e3:.1f} ms, {len(scalar_graphs())} basis functions, "
                  f"{calc.feature_count} descriptors")
        speed = {}
        for threads in (1, os.cpu_count()):
            calc = calculator(paths[False], threads)
            calc.compute(*batch)
            best = min(_timed(lambda: calc.compute(*batch)) for _ in range(args.repeat))
            speed[threads] = n_atoms / best
            print(f"{threads:2d} thread(s): {n_atoms / best:,.0f} atoms/s ({best:.3f} s for {n_atoms} atoms)")
        print(f"speed-up on {os.cpu_count()} threads: {speed[os.cpu_count()] / speed[1]:.2f}")


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
