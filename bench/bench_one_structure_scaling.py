"""One large structure over the whole team: a rattled 8,000-atom silicon cell (10 x 10 x 10
conventional cells) for MTP from its options (the silicon options of bench_mtp.py), MTP from an
MLIP-4 file (the generated potential of bench_mlip4.py), SOAP-turbo (the options of
bench_soap_turbo.py) and the Featomic power spectrum (kind 3, the parameters of
bench_featomic.py); LODE (kind 4, the parameters of bench_featomic_lode.py, exponent 1) on a
rattled 5,832-atom MgO cell (9 x 9 x 9 rocksalt conventional cells). Each case runs at 1 and at
--threads threads, each in a fresh process: the best wall time of --repeat calls after a warm-up
call, the speed-up, and the CPU time per wall time of that call (all threads of the process). The 1-minute load average is printed beside each line: on a busy machine the figures
say little.

    python bench/bench_one_structure_scaling.py [--repeat 3] [--threads 8] [--case mtp,lode]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

# NumPy's BLAS threads would otherwise spin beside the descriptor team.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = ("mtp", "mlip4", "soap_turbo", "power_spectrum", "lode")


def silicon():
    import numpy as np

    from structures import batch_of, diamond_supercell

    positions, cell = diamond_supercell(10)
    return batch_of([(np.full(len(positions), 14), positions, cell)])


def magnesia():
    from structures import batch_of, rocksalt_supercell

    return batch_of([rocksalt_supercell(9)])


def mlip4_file(folder):
    """The generated MLIP-4 potential with silicon as its first species."""
    import bench_mlip4

    document = bench_mlip4.potential(False)
    document["PairDescriptorPot"]["species_order"] = [14, 8]
    path = os.path.join(folder, "bench.json")
    with open(path, "w") as f:
        json.dump(document, f)
    return path


def call(case, threads, mlip4_path):
    """The batch and a function that computes it once."""
    import _orbiquant_core as oq

    if case in ("mtp", "mlip4"):
        o = oq.MtpOptions()
        if case == "mtp":
            o.species = [14]
            o.max_dist = 5.0
            o.max_rank = 4
            o.radial_basis_size = 8
        else:
            o.species = [14, 8]
            o.potential_path = mlip4_path
        o.num_threads = threads
        calc = oq.MtpCalculator(o)
        return silicon(), calc.compute
    if case == "soap_turbo":
        import bench_soap_turbo

        calc = oq.SoapTurboCalculator(bench_soap_turbo.options(threads, 0, ""))
        return silicon(), calc.compute
    if case == "power_spectrum":
        import bench_featomic

        params = dict(bench_featomic.PARAMS, kind=3, num_threads=threads)
        return silicon(), lambda *b: oq.compute_featomic_spherical(*b, [14], **params)
    import bench_featomic_lode

    params = dict(bench_featomic_lode.PARAMS, exponent=1, num_threads=threads)
    return magnesia(), lambda *b: oq.compute_featomic_spherical(*b, bench_featomic_lode.SPECIES, **params)


def worker(case, threads, repeat, mlip4_path):
    """Runs in the fresh process: prints the best wall time and its CPU time per wall time."""
    from harness import best_wall_and_cpu

    batch, compute = call(case, threads, mlip4_path)
    wall, cpu = best_wall_and_cpu(lambda: compute(*batch), repeat)
    print(json.dumps({"atoms": len(batch[0]), "best": wall, "cpu_per_wall": cpu / wall}))


def measure(case, threads, repeat, mlip4_path):
    load = os.getloadavg()[0]
    command = [sys.executable, os.path.abspath(__file__), "--worker", case, str(threads), str(repeat), mlip4_path]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1]), load


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--case", default=",".join(CASES), help="comma-separated subset of " + ", ".join(CASES))
    parser.add_argument("--worker", nargs=4, metavar=("CASE", "THREADS", "REPEAT", "MLIP4"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.path.insert(0, HERE)
    if args.worker:
        case, threads, repeat, path = args.worker
        worker(case, int(threads), int(repeat), path)
        return
    cases = [c for c in args.case.split(",") if c]
    unknown = sorted(set(cases) - set(CASES))
    if unknown:
        parser.error("unknown case " + ", ".join(unknown))
    with tempfile.TemporaryDirectory() as folder:
        path = mlip4_file(folder) if "mlip4" in cases else ""
        for case in cases:
            one, load_one = measure(case, 1, args.repeat, path)
            many, load_many = measure(case, args.threads, args.repeat, path)
            print(f"{case}: one structure of {one['atoms']} atoms")
            print(f"  1 thread:  {one['best']:8.3f} s  CPU/wall {one['cpu_per_wall']:5.2f}  (load {load_one:.1f})")
            print(f"  {args.threads} threads: {many['best']:8.3f} s  CPU/wall {many['cpu_per_wall']:5.2f}  "
                  f"speed-up {one['best'] / many['best']:5.2f}  (load {load_many:.1f})", flush=True)


if __name__ == "__main__":
    main()
