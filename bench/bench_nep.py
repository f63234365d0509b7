"""NEP benchmark: a one-type silicon model (cutoffs 5 and 4, n_max 4 4, basis_size 8 8,
l_max 4 2 1, 30 hidden neurons) on 64 rattled 216-atom cells, and a two-type MgO model of
the same sizes on one 512-atom cell. Atoms per second on one thread and the speed-up on
all threads (num_threads goes through the option record). The model files are written
into a temporary folder with random coefficients.

    python bench/bench_nep.py [--repeat 3]
"""

import argparse
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbiquant_core as oq  # noqa: E402
from structures import batch_of, diamond_supercell, rocksalt_supercell  # noqa: E402
from harness import timed_compute, report_scaling  # noqa: E402


def write_model(path, symbols, seed=0, h1=30):
    t = len(symbols)
    n_max, basis, blocks = (4, 4), (8, 8), 4 + 2
    d = (n_max[0] + 1) + blocks * (n_max[1] + 1)
    counts = [h1 * (d + 2) * t + 1, (n_max[0] + 1) * (basis[0] + 1) * t * t,
              (n_max[1] + 1) * (basis[1] + 1) * t * t]
    rng = np.random.default_rng(seed)
    values = np.concatenate([rng.uniform(-1, 1, sum(counts)), rng.uniform(0.5, 2, d)])
    lines = [f"nep4 {t} {' '.join(symbols)}", "cutoff 5 4 30 100", "n_max 4 4", "basis_size 8 8",
             "l_max 4 2 1", f"ANN {h1} 0"] + [repr(float(v)) for v in values]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def measure(name, batch, path, repeat):
    n_atoms = len(batch[0])
    cpus = os.cpu_count()
    results = {}
    for threads in (1, cpus):
        o = oq.NepOptions()
        o.model_path = path
        o.num_threads = threads
        calc = oq.NepCalculator(o)
        calc.compute(*batch)
        results[threads] = min(timed_compute(calc, batch) for _ in range(repeat))
    one, all_ = results[1], results[cpus]
    report_scaling(name, n_atoms, calc.feature_count, one, all_, cpus)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    si = []
    for seed in range(64):
        positions, cell = diamond_supercell(3, seed=seed)
        si.append((np.full(len(positions), 14), positions, cell))
    mgo = [rocksalt_supercell(4, seed=0)]
    with tempfile.TemporaryDirectory() as tmp:
        si_path, mgo_path = os.path.join(tmp, "si.txt"), os.path.join(tmp, "mgo.txt")
        write_model(si_path, ["Si"])
        write_model(mgo_path, ["Mg", "O"], seed=1)
        measure("silicon 64 x 216", batch_of(si), si_path, args.repeat)
        measure("MgO 1 x 512", batch_of(mgo), mgo_path, args.repeat)


if __name__ == "__main__":
    main()
