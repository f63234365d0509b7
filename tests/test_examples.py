"""Every script in examples/, and the README's quickstart, runs (as a user would run it, in a subprocess with the test's
PYTHONPATH) and prints what it claims: each script prints "check <name> <values...>" lines that
are compared here with values computed independently."""

import ast
import math
import os
import pathlib
import re
import subprocess
import sys

import mpmath
import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
README = EXAMPLES.parent / "README.md"
SILICON_BOND = 5.431 * math.sqrt(3.0) / 4.0
MGO_BOND = 4.21 / 2.0


def run_example(name, *args):
    # The environment (PYTHONPATH with the module under test, a preloaded sanitizer runtime)
    # passes through unchanged.
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True,
                          env=dict(os.environ), timeout=300)
    assert done.returncode == 0, done.stderr
    checks = {}
    for line in done.stdout.splitlines():
        if line.startswith("check "):
            words = line.split()
            checks[words[1]] = words[2:]
    return done.stdout, checks


def floats(words):
    return [float(w) for w in words]


def check_soap(out, checks):
    assert "ideal cell, all 8 rows equal: True" in out
    assert floats(checks["orthonormality"])[0] < 1e-10
    # Continuous with the weighting: the row moves by a tiny fraction per 0.011 angstrom step;
    # without it the neighbour entering at r_cut + 3.717 sigma makes a visible jump.
    weighted, unweighted = floats(checks["soap_step_weighted"])[0], floats(checks["soap_step_unweighted"])[0]
    assert weighted < 1e-5
    assert unweighted > 100 * weighted


def check_neighbors(out, checks):
    assert "entries per atom (own entry included): [5, 5, 5, 5, 5, 5, 5, 5]" in out
    assert f"bond length: {SILICON_BOND:.4f}" in out


def check_local(out, checks):
    assert floats(checks["acsf_g1"])[0] < 1e-9
    deviation, mg_rows = floats(checks["turbo_norms"])
    assert deviation < 1e-12 and mg_rows == 0.0  # central O rows have unit length, Mg rows are zero
    spread, width = floats(checks["d00_ideal_spread"])
    # radial_counts [4, 3, 3] with two species: 8 radial values and 36 + 21 + 21 angular ones.
    assert spread < 1e-10 and width == 8 + 36 + 21 + 21


def check_mtp_nep(out, checks):
    assert floats(checks["mtp_trace"])[0] < 1e-12
    assert "completed 2, total 0" in out  # MTP counts structures but never resets the control
    width, dimension, spread = floats(checks["nep_layout"])
    assert width == dimension == 5 + 5 * 4 and spread < 1e-10


def check_global(out, checks):
    asymmetry, padding = floats(checks["ewald_symmetry"])
    assert asymmetry < 1e-10 and padding == 0.0
    spacing = 6.0 / 99
    unlike, o_o, mg_mg = floats(checks["mbtr_peaks"])
    assert abs(unlike - MGO_BOND) <= spacing
    assert abs(o_o - MGO_BOND * math.sqrt(2.0)) <= spacing and abs(mg_mg - MGO_BOND * math.sqrt(2.0)) <= spacing
    width, spread = floats(checks["ead_rows"])
    assert width == 3 * 1 * 3 and spread < 1e-9
    so3, first, so4 = floats(checks["pyxtal"])
    assert so3 == 3 * 4 * 4 / 2 and first >= 0.0 and so4 == 14


def check_featomic(out, checks):
    assert ast.literal_eval(" ".join(checks["composition"])) == [[0.0, 0.0, 8.0], [4.0, 4.0, 0.0]]
    first, fourth, filler, others = floats(checks["sorted"])
    assert abs(first - SILICON_BOND) < 1e-9 and abs(fourth - SILICON_BOND) < 1e-9
    assert filler == 3.0 and others == 0.0
    width = int(checks["spherical"][0])
    blocks = ast.literal_eval(" ".join(checks["spherical"][1:]))
    assert width == 3 * 6 * 3 * 16  # S x S(S+1)/2 x L x N^2
    assert blocks == [2] * 8 + [1, 0] * 4  # each atom fills the block of its own species


CASES = [
    ("silicon_soap.py", ("--check",), check_soap),
    ("silicon_neighbors.py", (), check_neighbors),
    ("mgo_local_descriptors.py", (), check_local),
    ("silicon_mtp_nep.py", (), check_mtp_nep),
    ("mgo_global_descriptors.py", (), check_global),
    ("silicon_featomic.py", (), check_featomic),
]


def test_every_example_is_checked():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(name for name, _, _ in CASES)


