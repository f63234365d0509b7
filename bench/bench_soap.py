"""SOAP benchmark.

Workloads:
1. 64 rattled 216-atom silicon cells, one species, n_max 8, l_max 6, r_cut 5, sigma 0.5,
   per-atom rows, compression 0, with two Gaussian-type bases:
   `shared`: exponents spread from the cutoff inwards, the same for every l;
   `per-l`: each primitive r^l exp(-alpha r^2) falls to 1e-3 at radii spread from 1 A to
   r_cut, so the exponents differ for every l.
2. 32 rattled 64-atom MgO cells, two species, defaults otherwise (r_cut 6, sigma 1,
   n_max 8, l_max 6, inner averaging), the shared basis.

Modes:
    python bench/bench_soap.py [--repeat 3]
        atoms per second and microseconds per atom on one thread, the speed-up and parallel
        efficiency at 2, 4 and all threads (num_threads goes through the option record), and
        the share of the one-thread time taken by the neighbour search and the driver (a run
        with the same cutoff and the smallest expansion, n_max 1 and l_max 0).
    python bench/bench_soap.py --compare [--old|--against /work/baseline] [--new build-py] [--rounds 7]
            [--cpu 3]
        the silicon workload with both bases on one thread, two builds side by side (each a
        folder holding a built _orbiquant_core*.so): every round runs each build in its own
        subprocess pinned to one core (taskset -c), alternating which goes first; the best round
        of each is reported, the ratios old / new, the 1-minute load and the CPU's widest SIMD
        path.
    python bench/bench_soap.py --profile [--cells 4]
        instruction shares of the silicon kernel by stage (radial functions, harmonics,
        expansion, power spectrum, neighbour search, the rest), counted by callgrind, which
        repeats on a busy machine. Needs a build with symbols (not stripped), for example
        -DCMAKE_STRIP=/bin/true -DCMAKE_CXX_FLAGS=-g, on PYTHONPATH. Valgrind runs no AVX-512
        instructions: the kernels take their four-wide paths there.
    python bench/bench_soap.py --time-profile [--cells 64] [--repeat 3]
        time shares of the same workload by stage (radial exponentials, harmonics, sums over
        neighbours, betas contraction, power spectrum, neighbour search, the rest), sampled by
        perf on the native code paths; the same build with symbols.

The machine is shared: each figure is the best of --repeat runs.
"""

import argparse
import math
import os
import re
import subprocess
import sys
import tempfile
import time

# Idle BLAS threads spin after the basis set-up and would compete with the OpenMP team.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", str(os.cpu_count()))

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import widest_simd_path  # noqa: E402
from structures import batch_of, diamond_supercell, rocksalt_supercell  # noqa: E402

SILICON = dict(n_max=8, l_max=6, r_cut=5.0, sigma=0.5, inner_average=False, compression=0)


def orthonormal_betas(alphas, n_max, l_max):
    """Per l, the inverse square root of the primitives' overlap matrix; alphas[l N + n]."""
    betas = []
    for l in range(l_max + 1):
        a = np.asarray(alphas[l * n_max:(l + 1) * n_max])
        # overlap of r^l exp(-a r^2) primitives: Gamma(l + 3/2) / (2 (a + b)^(l + 3/2))
        s = math.gamma(l + 1.5) / (2.0 * (a[:, None] + a[None, :]) ** (l + 1.5))
        w, v = np.linalg.eigh(s)
        betas.append((v @ np.diag(w ** -0.5) @ v.T).ravel())
    return list(np.concatenate(betas))


def gto_basis(n_max, l_max, r_cut):
    """Exponents spread from the cutoff inwards, the same for every l."""
    alphas = [1.0 / (2.0 * (r_cut * (k + 1) / n_max) ** 2) for k in range(n_max)] * (l_max + 1)
    return alphas, orthonormal_betas(alphas, n_max, l_max)


def gto_basis_per_l(n_max, l_max, r_cut):
    """r^l exp(-alpha r^2) = 1e-3 at radii spread evenly from 1 A to r_cut: alpha differs per l."""
    radii = np.linspace(1.0, r_cut, n_max)
    alphas = [float((l * math.log(r) + math.log(1e3)) / r ** 2) for l in range(l_max + 1) for r in radii]
    return alphas, orthonormal_betas(alphas, n_max, l_max)


BASES = {"shared": gto_basis, "per-l": gto_basis_per_l}


def options(oq, species, threads, basis="shared", **fields):
    o = oq.SoapOptions()
    o.species = species
    o.species_weights = [1.0] * len(species)
    for key, value in fields.items():
        setattr(o, key, value)
    o.alphas, o.betas = BASES[basis](o.n_max, o.l_max, o.r_cut)
    o.num_threads = threads
    return o


def silicon(cells=64):
    si = []
    for seed in range(cells):
        positions, cell = diamond_supercell(3, seed=seed)
        si.append((np.full(len(positions), 14), positions, cell))
    return batch_of(si)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def load():
    return os.getloadavg()[0]


