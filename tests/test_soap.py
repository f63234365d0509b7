"""SoapCalculator: agreement with an independent NumPy/SciPy reference in both radial bases,
every feature layout and every l_max, averaging, invariances, option checks with their
messages in order, scheduling and threads, radial caches (the shell, progress and
cancellation of every calculator: test_calculator_shell.py)."""

import math
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays, from_fractional, rotation_matrix, supercell
from conftest import diamond_si, rattle, triclinic_cell
from soap_reference import power_spectrum, soap_rows

INVALID = "invalid SOAP parameters"
SPECIES_WEIGHTS = f"{INVALID}: species_weights must have one entry per species"
ALPHAS_SIZE = "invalid SOAP radial basis size: alphas must hold n_max x (l_max + 1) values"
BETAS_SIZE = "invalid SOAP radial basis size: betas must hold n_max x n_max x (l_max + 1) values"
POLY_SIZE = "invalid SOAP polynomial radial basis size"
WEIGHTING = "invalid SOAP weighting parameters"
WEIGHTING_CODE = f"{WEIGHTING}: weighting_function must be 1, 2 or 3"
W0 = "invalid SOAP w0 weighting: weighting_w0 must be finite and non-negative"
OUTSIDE = "batch contains an atomic number outside calculator species"

RNG = np.random.default_rng(20261215)


def gto_params(n_max, l_max, shared=False, seed=0):
    """Exponents (the same for every l when `shared`) and contraction weights."""
    rng = np.random.default_rng(seed)
    L = l_max + 1
    alphas = np.tile(rng.uniform(0.3, 2.0, n_max), L) if shared else rng.uniform(0.3, 2.0, n_max * L)
    betas = rng.normal(size=n_max * n_max * L)
    return {"alphas": list(alphas), "betas": list(betas)}


def poly_params(n_max, r_cut, points=40):
    """Gauss-Legendre grid on [0, r_cut] and Gaussian bumps as radial functions."""
    x, w = np.polynomial.legendre.leggauss(points)
    grid = 0.5 * r_cut * (x + 1.0)
    values = np.array([np.exp(-((grid - c) ** 2)) for c in np.linspace(0.5, r_cut - 0.5, n_max)])
    return {"radial_basis": 1, "radial_grid": list(grid), "radial_weights": list(0.5 * r_cut * w),
            "radial_values": list(values.ravel())}


def settings(basis=0, n_max=3, l_max=4, **changes):
    """Options of the reference cases as a dict (also read by the reference)."""
    d = {"species": [8, 14], "r_cut": 3.0, "sigma": 0.6, "n_max": n_max, "l_max": l_max,
         "species_weights": [1.0, 0.7], "inner_average": False, "compression": 0, "num_threads": 1}
    d.update(gto_params(n_max, l_max) if basis == 0 else poly_params(n_max, d["r_cut"]))
    d.update(changes)
    return d


def make_options(d):
    o = core.SoapOptions()
    for key, value in d.items():
        setattr(o, key, value)
    return o


def calculator(d):
    return core.SoapCalculator(make_options(d))


def compute(d, structures, **kw):
    return calculator(d).compute(*batch_arrays(structures), **kw)


def tiny():
    """Two species in a triclinic cell, four atoms."""
    frac = np.array([[0.1, 0.2, 0.3], [0.6, 0.55, 0.4], [0.3, 0.8, 0.75], [0.85, 0.15, 0.6]])
    return from_fractional([8, 14, 8, 14], frac, triclinic_cell())


def tiny_other():
    frac = np.array([[0.05, 0.1, 0.2], [0.5, 0.45, 0.6], [0.7, 0.9, 0.1]])
    return from_fractional([14, 8, 14], frac, triclinic_cell() * 1.1)


def reference(d, structures):
    return np.vstack([soap_rows(s.numbers, s.positions, s.cell, d) for s in structures])


def assert_close(actual, expected, rtol=1e-9):
    scale = float(np.max(np.abs(expected))) if expected.size else 1.0
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * 1e-2 * max(scale, 1e-300))


# ---------------------------------------------------------------------------
# Agreement with the reference


@pytest.mark.parametrize("basis", [0, 1])
@pytest.mark.parametrize("compression", [0, 1, 2, 3])
def test_layouts_agree_with_reference(basis, compression):
    d = settings(basis, compression=compression)
    assert_close(compute(d, [tiny()]), reference(d, [tiny()]))