@pytest.mark.parametrize("name,args,check", CASES, ids=[c[0] for c in CASES])
def test_example(name, args, check):
    out, checks = run_example(name, *args)
    check(out, checks)


# Run after the README's quickstart, in its namespace: the basis it builds is orthonormal (on a
# fine radial grid, as examples/silicon_soap.py checks its own) and the 8 atoms of the ideal
# crystal, all alike, have equal rows.
QUICKSTART_CHECKS = """
r = np.linspace(0.0, 3.0 * r_cut, 40001)
w = np.full(r.size, r[1])
w[[0, -1]] *= 0.5
worst = 0.0
for l in range(l_max + 1):
    b = np.array(betas[l * n_max * n_max:(l + 1) * n_max * n_max]).reshape(n_max, n_max)
    R = b @ (r**l * np.exp(-np.outer(alpha, r**2)))
    worst = max(worst, np.abs((R * (w * r**2)) @ R.T - np.eye(n_max)).max())
print("check orthonormality", worst)
print("check spread", np.abs(rows - rows[0]).max(), np.abs(rows).max())
"""


def test_readme_quickstart():
    section = README.read_text().split("## Quickstart", 1)[1].split("\n## ", 1)[0]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    done = subprocess.run([sys.executable, "-c", code + QUICKSTART_CHECKS], capture_output=True, text=True,
                          env=dict(os.environ), timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "(8, 50)"  # 8 atoms; (l_max + 1) n_max (n_max + 1) / 2 = 5 x 10 columns
    checks = {line.split()[1]: floats(line.split()[2:]) for line in lines[1:]}
    assert checks["orthonormality"][0] < 1e-10
    spread, largest = checks["spread"]
    assert spread <= 1e-12 * largest and largest > 0.0


def example_function(name, function):
    """A function of an example script, defined alone (the script's own code does not run)."""
    tree = ast.parse((EXAMPLES / name).read_text())
    node = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == function)
    namespace = {"np": np, "gamma": math.gamma}
    exec(compile(ast.Module(body=[node], type_ignores=[]), name, "exec"), namespace)
    return namespace[function]


# The largest n_max with the largest l_max of docs/soap.md, and the two settings where the plain
# inverse square root of the overlap broke down (NaN betas).
@pytest.mark.parametrize("n_max,l_max", [(16, 20), (12, 10), (8, 12)])
def test_silicon_soap_basis_stays_orthonormal(n_max, l_max):
    import _orbiquant_core as oq

    r_cut = 4.5
    alphas, betas = example_function("silicon_soap.py", "gaussian_basis")(r_cut, n_max, l_max)
    assert alphas.shape == (n_max * (l_max + 1),) and betas.shape == (n_max * n_max * (l_max + 1),)
    # The exact overlap of the primitives in 40 digits: int_0^inf r^(2l+2) exp(-(a+b) r^2) dr.
    mpmath.mp.dps = 40
    worst = 0.0
    for l in range(l_max + 1):
        a = alphas[l * n_max : (l + 1) * n_max]
        b = mpmath.matrix(betas[l * n_max * n_max : (l + 1) * n_max * n_max].reshape(n_max, n_max).tolist())
        h = mpmath.mpf(l) + mpmath.mpf(3) / 2
        overlap = mpmath.matrix(n_max, n_max)
        for i in range(n_max):
            for j in range(n_max):
                overlap[i, j] = mpmath.gamma(h) / (2 * (mpmath.mpf(a[i]) + mpmath.mpf(a[j])) ** h)
        gram = b * overlap * b.T
        worst = max(worst, max(float(abs(gram[i, j] - (i == j))) for i in range(n_max) for j in range(n_max)))
    assert worst < 1e-10
    o = oq.SoapOptions()
    o.species, o.species_weights = [14], [1.0]
    o.r_cut, o.n_max, o.l_max, o.sigma = r_cut, n_max, l_max, 0.5
    o.alphas, o.betas = alphas, betas
    o.inner_average = False
    edge = 5.431
    fractions = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0], [0.25, 0.25, 0.25],
                          [0.25, 0.75, 0.75], [0.75, 0.25, 0.75], [0.75, 0.75, 0.25]])
    rows = oq.SoapCalculator(o).compute(np.full(8, 14, np.int32), fractions * edge, edge * np.eye(3)[None],
                                        np.ones((1, 3), np.int32), np.array([0, 8], np.int64))
    assert rows.shape == (8, (l_max + 1) * n_max * (n_max + 1) // 2)
    assert np.isfinite(rows).all() and np.abs(rows).max() > 0.0