def search_time(oq, batch, species, repeat, **fields):
    """One thread, the same cutoff and batch, the smallest expansion (n_max 1, l_max 0): what is
    left is the neighbour search and the driver."""
    small = dict(fields, n_max=1, l_max=0)
    calc = oq.SoapCalculator(options(oq, species, 1, **small))
    calc.compute(*batch)
    return min(timed(lambda: calc.compute(*batch)) for _ in range(repeat))


def measure(oq, name, batch, species, repeat, **fields):
    n_atoms = len(batch[0])
    counts = sorted({1, 2, 4, os.cpu_count()})
    results = {}
    for threads in counts:
        calc = oq.SoapCalculator(options(oq, species, threads, **fields))
        calc.compute(*batch)  # warm caches, pages and the thread team
        results[threads] = min(timed(lambda: calc.compute(*batch)) for _ in range(repeat))
    share = search_time(oq, batch, species, repeat, **fields) / results[1]
    one = results[1]
    print(f"{name}: {n_atoms} atoms, F = {calc.feature_count}, load {load():.1f}")
    print(f"  1 thread: {one:7.3f} s  {n_atoms / one:9.0f} atoms/s  {1e6 * one / n_atoms:6.1f} us/atom  "
          f"search and driver {100 * share:4.1f} %")
    for t in counts[1:]:
        print(f"  {t} threads: {results[t]:7.3f} s  {n_atoms / results[t]:9.0f} atoms/s  speed-up "
              f"{one / results[t]:5.2f}  efficiency {one / results[t] / t:4.2f}")


def scaling(repeat):
    import _orbiquant_core as oq

    mgo = batch_of([rocksalt_supercell(2, seed=seed) for seed in range(32)])
    si = silicon()
    for basis in BASES:
        measure(oq, f"silicon 64 x 216, per-atom rows, {basis} basis", si, [14], repeat, basis=basis, **SILICON)
    measure(oq, "MgO 32 x 64, defaults (inner average)", mgo, [12, 8], repeat)


def worker(repeat, cells):
    """One build, the silicon workload with both bases on one thread: microseconds per atom."""
    import _orbiquant_core as oq

    batch = silicon(cells)
    n_atoms = len(batch[0])
    for basis in BASES:
        calc = oq.SoapCalculator(options(oq, [14], 1, basis=basis, **SILICON))
        calc.compute(*batch)
        best = min(timed(lambda: calc.compute(*batch)) for _ in range(repeat))
        print(f"{basis} {1e6 * best / n_atoms:.3f}")


def run_worker(path, repeat, cells, cpu=None):
    env = dict(os.environ, PYTHONPATH=path, OMP_NUM_THREADS="1")
    pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
    out = subprocess.run(pin + [sys.executable, __file__, "--worker", "--repeat", str(repeat), "--cells", str(cells)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return {line.split()[0]: float(line.split()[1]) for line in out.splitlines() if line.strip()}


def compare(old, new, rounds, repeat, cells, cpu):
    # Keyed by role, not by folder: a build against itself (an A/A check of the noise) stays two runs.
    builds = {"old": old, "new": new}
    best = {"old": {}, "new": {}}
    print(f"silicon {cells} x 216, n_max 8, l_max 6, r_cut 5, sigma 0.5, per-atom rows, 1 thread "
          f"pinned to CPU {cpu}; us per atom, best of {repeat} per round; widest SIMD path {widest_simd_path()}")
    print(f"old = {old}\nnew = {new}")
    for r in range(rounds):
        order = ("old", "new") if r % 2 == 0 else ("new", "old")
        line = {}
        for role in order:
            before = load()
            line[role] = run_worker(builds[role], repeat, cells, cpu)
            for basis, us in line[role].items():
                best[role][basis] = min(best[role].get(basis, math.inf), us)
            line[role]["load"] = before
        print(f"  round {r + 1}: " + "  ".join(
            f"{basis} old {line['old'][basis]:6.2f} new {line['new'][basis]:6.2f}" for basis in BASES) +
            f"  (load {line['old']['load']:.1f} / {line['new']['load']:.1f})")
    for basis in BASES:
        o, n = best["old"][basis], best["new"][basis]
        print(f"{basis:>7} basis: old {o:6.2f} us/atom  new {n:6.2f} us/atom  ratio old / new {o / n:4.2f}")
    print(f"1-minute load at the end: {load():.1f}")


# Callgrind function names of each stage, by inclusive cost (the largest row of each); the
# names of earlier builds too, so that two builds can be profiled alike.
STAGES = [
    ("neighbour search", r"build_neighbor_list_into"),
    ("power spectrum", r"soap_power_spectrum"),
    ("harmonics", r"harmonics_(of|sse|avx|avx512)\b|soap_solid_harmonics_block"),
    ("radial functions", r"gto_block|gto_rows|gto_exponentials"),
    ("expansion (rest of the atom)", r"soap_expand_atom"),
]


def profile(cells, basis_names):
    """Runs itself under callgrind for each basis and prints the inclusive instruction shares."""
    for basis in basis_names:
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "cg.out")
            env = dict(os.environ, OMP_NUM_THREADS="1")
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                            "--toggle-collect=*SoapCalculator::compute*", sys.executable, __file__, "--profile-run",
                            "--cells", str(cells), "--repeat", "1", "--basis", basis], env=env, check=True, capture_output=True)
            text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out], check=True,
                                  capture_output=True, text=True).stdout
        rows = []
        for line in text.splitlines():
            m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)", line)
            if m:
                rows.append((int(m.group(1).replace(",", "")), m.group(2)))

        def cost(pattern):
            return max((c for c, name in rows if re.search(pattern, name)), default=0)

        total = cost(r"SoapCalculator::compute")
        if total == 0:
            sys.exit("no SoapCalculator::compute in the profile: is the build stripped?")
        shares = {stage: cost(pattern) for stage, pattern in STAGES}
        # Inclusive costs nest: the expansion holds the harmonics and the radial functions.
        shares["expansion (rest of the atom)"] -= shares["harmonics"] + shares["radial functions"]
        shares["driver and the rest"] = total - sum(shares.values())
        atoms = 216 * cells
        print(f"{basis} basis, silicon {cells} x 216: {total / atoms:,.0f} instructions per atom")
        for stage, c in shares.items():
            print(f"  {stage:30s} {100 * c / total:5.1f} %  {c / atoms:9,.0f} per atom")


