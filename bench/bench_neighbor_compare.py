"""build_neighbor_graph against two independent neighbour-list libraries, vesin and matscipy
(pip install -r bench/requirements.txt; they are benchmark-only dependencies), in one
process on one thread, on five silicon cases; then, each in a fresh process:
  - the 13,824-atom case at 6 angstrom at several thread counts, the best and the median of the
    calls, over --threads-rounds rounds that alternate the thread counts (--threads-cases REPS:CUTOFF,...
    for others, e.g. 23:5 for 97,336 atoms at 5 angstrom);
  - many small structures: 2,000 rattled 8-atom silicon cells at 5 angstrom as one batch
    (compute_featomic_neighbor_list, and compute_featomic_sorted_distances, whose batch list is
    the one calculators build), as a Python loop of build_neighbor_graph, and one structure of
    13,824 atoms, in ns per pair; then the same two batch functions on that one 13,824-atom cell
    (like for like: per pair, the same pair count definition on both sides);
  - ns per pair at 1,000 / 13,824 / 97,336 / 314,432 atoms at 5 angstrom, one thread and the
    whole team: wall, CPU, and user CPU (without the kernel's zeroing of fresh result pages);
    and, for each size, the floor that any call returning fresh arrays of the result's size pays:
    mapping that many bytes (with huge-page advice, as the module's result arrays have), writing
    them once and unmapping them, in ns per pair;
  - with --memory, the peak resident memory (ru_maxrss of a fresh process) of ACSF and SOAP on
    one cell of --memory-reps^3 x 8 atoms (40: 512,000 atoms; long).
Every library must find the same pairs (the self entry of this module aside) with the same
vectors to 1e-12, or the case is reported as a mismatch. With --against DIR every timed child
runs alternately under that build (PYTHONPATH=DIR) and this one, and both are printed.

    python bench/bench_neighbor_compare.py [--repeat 10] [--threads 1,2,4,8] [--threads-cases 12:6]
        [--threads-rounds 1] [--cases NAMES]
        [--skip compare,threads,small,scale] [--memory] [--memory-reps 40] [--against DIR]

--table runs only the comparison table: rattled Si diamond (diamond_supercell(reps, seed=reps)) of
1,728 / 13,824 / 110,592 / 314,432 atoms (--sizes 6,12,24,34, the repetitions) at 3, 5, 6 and 8
angstrom (--cutoffs), four contenders: build_neighbor_graph, vesin with copy=False and with
copy=True, and matscipy. Each case runs in a fresh process on one thread (OMP_NUM_THREADS=1)
pinned to one CPU (--cpu, default the last one this process may use), which checks once that all
find the same pairs, then times the contenders alternating, the minimum over --rounds rounds
(fewer where a case's rounds pass --budget seconds; the count is printed). It prints the four
times, the lead (the faster of vesin copy=False and matscipy over this module), the 1-minute load
before and after each case, and the CPU's widest SIMD path. With --against DIR the other build's
process runs beside this one's, the rounds alternating between them.

    python bench/bench_neighbor_compare.py --table [--sizes 6,12,24,34] [--cutoffs 3,5,6,8] [--rounds 7]
        [--budget 300] [--cpu 3] [--against DIR]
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


def times_of(fn, repeat, budget=20.0, clock=time.perf_counter):
    """The times of the repeats on `clock` (process_time: CPU seconds of all threads, which a
    busy machine inflates far less than wall time), after one warm-up call."""
    fn()  # warm-up
    times = []
    start = time.perf_counter()
    for _ in range(repeat):
        t0 = clock()
        fn()
        times.append(clock() - t0)
        if time.perf_counter() - start > budget:
            break
    return times


def best_of(fn, repeat, budget=20.0, clock=time.perf_counter):
    """Least time of the repeats on `clock`."""
    return min(times_of(fn, repeat, budget, clock))


def user_time(fn, repeat, least=0.5):
    """Mean CPU seconds outside the kernel per call, over at least `least` seconds of calls (the
    system splits user and kernel time by ticks: only a long total is exact). The kernel's part is
    mostly the zeroing of a fresh result's pages."""
    import resource

    fn()
    calls, start = 0, resource.getrusage(resource.RUSAGE_SELF).ru_utime
    t0 = time.perf_counter()
    while calls < repeat or time.perf_counter() - t0 < least:
        fn()
        calls += 1
    return (resource.getrusage(resource.RUSAGE_SELF).ru_utime - start) / calls


