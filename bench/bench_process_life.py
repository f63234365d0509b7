"""The module through a process's life, as figures: CPU binding settings, CPU masks, forked
children, interpreter exit during a call, controls shared by concurrent calls, and the thread
count of many calling threads. One build (--build DIR, a folder holding _orbiquant_core*.so;
default: the installed module).

    python bench/bench_process_life.py [--build DIR] [--mode binding,mask,fork,exit,storm,threads]
        [--runs 20] [--rounds 200] [--repeat 5]

Modes:
    binding   build_neighbor_graph, one 13,824-atom Si cell at 6 A, on 1 and 8 threads
              (OMP_NUM_THREADS) with no binding and with OMP_PROC_BIND=close OMP_PLACES=cores,
              spread and true: the best of --repeat calls, t1/t8 (target >= 3 on an idle
              machine).
    mask      the same cell under a mask of CPUs 0-3 (os.sched_setaffinity before the import, as
              taskset does): t1/t4 (target >= 2.5), and whether any thread ran outside the mask.
    fork      --runs children forked while another thread of the parent computes with the
              calculator they then use: how many returned the parent's rows within 5 s; and a
              forked child's call on the 13,824-atom cell: its CPU time over wall time (> 1.5).
    exit      --runs processes per case whose main thread ends while a daemon thread computes
              (calculator and function, default team and one thread): how many exited 0.
    storm     --rounds rounds of two SOAP calls on one control beside a cancel/reset storm: calls
              that returned rows other than a clean call's (target 0), and how many were cancelled.
    threads   32 Python threads each calling SOAP with num_threads 8: the most threads the
              process held beside the budget, and the count 2 s after they end against before.

Every mode prints a header with its arguments, the 1-minute load and the widest SIMD path.
"""

import argparse
import os
import subprocess
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
sys.path.insert(0, HERE)
from harness import widest_simd_path  # noqa: E402


def load():
    return os.getloadavg()[0]


def header(mode, **args):
    print(f"== {mode}: " + ", ".join(f"{k} {v}" for k, v in args.items()) +
          f"; load {load():.2f}; widest SIMD path {widest_simd_path()}", flush=True)


def python(build, script, env=None, timeout=600):
    paths = [p for p in (build, TESTS, HERE) if p]
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")]),
                OPENBLAS_NUM_THREADS="1")
    for key in ("OMP_PROC_BIND", "OMP_PLACES", "OMP_NUM_THREADS"):
        full.pop(key, None)
    full.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          env=full, timeout=timeout)


GRAPH = """
    import os, time
    {before}
    import numpy as np
    import _orbiquant_core as core
    from structures import diamond_supercell
    positions, cell = diamond_supercell(12)
    numbers = np.full(len(positions), 14, np.int32)
    allowed = os.sched_getaffinity(0)
    best = 1e9
    for _ in range({repeat} + 1):
        t0 = time.perf_counter()
        core.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), 6.0)
        best = min(best, time.perf_counter() - t0)
    outside = sum(os.sched_getaffinity(int(t)) - allowed != set() for t in os.listdir("/proc/self/task"))
    print(best, outside)
"""


def graph_time(build, repeat, env, before=""):
    result = python(build, GRAPH.format(repeat=repeat, before=before), env)
    if result.returncode != 0:
        raise RuntimeError(result.stderr[-2000:])
    best, outside = result.stdout.split()
    return float(best), int(outside)


def binding(build, repeat):
    header("binding", case="build_neighbor_graph 13,824 Si atoms 6 A", repeat=repeat)
    print(f"{'setting':34} {'1 thread ms':>11} {'8 threads ms':>12} {'t1/t8':>6} {'load':>5}")
    for label, env in [("none", {}), ("OMP_PROC_BIND=close OMP_PLACES=cores", {"OMP_PROC_BIND": "close",
                                                                                "OMP_PLACES": "cores"}),
                       ("OMP_PROC_BIND=spread", {"OMP_PROC_BIND": "spread"}),
                       ("OMP_PROC_BIND=true", {"OMP_PROC_BIND": "true"})]:
        one, _ = graph_time(build, repeat, dict(env, OMP_NUM_THREADS="1"))
        eight, _ = graph_time(build, repeat, dict(env, OMP_NUM_THREADS="8"))
        print(f"{label:34} {1e3 * one:11.1f} {1e3 * eight:12.1f} {one / eight:6.2f} {load():5.2f}", flush=True)
    print()