@pytest.mark.parametrize("basis", [0, 1])
@pytest.mark.parametrize("l_max", [0, 1, 2, 3, 5, 6, 7, 9, 20])
def test_every_l_max_agrees_with_reference(basis, l_max):
    d = settings(basis, n_max=2, l_max=l_max)
    assert_close(compute(d, [tiny()]), reference(d, [tiny()]))


@pytest.mark.parametrize("basis", [0, 1])
@pytest.mark.parametrize("n_max", [1, 8, 17])
def test_radial_counts_agree_with_reference(basis, n_max):
    d = settings(basis, n_max=n_max, l_max=3, compression=3)
    assert_close(compute(d, [tiny()]), reference(d, [tiny()]))


WEIGHTINGS = [
    {"weighting_has_function": True, "weighting_function": 1, "weighting_r0": 3.5, "weighting_c": 1.3,
     "weighting_m": 2.0},
    {"weighting_has_function": True, "weighting_function": 2, "weighting_r0": 1.5, "weighting_c": 0.8,
     "weighting_d": 0.5, "weighting_m": 3.0},
    {"weighting_has_function": True, "weighting_function": 3, "weighting_r0": 1.2, "weighting_c": 1.1,
     "weighting_d": 0.2},
    {"weighting_has_function": True, "weighting_function": 2, "weighting_r0": 1.5, "weighting_c": 1.0,
     "weighting_d": 0.0, "weighting_m": 2.0, "weighting_has_w0": True, "weighting_w0": 0.25},
    {"weighting_has_w0": True, "weighting_w0": 0.0, "species_weights": [0.4, 2.5]},
]


@pytest.mark.parametrize("basis", [0, 1])
@pytest.mark.parametrize("weighting", WEIGHTINGS)
def test_weightings_agree_with_reference(basis, weighting):
    d = settings(basis, compression=2, **weighting)
    assert_close(compute(d, [tiny()]), reference(d, [tiny()]))


@pytest.mark.parametrize("basis", [0, 1])
def test_perfect_crystal_agrees_with_reference(basis):
    # Repeated distances: most radial blocks come from the caches.
    numbers, positions, cell = diamond_si()
    si = Structure(numbers, positions, cell)
    d = settings(basis, species=[14], species_weights=[1.3], compression=1, r_cut=3.5, sigma=0.5)
    if basis == 1:
        d.update(poly_params(3, 3.5))
    assert_close(compute(d, [si, si]), reference(d, [si, si]))


def test_shared_exponents_agree_with_reference():
    # Exponents repeated over l: the kernel evaluates each distinct exponential once.
    d = settings(0, l_max=5, **gto_params(3, 5, shared=True))
    assert_close(compute(d, [tiny()]), reference(d, [tiny()]))


def permuted_exponents(n_max, l_max, seed=3):
    """The same n_max exponents for every l, in another order for each: neither shared by n
    nor all distinct."""
    rng = np.random.default_rng(seed)
    base = rng.uniform(0.3, 2.0, n_max)
    alphas = [base[(k + l) % n_max] for l in range(l_max + 1) for k in range(n_max)]
    return {"alphas": alphas, "betas": list(rng.normal(size=n_max * n_max * (l_max + 1)))}


# Radial counts around the widths of the vector lanes (two and four), and past the
# specialised ones; exponents all distinct, shared over l, and repeated in another order.
@pytest.mark.parametrize("n_max", [2, 3, 4, 5, 7, 12, 16, 18])
@pytest.mark.parametrize("exponents", ["distinct", "shared", "permuted"])
@pytest.mark.parametrize("compression", [0, 2])
def test_radial_widths_and_exponent_sharing_agree_with_reference(n_max, exponents, compression):
    l_max = 2
    params = {"distinct": gto_params(n_max, l_max), "shared": gto_params(n_max, l_max, shared=True),
              "permuted": permuted_exponents(n_max, l_max)}[exponents]
    d = settings(0, n_max=n_max, l_max=l_max, compression=compression, **params)
    assert_close(compute(d, [tiny()]), reference(d, [tiny()]))


