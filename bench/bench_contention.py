"""Calls on a shared machine and in process pools, two builds of the module side by side in one
run. --old DIR and --new DIR are folders holding a built _orbiquant_core*.so; every measuring
process puts its folder first on sys.path and PYTHONPATH (and checks that the module it loaded
came from there). Either may be left out: then there is one column per figure.

    python bench/bench_contention.py --old /work/old-build --new DIR [--mode busy,pool]
        [--cases graph,soap64] [--repeat 6] [--processes 3] [--quick]

Cases (silicon throughout, rattled diamond cells of bench/structures.py):
    graph     build_neighbor_graph, one 13,824-atom cell, cutoff 5 A
    soap1     SoapCalculator, that cell, n_max 6, l_max 4, r_cut 4.5, the rest as bench_soap.py
    soap64    SoapCalculator, the bench_soap.py workload: 64 cells of 216 atoms, its silicon options
    acsf64    AcsfCalculator, 64 cells of 216 atoms, the default options (G1, r_cut 6)
    nlist     compute_featomic_neighbor_list, the 13,824-atom cell, 5 A
    pairexp   compute_featomic_spherical_by_pair, the 13,824-atom cell, the bench_featomic.py
              parameters (cutoff 5, density width 0.3, max_radial 6, max_angular 4)
    mtp       MtpCalculator from options (rank 4, radial basis 8, cutoff 5, as bench_mtp.py),
              one 8,000-atom cell
    graph64   build_neighbor_graph, one 64-atom cell, 5 A                  (short, idle mode)
    soap8     SoapCalculator, 8 cells of 64 atoms, the soap64 options      (short, idle mode)
    acsf8     AcsfCalculator, 8 cells of 64 atoms, the acsf64 options      (short, idle mode)

Every figure is the best of --repeat calls after one warm-up (--short-repeat for the short
cases), in milliseconds, each case x build x team in a fresh process, with NumPy's BLAS on one
thread; outside the pool mode, the median of --processes (3) such processes. The team is num_threads for the calculators and OMP_NUM_THREADS for the functions that
have no num_threads (the calculators get both).

Modes (--mode, a comma list; default all of them, in this order):
    busy        --busy N (3) processes spin on the CPU while cases 1-7 run at each team of
                --threads (1,8); per build the times and t1/tN. The spinners are ended by
                their process ids when the mode is done, or when this script ends any other way.
    saturated   the same with --saturated-busy N (all cores) spinners and the teams of
                --saturated-threads (1,2,4,8): t1/tN < 1 means the team is slower than one thread.
    pool        a spawn-context multiprocessing pool of --workers N (4) processes of one build;
                every worker repeats the same call, --pool-calls calls a round, the rounds
                started together behind a barrier; the per-call time is the workers' mean of a
                round, the best of --pool-rounds rounds. Once with one thread a worker
                (OMP_NUM_THREADS=1, num_threads 1), once with the default team (no
                OMP_NUM_THREADS, num_threads 0); the ratio default/one thread should stay <= 1.3.
                Cases graph, soap64, acsf64.
    forkpool    the same with a fork-context pool, forked after the parent has run the call on
                its own team (as a data loader forked from a busy process would be).
    idle        no spinners: graph64, soap8, acsf8 and graph at the largest team of --threads;
                new/old should stay <= 1.15.
    efficiency  soap64 at 1 and --efficiency-team (4) threads: t1 / (4 t4) should stay >= 0.8.

Each mode prints a header line with its arguments and the 1-minute load, then a table; the
load is read again at the start and the end of each row. Builds run interleaved (old, new,
old, new, ...) so that a drift in the load reaches both alike. A measuring process that fails
or runs past --timeout seconds shows as "err" in its cell, its message below the table.
--quick takes a few calls of everything, for a smoke run.
"""

import argparse
import atexit
import json
import os
import signal
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import widest_simd_path  # noqa: E402

BIG = ["graph", "soap1", "soap64", "acsf64", "nlist", "pairexp", "mtp"]
SHORT = ["graph64", "soap8", "acsf8"]
IDLE = ["graph64", "soap8", "acsf8", "graph"]
POOL = ["graph", "soap64", "acsf64"]
ALL_MODES = ["busy", "saturated", "pool", "forkpool", "idle", "efficiency"]


# ---------------------------------------------------------------------------------------------
# Measuring processes


