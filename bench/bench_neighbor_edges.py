"""Neighbour search at the edges, each case in a fresh process, each printed against its reference
as a ratio of wall times:

- thin cells: one atom in np.diag([5, 5, t]) (a slab of one layer, or a cell read in the wrong
  unit), t = 1e-6 at cutoffs 3, 5 and 8 and t = 1e-5 at cutoff 10, through build_neighbor_graph;
  the reference is rattled bulk silicon (97,336 atoms) at the cutoff that gives as many pairs.
  Cutoff 8 (9.6e7 pairs, a 4.6 GB result) runs under an 8 GiB address-space cap, where it must be
  refused at once: its line gives the time to the refusal and the memory grown.
- far atoms: the same 97,336 silicon atoms at 4 angstrom with one atom moved 1e3, 1e4 and 1e5
  angstrom along c (an unwrapped frame), through build_neighbor_graph,
  compute_featomic_neighbor_list, AcsfCalculator and compute_featomic_sorted_distances; the
  reference is the same call on the wrapped structure.
- cancels: the time from ComputeControl.cancel() (from another thread, 30 ms into the call) to
  the call's end, for the thin cells (compute_featomic_neighbor_list) and the far atom at 1e5.

Every case runs at 1 and at 8 threads (OMP_NUM_THREADS, and the call's num_threads where it
has one). The header gives the 1-minute load and the widest SIMD path of the CPU; the load is
printed again beside every line: on a busy machine the ratios say more than the times.

    python bench/bench_neighbor_edges.py [--path DIR_WITH_MODULE] [--threads 1,8] [--only thin,far,cancel]
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CASE = r"""
import json, resource, sys, threading, time
sys.path.insert(0, {here!r})
import numpy as np
import _orbiquant_core as core
from structures import diamond_supercell

spec = json.loads(sys.argv[1])
threads = spec["threads"]
if spec.get("cap_gib"):
    cap = int(spec["cap_gib"]) << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))


def peak_mb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def batch(numbers, positions, cell):
    return (numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, len(numbers)], np.int64))


def structure():
    if spec["kind"] == "thin":
        return np.ones(1, np.int32), np.zeros((1, 3)), np.diag([5.0, 5.0, spec["thickness"]])
    positions, cell = diamond_supercell(23, seed=1)
    positions[5, 2] += spec.get("far", 0.0)
    return np.full(len(positions), 14, np.int32), positions, cell


numbers, positions, cell = structure()
cutoff = spec["cutoff"]
if spec.get("pairs"):  # bulk at the cutoff that gives about as many pairs
    density = len(numbers) / abs(np.linalg.det(cell))
    cutoff = (spec["pairs"] / len(numbers) / (4.0 / 3.0 * np.pi * density)) ** (1.0 / 3.0)


def acsf(control=None):
    o = core.AcsfOptions()
    o.species, o.r_cut, o.n_g2, o.g2_params = [int(numbers[0])], cutoff, 1, [0.5, 0.0]
    o.num_threads = threads
    return core.AcsfCalculator(o).compute(*batch(numbers, positions, cell), control=control)


calls = {{
    "graph": lambda control=None: core.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), cutoff),
    "pairs": lambda control=None: core.compute_featomic_neighbor_list(*batch(numbers, positions, cell), cutoff,
                                                                      control=control),
    "acsf": acsf,
    "sorted": lambda control=None: core.compute_featomic_sorted_distances(
        *batch(numbers, positions, cell), [int(numbers[0])], cutoff, 8, num_threads=threads, control=control),
}}
call = calls[spec["call"]]
out = {{"cutoff": cutoff}}
before = peak_mb()
if spec.get("cancel_after"):
    control = core.ComputeControl()
    ended = {{}}

    def run():
        try:
            call(control)
            ended["how"] = "finished"
        except core.CancelledError:
            ended["how"] = "cancelled"
        except Exception as error:
            ended["how"] = type(error).__name__
        ended["at"] = time.perf_counter()

    worker = threading.Thread(target=run)
    worker.start()
    time.sleep(spec["cancel_after"])
    cancelled = time.perf_counter()
    control.cancel()
    worker.join()
    out.update(end=ended["how"], latency=ended["at"] - cancelled)
else:
    start = time.perf_counter()
    try:
        result = call()
        out["seconds"] = time.perf_counter() - start
        if spec["call"] == "graph":
            out["pairs"] = len(result[1])
        elif spec["call"] == "pairs":
            out["pairs"] = len(result[0])
    except Exception as error:
        out["seconds"] = time.perf_counter() - start
        out["error"] = type(error).__name__ + ": " + str(error)