@pytest.mark.parametrize("basis", [0, 1])
@pytest.mark.parametrize("mode", ["inner", "outer", "both"])
@pytest.mark.parametrize("n_structures", [1, 2])
def test_averaging_agrees_with_reference(basis, mode, n_structures):
    d = settings(basis, compression=0, inner_average=mode != "outer", outer_average=mode != "inner")
    structures = [tiny(), tiny_other()][:n_structures]
    out = compute(d, structures)
    assert out.shape == (n_structures, calculator(d).feature_count)
    assert_close(out, reference(d, structures))


def test_both_averages_give_the_inner_row_which_differs_from_the_outer_row():
    both = compute(settings(inner_average=True, outer_average=True), [tiny()])
    inner = compute(settings(inner_average=True), [tiny()])
    outer = compute(settings(outer_average=True), [tiny()])
    assert np.array_equal(both, inner)
    assert np.max(np.abs(inner - outer)) > 1e-3 * np.max(np.abs(outer))


def test_isolated_atom_closed_form_gto():
    d = settings(0, n_max=3, l_max=3, r_cut=3.0, sigma=0.5, species_weights=[1.0, 0.7])
    atom = Structure([14], [[1.0, 2.0, 3.0]], np.eye(3) * 12.0)
    row = compute(d, [atom])[0]
    N = 3
    a = 1.0 / (2 * 0.5 * 0.5)
    alphas = np.array(d["alphas"][:N])
    betas = np.array(d["betas"][: N * N]).reshape(N, N)
    c = 5.568327996831707 * betas @ (0.7 * 0.28209479177387814 * (a + alphas) ** -1.5)
    # full layout, species pairs (0, 0), (0, 1), (1, 1); only the (1, 1) block, l = 0, is non-zero
    same = N * (N + 1) // 2
    block11 = 4 * same + 4 * N * N
    expected = np.zeros_like(row)
    k = 0
    for n in range(N):
        for q in range(n, N):
            expected[block11 + k] = math.pi * math.sqrt(8.0) * c[n] * c[q]
            k += 1
    assert_close(row, expected, rtol=1e-13)


def test_isolated_atom_closed_form_polynomial():
    d = settings(1, n_max=2, l_max=2, compression=1, species_weights=[1.0, 1.0])
    atom = Structure([8], [[0.0, 0.0, 0.0]], np.eye(3) * 12.0)
    row = compute(d, [atom])[0]
    grid = np.array(d["radial_grid"])
    pv = np.array(d["radial_weights"]) * grid ** 2 * np.array(d["radial_values"]).reshape(2, -1)
    a = 1.0 / (2 * 0.6 * 0.6)
    c = pv @ (4 * math.pi * 0.28209479177387814 * np.exp(-a * grid ** 2))
    expected = np.zeros(3 * 3)
    expected[:3] = math.pi * math.sqrt(8.0) * np.array([c[0] * c[0], c[0] * c[1], c[1] * c[1]])
    assert_close(row, expected, rtol=1e-13)


def test_zero_centre_weight_leaves_an_isolated_atom_empty():
    atom = Structure([8], [[0.5, 0.5, 0.5]], np.eye(3) * 12.0)
    for basis in (0, 1):
        row = compute(settings(basis, weighting_has_w0=True, weighting_w0=0.0), [atom])
        assert np.array_equal(row, np.zeros_like(row))


@pytest.mark.parametrize("basis", [0, 1])
def test_coincident_atoms_are_expanded_like_the_centre(basis):
    s = tiny()
    doubled = Structure(np.append(s.numbers, 14), np.vstack([s.positions, s.positions[0]]), s.cell)
    d = settings(basis)
    out = compute(d, [doubled])
    assert np.all(np.isfinite(out))
    assert_close(out, reference(d, [doubled]))


def test_radial_grid_with_origin_stays_finite_and_agrees():
    d = settings(1)
    d["radial_grid"] = [0.0] + d["radial_grid"][1:]
    out = compute(d, [tiny()])
    assert np.all(np.isfinite(out))
    assert_close(out, reference(d, [tiny()]))


# ---------------------------------------------------------------------------
# Relations between the layouts