def load_build(build):
    """Imports the module of `build` (and the benchmark helpers) with the OpenMP environment as
    the parent set it: bench_soap fills in OMP_NUM_THREADS on import, which would change the
    default team."""
    sys.path.insert(0, build)
    sys.path.insert(1, HERE)
    had = os.environ.get("OMP_NUM_THREADS")
    import bench_soap  # noqa: F401
    if had is None:
        os.environ.pop("OMP_NUM_THREADS", None)
    else:
        os.environ["OMP_NUM_THREADS"] = had
    import _orbiquant_core as oq
    if os.path.dirname(os.path.realpath(oq.__file__)) != os.path.realpath(build):
        raise RuntimeError(f"loaded {oq.__file__}, not the build in {build}")
    return oq


def make_call(oq, case, team):
    """The call of a case, with `team` as num_threads where the call has one (0: the default)."""
    import numpy as np

    import bench_soap
    from structures import batch_of, diamond_supercell

    def silicon(reps, count=1):
        cells = []
        for seed in range(count):
            positions, cell = diamond_supercell(reps, seed=seed)
            cells.append((np.full(len(positions), 14, dtype=np.int32), positions, cell))
        return cells

    def graph(reps):
        (numbers, positions, cell), = silicon(reps)
        pbc = np.ones(3, dtype=np.int32)
        return lambda: oq.build_neighbor_graph(numbers, positions, cell, pbc, 5.0)

    def soap(batch, **fields):
        calc = oq.SoapCalculator(bench_soap.options(oq, [14], team, **dict(bench_soap.SILICON, **fields)))
        return lambda: calc.compute(*batch)

    def acsf(batch):
        # The default functions (G1 only, r_cut 6): the cheapest rows, where threads pay least.
        o = oq.AcsfOptions()
        o.species = [14]
        o.num_threads = team
        calc = oq.AcsfCalculator(o)
        return lambda: calc.compute(*batch)

    if case == "graph":
        return graph(12)
    if case == "graph64":
        return graph(2)
    if case == "soap1":
        return soap(batch_of(silicon(12)), n_max=6, l_max=4, r_cut=4.5)
    if case == "soap64":
        return soap(bench_soap.silicon(64))
    if case == "soap8":
        return soap(batch_of(silicon(2, 8)))
    if case == "acsf64":
        return acsf(batch_of(silicon(3, 64)))
    if case == "acsf8":
        return acsf(batch_of(silicon(2, 8)))
    if case == "nlist":
        batch = batch_of(silicon(12))
        return lambda: oq.compute_featomic_neighbor_list(*batch, 5.0)
    if case == "pairexp":
        batch = batch_of(silicon(12))
        return lambda: oq.compute_featomic_spherical_by_pair(*batch, [14], cutoff=5.0, density_width=0.3, max_radial=6,
                                                             max_angular=4, num_threads=team)
    if case == "mtp":
        # The options path of bench_mtp.py, on one 10 x 10 x 10 cell.
        o = oq.MtpOptions()
        o.species = [14]
        o.max_dist = 5.0
        o.max_rank = 4
        o.radial_basis_size = 8
        o.num_threads = team
        calc = oq.MtpCalculator(o)
        batch = batch_of(silicon(10))
        return lambda: calc.compute(*batch)
    raise ValueError(f"unknown case {case!r}")


def child(spec):
    """One case of one build at one team: the best wall ms and its CPU ms, as JSON."""
    from harness import best_wall_and_cpu

    oq = load_build(spec["build"])
    call = make_call(oq, spec["case"], spec["team"])
    wall, cpu = best_wall_and_cpu(call, spec["repeat"])
    return {"ms": 1e3 * wall, "cpu_ms": 1e3 * cpu}


_pool_barrier = None


def _pool_init(barrier, build):
    global _pool_barrier
    _pool_barrier = barrier
    load_build(build)


def _pool_worker(spec):
    """In a pool worker: the per-call seconds of each round, every round started together."""
    import _orbiquant_core as oq

    call = make_call(oq, spec["case"], spec["team"])
    call()  # warm-up
    rounds = []
    for _ in range(spec["rounds"]):
        _pool_barrier.wait(timeout=spec["timeout"])
        t0 = time.perf_counter()
        for _ in range(spec["calls"]):
            call()
        rounds.append((time.perf_counter() - t0) / spec["calls"])
    return rounds


