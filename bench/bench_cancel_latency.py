"""Cancellation latency: how long a call runs on after ComputeControl.cancel() from another thread.

Each trial starts the call in a thread of its own, sleeps a random delay drawn uniformly from
[--min-delay, --max-fraction x the case's uncancelled time], cancels, and times cancel() to the
moment the call raised. Per case: the median, 90th percentile and worst latency, and how many
trials passed 0.1 s; trials whose call finished before the cancel (or never saw it) are counted
apart. The 1-minute load average is printed beside each case: on a busy machine the tails say
little.

Cases (one structure is spread over the team; `*_block` are large enough that the driver
searches them a block of atoms at a time):
    soap_block   SoapCalculator, 151,632-atom silicon (27 x 27 x 26 cells), r_cut 5, n_max 4, l_max 3
    acsf_block   AcsfCalculator, the same cell, r_cut 5, 4 G2 and 2 G4
    featomic     compute_featomic_spherical (spherical expansion), 64,000-atom silicon, cutoff 5
    mbtr_local   compute_mbtr geometry 2 (inverse distance), local, 8,000-atom silicon, default weighting
                 (exponential, scale 0.5, threshold 1e-3: a 13.8 A search); its own team (no thread option)
    mtp          MtpCalculator from options (max_rank 4, 8 radial functions), 64,000-atom silicon
    batch        SoapCalculator over 512 rattled 64-atom silicon cells
    mbtr_k1      compute_mbtr geometry 0 (k1, global), one structure of 1,081,600 silicon atoms
                 (52 x 52 x 50 cells): the structure's one row gains a term per atom
    sorted_clearing
                 compute_featomic_sorted_distances, 8,000-atom silicon, cutoff 5, max_neighbors
                 14,063: a 0.90 GB result, cancelled a fixed 20 ms into the call, while the
                 driver clears the result (its preamble takes a few ms)

    python bench/bench_cancel_latency.py [--case soap_block,mtp] [--threads 8] [--trials 40]
        [--seed 0] [--min-delay 0.002] [--max-fraction 1.0]

A case with a fixed delay (sorted_clearing) is cancelled at that delay in every trial.
"""

import argparse
import os
import statistics
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import _orbiquant_core as oq  # noqa: E402
from structures import batch_of, diamond_supercell  # noqa: E402

LIMIT = 0.1


def silicon(reps, seed=0):
    positions, cell = diamond_supercell(reps, seed=seed)
    return batch_of([(np.full(len(positions), 14), positions, cell)])


def soap_case(threads):
    o = oq.SoapOptions()
    o.species = [14]
    o.species_weights = [1.0]
    o.n_max, o.l_max, o.r_cut, o.sigma = 4, 3, 5.0, 0.5
    o.inner_average = False
    o.compression = 0
    o.alphas = [1.0 / (2.0 * (o.r_cut * (k + 1) / o.n_max) ** 2) for k in range(o.n_max)] * (o.l_max + 1)
    o.betas = [1.0 if i == j else 0.0 for _ in range(o.l_max + 1) for i in range(o.n_max) for j in range(o.n_max)]
    o.num_threads = threads
    return oq.SoapCalculator(o)


def acsf_case(threads):
    o = oq.AcsfOptions()
    o.species = [14]
    o.r_cut = 5.0
    g2 = [(eta, 0.0) for eta in (0.01, 0.05, 0.2, 0.8)]
    o.g2_params = [v for p in g2 for v in p]
    o.n_g2 = len(g2)
    g4 = [(0.005, 1.0, lam) for lam in (-1.0, 1.0)]
    o.g4_params = [v for p in g4 for v in p]
    o.n_g4 = len(g4)
    o.num_threads = threads
    return oq.AcsfCalculator(o)


def mtp_case(threads):
    o = oq.MtpOptions()
    o.species = [14]
    o.max_dist = 5.0
    o.max_rank = 4
    o.radial_basis_size = 8
    o.num_threads = threads
    return oq.MtpCalculator(o)