def ours(numbers, positions, cell, cutoff):
    import _orbiquant_core as oq
    import numpy as np

    return oq.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), cutoff)


class Views(list):
    """Arrays that are views into the buffers of `owner`, which frees them when it is collected:
    they keep it alive."""


def vesin_pairs(positions, cell, cutoff, copy=True):
    from vesin import NeighborList

    calculator = NeighborList(cutoff=cutoff, full_list=True)
    result = Views(calculator.compute(points=positions, box=cell, periodic=True, quantities="ijSD", copy=copy))
    if not copy:
        result.owner = calculator
    return result


def matscipy_pairs(positions, cell, cutoff):
    from matscipy.neighbours import neighbour_list

    return neighbour_list("ijSD", positions=positions, cell=cell, pbc=[True, True, True], cutoff=cutoff)


def canonical(i, j, shifts, vectors):
    """Pairs sorted by (i, j, shift), for comparing sets. Where the indices fit 21 bits and the
    shifts 7 bits, each pair is one int64 key (i, j, shift in that order of significance), which
    sorts tens of millions of pairs in a fraction of the time and memory of five key columns."""
    import numpy as np

    i, j, shifts = np.asarray(i), np.asarray(j), np.asarray(shifts)
    packs = len(i) == 0 or (max(i.max(), j.max()) < 1 << 21 and min(i.min(), j.min()) >= 0
                            and -64 <= shifts.min() and shifts.max() < 64)
    if packs:
        keys = i.astype(np.int64) << 42
        keys |= j.astype(np.int64) << 21
        for axis, bits in enumerate((14, 7, 0)):
            keys |= (shifts[:, axis].astype(np.int64) + 64) << bits
        order = np.argsort(keys, kind="stable")
        keys = keys[order]
    else:
        keys = np.column_stack([i, j, shifts]).astype(np.int64)
        order = np.lexsort(keys.T[::-1])
        keys = keys[order]
    return keys, np.asarray(vectors)[order]


def same_pairs(a, b):
    """The same keys, and vectors within 1e-12 (one temporary array, however many the pairs)."""
    import numpy as np

    if a[0].shape != b[0].shape or not np.array_equal(a[0], b[0]):
        return False
    if a[1].size == 0:
        return True
    difference = np.subtract(a[1], b[1])
    np.abs(difference, out=difference)
    return bool(difference.max() <= 1e-12)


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


TABLE_SIZES = (6, 12, 24, 34)  # 1,728 / 13,824 / 110,592 / 314,432 atoms
TABLE_CUTOFFS = (3.0, 5.0, 6.0, 8.0)
CONTENDERS = (("ours", "this module"), ("vesin_view", "vesin copy=False"), ("vesin_copy", "vesin copy=True"),
              ("matscipy", "matscipy"))


def table_child(case):
    """One case of the table in this (pinned, one-thread) process: checks once that every contender
    finds the pairs of this module, prints that as one JSON line, then times one round of all the
    contenders for each round number read from stdin (the first one rotating with the round), one
    JSON line per round, until stdin closes. At most one result is alive at any time: the largest
    case's are a few GB each."""
    import numpy as np

    reps, cutoff = case.split(":")
    cutoff = float(cutoff)
    numbers, positions, cell = structure(int(reps))
    calls = {"ours": lambda: ours(numbers, positions, cell, cutoff),
             "vesin_view": lambda: vesin_pairs(positions, cell, cutoff, copy=False),
             "vesin_copy": lambda: vesin_pairs(positions, cell, cutoff, copy=True),
             "matscipy": lambda: matscipy_pairs(positions, cell, cutoff)}
    offsets, j, shifts, vectors, _ = calls["ours"]()
    del _
    i = np.repeat(np.arange(len(numbers)), np.diff(offsets))
    real = ~((i == j) & np.all(shifts == 0, axis=1))  # this module lists each atom with itself
    reference = canonical(i[real], j[real], shifts[real], vectors[real])
    pairs = int(real.sum())
    del offsets, i, j, shifts, vectors, real
    match = {}
    for name, _ in CONTENDERS[1:]:
        result = calls[name]()
        candidate = canonical(*result)
        del result
        match[name] = same_pairs(candidate, reference)
        del candidate
    del reference
    print(json.dumps({"atoms": len(numbers), "pairs": pairs, "match": match}), flush=True)
    for line in sys.stdin:
        first = int(line)
        times = {}
        for k in range(len(CONTENDERS)):
            name = CONTENDERS[(first + k) % len(CONTENDERS)][0]
            t0 = time.perf_counter()
            result = calls[name]()
            times[name] = time.perf_counter() - t0
            del result
        print(json.dumps(times), flush=True)