def mask(build, repeat):
    header("mask", case="build_neighbor_graph 13,824 Si atoms 6 A", mask="CPUs 0-3", repeat=repeat)
    before = "os.sched_setaffinity(0, {0, 1, 2, 3})"
    one, out1 = graph_time(build, repeat, {"OMP_NUM_THREADS": "1"}, before)
    four, out4 = graph_time(build, repeat, {"OMP_NUM_THREADS": "4"}, before)
    print(f"1 thread {1e3 * one:.1f} ms, 4 threads {1e3 * four:.1f} ms, t1/t4 {one / four:.2f}; "
          f"threads outside the mask: {out1 + out4}; load {load():.2f}\n", flush=True)


FORK_HELD = """
    import os, threading, time
    import numpy as np
    import _orbiquant_core as core
    from test_process_life import batch_of, soap_calculator
    calculator = soap_calculator()
    small = batch_of(2)
    expected = calculator.compute(*small)
    big = batch_of(300)
    control = core.ComputeControl()
    def hold():
        try:
            calculator.compute(*big, control=control)
        except core.CancelledError:
            pass
    worker = threading.Thread(target=hold)
    worker.start()
    while control.completed() == 0:
        time.sleep(0.0005)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        ok = np.array_equal(calculator.compute(*small), expected)
        os.write(write, b"1" if ok else b"0")
        os._exit(0)
    control.cancel()
    worker.join()
    deadline = time.monotonic() + 5
    done = False
    while time.monotonic() < deadline:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            done = True
            break
        time.sleep(0.005)
    if not done:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    print(int(done and os.read(read, 1) == b"1"))
"""

FORK_CORES = """
    import os, time
    import numpy as np
    import _orbiquant_core as core
    from structures import diamond_supercell
    positions, cell = diamond_supercell(12)
    numbers = np.full(len(positions), 14, np.int32)
    pbc = np.ones(3, np.int32)
    parent = core.build_neighbor_graph(numbers, positions, cell, pbc, 6.0)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        best = None
        for _ in range(3):
            w0, c0 = time.perf_counter(), time.process_time()
            rows = core.build_neighbor_graph(numbers, positions, cell, pbc, 6.0)
            w, c = time.perf_counter() - w0, time.process_time() - c0
            best = (w, c) if best is None or w < best[0] else best
        same = all(np.array_equal(a, b) for a, b in zip(rows, parent))
        os.write(write, b"%f %f %d" % (best[0], best[1], same))
        os._exit(0)
    os.waitpid(pid, 0)
    print(os.read(read, 100).decode())
"""


def fork(build, runs):
    header("fork", runs=runs)
    ok = sum(int(python(build, FORK_HELD).stdout.strip() or 0) for _ in range(runs))
    print(f"children with the held calculator that returned the parent's rows within 5 s: {ok} of {runs}")
    wall, cpu, same = python(build, FORK_CORES, {"OMP_NUM_THREADS": "8"}).stdout.split()
    print(f"forked child, 13,824-atom graph at 6 A: wall {1e3 * float(wall):.1f} ms, CPU {1e3 * float(cpu):.1f} ms, "
          f"CPU/wall {float(cpu) / float(wall):.2f}, the parent's rows: {same == '1'}; load {load():.2f}\n", flush=True)


EXIT = """
    import threading, time
    import _orbiquant_core as core
    from test_process_life import batch_of, soap_calculator
    b = batch_of(40)
    calculator = soap_calculator()
    def loop():
        while True:
            {call}
    threading.Thread(target=loop, daemon=True).start()
    time.sleep({delay})
"""