def pool_child(spec):
    """A pool (spec["start"]: spawn or fork) of spec["workers"] workers of one build; the
    per-call ms of the best round (the workers' mean), and the slowest worker's in that round."""
    import multiprocessing as mp

    oq = load_build(spec["build"])
    start = spec.get("start", "spawn")
    if start == "fork":
        make_call(oq, spec["case"], spec["team"])()  # the parent's team has started
    ctx = mp.get_context(start)
    workers = spec["workers"]
    barrier = ctx.Barrier(workers)
    with ctx.Pool(workers, initializer=_pool_init, initargs=(barrier, spec["build"])) as pool:
        # A worker waits at the barrier with its task, so the tasks land on distinct workers.
        per_worker = pool.map(_pool_worker, [spec] * workers, chunksize=1)
    means = [sum(w[r] for w in per_worker) / workers for r in range(spec["rounds"])]
    best = min(range(spec["rounds"]), key=lambda r: means[r])
    return {"ms": 1e3 * means[best], "slowest_ms": 1e3 * max(w[best] for w in per_worker)}


def child_main(kind, text):
    spec = json.loads(text)
    try:
        result = pool_child(spec) if kind == "pool" else child(spec)
    except BaseException as error:  # reported to the parent, which carries on
        traceback.print_exc()
        result = {"error": f"{type(error).__name__}: {error}".splitlines()[0][:200]}
    sys.stdout.flush()
    print(json.dumps(result), flush=True)


# ---------------------------------------------------------------------------------------------
# The parent


class Spinners:
    """Background processes that spin on the CPU, ended by their process ids. Each also stops
    by itself once its parent is gone, should this script be killed outright."""

    CODE = "import os\np = os.getppid()\nwhile os.getppid() == p:\n    for _ in range(10**6): pass\n"

    def __init__(self):
        self.procs = []
        atexit.register(self.stop)

    def start(self, n):
        for _ in range(n):
            self.procs.append(subprocess.Popen([sys.executable, "-c", self.CODE], stdin=subprocess.DEVNULL))

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


SPINNERS = Spinners()


def load():
    return os.getloadavg()[0]


