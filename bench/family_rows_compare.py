"""Rows of every case of the row-hash table (tests/row_hash_cases.py) compared between two builds
on batches large enough for the schedules that only large structures take: one cell of
2,000 atoms (its atoms spread over the team, and in blocks where the list is large) and one
large structure among many small ones.

    python bench/family_rows_compare.py --old /work/ref-build --new build-py [--threads 1 2 3 8]

Each build runs in its own subprocess (PYTHONPATH=DIR, OMP_NUM_THREADS=T, and num_threads=T
where the call takes it) and prints the SHA-256 of every result, or the error it raised; the
two are compared case by case.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")

CHILD = r"""
import hashlib, json, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import row_hash_cases as rh

threads = int(sys.argv[2])
only = set(sys.argv[3].split(",")) if len(sys.argv) > 3 and sys.argv[3] else None


def sized(n, seed):
    # About the density of the table's own structures (six atoms in the base cell).
    return rh.structure(n, seed, scale=(max(n, 6) / 6.0) ** (1.0 / 3.0))


batches = {
    "lone2000": rh.arrays([sized(2000, 5)]),
    "big_and_small": rh.arrays([sized(600, 6)] + [sized(n, 40 + n) for n in (3, 7, 5, 9, 4, 6, 8, 3, 5, 7)]),
}
out = {}
for name, (run, threaded) in sorted(rh.cases().items()):
    if only and name.split("/")[0] not in only:
        continue
    for batch_name, batch in batches.items():
        key = f"{name}@{batch_name}"
        try:
            result = run(batch, threads if threaded else None)
            parts = result if isinstance(result, tuple) else (result,)
            digest = hashlib.sha256()
            for part in parts:
                a = np.ascontiguousarray(part)
                digest.update(repr((a.shape, str(a.dtype))).encode())
                digest.update(a.tobytes())
            out[key] = digest.hexdigest()
        except Exception as e:  # the same error in both builds is the same behaviour
            out[key] = f"{type(e).__name__}: {e}"
print(json.dumps(out))
"""


def run_build(folder, threads, only):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(folder), OMP_NUM_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", CHILD, TESTS, str(threads), only], env=env, check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old", required=True, help="folder holding the reference _orbiquant_core*.so")
    parser.add_argument("--new", required=True, help="folder holding the build under test")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 3, 8])
    parser.add_argument("--only", default="", help="comma-separated case prefixes (e.g. SoapCalculator)")
    args = parser.parse_args()
    differing = 0
    for threads in args.threads:
        old = run_build(args.old, threads, args.only)
        new = run_build(args.new, threads, args.only)
        keys = sorted(set(old) | set(new))
        bad = [k for k in keys if old.get(k) != new.get(k)]
        differing += len(bad)
        print(f"{threads} threads: {len(keys) - len(bad)} of {len(keys)} results the same")
        for k in bad:
            print(f"  {k}: old {old.get(k)!r}, new {new.get(k)!r}")
    sys.exit(1 if differing else 0)


if __name__ == "__main__":
    main()