def test_layout_relations():
    base = settings(0, n_max=3, l_max=3)
    S, N, L = 2, 3, 4
    full, summed, by_summed, same = (compute(dict(base, compression=c), [tiny()]) for c in range(4))
    same_n = N * (N + 1) // 2
    for atom in range(4):
        f = full[atom]
        # full: pair (0, 0) block, then (0, 1), then (1, 1); same_species holds the two diagonal blocks
        first = f[: L * same_n]
        last = f[L * same_n + L * N * N:]
        assert np.array_equal(same[atom], np.concatenate([first, last]))
        # sum over species of species_by_summed(w, l, n, n') is the summed_species spectrum
        bs = by_summed[atom].reshape(S, L, N, N).sum(axis=0)
        expect = np.concatenate([[bs[l, n, q] for n in range(N) for q in range(n, N)] for l in range(L)])
        assert_close(summed[atom], expect, rtol=1e-11)


def test_reference_spectrum_layout_sizes():
    # The reference writes the counts the calculator reports.
    for c, expected in [(0, 952), (1, 252), (2, 896), (3, 504)]:
        coeff = np.zeros((1 if c == 1 else 2, 8, 49))
        assert power_spectrum(coeff, {"species": [1, 2], "n_max": 8, "l_max": 6, "compression": c}).size == expected


# ---------------------------------------------------------------------------
# Invariances


def per_atom(basis=0, compression=0):
    return settings(basis, n_max=3, l_max=5, compression=compression)


@pytest.mark.parametrize("basis", [0, 1])
def test_rotation_invariance(basis):
    s = tiny()
    R = rotation_matrix([0.3, -1.1, 0.7], 1.234)
    rotated = Structure(s.numbers, s.positions @ R.T, s.cell @ R.T)
    d = per_atom(basis)
    assert_close(compute(d, [rotated]), compute(d, [s]), rtol=1e-10)


def test_translation_invariance():
    s = tiny()
    moved = Structure(s.numbers, s.positions + np.array([7.3, -2.1, 0.4]), s.cell)
    assert_close(compute(per_atom(), [moved]), compute(per_atom(), [s]), rtol=1e-10)


def test_permutation_permutes_rows():
    s = tiny()
    order = np.array([2, 0, 3, 1])
    permuted = Structure(s.numbers[order], s.positions[order], s.cell)
    assert_close(compute(per_atom(), [permuted]), compute(per_atom(), [s])[order], rtol=1e-10)


@pytest.mark.parametrize("compression", [0, 2])
def test_supercell_rows_equal_primitive_rows(compression):
    s = tiny()
    d = per_atom(compression=compression)
    big = compute(d, [supercell(s, (2, 1, 2))])
    assert_close(big, np.tile(compute(d, [s]), (4, 1)), rtol=1e-10)
    inner = dict(d, inner_average=True)
    assert_close(compute(inner, [supercell(s, (2, 1, 2))]), compute(inner, [s]), rtol=1e-10)


# ---------------------------------------------------------------------------
# Option checks


def base_gto():
    return settings(0, n_max=2, l_max=2)


def base_poly():
    return settings(1, n_max=2, l_max=2)


NAN, INF = float("nan"), float("inf")