def run_child(kind, spec, env_team, timeout):
    """A fresh process for one measurement; env_team None leaves OMP_NUM_THREADS out."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("OMP_NUM_THREADS", None)
    if env_team is not None:
        env["OMP_NUM_THREADS"] = str(env_team)
    env["PYTHONPATH"] = os.pathsep.join([spec["build"], HERE] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    spec = dict(spec, timeout=timeout)
    # Its own session, so that on a timeout its pool workers go with it (by its group id).
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), f"--{kind}-child", json.dumps(spec)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return {"error": f"timed out after {timeout:g} s"}
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    lines = [line for line in out.splitlines() if line.strip()]
    try:
        result = json.loads(lines[-1])
    except (IndexError, ValueError):
        tail = [line for line in err.splitlines() if line.strip()]
        result = {"error": f"exit code {proc.returncode}: " + (tail[-1] if tail else "no output")}
    return result


PROCESSES = [3]  # fresh processes per measurement (--processes)


def measured(spec, env_team, timeout):
    """The median over PROCESSES[0] fresh processes of each one's best call: one process alone
    can be unlucky with its cores on a busy machine."""
    results = [run_child("time", spec, env_team, timeout) for _ in range(PROCESSES[0])]
    good = sorted(r["ms"] for r in results if "error" not in r)
    if len(good) < len(results):
        return next(r for r in results if "error" in r)
    return {"ms": good[len(good) // 2]}


class Table:
    """Plain aligned columns, a row printed as soon as it is measured; failures listed below."""

    def __init__(self, columns):
        self.columns = [(title, max(width, len(title))) for title, width in columns]
        self.notes = []
        print("  ".join(title.rjust(width) if i else title.ljust(width)
                        for i, (title, width) in enumerate(self.columns)))

    def cell(self, result, label):
        """The ms of a result, or None with a note."""
        if "error" in result:
            self.notes.append(f"  {label}: {result['error']}")
            return None
        return result["ms"]

    def row(self, values):
        cells = []
        for i, (value, (_, width)) in enumerate(zip(values, self.columns)):
            if isinstance(value, str):
                text = value
            elif value is None:
                text = "err"
            elif isinstance(value, tuple):  # (number, format)
                text = "err" if value[0] is None else format(value[0], value[1])
            else:
                text = f"{value:.2f}"
            cells.append(text.ljust(width) if i == 0 else text.rjust(width))
        print("  ".join(cells), flush=True)

    def end(self):
        for note in self.notes:
            print(note)
        print(flush=True)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def header(mode, builds, **args):
    print(f"== {mode}: " + ", ".join(f"{k} {v}" for k, v in args.items()) +
          f"; load {load():.2f}; widest SIMD path {widest_simd_path()}; builds " + ", ".join(f"{label} = {path}" for label, path in builds), flush=True)


def team_table(mode, builds, cases, teams, busy, repeat, timeout, metric="ratio", **extra):
    """Per case, for each build the ms at each team and t1/tN (or t1 / (N tN) as the
    efficiency), the builds interleaved, with busy spinners while the mode runs."""
    header(mode, builds, cases=",".join(cases), teams=",".join(map(str, teams)), busy=busy, repeat=repeat, **extra)
    name = f"t{teams[0]}/t{{}}" if metric == "ratio" else "eff{}"
    columns = [("case", 7)]
    for label, _ in builds:
        columns += [(f"{label} t{t}", 8) for t in teams]
        columns += [(f"{label} " + name.format(t), 9) for t in teams[1:]]
    columns += [("load0", 5), ("load1", 5)]
    SPINNERS.start(busy)
    try:
        if busy:
            time.sleep(1.0)  # let them take their cores
        print("times in ms; " + ("tN: team of N" if metric == "ratio" else "effN: t1 / (N tN)"))
        table = Table(columns)
        for case in cases:
            load0 = load()
            ms = {}
            for t in teams:
                for label, path in builds:
                    spec = {"build": path, "case": case, "team": t, "repeat": repeat}
                    ms[label, t] = table.cell(measured(spec, t, timeout), f"{case} {label} team {t}")
            row = [case]
            for label, _ in builds:
                row += [(ms[label, t], ".1f") for t in teams]
                if metric == "ratio":
                    row += [(ratio(ms[label, teams[0]], ms[label, t]), ".2f") for t in teams[1:]]
                else:
                    row += [(ratio(ms[label, teams[0]], None if ms[label, t] is None else t / teams[0] * ms[label, t]),
                             ".2f") for t in teams[1:]]
            table.row(row + [(load0, ".2f"), (load(), ".2f")])
        table.end()
    finally:
        SPINNERS.stop()


def idle_table(builds, cases, team, repeat, short_repeat, timeout):
    header("idle", builds, cases=",".join(cases), team=team, repeat=repeat, short_repeat=short_repeat)
    columns = [("case", 7)] + [(f"{label} ms", 9) for label, _ in builds]
    if len(builds) == 2:
        columns.append(("new/old", 8))
    table = Table(columns + [("load0", 5), ("load1", 5)])
    for case in cases:
        load0 = load()
        ms = {}
        for label, path in builds:
            spec = {"build": path, "case": case, "team": team, "repeat": short_repeat if case in SHORT else repeat}
            ms[label] = table.cell(measured(spec, team, timeout), f"{case} {label}")
        row = [case] + [(ms[label], ".3f") for label, _ in builds]
        if len(builds) == 2:
            row.append((ratio(ms[builds[1][0]], ms[builds[0][0]]), ".3f"))
        table.row(row + [(load0, ".2f"), (load(), ".2f")])
    table.end()


def pool_table(builds, cases, workers, calls, rounds, timeout, start="spawn"):
    header("pool" if start == "spawn" else "forkpool", builds, cases=",".join(cases), workers=workers, calls=calls,
           rounds=rounds, start=start)
    print("per-call ms (the workers' mean in the best round); 1th: one thread a worker, dflt: the default team")
    columns = [("case", 7)]
    for label, _ in builds:
        columns += [(f"{label} 1th", 8), (f"{label} dflt", 8), (f"{label} d/1", 7)]
    table = Table(columns + [("load0", 5), ("load1", 5)])
    for case in cases:
        load0 = load()
        ms = {}
        for team, env_team in ((1, 1), (0, None)):
            for label, path in builds:
                spec = {"build": path, "case": case, "team": team, "workers": workers, "calls": calls,
                        "rounds": rounds, "start": start}
                ms[label, team] = table.cell(run_child("pool", spec, env_team, timeout),
                                             f"{case} {label} {'one thread' if team else 'default team'}")
        row = [case]
        for label, _ in builds:
            row += [(ms[label, 1], ".1f"), (ms[label, 0], ".1f"), (ratio(ms[label, 0], ms[label, 1]), ".2f")]
        table.row(row + [(load0, ".2f"), (load(), ".2f")])
    table.end()


def main():
    parser = argparse.ArgumentParser(description="Calls on a shared machine and in process pools, two builds.")
    parser.add_argument("--old", help="folder with the old build's _orbiquant_core*.so")
    parser.add_argument("--new", help="folder with the new build's _orbiquant_core*.so")
    parser.add_argument("--mode", default=",".join(ALL_MODES))
    parser.add_argument("--cases", default=None, help="a comma list of case names (default: each mode's own)")
    parser.add_argument("--repeat", type=int, default=6)
    parser.add_argument("--short-repeat", type=int, default=200)
    parser.add_argument("--busy", type=int, default=3)
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--saturated-busy", type=int, default=os.cpu_count())
    parser.add_argument("--saturated-threads", default="1,2,4,8")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--pool-calls", type=int, default=3)
    parser.add_argument("--pool-rounds", type=int, default=3)
    parser.add_argument("--efficiency-team", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=300.0)
    parser.add_argument("--processes", type=int, default=3,
                        help="fresh processes per timed value, the median of their best calls")
    parser.add_argument("--quick", action="store_true", help="a few calls of everything")
    parser.add_argument("--time-child", help=argparse.SUPPRESS)
    parser.add_argument("--pool-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.time_child:
        return child_main("time", args.time_child)
    if args.pool_child:
        return child_main("pool", args.pool_child)

    builds = [(label, os.path.abspath(path)) for label, path in (("old", args.old), ("new", args.new)) if path]
    if not builds:
        parser.error("give --old DIR, --new DIR or both")
    for _, path in builds:
        if not any(f.startswith("_orbiquant_core") and f.endswith(".so") for f in os.listdir(path)):
            parser.error(f"no _orbiquant_core*.so in {path}")
    modes = args.mode.split(",")
    unknown = [m for m in modes if m not in ALL_MODES]
    if unknown:
        parser.error(f"unknown modes {unknown}; choose from {ALL_MODES}")
    known = BIG + SHORT
    chosen = args.cases.split(",") if args.cases else None
    if chosen and [c for c in chosen if c not in known]:
        parser.error(f"unknown cases {[c for c in chosen if c not in known]}; choose from {known}")
    if args.quick:
        args.repeat, args.short_repeat, args.pool_calls, args.pool_rounds, args.processes = 2, 20, 1, 2, 1
    PROCESSES[0] = max(1, args.processes)

    def pick(default):
        return [c for c in default if c in chosen] if chosen else default

    # Ended by their ids on a SIGTERM or SIGINT too: both run the finally blocks and atexit.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    threads = [int(t) for t in args.threads.split(",")]
    for mode in modes:
        if mode == "busy" and pick(BIG):
            team_table("busy", builds, pick(BIG), threads, args.busy, args.repeat, args.timeout)
        elif mode == "saturated" and pick(BIG):
            team_table("saturated", builds, pick(BIG), [int(t) for t in args.saturated_threads.split(",")],
                       args.saturated_busy, args.repeat, args.timeout)
        elif mode == "pool" and pick(POOL):
            pool_table(builds, pick(POOL), args.workers, args.pool_calls, args.pool_rounds, args.timeout)
        elif mode == "forkpool" and pick(POOL):
            pool_table(builds, pick(POOL), args.workers, args.pool_calls, args.pool_rounds, args.timeout, "fork")
        elif mode == "idle" and pick(IDLE):
            idle_table(builds, pick(IDLE), max(threads), args.repeat, args.short_repeat, args.timeout)
        elif mode == "efficiency" and pick(["soap64"]):
            team_table("efficiency", builds, pick(["soap64"]), [1, args.efficiency_team], 0, args.repeat,
                       args.timeout, metric="efficiency")
        else:
            print(f"== {mode}: none of the chosen cases belongs to this mode\n")


if __name__ == "__main__":
    main()