def table(builds, sizes, cutoffs, rounds, budget, cpu):
    """The comparison table: per case a fresh process per build, pinned to `cpu` on one thread,
    all kept alive while the rounds alternate between them (and, within each, the contenders)."""
    import math

    print(f"widest SIMD path {harness_simd_path()}; rattled Si diamond; one thread (OMP_NUM_THREADS=1) pinned to"
          f" CPU {cpu}; minimum over {rounds} rounds, fewer where a case's rounds passed {budget:g} s; times in ms;"
          " pairs exclude the self entries; lead = the faster of vesin copy=False and matscipy / this module;"
          " load = 1-minute load before / after the case")
    names = [label for _, label in CONTENDERS]
    print(f"{'build':5s} {'atoms':>7s} {'cutoff':>6s} {'pairs':>10s} {'rounds':>6s} "
          + " ".join(f"{n:>16s}" for n in names) + f" {'lead':>6s} {'load':>11s}")
    leads = []
    for reps in sizes:
        for cutoff in cutoffs:
            before = load()
            children, ready = {}, {}
            for label, path in builds:
                env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", PYTHONPATH=path)
                command = [sys.executable, __file__, "--child", "table", "--table-case", f"{reps}:{cutoff}",
                           "--cpu", str(cpu)]
                child = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                children[label] = child
                ready[label] = json.loads(child.stdout.readline() or "null")
                if ready[label] is None:
                    raise RuntimeError(f"the {label} build's process for {reps}:{cutoff} ended early")
            best = {label: {name: math.inf for name, _ in CONTENDERS} for label, _ in builds}
            done, start = 0, time.perf_counter()
            while done < rounds and (done == 0 or time.perf_counter() - start < budget):
                order = builds if done % 2 == 0 else builds[::-1]
                for label, _ in order:
                    children[label].stdin.write(f"{done}\n")
                    children[label].stdin.flush()
                    for name, seconds in json.loads(children[label].stdout.readline()).items():
                        best[label][name] = min(best[label][name], seconds)
                done += 1
            for child in children.values():
                child.stdin.close()
                child.wait()
            after = load()
            for label, _ in builds:
                r, b = ready[label], best[label]
                lead = min(b["vesin_view"], b["matscipy"]) / b["ours"]
                leads.append((label, r["atoms"], cutoff, lead))
                bad = [dict(CONTENDERS)[name] for name, same in r["match"].items() if not same]
                flags = f"  MISMATCH: {', '.join(bad)}" if bad else ""
                print(f"{label:5s} {r['atoms']:7d} {cutoff:6.1f} {r['pairs']:10d} {done:6d} "
                      + " ".join(f"{b[name] * 1e3:16.2f}" for name, _ in CONTENDERS)
                      + f" {lead:6.2f} {before:5.2f}/{after:5.2f}{flags}", flush=True)
            if len(builds) > 1:
                print(f"{'':5s} this module, other / this: {best['other']['ours'] / best['this']['ours']:5.2f}",
                      flush=True)
    for label, _ in builds:
        mine = [x for x in leads if x[0] == label]
        low = min(mine, key=lambda x: x[3])
        print(f"{label}: least lead {low[3]:.2f} ({low[1]:,} atoms, {low[2]:g} A)")