OPTION_ERRORS = [
    # the general option rules, each one
    (base_gto, {"r_cut": NAN}, f"{INVALID}: r_cut must be finite and positive"),
    (base_gto, {"r_cut": 0.0}, f"{INVALID}: r_cut must be finite and positive"),
    (base_gto, {"sigma": INF}, f"{INVALID}: sigma must be finite and positive"),
    (base_gto, {"sigma": -0.1}, f"{INVALID}: sigma must be finite and positive"),
    (base_gto, {"n_max": 0}, f"{INVALID}: n_max must be at least 1"),
    (base_gto, {"l_max": -1}, f"{INVALID}: l_max must be in 0..20"),
    (base_gto, {"l_max": 21}, f"{INVALID}: l_max must be in 0..20"),
    (base_gto, {"num_threads": -1}, f"{INVALID}: num_threads must not be negative"),
    (base_gto, {"radial_basis": 2}, f"{INVALID}: radial_basis must be 0 or 1"),
    (base_gto, {"compression": 4}, f"{INVALID}: compression must be in 0..3"),
    (base_gto, {"compression": -1}, f"{INVALID}: compression must be in 0..3"),
    (base_gto, {"species_weights": [1.0]}, SPECIES_WEIGHTS),
    # sizes
    (base_gto, {"alphas": [1.0] * 5}, ALPHAS_SIZE),
    (base_gto, {"betas": [1.0] * 11}, BETAS_SIZE),
    (base_poly, {"radial_grid": [1.0], "radial_weights": [1.0], "radial_values": [1.0, 1.0]},
     f"{POLY_SIZE}: radial_grid must have at least 2 points"),
    (base_poly, {"radial_weights": [1.0] * 3}, f"{POLY_SIZE}: radial_weights must have one entry per grid point"),
    (base_poly, {"radial_values": [1.0] * 3}, f"{POLY_SIZE}: radial_values must hold n_max x grid points values"),
    # finiteness and ranges, whatever the basis
    (base_gto, {"alphas": [NAN] + [1.0] * 5}, "SOAP radial basis must be finite"),
    (base_gto, {"betas": [1.0] * 11 + [INF]}, "SOAP radial basis must be finite"),
    (base_poly, {"alphas": [NAN]}, "SOAP radial basis must be finite"),
    (base_gto, {"radial_grid": [NAN]}, "SOAP polynomial radial grid must be finite and in range"),
    (base_poly, {"radial_grid": [0.5] * 39 + [3.0000000000000004]},
     "SOAP polynomial radial grid must be finite and in range"),
    (base_poly, {"radial_grid": [-1e-300] + [0.5] * 39}, "SOAP polynomial radial grid must be finite and in range"),
    (base_poly, {"radial_weights": [1.0] * 39 + [0.0]}, "SOAP polynomial radial weights must be positive and finite"),
    (base_gto, {"radial_weights": [INF]}, "SOAP polynomial radial weights must be positive and finite"),
    (base_gto, {"radial_values": [NAN]}, "SOAP polynomial radial basis must be finite"),
    (base_gto, {"species_weights": [1.0, NAN]}, "SOAP species weights must be finite"),
    # weighting
    (base_gto, {"weighting_has_function": True, "weighting_function": 0}, WEIGHTING_CODE),
    (base_gto, {"weighting_has_function": True, "weighting_function": 4}, WEIGHTING_CODE),
    (base_gto, {"weighting_has_function": True, "weighting_function": 1, "weighting_r0": 0.0},
     f"{WEIGHTING}: weighting_r0 must be finite and positive"),
    (base_gto, {"weighting_has_function": True, "weighting_function": 1, "weighting_c": -1.0},
     f"{WEIGHTING}: weighting_c must be finite and non-negative"),
    (base_gto, {"weighting_has_function": True, "weighting_function": 3, "weighting_d": NAN},
     f"{WEIGHTING}: weighting_d must be finite and non-negative"),
    (base_gto, {"weighting_has_function": True, "weighting_function": 2, "weighting_m": -0.5},
     f"{WEIGHTING}: weighting_m must be finite and non-negative"),
    (base_gto, {"weighting_has_w0": True, "weighting_w0": -0.1}, W0),
    (base_gto, {"weighting_has_w0": True, "weighting_w0": INF}, W0),
    # the centre's pow weight c / (0^m + 0) is infinite unless w0 replaces it
    (base_gto, {"weighting_has_function": True, "weighting_function": 2, "weighting_d": 0.0, "weighting_m": 1.0},
     f"{WEIGHTING}: the weight must be finite inside the neighbour cutoff"),
    # exp weighting overflowing inside the neighbour cutoff
    (base_gto, {"weighting_has_function": True, "weighting_function": 3, "weighting_r0": 1e-3,
                "weighting_d": 0.0}, f"{WEIGHTING}: the weight must be finite inside the neighbour cutoff"),
    # tables: exponents with a + alpha <= 0, values that overflow
    (base_gto, {"alphas": [-2.0] + [1.0] * 5}, "SOAP Gaussian-type exponents must give a + alpha > 0"),
    (base_gto, {"sigma": 1e-160}, "SOAP radial basis tables must be finite"),
    (base_poly, {"radial_weights": [1e308] * 40}, "SOAP radial basis tables must be finite"),
]


@pytest.mark.parametrize("make, changes, message", OPTION_ERRORS)
def test_option_checks(make, changes, message):
    d = dict(make(), **changes)
    control = core.ComputeControl()
    control.reset(7)
    with pytest.raises(ValueError) as err:
        compute(d, [tiny()], control=control)
    assert str(err.value) == message
    assert control.total() == 7  # refused before reset


