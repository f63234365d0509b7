"""Thread scaling of the global and pair functions on many structures: 64 rattled 216-atom
silicon cells, each function at 1 and at 8 threads (each thread count in a fresh process with
OMP_NUM_THREADS set, which these functions follow), printing the best wall time of --repeat
calls, the speed-up and the CPU time per wall time of the multi-threaded run.

    python bench/bench_global_scaling.py [--structures 64] [--threads 8] [--repeat 3] [--only NAME,...]

The functions: the sine and Coulomb matrices ("sorted_l2"), EAD, the SO(3) power spectrum
(kind 0), the SO(4) and SNAP-style bispectra (kinds 2 and 3), MBTR k3 (angles, smooth cutoff
at 4), the pair-resolved expansion, and the Ewald sum matrix as the reference that ran in
parallel before.
"""

import argparse
import json
import os
import subprocess
import sys

# NumPy's BLAS threads would otherwise spin beside the descriptor team.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))


def functions(oq):
    """name -> call(batch); every call uses its function's thread default."""
    return {
        "sine matrix": lambda b: oq.compute_matrix(*b, 216, "sorted_l2", kind=0),
        "Coulomb matrix": lambda b: oq.compute_coulomb_matrix(*b, 216, "sorted_l2"),
        "EAD": lambda b: oq.compute_ead(*b, max_degree=3, cutoff=5.0, eta=[0.5, 1.0, 2.0], rs=[0.0, 1.5, 3.0, 4.5]),
        "SO(3) kind 0": lambda b: oq.compute_pyxtal(*b, kind=0, cutoff=5.0),
        "SO(4) kind 2": lambda b: oq.compute_pyxtal(*b, kind=2, l_max=2, cutoff=5.0),
        "SNAP kind 3": lambda b: oq.compute_pyxtal(*b, kind=3, twojmax=6, cutoff=5.0),
        "MBTR k3": lambda b: oq.compute_mbtr(*b, [14], geometry=3, weighting=3, r_cut=4.0, grid_min=0.0,
                                             grid_max=180.0, grid_sigma=2.0, grid_n=90),
        "pair expansion": lambda b: oq.compute_featomic_spherical_by_pair(*b, [14], cutoff=4.0, max_radial=4,
                                                                          max_angular=3),
        "Ewald matrix": lambda b: oq.compute_matrix(*b, 216, "sorted_l2", kind=1),
    }


def child(names, count, repeat):
    import numpy as np

    sys.path.insert(0, HERE)
    import _orbiquant_core as oq
    from structures import batch_of, diamond_supercell

    cells = [diamond_supercell(3, seed=seed) for seed in range(count)]
    batch = batch_of([(np.full(len(p), 14), p, c) for p, c in cells])
    from harness import best_wall_and_cpu

    table = functions(oq)
    result = {name: best_wall_and_cpu(lambda call=table[name]: call(batch), repeat) for name in names}
    print(json.dumps(result))


def run(threads, names, count, repeat):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", "--only", ",".join(names), "--structures", str(count),
         "--repeat", str(repeat)],
        env=env, check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def load():
    return os.getloadavg()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--structures", type=int, default=64)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="")
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    names = [n for n in args.only.split(",") if n] or list(functions(None).keys())
    if args.child:
        child(names, args.structures, args.repeat)
        return
    print(f"{args.structures} rattled 216-atom silicon cells, best of {args.repeat}; 1-minute load {load():.1f}")
    print(f"  {'function':16s} {'1 thread':>10s} {str(args.threads) + ' threads':>11s} {'speed-up':>9s} "
          f"{'CPU/wall':>9s} {'load':>5s}")
    for name in names:
        one = run(1, [name], args.structures, args.repeat)[name]
        many = run(args.threads, [name], args.structures, args.repeat)[name]
        print(f"  {name:16s} {one[0]:9.3f}s {many[0]:10.3f}s {one[0] / many[0]:9.2f} {many[1] / many[0]:9.2f} "
              f"{load():5.1f}", flush=True)


if __name__ == "__main__":
    main()
