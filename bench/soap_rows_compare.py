"""SOAP rows of two builds compared on a table of cases: bitwise, or the largest relative
difference where they differ.

    python bench/soap_rows_compare.py [--old /work/baseline] [--new build-py]

Each build runs in its own subprocess and writes its rows to a temporary file; the cases
cover every compression and averaging mode, both radial bases (exponents shared over l, one
per (l, n), and a few repeated ones), one and two species, n_max 1 to 12 and 16, l_max 0 to 9,
the weighting functions and w0, one structure spread over threads and many structures.
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_soap import orthonormal_betas  # noqa: E402
from structures import diamond_supercell, rocksalt_supercell  # noqa: E402


def batches():
    si = [diamond_supercell(2, seed=s) for s in range(3)]
    mgo = [rocksalt_supercell(2, seed=s) for s in range(3)]

    def pack(items):
        numbers = np.concatenate([z for z, _, _ in items]).astype(np.int32)
        positions = np.vstack([p for _, p, _ in items])
        cells = np.array([c for _, _, c in items])
        pbc = np.ones((len(items), 3), dtype=np.int32)
        offsets = np.concatenate([[0], np.cumsum([len(z) for z, _, _ in items])]).astype(np.int64)
        return numbers, positions, cells, pbc, offsets

    si_items = [(np.full(len(p), 14), p, c) for p, c in si]
    return {
        "si3": ([14], pack(si_items)),
        "si1": ([14], pack(si_items[:1])),
        "mgo3": ([12, 8], pack(mgo)),
        "mgo1": ([12, 8], pack(mgo[:1])),
    }


def basis(kind, n_max, l_max, r_cut):
    if kind == "shared":
        alphas = [1.0 / (2.0 * (r_cut * (k + 1) / n_max) ** 2) for k in range(n_max)] * (l_max + 1)
    elif kind in ("per-l", "distinct"):
        # per-l: the radius 1 gives one exponent for every l; distinct: every exponent its own.
        start = 1.0 if kind == "per-l" else 1.2
        radii = np.linspace(start, r_cut, n_max) if n_max > 1 else [r_cut]
        alphas = [float((l * math.log(r) + math.log(1e3)) / r ** 2) for l in range(l_max + 1) for r in radii]
    else:  # the same exponents for every l, in another order for each
        base = [1.0 / (2.0 * (r_cut * (k + 1) / n_max) ** 2) for k in range(n_max)]
        alphas = [base[(k + l) % n_max] for l in range(l_max + 1) for k in range(n_max)]
    with np.errstate(invalid="ignore"):
        betas = orthonormal_betas(alphas, n_max, l_max)
    if not np.all(np.isfinite(betas)):
        # Too many close exponents to orthonormalise: any finite weights serve a comparison.
        betas = [1.0 / (1.0 + abs(n - q) + 0.1 * l) for l in range(l_max + 1) for n in range(n_max)
                 for q in range(n_max)]
    return alphas, betas


def cases():
    out = []
    for batch in ("si3", "mgo3", "si1", "mgo1"):
        for compression in range(4):
            for mode in ("rows", "inner", "outer"):
                out.append(dict(batch=batch, compression=compression, mode=mode, kind="shared", n_max=8, l_max=6))
    for kind in ("shared", "per-l", "mixed"):
        for n_max, l_max in ((1, 0), (3, 1), (5, 3), (8, 4), (4, 5), (8, 6), (7, 7), (2, 9)):
            for batch in ("si3", "mgo3"):
                out.append(dict(batch=batch, compression=0, mode="rows", kind=kind, n_max=n_max, l_max=l_max))
                out.append(dict(batch=batch, compression=1, mode="inner", kind=kind, n_max=n_max, l_max=l_max))
    # Every width of the vector kernels and its remainders: n_max 1 to 12 and 16, l_max 0 to 8.
    for kind in ("shared", "per-l", "distinct"):
        for l_max in range(9):
            for n_max in list(range(1, 13)) + [16]:
                out.append(dict(batch="mgo3", compression=(l_max + n_max) % 4, mode="rows", kind=kind,
                                n_max=n_max, l_max=l_max))
    for kind in ("shared", "per-l", "distinct", "mixed"):
        for n_max in (4, 8, 12, 16):
            out.append(dict(batch="mgo3", compression=2, mode="inner", kind=kind, n_max=n_max, l_max=5))
            out.append(dict(batch="si1", compression=0, mode="outer", kind=kind, n_max=n_max, l_max=4, threads=3))
    for weighting in (1, 2, 3):
        for w0 in (False, True):
            out.append(dict(batch="mgo3", compression=0, mode="rows", kind="shared", n_max=6, l_max=4,
                            weighting=weighting, w0=w0))
    for threads in (1, 3):
        out.append(dict(batch="mgo1", compression=0, mode="rows", kind="per-l", n_max=8, l_max=6, threads=threads))
    for mode in ("rows", "inner"):
        for l_max in range(9):
            out.append(dict(batch="mgo3", compression=l_max % 4, mode=mode, kind="poly", n_max=3 + l_max,
                            l_max=l_max))
    return out


def options(oq, species, case):
    o = oq.SoapOptions()
    o.species = species
    o.species_weights = [1.0 + 0.25 * k for k in range(len(species))]
    o.r_cut = 4.5
    o.sigma = 0.6
    o.n_max = case["n_max"]
    o.l_max = case["l_max"]
    o.compression = case["compression"]
    o.inner_average = case["mode"] == "inner"
    o.outer_average = case["mode"] == "outer"
    o.num_threads = case.get("threads", 1)
    if case["kind"] == "poly":
        o.radial_basis = 1
        grid = np.linspace(0.0, o.r_cut, 24)
        o.radial_grid = list(grid)
        o.radial_weights = [o.r_cut / 23] * 24
        o.radial_values = [float(np.cos(0.7 * n * g) * np.exp(-0.1 * g * g)) for n in range(o.n_max) for g in grid]
    else:
        o.alphas, o.betas = basis(case["kind"], o.n_max, o.l_max, o.r_cut)
    if "weighting" in case:
        o.weighting_has_function = True
        o.weighting_function = case["weighting"]
        o.weighting_r0 = 3.0
        o.weighting_c = 1.5
        o.weighting_d = 0.5
        o.weighting_m = 2.0
    if case.get("w0"):
        o.weighting_has_w0 = True
        o.weighting_w0 = 0.3
    return o


def run(path):
    import _orbiquant_core as oq

    data = batches()
    rows = {}
    for k, case in enumerate(cases()):
        species, batch = data[case["batch"]]
        rows[f"c{k}"] = oq.SoapCalculator(options(oq, species, case)).compute(*batch)
    np.savez(path, **rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", default="/work/baseline")
    parser.add_argument("--new", default=os.path.join(os.path.dirname(HERE), "build-py"))
    parser.add_argument("--write", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write:
        run(args.write)
        return
    with tempfile.TemporaryDirectory() as tmp:
        results = []
        for name, build in (("old", args.old), ("new", args.new)):
            path = os.path.join(tmp, name + ".npz")
            env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
            subprocess.run([sys.executable, __file__, "--write", path], env=env, check=True)
            results.append(np.load(path))
        old, new = results
        worst = 0.0
        differing = 0
        for k, case in enumerate(cases()):
            a, b = old[f"c{k}"], new[f"c{k}"]
            if a.shape != b.shape:
                print(f"case {k} {case}: shapes {a.shape} and {b.shape}")
                differing += 1
                continue
            if a.tobytes() == b.tobytes():
                continue
            differing += 1
            scale = np.maximum(np.abs(a), np.abs(b))
            rel = float(np.max(np.abs(a - b) / np.where(scale > 0, scale, 1.0)))
            worst = max(worst, rel)
            print(f"case {k} {case}: max relative difference {rel:.3g}")
        print(f"{len(cases())} cases, {len(cases()) - differing} bitwise, worst relative difference {worst:.3g}")


if __name__ == "__main__":
    main()
