"""Every family's rows of two builds compared bit for bit on batches larger than the stored
row hashes use: one structure that the driver spreads over the team, one large structure
beside many small ones, two medium ones, and many small ones, at 1, 2, 3 and 8 threads.

    python bench/rows_compare.py --old OLD_DIR --new NEW_DIR [--atoms 2000] [--threads 1,2,3,8]

OLD_DIR and NEW_DIR each hold a built _orbiquant_core*.so. The calls are those of
tests/row_hash_cases.py; each build runs in its own subprocess per thread count (with
OMP_NUM_THREADS set, and num_threads passed to the calls that take it) and writes a SHA-256
per result, which are then compared. Prints the cases that differ, or "all identical".
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")


def large_batches(atoms):
    import numpy as np
    import row_hash_cases as rh

    def sized(n, seed):
        # About 0.05 atoms per cubic angstrom, as in a dense solid.
        return rh.structure(n, seed, scale=(n / 3.5) ** (1.0 / 3.0))

    small = [rh.structure(n, seed=100 + n, scale=1.0 + 0.04 * n) for n in (3, 6, 4, 8, 5, 7, 2, 6)]
    mixed = [sized(atoms, 2)] + small + [rh.empty(3)] + small[:3]
    return {
        "lone": rh.arrays([sized(atoms, 1)]),
        "big_and_small": rh.arrays(mixed),
        "two": rh.arrays([sized(atoms // 2, 4), sized(atoms // 3, 5)]),
        "mixed_pbc": rh.arrays([sized(atoms // 2, 4), sized(atoms // 3, 5)], pbc=[[1, 0, 1], [0, 0, 0]]),
        # Small structures only, many more than threads: the matrices' region over structures.
        "many_small": rh.arrays([rh.structure(3 + k % 6, seed=200 + k) for k in range(48)]),
    }


def child(out_path, atoms, threads):
    sys.path.insert(0, TESTS)
    import hashlib

    import numpy as np
    import row_hash_cases as rh

    hashes = {}
    for case, (run, threaded) in sorted(rh.cases().items()):
        for name, batch in large_batches(atoms).items():
            key = f"{case}@{name}"
            try:
                result = run(batch, threads if threaded else None)
            except Exception as error:  # a refusal is a result too
                hashes[key] = f"{type(error).__name__}: {error}"
                continue
            parts = result if isinstance(result, tuple) else (result,)
            digest = hashlib.sha256()
            for part in parts:
                a = np.ascontiguousarray(part)
                digest.update(str((a.shape, a.dtype)).encode())
                digest.update(a.tobytes())
            hashes[key] = digest.hexdigest()
    with open(out_path, "w") as f:
        json.dump(hashes, f)


def run_build(folder, atoms, threads):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        path = f.name
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([folder, TESTS]), OMP_NUM_THREADS=str(threads))
    subprocess.run([sys.executable, __file__, "--child", path, "--atoms", str(atoms), "--threads", str(threads)],
                   env=env, check=True)
    with open(path) as f:
        hashes = json.load(f)
    os.unlink(path)
    return hashes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old")
    parser.add_argument("--new")
    parser.add_argument("--atoms", type=int, default=2000)
    parser.add_argument("--threads", default="1,2,3,8")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.atoms, int(args.threads))
        return
    differ = 0
    for threads in [int(t) for t in args.threads.split(",")]:
        old = run_build(args.old, args.atoms, threads)
        new = run_build(args.new, args.atoms, threads)
        for key in sorted(set(old) | set(new)):
            if old.get(key) != new.get(key):
                differ += 1
                print(f"threads {threads}: {key} differs: {old.get(key, 'missing')[:60]} | {new.get(key, 'missing')[:60]}")
        print(f"threads {threads}: {len(old)} results compared")
    print("all identical" if differ == 0 else f"{differ} results differ")
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
