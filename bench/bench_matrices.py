"""Ewald sum matrix benchmark: compute_matrix with kind 1 (Ewald), "sorted_l2",
n_atoms_max 64 and the default accuracy on 32 rattled 64-atom MgO cells. Structures per
second on one thread and the speed-up on all threads. The Ewald region runs on the
OpenMP default team, so each thread count is measured in a child process started with
OMP_NUM_THREADS set.

    python bench/bench_matrices.py [--repeat 5] [--structures 32]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from structures import batch_of, rocksalt_supercell  # noqa: E402


def child(repeat, count):
    import _orbiquant_core as oq

    batch = batch_of([rocksalt_supercell(2, seed=seed) for seed in range(count)])
    oq.compute_matrix(*batch, 64, "sorted_l2", kind=1)
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        oq.compute_matrix(*batch, 64, "sorted_l2", kind=1)
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"seconds": best}))


def run(threads, repeat, count):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", "--repeat", str(repeat), "--structures", str(count)],
        env=env, check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])["seconds"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--structures", type=int, default=32)
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        child(args.repeat, args.structures)
        return
    count = args.structures
    t = os.cpu_count()
    one = run(1, args.repeat, count)
    all_ = run(t, args.repeat, count)
    print(f"Ewald sum matrix, sorted_l2, MgO {count} x 64 atoms, accuracy 1e-05")
    print(f"  1 thread:   {one:8.4f} s  {count / one:8.1f} structures/s  {1e3 * one / count:6.3f} ms/structure")
    print(f"  {t} threads: {all_:8.4f} s  {count / all_:8.1f} structures/s  speed-up {one / all_:5.2f}")


if __name__ == "__main__":
    main()
