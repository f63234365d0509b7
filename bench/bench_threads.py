"""Thread counts on an idle and on a busy machine: the neighbour graph of a 64-atom and of a
13,824-atom rattled silicon cell (cutoff 6), and ACSF rows of one 512-atom silicon cell and
of a batch of 64 MgO cells of 64 atoms (the options of bench_acsf.py), each at 1, 2, 4 and 8
threads in a fresh process. With --busy N, N background processes spin on the CPU while
the thread counts are measured (and are killed afterwards); --env NAME=VALUE runs the
measuring processes with that environment entry (for example OMP_WAIT_POLICY=passive).
Times are medians over --repeat calls, in milliseconds.

    python bench/bench_threads.py [--threads 1,2,4,8] [--busy 3] [--env OMP_WAIT_POLICY=passive]

--threshold instead prints ACSF on one structure of n atoms (n from 8 to 512) at each thread
count, with the G1-only default options (the cheapest rows) and with the bench options: the
smallest share of atoms per thread for which more threads still pay.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def median_ms(fn, repeat):
    """Median wall time of a call, and the CPU time of all the process's threads per call (what
    spinning threads take from other work)."""
    fn()  # warm-up
    times = []
    cpu0 = time.process_time()
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    cpu = (time.process_time() - cpu0) / repeat
    times.sort()
    return [1e3 * times[len(times) // 2], 1e3 * cpu]


def cases(threads):
    import numpy as np

    sys.path.insert(0, HERE)
    import _orbiquant_core as oq
    from bench_acsf import batch_of, options
    from structures import diamond_supercell, rocksalt_supercell

    def graph(reps):
        positions, cell = diamond_supercell(reps)
        numbers = np.full(len(positions), 14, dtype=np.int32)
        pbc = np.ones(3, dtype=np.int32)
        return lambda: oq.build_neighbor_graph(numbers, positions, cell, pbc, 6.0)

    def acsf(structures, species):
        batch = batch_of(structures)
        o = options(species)
        o.num_threads = threads
        calc = oq.AcsfCalculator(o)
        return lambda: calc.compute(*batch)

    positions, cell = diamond_supercell(4)
    one_si = [(np.full(len(positions), 14), positions, cell)]
    mgo = [rocksalt_supercell(2, seed=seed) for seed in range(64)]
    return [
        ("graph Si 64", graph(2), 400),
        ("graph Si 13824", graph(12), 15),
        ("ACSF Si 1 x 512", acsf(one_si, [14]), 5),
        ("ACSF MgO 64 x 64", acsf(mgo, [12, 8]), 5),
    ]


def threshold_cases(threads):
    import numpy as np

    sys.path.insert(0, HERE)
    import _orbiquant_core as oq
    from bench_acsf import batch_of, options

    rows = []
    for light in (True, False):
        for n in (8, 16, 32, 64, 128, 256, 512):
            # n atoms of silicon at its density: a cubic cell of the right volume.
            # n atoms at random in a cubic cell of silicon's density (8 atoms per 5.431^3).
            cell = 5.431 * (n / 8.0) ** (1.0 / 3.0) * np.eye(3)
            positions = np.random.default_rng(n).random((n, 3)) @ cell
            batch = batch_of([(np.full(n, 14), positions, cell)])
            if light:
                o = oq.AcsfOptions()
                o.species = [14]
                o.r_cut = 6.0
            else:
                o = options([14])
            o.num_threads = threads
            calc = oq.AcsfCalculator(o)
            repeat = max(5, int(2000 / n)) if light else max(3, int(200 / n))
            rows.append((f"ACSF {'G1 only' if light else 'bench options'} n={n}", (lambda c, b: lambda: c.compute(*b))(calc, batch), repeat))
    return rows


def child(threads, which):
    rows = threshold_cases(threads) if which == "threshold" else cases(threads)
    print(json.dumps({name: median_ms(fn, repeat) for name, fn, repeat in rows}))


def run(threads, which, env_extra):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=os.pathsep.join(sys.path))
    env.update(env_extra)
    out = subprocess.run([sys.executable, __file__, "--child", str(threads), "--which", which], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--threshold", action="store_true")
    parser.add_argument("--child", type=int, default=None)
    parser.add_argument("--which", default="cases")
    args = parser.parse_args()
    if args.child is not None:
        child(args.child, args.which)
        return
    which = "threshold" if args.threshold else "cases"
    env_extra = dict(item.split("=", 1) for item in args.env)
    threads = [int(t) for t in args.threads.split(",")]
    load = os.getloadavg()
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
    try:
        results = {t: run(t, which, env_extra) for t in threads}
    finally:
        for p in spinners:
            p.kill()
            p.wait()
    label = f"busy background processes: {args.busy}" + "".join(f", {k}={v}" for k, v in env_extra.items())
    print(label)
    print(f"load average before: {load[0]:.1f}")
    names = list(results[threads[0]])
    width = max(len(n) for n in names)
    print(" " * width + "".join(f"{t:>19d} th" for t in threads) + "   (wall median ms / CPU ms per call)")
    for name in names:
        print(name.ljust(width) + "".join(f"{results[t][name][0]:10.3f} /{results[t][name][1]:9.3f}" for t in threads))


if __name__ == "__main__":
    main()
