"""MTP benchmark: descriptors from the options on 64 rattled 216-atom silicon cells
(max_rank 4, radial basis 8, cutoff 5) and a generated text potential on 32 rattled
216-atom MgO cells. Atoms per second on one thread and the speed-up on all threads
(num_threads goes through the option record).

    python bench/bench_mtp.py [--repeat 3]
"""

import argparse
import itertools
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _orbiquant_core as oq  # noqa: E402
from structures import batch_of, diamond_supercell, rocksalt_supercell  # noqa: E402
from harness import timed_compute, report_scaling  # noqa: E402


def brace(values):
    return "{" + ", ".join(values) + "}"


def generated_potential(species_count=2, radial_funcs=4, basis_size=8, max_degree=4, seed=0):
    """Every monomial up to max_degree for every radial function as basic moments, then
    products of basic moments (and of products) until about 600 rows, 200 mapped slots."""
    rng = np.random.default_rng(seed)
    basic = [(mu, a, b, c) for mu in range(radial_funcs) for a, b, c in
             itertools.product(range(max_degree + 1), repeat=3) if a + b + c <= max_degree]
    times = []
    slot = len(basic)
    for _ in range(600):
        i, j = rng.integers(0, slot, size=2)
        k = slot if rng.random() < 0.4 else int(rng.integers(len(basic), slot + 1))
        times.append((int(i), int(j), int(rng.integers(1, 4)), k))
        slot = max(slot, k + 1)
    mapping = sorted(rng.choice(slot, size=200, replace=False).tolist())
    lines = ["MTP", "version = 1.1.0", "potential_name = bench", f"species_count = {species_count}",
             "potential_tag = ", "radial_basis_type = RBChebyshev", "\tmin_dist = 1.5", "\tmax_dist = 5.0",
             f"\tradial_basis_size = {basis_size}", f"\tradial_funcs_count = {radial_funcs}", "\tradial_coeffs"]
    for i, j in itertools.product(range(species_count), repeat=2):
        lines.append(f"\t\t{i}-{j}")
        for _ in range(radial_funcs):
            lines.append("\t\t\t" + brace(repr(float(v)) for v in rng.normal(scale=0.1, size=basis_size)))
    lines += [f"alpha_moments_count = {slot}", f"alpha_index_basic_count = {len(basic)}",
              "alpha_index_basic = " + brace(brace(str(v) for v in row) for row in basic),
              f"alpha_index_times_count = {len(times)}",
              "alpha_index_times = " + brace(brace(str(v) for v in row) for row in times),
              f"alpha_scalar_moments = {len(mapping)}", "alpha_moment_mapping = " + brace(str(v) for v in mapping)]
    return "\n".join(lines) + "\n"


def measure(name, batch, make_options, repeat):
    n_atoms = len(batch[0])
    t = os.cpu_count()
    results = {}
    for threads in (1, t):
        o = make_options()
        o.num_threads = threads
        calc = oq.MtpCalculator(o)
        calc.compute(*batch)
        results[threads] = min(timed_compute(calc, batch) for _ in range(repeat))
    one, all_ = results[1], results[t]
    report_scaling(name, n_atoms, calc.feature_count, one, all_, t)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    si = []
    for seed in range(64):
        positions, cell = diamond_supercell(3, seed=seed)
        si.append((np.full(len(positions), 14), positions, cell))

    def si_options():
        o = oq.MtpOptions()
        o.species = [14]
        o.max_dist = 5.0
        o.max_rank = 4
        o.radial_basis_size = 8
        return o

    measure("options path, silicon 64 x 216", batch_of(si), si_options, args.repeat)

    mgo = [rocksalt_supercell(3, seed=seed) for seed in range(32)]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.mtp")
        with open(path, "w") as f:
            f.write(generated_potential())

        def mgo_options():
            o = oq.MtpOptions()
            o.species = [12, 8]
            o.potential_path = path
            return o

        measure("text potential, MgO 32 x 216", batch_of(mgo), mgo_options, args.repeat)


if __name__ == "__main__":
    main()
