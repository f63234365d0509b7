"""Neighbour rows of two builds compared bitwise on a table of cases, at several thread
counts (OMP_NUM_THREADS, one fresh process per build and count).

    python bench/neighbor_rows_compare.py [--old /work/baseline] [--new build-py] [--threads 1,2,3,8]

Cases: build_neighbor_graph on cubic and triclinic cells from 1 to 97,336 atoms, unwrapped
positions, NaN positions and a cutoff wider than the cell; the batch list of many structures
(compute_featomic_neighbor_list, full and half, and the sorted distances read from each
structure's own list); the featomic pair list of one large structure and of large structures
among small ones (walked over chunks of their atoms); the pair-resolved expansion
(compute_featomic_spherical_by_pair) of the same kinds of batches; pruned images through compute_mbtr. Every array of every case
must have the same bytes under both builds and every thread count.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from structures import diamond_supercell  # noqa: E402

TRICLINIC = np.array([[9.1, 0.0, 0.0], [2.3, 8.4, 0.0], [-1.7, 1.9, 10.2]])


def graph_cases():
    rng = np.random.default_rng(5)
    cases = {}
    for reps, cutoff in ((1, 5.0), (5, 5.0), (12, 6.0), (12, 3.0), (23, 5.0)):
        positions, cell = diamond_supercell(reps, seed=reps)
        cases[f"si{reps}_{cutoff:g}A"] = (positions, cell, cutoff)
    tri = rng.random((700, 3)) @ (TRICLINIC * 2.0)
    cases["triclinic_700_4.5A"] = (tri, TRICLINIC * 2.0, 4.5)
    positions, cell = diamond_supercell(10, seed=3)
    unwrapped = positions + rng.integers(-2, 3, (len(positions), 1)) * cell[0]
    cases["unwrapped_8000_5A"] = (unwrapped, cell, 5.0)
    nan = positions.copy()
    nan[[7, 4000, 7999]] = np.nan
    nan[11, 1] = np.inf
    cases["nan_8000_5A"] = (nan, cell, 5.0)
    cases["wide_cutoff_8_9A"] = diamond_supercell(1, seed=9) + (9.0,)
    # One atom far outside the cell (an unwrapped frame) among wrapped ones, along c and along a.
    positions, cell = diamond_supercell(12, seed=4)
    for axis, far in ((2, -1e4), (0, 3.3e3)):
        moved = positions.copy()
        moved[17, axis] = far
        moved[5000, (axis + 1) % 3] = -far / 3
        cases[f"far_atom_{axis}_13824_4A"] = (moved, cell, 4.0)
    # Thin cells under a long cutoff: far more images than atoms.
    thin = np.array([[5.0, 0.3, 0.0], [0.2, 5.0, 0.0], [0.0, 0.0, 1e-5]])
    cases["thin_cell_3_3A"] = (rng.random((3, 3)) @ thin, thin, 3.0)
    sheet = np.array([[4.0, 0.0, 0.0], [1.1, 3.9, 0.0], [0.3, -0.2, 0.01]])
    cases["thin_cell_40_4A"] = (rng.random((40, 3)) @ sheet, sheet, 4.0)
    return cases


def batch_case(cells=None):
    cells = cells or [diamond_supercell(1 + s % 3, seed=s) for s in range(40)]
    numbers = np.concatenate([np.full(len(p), 14, np.int32) for p, _ in cells])
    positions = np.vstack([p for p, _ in cells])
    lattice = np.array([c for _, c in cells])
    pbc = np.ones((len(cells), 3), np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(p) for p, _ in cells])]).astype(np.int64)
    return numbers, positions, lattice, pbc, offsets


def digest(arrays):
    h = hashlib.sha1()
    for a in arrays:
        a = np.ascontiguousarray(a)
        h.update(str((a.dtype.str, a.shape)).encode())
        h.update(a.tobytes())
    return h.hexdigest()


def child():
    import _orbiquant_core as oq

    out = {}
    for name, (positions, cell, cutoff) in graph_cases().items():
        numbers = np.full(len(positions), 14, np.int32)
        out[name] = digest(oq.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), cutoff))
    batch = batch_case()
    out["batch_featomic_list_5A"] = digest(oq.compute_featomic_neighbor_list(*batch, 5.0))
    out["batch_featomic_half_self_5A"] = digest(oq.compute_featomic_neighbor_list(*batch, 5.0, False, True))
    out["batch_sorted_distances_5A"] = digest([oq.compute_featomic_sorted_distances(*batch, [14], 5.0, 40),
                                               oq.compute_featomic_sorted_distances(*batch, [14], 5.0, 3, False)])
    large = [diamond_supercell(12, seed=4)]
    out["lone_featomic_list_13824"] = digest(oq.compute_featomic_neighbor_list(*batch_case(large), 5.0))
    out["lone_featomic_half_self_13824"] = digest(oq.compute_featomic_neighbor_list(*batch_case(large), 5.0, False,
                                                                                   True))
    mixed = batch_case([diamond_supercell(1, seed=s) for s in range(30)] + [diamond_supercell(10, seed=6)]
                       + [diamond_supercell(2, seed=s) for s in range(30)] + [diamond_supercell(11, seed=7)])
    out["mixed_featomic_list"] = digest(oq.compute_featomic_neighbor_list(*mixed, 5.0))
    out["mixed_featomic_half"] = digest(oq.compute_featomic_neighbor_list(*mixed, 4.0, False))
    expansion = dict(cutoff=4.5, max_radial=4, max_angular=3)
    out["lone_by_pair_1728"] = digest(oq.compute_featomic_spherical_by_pair(
        *batch_case([diamond_supercell(6, seed=8)]), [14], **expansion))
    out["mixed_by_pair"] = digest(oq.compute_featomic_spherical_by_pair(
        *batch_case([diamond_supercell(1, seed=s) for s in range(20)] + [diamond_supercell(5, seed=6)]
                    + [diamond_supercell(2, seed=s) for s in range(10)]), [14], **expansion))
    out["batch_by_pair"] = digest(oq.compute_featomic_spherical_by_pair(*batch, [14], **expansion))
    one = diamond_supercell(6, seed=2)
    single = (np.full(len(one[0]), 14, np.int32), one[0], one[1][None], np.ones((1, 3), np.int32),
              np.array([0, len(one[0])], np.int64))
    out["mbtr_pruned_1728"] = digest([oq.compute_mbtr(*single, [14], geometry=2, r_cut=6.0), oq.compute_mbtr(*single, [14], geometry=3, r_cut=4.0)])
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", default="/work/baseline")
    parser.add_argument("--new", default=os.path.join(os.path.dirname(HERE), "build-py"))
    parser.add_argument("--threads", default="1,2,3,8")
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        child()
        return
    runs = {}
    for label, path in (("old", args.old), ("new", args.new)):
        for t in args.threads.split(","):
            env = dict(os.environ, OMP_NUM_THREADS=t, PYTHONPATH=path)
            result = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True, capture_output=True,
                                    text=True)
            runs[(label, t)] = json.loads(result.stdout)
    reference = runs[("old", args.threads.split(",")[0])]
    failures = 0
    for name, expected in reference.items():
        differ = [f"{label}/{t}" for (label, t), r in runs.items() if r[name] != expected]
        failures += bool(differ)
        print(f"{name:26s} {'identical' if not differ else 'DIFFERS: ' + ', '.join(differ)}")
    print("all identical" if failures == 0 else f"{failures} cases differ")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