ORDER = [
    # the first failing rule wins
    ({"l_max": 21, "alphas": [NAN]}, f"{INVALID}: l_max must be in 0..20"),
    ({"alphas": [NAN], "radial_grid": [NAN]}, ALPHAS_SIZE),
    ({"betas": [NAN] * 12, "radial_grid": [NAN]}, "SOAP radial basis must be finite"),
    ({"radial_grid": [-1.0], "radial_weights": [0.0]}, "SOAP polynomial radial grid must be finite and in range"),
    ({"radial_weights": [0.0], "radial_values": [NAN]}, "SOAP polynomial radial weights must be positive and finite"),
    ({"radial_values": [NAN], "species_weights": [NAN, 1.0]}, "SOAP polynomial radial basis must be finite"),
    ({"species_weights": [NAN, 1.0], "weighting_has_function": True, "weighting_function": 9},
     "SOAP species weights must be finite"),
    ({"weighting_has_function": True, "weighting_function": 9, "weighting_has_w0": True, "weighting_w0": -1.0},
     WEIGHTING_CODE),
    ({"weighting_has_w0": True, "weighting_w0": -1.0, "alphas": [-5.0] * 6}, W0),
]


@pytest.mark.parametrize("changes, message", ORDER)
def test_option_check_order(changes, message):
    with pytest.raises(ValueError) as err:
        compute(dict(base_gto(), **changes), [tiny()])
    assert str(err.value) == message


ACCEPTED = [
    (base_gto, {"l_max": 20, **gto_params(2, 20)}),
    (base_poly, {"radial_grid": [0.5] * 39 + [3.0]}),  # a grid value equal to r_cut
    (base_gto, {"weighting_has_function": False, "weighting_function": 7}),
    (base_gto, {"weighting_has_function": True, "weighting_function": 2, "weighting_d": 0.0, "weighting_m": 1.0,
                "weighting_has_w0": True, "weighting_w0": 1.0}),
    (base_gto, {"weighting_has_function": True, "weighting_function": 2, "weighting_d": 0.0, "weighting_m": 0.0}),
    (base_gto, {"num_threads": 0}),
    (base_gto, {"alphas": [-1.0] + [1.0] * 5}),  # negative, but a + alpha > 0
]


@pytest.mark.parametrize("make, changes", ACCEPTED)
def test_accepted_options(make, changes):
    out = compute(dict(make(), **changes), [tiny()])
    assert out.shape == (4, calculator(dict(make(), **changes)).feature_count)
    assert np.all(np.isfinite(out))


def test_default_option_edge_cases():
    h = Structure([1], [[0.0, 0.0, 0.0]], np.eye(3) * 4.0)
    o = core.SoapOptions()
    o.species, o.species_weights = [1], [1.0]
    with pytest.raises(ValueError, match=f"^{re.escape(ALPHAS_SIZE)}$"):
        core.SoapCalculator(o).compute(*batch_arrays([h]))
    o = core.SoapOptions()
    o.species = [1, 8]
    with pytest.raises(ValueError, match=f"^{SPECIES_WEIGHTS}$"):
        core.SoapCalculator(o).compute(*batch_arrays([h]))
    # the species check runs before the option checks
    with pytest.raises(ValueError, match=f"^{re.escape(OUTSIDE)}: 1 \\(atom 0 in structure 0\\)$"):
        core.SoapCalculator(core.SoapOptions()).compute(*batch_arrays([h]))


def test_batch_errors_come_before_option_errors():
    d = dict(base_gto(), l_max=-5)
    bad_pbc = list(batch_arrays([tiny()]))
    bad_pbc[3] = np.array([[1, 0, 1]], np.int32)
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calculator(d).compute(*bad_pbc)
    with pytest.raises(ValueError, match=f"^{re.escape(OUTSIDE)}: 14 \\(atom 1 in structure 0\\)$"):
        compute(dict(d, species=[8, 13]), [tiny()])
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        compute(dict(d, species=[8, 8], species_weights=[1.0, 1.0]), [tiny()])


