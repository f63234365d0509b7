"""Neighbour search benchmark, each thread count in a fresh process:
build_neighbor_graph from Python on a rattled 13,824-atom silicon supercell (NumPy arrays
included), and, when the C++ benchmark is built (cmake -DORBIQUANT_BUILD_BENCH=ON, binary
passed with --native), build_neighbor_list on that supercell and on a batch of 2,000
small cells of 2 to 8 atoms (6 angstrom) and on 2,000 rattled 8-atom silicon cells (5 angstrom),
each as one batch and one by one. Cutoff 6 angstrom elsewhere.

    python bench/bench_neighbor_graph.py [--threads 1,2,4,8] [--repeat 20]
        [--native build-bench/neighbor_list_bench]
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(repeat):
    import numpy as np

    sys.path.insert(0, HERE)
    import _orbiquant_core as oq
    from structures import diamond_supercell

    positions, cell = diamond_supercell(12)
    numbers = np.full(len(positions), 14, dtype=np.int32)
    pbc = np.ones(3, dtype=np.int32)
    oq.build_neighbor_graph(numbers, positions, cell, pbc, 6.0)  # warm-up
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        graph = oq.build_neighbor_graph(numbers, positions, cell, pbc, 6.0)
        times.append(time.perf_counter() - t0)
    big = {"atoms": len(numbers), "entries": int(len(graph[1])), "seconds": min(times),
           "median": sorted(times)[len(times) // 2]}

    return {"big": big}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default=None)
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--native", default=None)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.repeat)))
        return
    threads = [int(t) for t in (args.threads or f"1,2,4,{os.cpu_count()}").split(",")]
    rows = {}
    for t in threads:
        env = dict(os.environ, OMP_NUM_THREADS=str(t), PYTHONPATH=os.pathsep.join(sys.path))
        out = subprocess.run([sys.executable, __file__, "--child", "--repeat", str(args.repeat)],
                             env=env, check=True, capture_output=True, text=True).stdout
        rows[t] = json.loads(out)
    def report(label, results):
        base = results[threads[0]]
        print(label)
        for t in threads:
            r = results[t]
            s = r["seconds"]
            print(f"  threads {t:2d}: {s * 1e3:8.2f} ms  {r['atoms'] / s:12.0f} atoms/s  "
                  f"{r['entries'] / s:12.0f} entries/s  speed-up {base['seconds'] / s:5.2f}  "
                  f"efficiency {base['seconds'] / s / t:4.2f}")

    report("build_neighbor_graph, 13,824-atom Si (NumPy result arrays included)", {t: rows[t]["big"] for t in threads})
    if args.native:
        native = {}
        for t in threads:
            out = subprocess.run([args.native, str(t), str(args.repeat)], check=True, capture_output=True,
                                 text=True).stdout
            for line in out.split("\n"):
                if not line:
                    continue
                fields = line.split()
                values = dict(f.split("=") for f in fields[1:])
                native.setdefault(fields[0], {})[t] = {k: float(v) for k, v in values.items()}
        report("build_neighbor_list, 13,824-atom Si", native["silicon_13824"])
        report("build_neighbor_list, batch of 2,000 small cells", native["small_cells_2000"])
        report("build_neighbor_list_into, the same cells one by one, one thread", native["small_cells_2000_each"])
        report("build_neighbor_list, batch of 2,000 rattled 8-atom Si cells, 5 A", native["si8_cells_2000"])
        report("build_neighbor_list_into, the same 8-atom cells one by one, one thread", native["si8_cells_2000_each"])


if __name__ == "__main__":
    main()
