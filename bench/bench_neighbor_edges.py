"""Neighbour search at the edges, each case in a fresh process: time and peak resident memory
(VmHWM) of build_neighbor_graph on one atom in a thin cell (np.diag([5, 5, t]), cutoff 3) and
on 97,336 silicon atoms at 4 angstrom with one atom moved far along c (an unwrapped frame),
against the same structure wrapped.

    python bench/bench_neighbor_edges.py [--path DIR_WITH_MODULE] [--threads 4]
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CASE = """
import json, sys, time
sys.path.insert(0, {here!r})
import numpy as np
import _orbiquant_core as core
from structures import diamond_supercell
kind, value = sys.argv[1], float(sys.argv[2])
if kind == "thin":
    args = (np.ones(1, np.int32), np.zeros((1, 3)), np.diag([5.0, 5.0, value]), np.ones(3, np.int32), 3.0)
else:
    positions, cell = diamond_supercell(23, seed=1)
    positions[5, 2] += value
    args = (np.full(len(positions), 14, np.int32), positions, cell, np.ones(3, np.int32), 4.0)
start = time.perf_counter()
graph = core.build_neighbor_graph(*args)
seconds = time.perf_counter() - start
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
print(json.dumps(dict(pairs=len(graph[1]), seconds=seconds, peak_mb=peak / 2**20,
                      result_mb=sum(a.nbytes for a in graph) / 2**20)))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--path", default=None, help="directory holding the module (default: installed)")
    parser.add_argument("--threads", default="4")
    args = parser.parse_args()
    env = dict(os.environ, OMP_NUM_THREADS=args.threads)
    if args.path:
        env["PYTHONPATH"] = args.path
    for kind, value in (("thin", 1e-4), ("thin", 1e-6), ("far", 0.0), ("far", -1e4), ("far", -1e5)):
        done = subprocess.run([sys.executable, "-c", CASE.format(here=HERE), kind, str(value)], env=env,
                              capture_output=True, text=True)
        result = json.loads(done.stdout) if done.returncode == 0 else {"error": done.stderr.strip()[-200:]}
        print(f"{kind} {value:g}: {result}")


if __name__ == "__main__":
    main()