def test_compression_7_counts_like_full_but_is_refused():
    d = dict(base_gto(), compression=7)
    assert calculator(d).feature_count == calculator(base_gto()).feature_count
    with pytest.raises(ValueError, match=f"^{INVALID}: compression must be in 0..3$"):
        compute(d, [tiny()])


@pytest.mark.parametrize("compression, expected", [(0, 952), (1, 252), (2, 896), (3, 504)])
def test_feature_count(compression, expected):
    o = core.SoapOptions()
    o.species, o.n_max, o.l_max, o.compression = [1, 8], 8, 6, compression
    assert core.SoapCalculator(o).feature_count == expected


def test_feature_count_overflow():
    o = core.SoapOptions()
    o.species = list(range(1, 1001))
    o.n_max = 2**31 - 1
    with pytest.raises(OverflowError, match="^SOAP feature count is too large$"):
        core.SoapCalculator(o).feature_count
    # options that break the rules are refused by the option check, not the allocation
    h = Structure([1], [[0.0, 0.0, 0.0]], np.eye(3) * 4.0)
    with pytest.raises(ValueError, match=f"^{SPECIES_WEIGHTS}$"):
        core.SoapCalculator(o).compute(*batch_arrays([h]))


# ---------------------------------------------------------------------------
# Shapes, arguments and edge cases of batches


def test_trailing_arguments_change_nothing():
    d = settings(inner_average=True)
    calc = calculator(d)
    batch = batch_arrays([tiny(), tiny_other()])
    ref = calc.compute(*batch)
    assert ref.shape == (2, calc.feature_count)
    for kw in ({"inner_average": False, "outer_average": False}, {"num_threads": 3, "outer_average": True},
               {"inner_average": True, "outer_average": True, "num_threads": 1}):
        assert np.array_equal(calc.compute(*batch, **kw), ref)
    per = calculator(settings(inner_average=False))
    assert per.compute(*batch, inner_average=True).shape == (7, per.feature_count)


@pytest.mark.parametrize("averaging", [False, True])
def test_empty_batches(averaging):
    calc = calculator(settings(inner_average=averaging))
    F = calc.feature_count
    assert calc.compute(*batch_arrays([])).shape == (0, F)
    empty = Structure(np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 3.0)
    out = calc.compute(*batch_arrays([tiny(), empty, tiny_other()]))
    if averaging:
        assert out.shape == (3, F) and np.array_equal(out[1], np.zeros(F))
        assert np.array_equal(out[[0, 2]], calc.compute(*batch_arrays([tiny(), tiny_other()])))
    else:
        assert np.array_equal(out, calc.compute(*batch_arrays([tiny(), tiny_other()])))
    alone = calc.compute(*batch_arrays([empty]))
    assert alone.shape == ((1, F) if averaging else (0, F))
    assert not np.any(alone)


@pytest.mark.parametrize("averaging, rows", [(False, 4), (True, 0)])
def test_atoms_without_structures(averaging, rows):
    s = tiny()
    calc = calculator(settings(inner_average=averaging))
    out = calc.compute(s.numbers, s.positions, np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
                       np.array([0], np.int64))
    assert out.shape == (rows, calc.feature_count) and not np.any(out)


@pytest.mark.parametrize("mode", ["inner", "outer"])
def test_one_atom_structure_average_equals_its_row(mode):
    atom = Structure([14], [[0.3, 0.2, 0.1]], triclinic_cell())
    per = compute(settings(), [atom])
    avg = compute(settings(inner_average=mode == "inner", outer_average=mode == "outer"), [atom])
    assert_close(avg, per, rtol=1e-14)


def test_result_is_a_new_float64_c_array():
    out = compute(settings(), [tiny()])
    assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.owndata


# ---------------------------------------------------------------------------
# Scheduling, threads, caches


def silicon_batch(count, reps=2, seed=0):
    structures = []
    for k in range(count):
        numbers, positions, cell = diamond_si((reps, reps, reps))
        structures.append(Structure(numbers, rattle(positions, 0.08, seed=seed + k), cell))
    return structures


def silicon_settings(**changes):
    d = {"species": [14], "r_cut": 3.5, "sigma": 0.5, "n_max": 4, "l_max": 4, "species_weights": [1.0],
         "inner_average": False, "num_threads": 1, **gto_params(4, 4)}
    d.update(changes)
    return d