def exit_mode(build, runs):
    header("exit", runs=runs)
    calls = {"calculator": "calculator.compute(*b, num_threads={t})",
             "function": "core.compute_featomic_sorted_distances(*b, species=[14], cutoff=4.0, max_neighbors=8, "
                         "num_threads={t})"}
    for kind, call in calls.items():
        for threads, label in ((0, "default team"), (1, "one thread")):
            codes = [python(build, EXIT.format(call=call.format(t=threads), delay=0.02 + 0.5 * k / runs)).returncode
                     for k in range(runs)]
            print(f"{kind:10} {label:12}: {codes.count(0)} of {runs} exited 0 (others: {sorted(set(codes) - {0})})",
                  flush=True)
    print()


STORM = """
    import threading
    import numpy as np
    import _orbiquant_core as core
    from test_process_life import batch_of, soap_calculator
    b = batch_of(27, (3, 3, 3))
    calculators = [soap_calculator(), soap_calculator()]
    clean = calculators[0].compute(*b)
    control = core.ComputeControl()
    stop = threading.Event()
    counts = {{"wrong": 0, "cancelled": 0, "rows": 0}}
    def storm():
        rng = np.random.default_rng(0)
        while not stop.is_set():
            control.cancel() if rng.random() < 0.5 else control.reset(0)
            stop.wait(float(rng.uniform(0, 0.03)))
    def run(calculator):
        for _ in range({rounds}):
            try:
                rows = calculator.compute(*b, control=control)
            except core.CancelledError:
                counts["cancelled"] += 1
                continue
            counts["rows"] += 1
            counts["wrong"] += int(not np.array_equal(rows, clean))
    s = threading.Thread(target=storm)
    s.start()
    callers = [threading.Thread(target=run, args=(c,)) for c in calculators]
    for t in callers: t.start()
    for t in callers: t.join()
    stop.set(); s.join()
    print(counts["wrong"], counts["cancelled"], counts["rows"])
"""


def storm(build, rounds):
    header("storm", rounds=rounds, case="two SoapCalculator calls on one control, 27 cells of 216 atoms")
    wrong, cancelled, rows = python(build, STORM.format(rounds=rounds)).stdout.split()
    print(f"calls with wrong rows: {wrong}; cancelled: {cancelled}; returned the clean rows: {rows}; "
          f"load {load():.2f}\n", flush=True)


THREADS = """
    import os, threading, time
    import _orbiquant_core as core
    from test_process_life import batch_of, soap_calculator
    count = lambda: len(os.listdir("/proc/self/task"))
    b = batch_of(64)
    before = count()
    most = [0]
    done = threading.Event()
    def watch():
        while not done.is_set():
            most[0] = max(most[0], count())
            time.sleep(0.001)
    def call():
        c = soap_calculator()
        for _ in range(3):
            c.compute(*b, num_threads=8)
    w = threading.Thread(target=watch); w.start()
    ts = [threading.Thread(target=call) for _ in range(32)]
    for t in ts: t.start()
    for t in ts: t.join()
    done.set(); w.join()
    time.sleep(2.0)
    print(before, most[0], count())
"""


def threads(build):
    header("threads", callers=32, num_threads=8)
    before, most, after = map(int, python(build, THREADS).stdout.split())
    budget = max(8, 2 * os.cpu_count())
    print(f"threads before {before}; most while the 32 callers ran {most} (callers 32 + watcher 1 + worker budget "
          f"{budget} = {before + 33 + budget} at most); 2 s after they ended {after}; load {load():.2f}\n", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=None)
    parser.add_argument("--mode", default="binding,mask,fork,exit,storm,threads")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build) if args.build else None
    for mode in args.mode.split(","):
        if mode == "binding":
            binding(build, args.repeat)
        elif mode == "mask":
            mask(build, args.repeat)
        elif mode == "fork":
            fork(build, args.runs)
        elif mode == "exit":
            exit_mode(build, args.runs)
        elif mode == "storm":
            storm(build, args.rounds)
        elif mode == "threads":
            threads(build)
        else:
            parser.error(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