out["grown_mb"] = peak_mb() - before
print(json.dumps(out))
"""


def widest_simd():
    try:
        flags = next(line.split(":", 1)[1].split() for line in open("/proc/cpuinfo") if line.startswith("flags"))
    except (OSError, StopIteration):
        return "unknown"
    for path, needs in (("avx512", ("avx512f", "avx512vl", "avx512dq")), ("avx2", ("avx2",)), ("avx", ("avx",))):
        if all(f in flags for f in needs):
            return path
    return "generic"


def run(spec, env):
    done = subprocess.run([sys.executable, "-c", CASE.format(here=HERE), json.dumps(spec)], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": done.stderr.strip()[-300:]}
    return json.loads(done.stdout)


def load():
    return os.getloadavg()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--path", default=None, help="directory holding the module (default: installed)")
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--only", default="thin,far,cancel")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    print(f"1-minute load {load():.1f}; widest SIMD path of this CPU: {widest_simd()}; {os.cpu_count()} cores",
          flush=True)
    for threads in (int(t) for t in args.threads.split(",")):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
        if args.path:
            env["PYTHONPATH"] = args.path
        print(f"--- {threads} thread{'s' if threads > 1 else ''}", flush=True)
        if "thin" in parts:
            for thickness, cutoff in ((1e-6, 3.0), (1e-6, 5.0), (1e-6, 8.0), (1e-5, 10.0)):
                spec = dict(kind="thin", thickness=thickness, cutoff=cutoff, call="graph", threads=threads)
                if cutoff == 8.0:
                    got = run(dict(spec, cap_gib=8), env)
                    print(f"thin {thickness:g} cutoff {cutoff:g} under an 8 GiB cap: "
                          f"{got.get('seconds', float('nan')):.3f} s, grown {got.get('grown_mb', float('nan')):.0f} MB: "
                          f"{got.get('error', got.get('pairs'))}  (load {load():.1f})", flush=True)
                    continue
                got = run(spec, env)
                if "pairs" not in got:
                    print(f"thin {thickness:g} cutoff {cutoff:g}: {got}", flush=True)
                    continue
                ref = run(dict(kind="bulk", cutoff=0.0, pairs=got["pairs"], call="graph", threads=threads), env)
                print(f"thin {thickness:g} cutoff {cutoff:g}: {got['pairs']} pairs {got['seconds']:.3f} s "
                      f"(grown {got['grown_mb']:.0f} MB); bulk at {ref['cutoff']:.2f} A, {ref.get('pairs')} pairs "
                      f"{ref.get('seconds', float('nan')):.3f} s: ratio {got['seconds'] / ref['seconds']:.2f}"
                      f"  (load {load():.1f})", flush=True)
        if "far" in parts:
            for call in ("graph", "pairs", "acsf", "sorted"):
                ref = run(dict(kind="far", far=0.0, cutoff=4.0, call=call, threads=threads), env)
                for far in (-1e3, -1e4, -1e5):
                    got = run(dict(kind="far", far=far, cutoff=4.0, call=call, threads=threads), env)
                    if "seconds" not in got or "seconds" not in ref or "error" in got:
                        print(f"far {far:g} {call}: {got} against {ref}", flush=True)
                        continue
                    print(f"far {far:g} {call:6s}: {got['seconds']:.3f} s, wrapped {ref['seconds']:.3f} s: "
                          f"ratio {got['seconds'] / ref['seconds']:.2f}  (load {load():.1f})", flush=True)
        if "cancel" in parts:
            cases = [dict(kind="thin", thickness=1e-6, cutoff=3.0), dict(kind="thin", thickness=1e-6, cutoff=5.0),
                     dict(kind="thin", thickness=1e-5, cutoff=10.0)]
            cases += [dict(kind="far", far=-1e5, cutoff=4.0, call=c) for c in ("pairs", "acsf", "sorted")]
            for case in cases:
                spec = dict(dict(call="pairs"), **case, threads=threads, cancel_after=0.03)
                got = run(spec, env)
                name = (f"thin {case['thickness']:g} cutoff {case['cutoff']:g}" if case["kind"] == "thin"
                        else f"far {case['far']:g}")
                print(f"cancel {name} {spec['call']}: {got.get('end')} {got.get('latency', float('nan')) * 1e3:.1f} ms "
                      f"after cancel()  (load {load():.1f})", flush=True)


if __name__ == "__main__":
    main()