# Symbols of each stage for the sampled time profile, by their own (exclusive) samples.
TIME_STAGES = [
    ("radial exponentials", r"(^|::|_)exp(@|_array|_fma|_avx|_sse|\b)|gto_"),
    ("harmonics", r"harmonics"),
    ("sums over neighbours", r"accumulate"),
    ("betas contraction", r"contract"),
    ("power spectrum", r"soap_power_spectrum|gram"),
    ("neighbour search", r"neighbor"),
    ("expansion (rest of the atom)", r"soap_expand_atom|soap_neighbor_weight"),
]


def time_profile(cells, repeat, basis_names):
    """Runs itself under perf record for each basis (the native code paths, which callgrind
    cannot run where they need AVX-512) and prints the time shares of the module and the
    maths library by stage; the kernel's page clearing for fresh arrays is left out."""
    for basis in basis_names:
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "perf.data")
            env = dict(os.environ, OMP_NUM_THREADS="1")
            subprocess.run(["perf", "record", "-q", "-o", out, sys.executable, __file__, "--profile-run",
                            "--cells", str(cells), "--repeat", str(repeat), "--basis", basis], env=env, check=True,
                           capture_output=True)
            text = subprocess.run(["perf", "report", "-i", out, "--no-children", "--sort", "dso,symbol", "--stdio",
                                   "--percent-limit", "0"], check=True, capture_output=True, text=True).stdout
        shares = {stage: 0.0 for stage, _ in TIME_STAGES}
        shares["driver and the rest"] = 0.0
        for line in text.splitlines():
            m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[\.\]\s+(.*)", line)
            if not m or not ("_orbiquant_core" in m.group(2) or m.group(2).startswith("libm")):
                continue
            share, symbol = float(m.group(1)), m.group(3)
            stage = next((name for name, pattern in TIME_STAGES if re.search(pattern, symbol)), "driver and the rest")
            shares[stage] += share
        total = sum(shares.values())
        print(f"{basis} basis, silicon {cells} x 216, {repeat} calls, 1 thread (load {load():.1f}): time shares")
        for stage, share in shares.items():
            print(f"  {stage:30s} {100 * share / total:5.1f} %")


def profile_run(cells, basis, repeat=1):
    import _orbiquant_core as oq

    batch = silicon(cells)
    calc = oq.SoapCalculator(options(oq, [14], 1, basis=basis, **SILICON))
    for _ in range(repeat):
        calc.compute(*batch)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--compare", action="store_true")
    parser.add_argument("--old", "--against", dest="old", default="/work/baseline")
    parser.add_argument("--new", default=os.path.join(os.path.dirname(HERE), "build-py"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cpu", type=int, default=None, help="core to pin each --compare run to")
    parser.add_argument("--cells", type=int, default=64)
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--time-profile", action="store_true")
    parser.add_argument("--basis", default=None, choices=list(BASES))
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--profile-run", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.repeat, args.cells)
    elif args.profile_run:
        profile_run(args.cells, args.basis, args.repeat)
    elif args.profile:
        profile(args.cells if args.cells != 64 else 4, [args.basis] if args.basis else list(BASES))
    elif args.time_profile:
        time_profile(args.cells, args.repeat, [args.basis] if args.basis else list(BASES))
    elif args.compare:
        cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
        compare(os.path.abspath(args.old), os.path.abspath(args.new), args.rounds, args.repeat, args.cells, cpu)
    else:
        scaling(args.repeat)


if __name__ == "__main__":
    main()