def threads_child(repeat, case):
    reps, cutoff = case.split(":")
    numbers, positions, cell = structure(int(reps))
    times = sorted(times_of(lambda: ours(numbers, positions, cell, float(cutoff)), repeat))
    return {"seconds": times[0], "median": times[len(times) // 2]}


def small_child(repeat):
    """2,000 rattled 8-atom cells at 5 A: batch functions, a Python loop, one big structure."""
    import _orbiquant_core as oq
    import numpy as np

    sys.path.insert(0, HERE)
    from structures import diamond_supercell

    cells = [diamond_supercell(1, seed=s) for s in range(2000)]
    numbers = np.full(8 * len(cells), 14, np.int32)
    positions = np.vstack([c[0] for c in cells])
    lattice = np.array([c[1] for c in cells])
    pbc = np.ones((len(cells), 3), np.int32)
    offsets = np.arange(0, 8 * len(cells) + 1, 8, dtype=np.int64)
    eight = np.full(8, 14, np.int32)
    entries = sum(len(ours(eight, c[0], c[1], 5.0)[1]) for c in cells)
    big = structure(12)
    big_entries = len(ours(*big, 5.0)[1])
    # The same batch functions on the one big cell: the like-for-like cost of a single structure.
    big_batch = (big[0], big[1], big[2][None], np.ones((1, 3), np.int32), np.array([0, len(big[0])], np.int64))
    return {
        "entries": entries,
        "big_entries": big_entries,
        "featomic_neighbor_list": best_of(
            lambda: oq.compute_featomic_neighbor_list(numbers, positions, lattice, pbc, offsets, 5.0), repeat),
        "sorted_distances": best_of(
            lambda: oq.compute_featomic_sorted_distances(numbers, positions, lattice, pbc, offsets, [14], 5.0, 1),
            repeat),
        "graph_loop": best_of(lambda: [ours(eight, c[0], c[1], 5.0) for c in cells], repeat),
        "big_graph": best_of(lambda: ours(*big, 5.0), repeat),
        "big_featomic_neighbor_list": best_of(lambda: oq.compute_featomic_neighbor_list(*big_batch, 5.0), repeat),
        "big_sorted_distances": best_of(
            lambda: oq.compute_featomic_sorted_distances(*big_batch, [14], 5.0, 1), repeat),
    }


SCALE_REPS = (5, 12, 23, 34)  # 1,000 / 13,824 / 97,336 / 314,432 atoms


def fresh_memory(nbytes):
    """Map nbytes of fresh memory, advise huge pages, write every byte once, unmap."""
    import mmap

    import numpy as np

    region = mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    region.madvise(mmap.MADV_HUGEPAGE)
    data = np.frombuffer(region, dtype=np.uint8)
    data[:] = 1
    del data
    region.close()


def scale_child(repeat):
    rows = []
    for reps in SCALE_REPS:
        numbers, positions, cell = structure(reps)
        graph = ours(numbers, positions, cell, 5.0)
        entries, nbytes = len(graph[1]), sum(a.nbytes for a in graph)
        del graph
        repeats = max(3, repeat if reps < 30 else repeat // 3)
        seconds = best_of(lambda: ours(numbers, positions, cell, 5.0), repeats)
        cpu = best_of(lambda: ours(numbers, positions, cell, 5.0), repeats, clock=time.process_time)
        rows.append({"atoms": len(numbers), "entries": entries, "seconds": seconds, "cpu": cpu,
                     "user": user_time(lambda: ours(numbers, positions, cell, 5.0), repeats),
                     "fresh": best_of(lambda: fresh_memory(nbytes), repeats)})
    return rows


def memory_child(kind, reps):
    """Peak resident memory of one ACSF or SOAP call on one large cell, in a fresh process."""
    import resource

    import _orbiquant_core as oq
    import numpy as np

    sys.path.insert(0, HERE)
    numbers, positions, cell = structure(reps)
    batch = (numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, len(numbers)], np.int64))
    if kind == "acsf":
        o = oq.AcsfOptions()
        o.species = [14]
        o.r_cut = 6.0
        o.g2_params = [1.0, 2.0, 0.5, 3.0]
        o.n_g2 = 2
        result = oq.AcsfCalculator(o).compute(*batch)
    else:
        from bench_soap import options

        calc = oq.SoapCalculator(options(oq, [14], 0, n_max=8, l_max=6, r_cut=5.0, sigma=0.5, inner_average=False))
        result = calc.compute(*batch, inner_average=False)
    import hashlib

    return {"atoms": len(numbers), "result_mb": result.nbytes / 1e6,
            "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3,
            "sha1": hashlib.sha1(result.tobytes()).hexdigest()[:16]}


def load():
    return os.getloadavg()[0]


def harness_simd_path():
    sys.path.insert(0, HERE)
    from harness import widest_simd_path

    return widest_simd_path()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--threads-cases", default="12:6")
    parser.add_argument("--threads-rounds", type=int, default=1, help="rounds alternating the thread counts")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--skip", default="")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--memory-reps", type=int, default=40)
    parser.add_argument("--against", default=None)
    parser.add_argument("--table", action="store_true")
    parser.add_argument("--sizes", default=",".join(map(str, TABLE_SIZES)), help="repetitions of the 8-atom cell")
    parser.add_argument("--cutoffs", default=",".join(f"{c:g}" for c in TABLE_CUTOFFS))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--budget", type=float, default=300.0, help="seconds of rounds per case")
    parser.add_argument("--cpu", type=int, default=None, help="the one CPU of the table's processes")
    parser.add_argument("--table-case", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--child", choices=["compare", "threads", "small", "scale", "acsf", "soap", "table"])
    args = parser.parse_args()
    if args.child == "table":
        os.sched_setaffinity(0, {args.cpu})
        table_child(args.table_case)
        return
    if args.child:
        work = {"compare": lambda: compare(args.cases.split(","), args.repeat),
                "threads": lambda: threads_child(args.repeat, args.threads_cases), "small": lambda: small_child(args.repeat),
                "scale": lambda: scale_child(args.repeat),
                "acsf": lambda: memory_child("acsf", args.memory_reps),
                "soap": lambda: memory_child("soap", args.memory_reps)}[args.child]
        print(json.dumps(work()))
        return
    skip = set(args.skip.split(","))
    builds = [("this", os.pathsep.join(sys.path))]
    if args.against:
        builds.insert(0, ("other", os.pathsep.join([args.against] + sys.path)))

    def child(kind, threads, path, case="12:6"):
        # NumPy's BLAS threads, woken by the set-up's array arithmetic, can spin beside the first
        # timed calls, which use no BLAS.
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", PYTHONPATH=path)
        command = [sys.executable, __file__, "--child", kind, "--repeat", str(args.repeat), "--cases", args.cases,
                   "--memory-reps", str(args.memory_reps), "--threads-cases", case]
        return json.loads(subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout)

    def each_build(kind, threads, case="12:6"):
        """(label, result, load) for every build, run one after the other."""
        return [(label, child(kind, threads, path, case), load()) for label, path in builds]

    if args.table:
        cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
        table(builds, [int(x) for x in args.sizes.split(",")], [float(x) for x in args.cutoffs.split(",")],
              args.rounds, args.budget, cpu)
        return
    if "compare" not in skip:
        print("one thread, best of the repeats (ms); pairs exclude the self entries")
        print(f"{'case':10s} {'atoms':>7s} {'cutoff':>6s} {'pairs':>10s} {'this':>9s} {'vesin':>9s} {'matscipy':>9s}"
              f" {'ns/pair':>8s} {'lead':>6s}")
        for r in child("compare", 1, builds[-1][1]):
            best_other = min(r["vesin"], r["matscipy"])
            flags = "" if r["vesin_match"] and r["matscipy_match"] else "  MISMATCH"
            print(f"{r['case']:10s} {r['atoms']:7d} {r['cutoff']:6.1f} {r['pairs']:10d} {r['ours'] * 1e3:9.3f}"
                  f" {r['vesin'] * 1e3:9.3f} {r['matscipy'] * 1e3:9.3f} {r['ours'] / r['pairs'] * 1e9:8.1f}"
                  f" {best_other / r['ours']:6.2f}{flags}")
    thread_counts = [int(x) for x in args.threads.split(",")]
    if "threads" not in skip:
        for case in args.threads_cases.split(","):
            reps, cutoff = case.split(":")
            rounds = max(1, args.threads_rounds)
            print(f"\n{8 * int(reps) ** 3:,}-atom Si, {float(cutoff):g} A, by thread count (OMP_NUM_THREADS, fresh process"
                  f" each, --repeat {args.repeat} calls, {rounds} round(s) alternating the thread counts; best of the"
                  " calls over the rounds, and the median of the rounds' medians; load = 1-minute load, its range"
                  f" over the rounds; widest SIMD path {harness_simd_path()})")
            # Rounds alternate the thread counts, so that a machine whose speed drifts (a shared node,
            # a virtual machine) drifts alike for all of them.
            runs = {}
            for _ in range(rounds):
                for t in thread_counts:
                    for label, r, l in each_build("threads", t, case):
                        runs.setdefault((label, t), []).append((r, l))
            base = {}
            for t in thread_counts:
                for label, _ in builds:
                    got = runs[(label, t)]
                    s = min(r["seconds"] for r, _ in got)
                    medians = sorted(r["median"] for r, _ in got)
                    loads = [l for _, l in got]
                    base.setdefault(label, s)
                    print(f"  {label:5s} threads {t:2d}: {s * 1e3:8.2f} ms  speed-up {base[label] / s:5.2f}"
                          f"  (median of the calls {medians[len(medians) // 2] * 1e3:8.2f} ms)"
                          f"  load {min(loads):5.2f}-{max(loads):5.2f}")
    if "small" not in skip:
        print("\n2,000 rattled 8-atom Si cells at 5 A (ns per pair, pairs including the self entries)")
        for t in (1, thread_counts[-1]):
            for label, r, l in each_build("small", t):
                n, big = r["entries"], r["big_entries"]
                print(f"  {label:5s} threads {t:2d}: featomic_neighbor_list {r['featomic_neighbor_list'] * 1e3:7.2f} ms"
                      f" ({r['featomic_neighbor_list'] / n * 1e9:5.1f})  sorted_distances"
                      f" {r['sorted_distances'] * 1e3:7.2f} ms ({r['sorted_distances'] / n * 1e9:5.1f})  graph loop"
                      f" {r['graph_loop'] * 1e3:7.2f} ms ({r['graph_loop'] / n * 1e9:5.1f})  one 13,824-atom graph"
                      f" {r['big_graph'] * 1e3:7.2f} ms ({r['big_graph'] / big * 1e9:5.1f})  load {l:5.2f}")
                print(f"  {label:5s} threads {t:2d}: the same on one 13,824-atom cell: featomic_neighbor_list"
                      f" {r['big_featomic_neighbor_list'] * 1e3:7.2f} ms ({r['big_featomic_neighbor_list'] / big * 1e9:5.1f})"
                      f"  sorted_distances {r['big_sorted_distances'] * 1e3:7.2f} ms"
                      f" ({r['big_sorted_distances'] / big * 1e9:5.1f});  batch / one cell per pair:"
                      f" featomic_neighbor_list {r['featomic_neighbor_list'] / n / (r['big_featomic_neighbor_list'] / big):4.2f}"
                      f"  sorted_distances {r['sorted_distances'] / n / (r['big_sorted_distances'] / big):4.2f}")
    if "scale" not in skip:
        print("\nbuild_neighbor_graph at 5 A, ns per pair (pairs including the self entries; wall time, CPU"
              " time of all threads, and its part outside the kernel, a mean over the calls; fresh: mapping,"
              " writing once and unmapping the result's bytes, the floor of any call that returns new arrays)")
        for t in (1, thread_counts[-1]):
            for label, rows, l in each_build("scale", t):
                for key, name in (("seconds", "wall"), ("cpu", "cpu"), ("user", "user"), ("fresh", "fresh")):
                    per = [r[key] / r["entries"] * 1e9 for r in rows]
                    cells = "  ".join(f"{r['atoms']:7d}: {v:6.1f}" for r, v in zip(rows, per))
                    print(f"  {label:5s} threads {t:2d} {name:5s}: {cells}   largest/smallest {max(per) / min(per):4.2f}"
                          f"  load {l:5.2f}")
    if args.memory:
        print(f"\npeak resident memory of one call on one cell of {8 * args.memory_reps ** 3} atoms (fresh process)")
        for kind in ("acsf", "soap"):
            for label, r, l in each_build(kind, thread_counts[-1]):
                print(f"  {label:5s} {kind}: result {r['result_mb']:8.1f} MB  peak {r['peak_mb']:8.1f} MB"
                      f"  result sha1 {r['sha1']}  load {l:5.2f}")


if __name__ == "__main__":
    main()
