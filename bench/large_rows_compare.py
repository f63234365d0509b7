"""Rows of two builds compared bit for bit on large batches, for every call of the row hash
table (tests/row_hash_cases.py): the schedules that only large structures take (a lone
structure whose atoms are spread over the team, blocks of atoms, one large structure among
many small ones, two medium ones, one partly periodic, and many small ones only) at several
thread counts.

    python bench/large_rows_compare.py --old /work/ref-build --new build-py [--threads 1 2 3 8]
        [--atoms 2000] [--cases soap acsf ...]

Each build runs in its own subprocess (its folder first on PYTHONPATH, OMP_NUM_THREADS set to
the thread count, which calls that take num_threads are also given) and reports the SHA-256 of
every result, or the exception it raised; the two reports must agree entry for entry.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")


def worker(atoms, threads, selected):
    sys.path.insert(1, TESTS)
    import numpy as np

    import row_hash_cases as rh

    scale = (atoms / 6.0) ** (1.0 / 3.0)
    big = rh.structure(atoms, seed=101, scale=scale)
    small = [rh.structure(3 + k % 6, seed=200 + k, scale=1.0 + 0.04 * (k % 6)) for k in range(30)]
    mid = rh.structure(atoms // 2, seed=102, scale=(atoms / 12.0) ** (1.0 / 3.0))
    batches = {
        "lone": rh.arrays([big]),
        "big_among_small": rh.arrays(small[:12] + [mid] + small[12:] + [rh.empty(300)]),
        "two_medium": rh.arrays([mid, rh.structure(atoms // 3, seed=103, scale=(atoms / 18.0) ** (1.0 / 3.0))]),
        "mixed_pbc": rh.arrays([mid, small[0]], pbc=[[1, 0, 1], [0, 0, 0]]),
        # Small structures only, far more than threads: the regions over structures.
        "many_small": rh.arrays(small + small[:18]),
    }
    report = {}
    for name, (run, threaded) in rh.cases().items():
        if selected and not any(name.startswith(prefix) for prefix in selected):
            continue
        for batch_name, batch in batches.items():
            key = f"{name}@{batch_name}"
            try:
                result = run(batch, threads if threaded else None)
                parts = result if isinstance(result, tuple) else (result,)
                digest = hashlib.sha256()
                for part in parts:
                    a = np.ascontiguousarray(part)
                    digest.update(f"{a.shape}{a.dtype}".encode())
                    digest.update(a.tobytes())
                report[key] = digest.hexdigest()
            except Exception as e:  # the refusal itself is compared
                report[key] = f"{type(e).__name__}: {e}"
    if not selected or any("acsf".startswith(prefix) or prefix.startswith("acsf") for prefix in selected):
        # A cutoff wide enough that the lone structure's list passes the driver's budget, so
        # that its atoms are searched and computed in blocks (radial terms only, to stay quick).
        import _orbiquant_core as core

        o = core.AcsfOptions()
        o.species = rh.SPECIES
        o.r_cut = 2.2 * scale * 4.1 / 3.0
        o.g2_params = [0.5, 1.0, 0.05, 3.0]
        o.n_g2 = 2
        o.num_threads = threads
        rows = core.AcsfCalculator(o).compute(*batches["lone"])
        report["acsf_atom_blocks@lone"] = hashlib.sha256(rows.tobytes()).hexdigest()
    json.dump(report, sys.stdout)


def run_build(folder, atoms, threads, selected):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(folder), TESTS]),
               OMP_NUM_THREADS=str(threads))
    args = [sys.executable, os.path.abspath(__file__), "--worker", "--atoms", str(atoms), "--threads", str(threads)]
    if selected:
        args += ["--cases", *selected]
    out = subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", help="folder holding the reference build's module")
    parser.add_argument("--new", help="folder holding the build under test")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 3, 8])
    parser.add_argument("--atoms", type=int, default=2000)
    parser.add_argument("--cases", nargs="*", default=[], help="prefixes of the case names to run")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.atoms, args.threads[0], args.cases)
        return 0
    if not args.old or not args.new:
        parser.error("--old and --new are required")
    failures = 0
    for threads in args.threads:
        old = run_build(args.old, args.atoms, threads, args.cases)
        new = run_build(args.new, args.atoms, threads, args.cases)
        differ = sorted(k for k in old.keys() | new.keys() if old.get(k) != new.get(k))
        refused = sum(1 for v in old.values() if ":" in v)
        print(f"{threads} threads: {len(old)} results ({refused} refusals), {len(differ)} differ")
        for key in differ:
            print(f"  {key}: old {old.get(key)} new {new.get(key)}")
        failures += len(differ)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