def case_call(name, threads):
    """The batch arrays and call(control) of a case."""
    if name in ("soap_block", "acsf_block"):
        batch = silicon((27, 27, 26))
        calc = soap_case(threads) if name == "soap_block" else acsf_case(threads)
        return batch, lambda control: calc.compute(*batch, control=control)
    if name == "featomic":
        batch = silicon(20)
        return batch, lambda control: oq.compute_featomic_spherical(
            *batch, [14], cutoff=5.0, density_width=0.3, max_radial=4, max_angular=3, kind=0,
            num_threads=threads, control=control)
    if name == "mbtr_local":
        batch = silicon(10)
        return batch, lambda control: oq.compute_mbtr(
            *batch, [14], geometry=2, grid_min=0.0, grid_max=1.0, grid_sigma=0.02, grid_n=100, local=True,
            control=control)
    if name == "mtp":
        batch = silicon(20)
        calc = mtp_case(threads)
        return batch, lambda control: calc.compute(*batch, control=control)
    if name == "mbtr_k1":
        batch = silicon((52, 52, 50))
        return batch, lambda control: oq.compute_mbtr(*batch, [14], geometry=0, grid_min=10.0, grid_max=18.0,
                                                      grid_n=50, control=control)
    if name == "sorted_clearing":
        batch = silicon(10)
        return batch, lambda control: oq.compute_featomic_sorted_distances(
            *batch, [14], cutoff=5.0, max_neighbors=14063, num_threads=threads, control=control)
    if name == "batch":
        batch = batch_of([(np.full(64, 14), *diamond_supercell(2, seed=s)) for s in range(512)])
        calc = soap_case(threads)
        return batch, lambda control: calc.compute(*batch, control=control)
    raise ValueError(name)


CASES = ("soap_block", "acsf_block", "featomic", "mbtr_local", "mtp", "batch", "mbtr_k1", "sorted_clearing")
# Cases cancelled at one delay (seconds after the call starts) in every trial.
FIXED_DELAYS = {"sorted_clearing": 0.02}


def trial(call, delay):
    """Latency from cancel() to the call raising, or None when it returned or raised otherwise."""
    control = oq.ComputeControl()
    outcome = {}

    def run():
        try:
            call(control)
            outcome["end"] = "returned"
        except oq.CancelledError:
            outcome["end"] = "cancelled"
        except BaseException as error:  # noqa: BLE001 - reported below
            outcome["end"] = f"{type(error).__name__}: {error}"
        outcome["at"] = time.perf_counter()

    worker = threading.Thread(target=run)
    worker.start()
    time.sleep(delay)
    cancelled_at = time.perf_counter()
    control.cancel()
    worker.join()
    if outcome["end"] != "cancelled":
        return None, outcome["end"]
    return outcome["at"] - cancelled_at, "cancelled"


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", default=",".join(CASES), help="comma-separated subset of " + ", ".join(CASES))
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--trials", type=int, default=40)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--min-delay", type=float, default=0.002)
    parser.add_argument("--max-fraction", type=float, default=1.0,
                        help="latest cancel as a fraction of the uncancelled call's time")
    args = parser.parse_args()
    cases = [c for c in args.case.split(",") if c]
    unknown = sorted(set(cases) - set(CASES))
    if unknown:
        parser.error("unknown case " + ", ".join(unknown))
    rng = np.random.default_rng(args.seed)
    print(f"threads {args.threads}, trials {args.trials}, delays from {args.min_delay} s to "
          f"{args.max_fraction} x the call", flush=True)
    for name in cases:
        batch, call = case_call(name, args.threads)
        call(None)  # warm-up: scratch, pages, the team
        t0 = time.perf_counter()
        call(None)
        duration = time.perf_counter() - t0
        load = os.getloadavg()[0]
        latencies, others = [], {}
        for _ in range(args.trials):
            delay = FIXED_DELAYS.get(name)
            if delay is None:
                delay = rng.uniform(args.min_delay, max(args.min_delay, args.max_fraction * duration))
            latency, end = trial(call, delay)
            if latency is None:
                others[end] = others.get(end, 0) + 1
            else:
                latencies.append(latency)
        load = max(load, os.getloadavg()[0])
        line = f"{name:11s} {len(batch[0]):7d} atoms, call {duration:6.2f} s:"
        if latencies:
            over = sum(1 for x in latencies if x > LIMIT)
            line += (f" median {statistics.median(latencies) * 1e3:7.1f} ms  p90 {percentile(latencies, 0.9) * 1e3:7.1f} ms"
                     f"  max {max(latencies) * 1e3:7.1f} ms  over {LIMIT:.1f} s {over:3d} of {len(latencies)}")
        for end, count in sorted(others.items()):
            line += f"  [{end}: {count}]"
        print(line + f"  (load {load:.1f})", flush=True)


if __name__ == "__main__":
    main()
