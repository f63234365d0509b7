"""build_neighbor_graph against two independent neighbour-list libraries, vesin and matscipy
(pip install -r bench/requirements.txt; they are benchmark-only dependencies), in one
process on one thread, on five silicon cases; then the 13,824-atom case at several thread
counts, each in a fresh process. Every library must find the same pairs (the self entry of
this module aside) with the same vectors to 1e-12, or the case is reported as a mismatch.

    python bench/bench_neighbor_compare.py [--repeat 10] [--threads 1,2,4,8] [--cases NAMES]
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

CASES = {
    # name: (supercell repetitions of the 8-atom cell, cutoff)
    "si12_6A": (12, 6.0),
    "si12_3A": (12, 3.0),
    "si12_9A": (12, 9.0),
    "si2_6A": (2, 6.0),
    "si23_5A": (23, 5.0),
}


def structure(reps):
    import numpy as np

    sys.path.insert(0, HERE)
    from structures import diamond_supercell

    positions, cell = diamond_supercell(reps, seed=reps)
    return np.full(len(positions), 14, dtype=np.int32), positions, cell


def best_of(fn, repeat, budget=20.0):
    fn()  # warm-up
    times = []
    start = time.perf_counter()
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if time.perf_counter() - start > budget:
            break
    return min(times)


def ours(numbers, positions, cell, cutoff):
    import _orbiquant_core as oq
    import numpy as np

    return oq.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), cutoff)


def vesin_pairs(positions, cell, cutoff):
    from vesin import NeighborList

    return NeighborList(cutoff=cutoff, full_list=True).compute(points=positions, box=cell, periodic=True,
                                                              quantities="ijSD")


def matscipy_pairs(positions, cell, cutoff):
    from matscipy.neighbours import neighbour_list

    return neighbour_list("ijSD", positions=positions, cell=cell, pbc=[True, True, True], cutoff=cutoff)


def canonical(i, j, shifts, vectors):
    """Pairs sorted by (i, j, shift), for comparing sets."""
    import numpy as np

    keys = np.column_stack([i, j, shifts]).astype(np.int64)
    order = np.lexsort(keys.T[::-1])
    return keys[order], np.asarray(vectors)[order]


def same_pairs(a, b):
    import numpy as np

    return a[0].shape == b[0].shape and np.array_equal(a[0], b[0]) and np.allclose(a[1], b[1], rtol=0, atol=1e-12)


def compare(names, repeat):
    import numpy as np

    rows = []
    for name in names:
        reps, cutoff = CASES[name]
        numbers, positions, cell = structure(reps)
        graph = ours(numbers, positions, cell, cutoff)
        offsets, j, shifts, vectors, _ = graph
        i = np.repeat(np.arange(len(numbers)), np.diff(offsets))
        real = ~((i == j) & np.all(shifts == 0, axis=1))
        reference = canonical(i[real], j[real], shifts[real], vectors[real])
        row = {"case": name, "atoms": len(numbers), "cutoff": cutoff, "pairs": int(real.sum())}
        row["ours"] = best_of(lambda: ours(numbers, positions, cell, cutoff), repeat)
        for label, fn in (("vesin", vesin_pairs), ("matscipy", matscipy_pairs)):
            result = fn(positions, cell, cutoff)
            row[label + "_match"] = same_pairs(canonical(*result), reference)
            row[label] = best_of(lambda: fn(positions, cell, cutoff), repeat)
        rows.append(row)
    return rows


def threads_child(repeat):
    numbers, positions, cell = structure(12)
    return {"seconds": best_of(lambda: ours(numbers, positions, cell, 6.0), repeat)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--child", choices=["compare", "threads"])
    args = parser.parse_args()
    if args.child == "compare":
        print(json.dumps(compare(args.cases.split(","), args.repeat)))
        return
    if args.child == "threads":
        print(json.dumps(threads_child(args.repeat)))
        return

    def child(kind, threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=os.pathsep.join(sys.path))
        command = [sys.executable, __file__, "--child", kind, "--repeat", str(args.repeat), "--cases", args.cases]
        return json.loads(subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout)

    print("one thread, best of the repeats (ms); pairs exclude the self entries")
    print(f"{'case':10s} {'atoms':>7s} {'cutoff':>6s} {'pairs':>10s} {'this':>9s} {'vesin':>9s} {'matscipy':>9s}"
          f" {'ns/pair':>8s} {'lead':>6s}")
    for r in child("compare", 1):
        best_other = min(r["vesin"], r["matscipy"])
        flags = "" if r["vesin_match"] and r["matscipy_match"] else "  MISMATCH"
        print(f"{r['case']:10s} {r['atoms']:7d} {r['cutoff']:6.1f} {r['pairs']:10d} {r['ours'] * 1e3:9.3f}"
              f" {r['vesin'] * 1e3:9.3f} {r['matscipy'] * 1e3:9.3f} {r['ours'] / r['pairs'] * 1e9:8.1f}"
              f" {best_other / r['ours']:6.2f}{flags}")
    print("\n13,824-atom Si, 6 A, by thread count (OMP_NUM_THREADS, fresh process each)")
    base = None
    for t in (int(x) for x in args.threads.split(",")):
        s = child("threads", t)["seconds"]
        base = base or s
        print(f"  threads {t:2d}: {s * 1e3:8.2f} ms  speed-up {base / s:5.2f}")


if __name__ == "__main__":
    main()