@pytest.mark.parametrize("n_structures", [1, 3])
@pytest.mark.parametrize("mode", [{}, {"inner_average": True}, {"outer_average": True},
                                  {"compression": 1, "radial_basis": 1, **poly_params(4, 3.5)}])
def test_rows_identical_for_every_thread_count(n_structures, mode):
    structures = silicon_batch(n_structures)
    results = [compute(silicon_settings(num_threads=t, **mode), structures) for t in (1, 2, 3, 8)]
    for r in results[1:]:
        assert np.array_equal(r, results[0])


@pytest.mark.parametrize("mode", [{"inner_average": True}, {"outer_average": True}])
def test_averages_of_large_structures_identical_for_every_thread_count(mode):
    # 216 atoms: the averages sum chunks of several atoms each.
    structures = silicon_batch(1, reps=3)
    results = [compute(silicon_settings(num_threads=t, **mode), structures) for t in (1, 2, 3, 8)]
    for r in results[1:]:
        assert np.array_equal(r, results[0])
    # the same sums on one worker of a region over structures
    apart = compute(silicon_settings(num_threads=3, **mode), structures * 2)
    if "inner_average" in mode:
        assert np.array_equal(apart, np.vstack([results[0]] * 2))
    else:
        assert_close(apart, np.vstack([results[0]] * 2), rtol=1e-14)


def test_one_structure_and_many_structure_schedules_agree():
    structures = silicon_batch(3)
    together = compute(silicon_settings(), structures)
    apart = np.vstack([compute(silicon_settings(), [s]) for s in structures])
    assert np.array_equal(together, apart)
    avg = silicon_settings(inner_average=True)
    assert_close(compute(avg, structures), np.vstack([compute(avg, [s]) for s in structures]), rtol=1e-13)


@pytest.mark.threads
def test_two_calculators_computing_at_once_give_their_own_rows():
    # Each call builds its tables on its own thread while the other computes on its team.
    structures = silicon_batch(3)
    settings_of = {"a": silicon_settings(num_threads=2),
                   "b": silicon_settings(num_threads=2, l_max=6, **gto_params(4, 6, seed=1))}
    expected = {name: compute(d, structures) for name, d in settings_of.items()}
    failures = []

    def run(name):
        calc = calculator(settings_of[name])
        for _ in range(3):
            if not np.array_equal(calc.compute(*batch_arrays(structures)), expected[name]):
                failures.append(name)

    threads = [threading.Thread(target=run, args=(name,)) for name in settings_of]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert not failures


FRESH = """
import sys, numpy as np
sys.path[:0] = {path!r}
import test_soap as t
out = t.compute(t.settings(basis={basis}, compression=1, sigma={sigma}, num_threads=1), [t.tiny(), t.tiny_other()])
sys.stdout.write(out.tobytes().hex())
"""


@pytest.mark.parametrize("basis", [0, 1])
def test_second_call_with_other_options_matches_a_fresh_process(basis):
    # compression 1 uses the thread-local radial cache in both bases
    batch = [tiny(), tiny_other()]
    first = compute(settings(basis, compression=1, sigma=0.6, num_threads=1), batch)
    other = compute(settings(basis, compression=1, sigma=0.7, num_threads=1), batch)
    again = compute(settings(basis, compression=1, sigma=0.6, num_threads=1), batch)
    assert np.array_equal(first, again)
    assert not np.allclose(first, other)
    code = FRESH.format(path=[os.path.dirname(__file__)] + sys.path, basis=basis, sigma=0.7)
    fresh = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert np.array_equal(np.frombuffer(bytes.fromhex(fresh)).reshape(other.shape), other)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_memory_stays_flat_over_many_calls_on_rattled_structures():
    # Every distance of rattled cells is new: unbounded radial caches would grow by about
    # a megabyte per structure here.
    d = silicon_settings(inner_average=True, num_threads=2, n_max=8, l_max=6, **gto_params(8, 6))
    calc = calculator(d)
    for k in range(4):
        calc.compute(*batch_arrays(silicon_batch(4, seed=100 * k)))
    before = rss_bytes()
    for k in range(4, 40):
        calc.compute(*batch_arrays(silicon_batch(4, seed=100 * k)))
    assert rss_bytes() - before < 24 << 20
