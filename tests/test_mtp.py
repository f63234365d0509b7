"""MtpCalculator: properties, descriptors from the options and from text potentials against
an independent NumPy reference, the text reader's grammar and its messages, hostile files,
invariances, threads, and the count of a structure a cancel cut short (the shell, progress
and cancellation of every calculator: test_calculator_shell.py)."""

import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays, rotation_matrix, supercell, triclinic_two_species
from conftest import wait_for
from mtp_reference import (
    Mlip2Potential,
    invariant_potential,
    mlip2_rows,
    mlip2_text,
    options_feature_count,
    options_rows,
)

INVALID = "invalid MTP parameters"
OUTSIDE = "batch contains an atomic number outside calculator species"
SPECIES = [8, 1]  # the species of triclinic_two_species, in calculator order

OPTION_FIELDS = {
    "min_dist": "min_dist",
    "max_dist": "max_dist",
    "basis_size": "radial_basis_size",
    "radial_funcs": "radial_funcs_count",
    "max_rank": "max_rank",
}


def make_options(species=SPECIES, path="", num_threads=0, **params):
    o = core.MtpOptions()
    o.species = species
    o.potential_path = str(path)
    o.num_threads = num_threads
    for key, value in params.items():
        setattr(o, OPTION_FIELDS.get(key, key), value)
    return o


def write_potential(tmp_path, text, name="pot.mtp"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


def potential_calculator(tmp_path, pot, species=SPECIES, num_threads=0, **text_args):
    path = write_potential(tmp_path, mlip2_text(pot, **text_args))
    return core.MtpCalculator(make_options(species, path, num_threads))


def assert_close(actual, expected):
    scale = max(1.0, float(np.max(np.abs(expected)))) if expected.size else 1.0
    np.testing.assert_allclose(actual, expected, rtol=1e-10, atol=1e-12 * scale)


def isolated(z=8, a=20.0):
    return Structure([z], [[1.0, 2.0, 3.0]], np.eye(3) * a)


def pair(distance, numbers=(8, 1), a=20.0):
    return Structure(list(numbers), [[1.0, 1.0, 1.0], [1.0 + distance, 1.0, 1.0]], np.eye(3) * a)


def rattled_batch(n, seed=0):
    base = supercell(triclinic_two_species(), (2, 1, 1))
    rng = np.random.default_rng(seed)
    return [Structure(base.numbers, base.positions + rng.normal(scale=0.1, size=base.positions.shape), base.cell)
            for _ in range(n)]


# ---------------------------------------------------------------------------
# Properties and the feature count


NO_MODEL_PROPERTIES = {
    "official_model": False,
    "official_mlip4": False,
    "official_format": "",
    "official_alpha_moment_mapping": [],
    "official_min_dist": 0.0,
    "official_max_dist": 0.0,
    "official_radial_basis_size": 0,
    "official_radial_funcs_count": 0,
    "official_radial_basis_type": "",
}


def test_properties_without_a_potential():
    calc = core.MtpCalculator(make_options([14]))
    assert {name: getattr(calc, name) for name in NO_MODEL_PROPERTIES} == NO_MODEL_PROPERTIES
    assert calc.feature_count == 38 and calc.species == [14]


def test_properties_of_a_text_potential(tmp_path):
    pot = invariant_potential(radial_funcs=2, basis_size=3, radial_basis_type="RBChebyshev_repuls",
                              min_dist=1.25, max_dist=4.75)
    calc = potential_calculator(tmp_path, pot)
    assert calc.official_model is True and calc.official_mlip4 is False
    assert calc.official_format == "MLIP-2"
    assert calc.official_alpha_moment_mapping == pot.mapping
    assert (calc.official_min_dist, calc.official_max_dist) == (1.25, 4.75)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (3, 2)
    assert calc.official_radial_basis_type == "RBChebyshev_repuls"
    assert calc.feature_count == len(pot.mapping) + 1
    mapping = calc.official_alpha_moment_mapping
    mapping.append(99)
    assert calc.official_alpha_moment_mapping == pot.mapping


FEATURE_COUNT_CASES = [
    # (species, changes): valid and invalid options alike follow the formula.
    ([14], {}),
    ([8, 1], {}),
    ([8, 1, 26], {"basis_size": 3, "radial_funcs": 2, "max_rank": 5}),
    ([8], {"max_rank": 0}),
    ([8], {"max_rank": 1}),
    ([8], {"max_rank": 6}),
    ([8], {"basis_size": 0}),
    ([8], {"radial_funcs": 0}),
    ([8], {"basis_size": -1}),
    ([8], {"max_rank": -3}),
    ([8], {"num_threads": -1}),
    ([], {}),
]


def formula(species, basis_size=4, radial_funcs=1, max_rank=2, **_):
    """F with C++ integer division (truncation toward zero)."""
    L = len(species) * radial_funcs * basis_size
    half = int(max_rank / 2)
    return (L * (max_rank + 1) * (L + 1)) // 2 + L * (half + 1)


@pytest.mark.parametrize("species, changes", FEATURE_COUNT_CASES, ids=[str(c) for c in FEATURE_COUNT_CASES])
def test_feature_count_formula(species, changes):
    calc = core.MtpCalculator(make_options(species, **changes))
    assert calc.feature_count == formula(species, **changes)


def test_feature_count_beyond_64_bits_overflows():
    calc = core.MtpCalculator(make_options([8, 1, 26], basis_size=2**31 - 1, radial_funcs=2**31 - 1))
    with pytest.raises(OverflowError, match="MTP feature count is too large"):
        calc.feature_count


def test_feature_count_near_the_limit_is_exact():
    # L (L + 1) / 2 + L for L = 2^31 - 1: the product L (L + 1) needs more than 62 bits.
    calc = core.MtpCalculator(make_options([8], basis_size=2**31 - 1, max_rank=0))
    L = 2**31 - 1
    assert calc.feature_count == L * (L + 1) // 2 + L


def test_atom_without_neighbours_gets_a_zero_row():
    calc = core.MtpCalculator(make_options())
    out = calc.compute(*batch_arrays([triclinic_two_species(), isolated(1)]))
    assert out.shape == (6, calc.feature_count)
    assert out[:5].any() and not out[5].any()


# ---------------------------------------------------------------------------
# Options path


OPTIONS_CASES = [
    {"max_rank": 0},
    {"max_rank": 1, "basis_size": 2},
    {},
    {"max_rank": 3, "radial_funcs": 2, "basis_size": 3, "min_dist": 1.0},
    {"max_rank": 4, "basis_size": 2, "max_dist": 4.2},
    {"max_rank": 5, "basis_size": 1, "radial_funcs": 3, "min_dist": 0.5, "max_dist": 3.9},
]


@pytest.mark.parametrize("params", OPTIONS_CASES, ids=[str(p) for p in OPTIONS_CASES])
def test_options_rows_match_reference(params):
    structures = [triclinic_two_species(), pair(2.3, (1, 8), a=4.0)]
    calc = core.MtpCalculator(make_options(**params))
    out = calc.compute(*batch_arrays(structures))
    expected = np.vstack([options_rows(s, SPECIES, **params) for s in structures])
    assert out.shape == expected.shape == (7, options_feature_count(2, params.get("radial_funcs", 1),
                                                                    params.get("basis_size", 4),
                                                                    params.get("max_rank", 2)))
    assert_close(out, expected)


def test_neighbour_species_choose_the_channel_block():
    """Species [1, 8]: the H centre sees only O (the later block), the O centre only H."""
    calc = core.MtpCalculator(make_options([1, 8], max_rank=0, basis_size=2))
    out = calc.compute(*batch_arrays([pair(1.5, (1, 8))]))
    L = 4
    rank0 = out[:, :L]
    assert not rank0[0, :2].any() and rank0[0, 2:].all()
    assert rank0[1, :2].all() and not rank0[1, 2:].any()
    assert_close(out, options_rows(pair(1.5, (1, 8)), [1, 8], max_rank=0, basis_size=2))


@pytest.mark.parametrize(
    "distance, expected_rank0",
    [
        # At min_dist: x = 0, f_c = 1, T_k(-1) = (-1)^k; powers p >= 1 vanish.
        (2.0, [1.0, -1.0, 1.0, 0.0, 0.0, 0.0]),
        # At max_dist: f_c = 0.
        (3.0, [0.0] * 6),
        # Below min_dist: not a neighbour on this path.
        (1.999, [0.0] * 6),
    ],
)
def test_options_range_bounds_are_exact(distance, expected_rank0):
    calc = core.MtpCalculator(make_options([8], min_dist=2.0, max_dist=3.0, basis_size=3, radial_funcs=2,
                                           max_rank=0))
    out = calc.compute(*batch_arrays([pair(distance, (8, 8))]))
    assert out[0, :6].tolist() == expected_rank0


def test_coincident_atoms_are_not_neighbours(tmp_path):
    """r = 0 is skipped on both paths, also with min_dist 0: the rows equal those of an atom
    alone."""
    coincident = pair(0.0, (8, 8))
    options = core.MtpCalculator(make_options([8], min_dist=0.0, max_rank=3))
    assert not options.compute(*batch_arrays([coincident])).any()
    pot = Mlip2Potential(np.ones((1, 1, 1, 3)), [(0, 0, 0, 0), (0, 1, 1, 0)], [(0, 1, 1, 1)], [0, 1],
                         min_dist=0.0, max_dist=3.0)
    text_calc = potential_calculator(tmp_path, pot, species=[8])
    assert text_calc.compute(*batch_arrays([coincident])).tolist() == [[1.0, 0.0, 0.0]] * 2


MIN_DIST = f"{INVALID}: min_dist must be finite and non-negative"
ORDERED = f"{INVALID}: min_dist must be less than max_dist"
MAX_RANK = f"{INVALID}: max_rank must be in 0..5"
OPTION_ERRORS = [
    ({"min_dist": 5.0}, ORDERED),
    ({"min_dist": 6.0}, ORDERED),
    ({"min_dist": -0.1}, MIN_DIST),
    ({"min_dist": float("nan")}, MIN_DIST),
    ({"max_dist": float("inf")}, f"{INVALID}: max_dist must be finite"),
    ({"min_dist": float("-inf")}, MIN_DIST),
    ({"max_rank": 6}, MAX_RANK),
    ({"max_rank": -1}, MAX_RANK),
    ({"basis_size": 0}, f"{INVALID}: radial_basis_size must be at least 1"),
    ({"radial_funcs": 0}, f"{INVALID}: radial_funcs_count must be at least 1"),
    ({"num_threads": -1}, f"{INVALID}: num_threads must not be negative"),
    # the first rule broken names the field
    ({"min_dist": -1.0, "radial_funcs": 0, "num_threads": -1}, MIN_DIST),
    ({"basis_size": 0, "radial_funcs": 0}, f"{INVALID}: radial_basis_size must be at least 1"),
]


@pytest.mark.parametrize("changes, message", OPTION_ERRORS, ids=[str(c) for c, _ in OPTION_ERRORS])
def test_option_checks(changes, message):
    calc = core.MtpCalculator(make_options(**changes))
    assert calc.feature_count == formula(SPECIES, **changes)
    for structures in ([triclinic_two_species()], []):
        with pytest.raises(ValueError) as info:
            calc.compute(*batch_arrays(structures))
        assert str(info.value) == message


@pytest.mark.parametrize("changes", [{}, {"max_rank": 6}, {"basis_size": -5}])
@pytest.mark.parametrize(
    "species, structures, message",
    [
        ([8], [triclinic_two_species()], OUTSIDE + ": 1 (atom 1 in structure 0)"),
        ([8, 1, 8], [triclinic_two_species()], "species must not contain duplicates"),
        (SPECIES, [Structure([8], [[0, 0, 0]], np.zeros((3, 3)))], None),
    ],
)
def test_batch_errors_come_before_option_errors(changes, species, structures, message):
    calc = core.MtpCalculator(make_options(species, **changes))
    with pytest.raises(ValueError) as info:
        calc.compute(*batch_arrays(structures))
    assert not str(info.value).startswith(INVALID)
    if message:
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# Text potentials: descriptors


def raw_potential(**kwargs):
    """Non-invariant moments, a repeated and an untouched mapped slot, a negative
    multiplier and product rows that read slots earlier rows wrote."""
    rng = np.random.default_rng(7)
    basic = [(0, 0, 0, 0), (1, 1, 0, 0), (0, 0, 2, 1), (1, 1, 1, 1), (0, 3, 0, 2)]
    times = [(0, 1, 2, 5), (5, 5, -3, 6), (6, 2, 1, 5), (3, 4, 1, 7)]
    mapping = [6, 0, 5, 6, 8, 2, 7]
    return Mlip2Potential(rng.normal(size=(2, 2, 2, 4)), basic, times, mapping, moments_count=9, **kwargs)


MLIP2_CASES = {
    "invariant": lambda: invariant_potential(),
    "invariant repulsive": lambda: invariant_potential(radial_basis_type="RBChebyshev_repuls", min_dist=2.2),
    "below min_dist": lambda: invariant_potential(min_dist=2.2, basis_size=5),
    "one basis function": lambda: invariant_potential(basis_size=1, radial_funcs=1),
    "raw": lambda: raw_potential(),
    "raw repulsive scaled": lambda: raw_potential(radial_basis_type="RBChebyshev_repuls", min_dist=2.0,
                                                  max_dist=4.0, scaling=0.75),
}


@pytest.mark.parametrize("case", sorted(MLIP2_CASES))
def test_mlip2_rows_match_reference(tmp_path, case):
    pot = MLIP2_CASES[case]()
    structures = [triclinic_two_species(), pair(2.3, (1, 8), a=4.0)]
    out = potential_calculator(tmp_path, pot).compute(*batch_arrays(structures))
    assert_close(out, np.vstack([mlip2_rows(pot, s, SPECIES) for s in structures]))


def test_mlip2_both_scalings_multiply(tmp_path):
    pot = raw_potential()
    plain = potential_calculator(tmp_path, pot).compute(*batch_arrays([triclinic_two_species()]))
    pot.scaling = 2.0
    scaled = potential_calculator(tmp_path, pot, basis_scaling=3.0).compute(*batch_arrays([triclinic_two_species()]))
    pot.scaling = 6.0
    assert_close(scaled, mlip2_rows(pot, triclinic_two_species(), SPECIES))
    assert not np.allclose(scaled, plain)


def test_mlip2_atom_without_neighbours(tmp_path):
    pot = raw_potential()
    out = potential_calculator(tmp_path, pot).compute(*batch_arrays([isolated(1)]))
    assert out.tolist() == [[1.0] + [0.0] * len(pot.mapping)]


def test_mlip2_neighbour_at_max_dist_adds_nothing(tmp_path):
    pot = Mlip2Potential(np.ones((1, 1, 1, 2)), [(0, 0, 0, 0)], [], [0], min_dist=1.0, max_dist=3.0)
    calc = potential_calculator(tmp_path, pot, species=[8])
    assert calc.compute(*batch_arrays([pair(3.0, (8, 8))])).tolist() == [[1.0, 0.0]] * 2
    # q = -1, s = 0: b = (1, 0) so the moment is the first coefficient.
    assert calc.compute(*batch_arrays([pair(2.0, (8, 8))])).tolist() == [[1.0, 1.0]] * 2


def test_mlip2_species_count_must_match(tmp_path):
    calc = potential_calculator(tmp_path, invariant_potential(species_count=2), species=[8, 1, 26])
    with pytest.raises(ValueError, match="^MLIP-2 potential species_count does not match calculator species$"):
        calc.compute(*batch_arrays([triclinic_two_species()]))
    # The batch species are checked first.
    with pytest.raises(ValueError, match=f"^{re.escape(OUTSIDE)}: 14 \\(atom 0 in structure 0\\)$"):
        calc.compute(*batch_arrays([isolated(14)]))


def test_mlip2_ignores_the_option_values(tmp_path):
    """With a potential the descriptor options play no part, valid or not."""
    pot = invariant_potential()
    path = write_potential(tmp_path, mlip2_text(pot))
    calc = core.MtpCalculator(make_options(SPECIES, path, num_threads=-3, max_rank=9, basis_size=0, max_dist=1.0))
    assert calc.feature_count == len(pot.mapping) + 1
    assert_close(calc.compute(*batch_arrays([triclinic_two_species()])),
                 mlip2_rows(pot, triclinic_two_species(), SPECIES))


# ---------------------------------------------------------------------------
# Invariances and threads


def options_calculator(tmp_path, num_threads=0):
    return core.MtpCalculator(make_options(max_rank=4, radial_funcs=2, basis_size=3, min_dist=0.8,
                                           num_threads=num_threads))


def mlip2_calculator(tmp_path, num_threads=0):
    return potential_calculator(tmp_path, invariant_potential(radial_funcs=2, basis_size=4), num_threads=num_threads)


PATHS = {"options": options_calculator, "mlip2": mlip2_calculator}


def transformed(structure, kind):
    rng = np.random.default_rng(3)
    if kind == "rotation":
        R = rotation_matrix([0.3, -1.0, 0.7], 1.1)
        return Structure(structure.numbers, structure.positions @ R.T, structure.cell @ R.T), None
    if kind == "translation":
        return Structure(structure.numbers, structure.positions + [3.7, -12.2, 0.4], structure.cell), None
    if kind == "permutation":
        order = rng.permutation(len(structure.numbers))
        return Structure(structure.numbers[order], structure.positions[order], structure.cell), order
    if kind == "wrapped images":
        shifts = rng.integers(-2, 3, size=(len(structure.numbers), 3))
        return Structure(structure.numbers, structure.positions + shifts @ structure.cell, structure.cell), None
    raise AssertionError(kind)


@pytest.mark.parametrize("path", sorted(PATHS))
@pytest.mark.parametrize("kind", ["rotation", "translation", "permutation", "wrapped images"])
def test_invariances(tmp_path, path, kind):
    calc = PATHS[path](tmp_path)
    structure = triclinic_two_species()
    base = calc.compute(*batch_arrays([structure]))
    moved, order = transformed(structure, kind)
    out = calc.compute(*batch_arrays([moved]))
    expected = base if order is None else base[order]
    np.testing.assert_allclose(out, expected, rtol=1e-9, atol=1e-9 * np.max(np.abs(base)))


@pytest.mark.parametrize("path", sorted(PATHS))
def test_supercell_repeats_rows(tmp_path, path):
    calc = PATHS[path](tmp_path)
    structure = triclinic_two_species()
    base = calc.compute(*batch_arrays([structure]))
    big = calc.compute(*batch_arrays([supercell(structure, (2, 1, 2))]))
    np.testing.assert_allclose(big, np.tile(base, (4, 1)), rtol=1e-9, atol=1e-9 * np.max(np.abs(base)))


@pytest.mark.parametrize("path", sorted(PATHS))
def test_rows_are_bitwise_equal_for_every_thread_count(tmp_path, path):
    structures = rattled_batch(7) + [isolated(8)] + rattled_batch(3, seed=5)
    batch = batch_arrays(structures)
    one = PATHS[path](tmp_path, num_threads=1).compute(*batch)
    for threads in (2, 3, 8, 0):
        assert np.array_equal(PATHS[path](tmp_path, num_threads=threads).compute(*batch), one), threads
    # A batch of one structure equals its rows within a larger batch.
    alone = PATHS[path](tmp_path, num_threads=4).compute(*batch_arrays(structures[:1]))
    assert np.array_equal(alone, one[: len(alone)])


# ---------------------------------------------------------------------------
# Progress of a structure cut short


@pytest.mark.threads
def test_structure_cut_short_by_a_cancel_still_counts():
    """One worker runs a tiny structure, then a large one; the cancel lands inside the large
    structure's atom loop (the batch list was built before the region), which stops early
    and is still counted."""
    calc = core.MtpCalculator(make_options(num_threads=1, max_rank=5, basis_size=4, radial_funcs=2))
    structures = [isolated(8), supercell(triclinic_two_species(), (8, 8, 8))]
    control = core.ComputeControl()
    result = {}

    def run():
        try:
            result["out"] = calc.compute(*batch_arrays(structures), control=control)
        except BaseException as exc:
            result["out"] = exc

    worker = threading.Thread(target=run)
    start = time.monotonic()
    worker.start()
    assert wait_for(lambda: control.completed() > 0)
    control.cancel()
    worker.join(120)
    elapsed = time.monotonic() - start
    if isinstance(result["out"], np.ndarray):
        pytest.skip(f"the large structure finished before the cancel ({elapsed:.2f} s)")
    assert isinstance(result["out"], core.CancelledError)
    assert control.completed() == 2
    time.sleep(0.05)
    assert control.completed() == 2  # nothing runs on after the call returned


# ---------------------------------------------------------------------------
# Text potentials: grammar


BASE_LINES = [
    "MTP",
    "version = 1.1.0",
    "potential_name = pot",
    "species_count = 1",
    "potential_tag = ",
    "radial_basis_type = RBChebyshev",
    "min_dist = 2",
    "max_dist = 5",
    "radial_basis_size = 2",
    "radial_funcs_count = 1",
    "radial_coeffs",
    "0-0",
    "{0.1, 0.2}",
    "alpha_moments_count = 1",
    "alpha_index_basic_count = 1",
    "alpha_index_basic = {{0, 0, 0, 0}}",
    "alpha_index_times_count = 0",
    "alpha_index_times = {}",
    "alpha_scalar_moments = 1",
    "alpha_moment_mapping = {0}",
]


def base_text(**replace):
    """The base file with line k (by its first word) replaced, or cut after it (None)."""
    lines = []
    for line in BASE_LINES:
        key = line.split(" ")[0]
        if key in replace:
            if replace[key] is None:
                lines.append(line)
                break
            lines.append(replace[key])
        else:
            lines.append(line)
    return "\n".join(lines) + "\n"


def cut_after(key):
    return base_text(**{key: None})


def upto(index, *extra):
    return "\n".join(BASE_LINES[:index] + list(extra)) + "\n"


GRAMMAR_ERRORS = [
    ("", "file is not in MTP format"),
    (" MTP\n", "file is not in MTP format"),
    ("MTP2\nversion = 1.1.0\n", "file is not in MTP format"),
    ("MTP\n", "only MTP version 1.1.0 is supported"),
    ("MTP\nversion = 1.1.1\n", "only MTP version 1.1.0 is supported"),
    ("MTP\nversion  = 1.1.0\n", "only MTP version 1.1.0 is supported"),
    (upto(2), "missing potential header"),
    (upto(2, "potential_name pot"), "expected '='"),
    (upto(2, "potential_name ="), "could not read potential_name"),
    (upto(3), "missing species_count"),
    (upto(3, "scaling = x"), "could not read scaling"),
    (upto(3, "scaling = 2"), "missing species_count"),
    (upto(2, "scaling = 2", "potential_name = pot"), "expected species_count"),
    (upto(3, "species_count = 0"), "species_count must be positive"),
    (upto(3, "species_count = two"), "could not read species_count"),
    (upto(3, "species_count = 3000000000"), "could not read species_count"),
    (upto(3, "species_count: 1"), "expected species_count"),
    (upto(4), "missing radial_basis_type"),
    (upto(5), "missing radial_basis_type"),
    (upto(5, "radial_basis = RBChebyshev"), "expected radial_basis_type"),
    (upto(5, "radial_basis_type = RBOther"), "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"),
    (upto(5, "radial_basis_type = rbchebyshev"), "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"),
    (upto(5, "radial_basis_type ="), "could not read radial_basis_type"),
    (upto(6), "missing radial basis parameters"),
    (upto(6, "scaling = 3"), "missing min_dist"),
    (upto(6, "scaling = three"), "could not read radial basis scaling"),
    (base_text(min_dist="min_dist=2"), "expected min_dist"),
    (base_text(min_dist="min_dist = x"), "could not read min_dist"),
    (base_text(max_dist="max_dst = 5"), "expected 'max_dist'"),
    (base_text(max_dist="max_dist := 5"), "expected '='"),
    (base_text(max_dist="max_dist = 1e999"), "could not read max_dist"),
    (base_text(max_dist="max_dist = 2"), "invalid radial basis parameters: min_dist must be less than max_dist"),
    (base_text(min_dist="min_dist = -1"), "invalid radial basis parameters: min_dist must be finite and non-negative"),
    (base_text(radial_basis_size="radial_basis_size = 0"),
     "invalid radial basis parameters: radial_basis_size must be at least 1"),
    (base_text(radial_basis_size="radial_basis_size = 2.5"), "expected 'radial_funcs_count'"),
    (base_text(radial_funcs_count="radial_funcs_count = 0"), "radial_funcs_count must be positive"),
    (base_text(radial_coeffs="radial_coefs"), "expected 'radial_coeffs'"),
    (cut_after("radial_coeffs"), "could not read radial species pair"),
    (base_text(**{"0-0": "0-1"}), "unexpected radial coefficient block 0-1"),
    (base_text(**{"{0.1,": "[0.1, 0.2}"}), "expected opening brace for radial coefficients"),
    (base_text(**{"{0.1,": "{1 2}"}), "could not read radial coefficients value"),
    (base_text(**{"{0.1,": "{0.1, 0.2]"}), "expected closing brace for radial coefficients"),
    (base_text(**{"{0.1,": "{0.1, 0.2, 0.3}"}), "expected closing brace for radial coefficients"),
    (base_text(**{"{0.1,": "{0.1, x}"}), "could not read radial coefficients value"),
    (base_text(**{"{0.1,": "{0.1,"}), "could not read radial coefficients value"),
    (base_text(alpha_moments_count="alpha_moments_count = 0"), "alpha counts must be positive"),
    (base_text(alpha_index_basic_count="alpha_index_basic_count = 0"), "alpha counts must be positive"),
    (base_text(alpha_index_basic_count="alpha_index_basic_count = 2"),
     "alpha_index_basic_count must not exceed alpha_moments_count"),
    (base_text(alpha_index_basic="alpha_index_basic = [{0, 0, 0, 0}}"), "expected opening brace for alpha_index_basic"),
    (base_text(alpha_index_basic="alpha_index_basic = {{0, 0, 0}}"), "could not read alpha_index_basic value"),
    (base_text(alpha_index_basic="alpha_index_basic = {{0, 0, 0, 0]}"),
     "expected row closing brace for alpha_index_basic"),
    (base_text(alpha_index_basic="alpha_index_basic = {{0, 0, 0, 0}]"), "expected closing brace for alpha_index_basic"),
    (base_text(alpha_index_basic="alpha_index_basic {{0, 0, 0, 0}}"), "expected '='"),
    (cut_after("alpha_index_basic_count"), "expected 'alpha_index_basic'"),
    (base_text(alpha_index_times_count="alpha_index_times_count = -1"), "alpha_index_times_count must not be negative"),
    (base_text(alpha_index_times="alpha_index_times = {"), "expected closing brace for alpha_index_times"),
    (upto(17, "alpha_index_times = {"), "could not read alpha_index_times closing brace"),
    (base_text(alpha_scalar_moments="alpha_scalar_moments = 0"), "alpha_scalar_moments must be positive"),
    (base_text(alpha_moment_mapping="alpha_moment_mapping = [0}"), "expected opening brace for alpha_moment_mapping"),
    (base_text(alpha_moment_mapping="alpha_moment_mapping = {0"), "could not read alpha_moment_mapping closing brace"),
    (base_text(alpha_moment_mapping="alpha_moment_mapping = {0)"), "expected closing brace for alpha_moment_mapping"),
    (base_text(alpha_index_basic="alpha_index_basic = {{1, 0, 0, 0}}"), "alpha_index_basic contains an out-of-range value"),
    (base_text(alpha_index_basic="alpha_index_basic = {{0, 0, -1, 0}}"),
     "alpha_index_basic contains an out-of-range value"),
    (base_text(alpha_index_basic="alpha_index_basic = {{0, 30, 30, 5}}"),
     "alpha_index_basic exponents must not sum to more than 64"),
    (base_text(alpha_index_times_count="alpha_index_times_count = 1",
               alpha_index_times="alpha_index_times = {{0, 1, 1, 0}}"),
     "alpha_index_times contains an out-of-range value"),
    (base_text(alpha_index_times_count="alpha_index_times_count = 1",
               alpha_index_times="alpha_index_times = {{0, 0, 1, -1}}"),
     "alpha_index_times contains an out-of-range value"),
    (base_text(alpha_moment_mapping="alpha_moment_mapping = {1}"), "alpha_moment_mapping contains an out-of-range value"),
    (base_text(alpha_moment_mapping="alpha_moment_mapping = {-1}"), "alpha_moment_mapping contains an out-of-range value"),
    (base_text(potential_name="scaling = 1e200", radial_basis_type="radial_basis_type = RBChebyshev scaling = 1e200"),
     "scaling must be finite"),
    # Numbers that are not finite never enter: such a coefficient is no number of the grammar.
    *[(base_text(**{"{0.1,": "{" + bad + ","}), "could not read radial coefficients value")
      for bad in ("inf", "-inf", "nan", "1e400")],
    # The first broken rule wins: the range checks come after the whole grammar.
    (base_text(alpha_index_basic="alpha_index_basic = {{1, 0, 0, 0}}",
               alpha_scalar_moments="alpha_scalar_moments = 0"), "alpha_scalar_moments must be positive"),
    (base_text(alpha_index_basic="alpha_index_basic = {{0, 40, 40, 0}}",
               alpha_moment_mapping="alpha_moment_mapping = {-1}"),
     "alpha_index_basic exponents must not sum to more than 64"),
    (base_text(alpha_index_basic="alpha_index_basic = {{0, -1, 40, 40}}"), "alpha_index_basic contains an out-of-range value"),
]


@pytest.mark.parametrize("text, message", GRAMMAR_ERRORS, ids=[m for _, m in GRAMMAR_ERRORS])
def test_grammar_errors(tmp_path, text, message):
    path = write_potential(tmp_path, text)
    with pytest.raises(ValueError) as info:
        core.MtpCalculator(make_options([8], path))
    assert str(info.value) == f"invalid MLIP-2 MTP potential '{path}': {message}"


def loaded(tmp_path, text, species=(8,)):
    calc = core.MtpCalculator(make_options(list(species), write_potential(tmp_path, text)))
    return calc, calc.compute(*batch_arrays([pair(2.5, (8, 8))]))[0]


def expected_base_row(c0=0.1, c1=0.2, scaling=1.0):
    # One neighbour at 2.5 of [2, 5]: s = -2/3, q = -2.5.
    s, q = -2.0 / 3.0, -2.5
    return [1.0, scaling * (c0 * q * q + c1 * s * q * q)]


ACCEPTED = [
    ("base", base_text(), expected_base_row()),
    ("crlf", base_text().replace("\n", "\r\n"), expected_base_row()),
    ("no optional keys", base_text(potential_name="", potential_tag=""), expected_base_row()),
    ("both scalings", base_text(potential_name="scaling = 2",
                                radial_basis_type="radial_basis_type = RBChebyshev\nscaling = 3"),
     expected_base_row(scaling=6.0)),
    ("name then scaling", base_text(potential_name="potential_name = p\nscaling = 0.5"), expected_base_row(scaling=0.5)),
    ("one line", "MTP\nversion = 1.1.0\n" + " ".join(BASE_LINES[3:4] + BASE_LINES[5:]), expected_base_row()),
    ("blank between digits", base_text(**{"{0.1,": "{1.5 2.5}"}), expected_base_row(1.5, 0.5)),
    ("any separator", base_text(**{"{0.1,": "{0.1;0.2}"}), expected_base_row()),
    ("junk before a row", base_text(alpha_index_basic="alpha_index_basic = {xx {0,0,0,0}}"), expected_base_row()),
    ("tag keeps its line", base_text(potential_tag="potential_tag = anything = 17 {"), expected_base_row()),
    ("trailing text", base_text() + base_text() + "garbage {", expected_base_row()),
    ("leading zeros and signs", base_text(**{"{0.1,": "{+0.1, 000.2e0}"}), expected_base_row()),
    ("exponent sum 64", base_text(alpha_index_basic="alpha_index_basic = {{0, 0, 64, 0}}"), None),
]


@pytest.mark.parametrize("name, text, row", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_accepted_files(tmp_path, name, text, row):
    calc, out = loaded(tmp_path, text)
    assert calc.official_format == "MLIP-2" and calc.official_alpha_moment_mapping == [0]
    if row is not None:
        np.testing.assert_allclose(out, row, rtol=1e-15)


def test_product_rows_read_earlier_products(tmp_path):
    text = base_text(alpha_moments_count="alpha_moments_count = 3",
                     alpha_index_times_count="alpha_index_times_count = 2",
                     alpha_index_times="alpha_index_times = {{0, 0, 2, 1}, {1, 0, -1, 2}}",
                     alpha_scalar_moments="alpha_scalar_moments = 4",
                     alpha_moment_mapping="alpha_moment_mapping = {2, 1, 0, 2}")
    _, out = loaded(tmp_path, text)
    m0 = expected_base_row()[1]
    m1 = 2.0 * m0 * m0
    m2 = -1.0 * m1 * m0
    np.testing.assert_allclose(out, [1.0, m2, m1, m0, m2], rtol=1e-14)


def test_file_access_errors(tmp_path):
    missing = str(tmp_path / "missing.mtp")
    with pytest.raises(ValueError, match=f"^invalid MLIP-2 MTP potential '{missing}': cannot open file$"):
        core.MtpCalculator(make_options([8], missing))
    folder = str(tmp_path)
    with pytest.raises(ValueError, match=f"^invalid MLIP-2 MTP potential '{folder}': not a regular file$"):
        core.MtpCalculator(make_options([8], folder))
    fifo = str(tmp_path / "pipe")
    os.mkfifo(fifo)  # no writer: opening must not block
    with pytest.raises(ValueError, match="not a regular file$"):
        core.MtpCalculator(make_options([8], fifo))
    big = tmp_path / "big.mtp"
    with open(big, "wb") as f:
        f.truncate((64 << 20) + 1)
    with pytest.raises(ValueError, match=f"^invalid MLIP-2 MTP potential '{big}': file is larger than 64 MiB$"):
        core.MtpCalculator(make_options([8], str(big)))
    # A path with a NUL byte names no file (the message ends at the NUL on its way to Python).
    with pytest.raises(ValueError, match=f"^invalid MLIP-2 MTP potential '{tmp_path}/a$"):
        core.MtpCalculator(make_options([8], str(tmp_path / "a\0b")))


@pytest.mark.parametrize(
    "text, message",
    [
        ("{}", "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
        ("[1, 2]", "MLIP-4 potential JSON must be an object or [class, object]"),
        ("\n\n \t{\"x\": 1}", "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
        ("\r\n[", "invalid MLIP-4 JSON at byte 3: unexpected end of input"),
        ("{ not even json", "invalid MLIP-4 JSON at byte 2: expected '\"'"),
    ],
)
def test_json_potentials_go_to_the_json_reader(tmp_path, text, message):
    path = write_potential(tmp_path, text, "pot.json")
    with pytest.raises(ValueError) as info:
        core.MtpCalculator(make_options([8], path))
    assert str(info.value) == f"invalid MLIP-4 MTP potential '{path}': {message}"


# ---------------------------------------------------------------------------
# Hostile files, loaded in a subprocess with limited address space


HOSTILE = {
    "huge species_count": (base_text(species_count="species_count = 2147483647"),
                           "unexpected radial coefficient block alpha_moments_count"),
    "huge radial_basis_size": (base_text(radial_basis_size="radial_basis_size = 2147483647"),
                               "could not read radial coefficients value"),
    "huge radial_funcs_count": (base_text(radial_funcs_count="radial_funcs_count = 2147483647"),
                                "expected opening brace for radial coefficients"),
    "huge basic count": (base_text(alpha_moments_count="alpha_moments_count = 2147483647",
                                   alpha_index_basic_count="alpha_index_basic_count = 2147483647"),
                         "could not read alpha_index_basic value"),
    "huge times count": (base_text(alpha_index_times_count="alpha_index_times_count = 2147483647"),
                         "could not read alpha_index_times value"),
    "huge scalar count": (base_text(alpha_scalar_moments="alpha_scalar_moments = 2147483647"),
                          "could not read alpha_moment_mapping value"),
    "deep exponents": (base_text(alpha_index_basic="alpha_index_basic = {{0, 2147483647, 2147483647, 2147483647}}"),
                       "alpha_index_basic exponents must not sum to more than 64"),
    "deep times index": (base_text(alpha_index_times_count="alpha_index_times_count = 1",
                                   alpha_index_times="alpha_index_times = {{2147483647, 0, 1, 0}}"),
                         "alpha_index_times contains an out-of-range value"),
    "deep mapping": (base_text(alpha_moment_mapping="alpha_moment_mapping = {2147483647}"),
                     "alpha_moment_mapping contains an out-of-range value"),
    "overflowing int": (base_text(alpha_index_basic="alpha_index_basic = {{0, 0, 99999999999, 0}}"),
                        "could not read alpha_index_basic value"),
    # Accepted: two billion slots claimed, three named. The rows are computed as usual.
    "sparse slots": (base_text(alpha_moments_count="alpha_moments_count = 2147483647",
                               alpha_index_times_count="alpha_index_times_count = 2",
                               alpha_index_times="alpha_index_times = {{0, 0, 1, 2147483000}, "
                                                 "{2147483000, 0, 1, 2147483646}}",
                               alpha_scalar_moments="alpha_scalar_moments = 3",
                               alpha_moment_mapping="alpha_moment_mapping = {2147483646, 1999999999, 0}"),
                     None),
}

HOSTILE_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    import numpy as np
    import _orbiquant_core as core
    results = {}
    for name, path in json.loads(sys.argv[1]).items():
        o = core.MtpOptions()
        o.species = [8]
        o.potential_path = path
        o.num_threads = 2
        try:
            calc = core.MtpCalculator(o)
            out = calc.compute(np.array([8, 8], np.int32), np.array([[1.0, 1, 1], [3.5, 1, 1]]),
                               np.eye(3)[None] * 20.0, np.ones((1, 3), np.int32), np.array([0, 2], np.int64))
            results[name] = ["ok", out.tolist()]
        except Exception as exc:
            results[name] = [type(exc).__name__, str(exc)]
    print(json.dumps(results))
    """
)


def test_hostile_files_are_refused_within_bounded_memory(tmp_path):
    paths = {name: write_potential(tmp_path, text, f"h{k}.mtp") for k, (name, (text, _)) in enumerate(HOSTILE.items())}
    # Few threads, so that thread stacks and BLAS buffers stay far below the limit on any machine.
    env = dict(os.environ, OMP_NUM_THREADS="2", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", HOSTILE_SCRIPT, json.dumps(paths)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    for name, (_, message) in HOSTILE.items():
        if message is None:
            continue
        assert results[name] == ["ValueError", f"invalid MLIP-2 MTP potential '{paths[name]}': {message}"], name
    status, rows = results["sparse slots"]
    assert status == "ok"
    # Neighbour at 2.5 of [2, 5]: moment 0 = expected_base_row()[1]; slot 2147483000 = m0^2,
    # slot 2147483646 = m0^3, slot 1999999999 is never written.
    m0 = expected_base_row()[1]
    np.testing.assert_allclose(rows, [[1.0, m0**2 * m0, 0.0, m0]] * 2, rtol=1e-14)


# ---------------------------------------------------------------------------
# Finite values that overflow


OVERFLOW = "descriptor values are not finite (its values overflow)"


@pytest.mark.parametrize("num_threads", [1, 0, 3])
@pytest.mark.parametrize("where", [(0, 0, 0, 0), (1, 0, 1, 2), (1, 1, 0, 1)])
def test_rows_that_overflow_are_refused_naming_the_file(tmp_path, num_threads, where):
    pot = invariant_potential()
    batch = rattled_batch(3)
    good = potential_calculator(tmp_path, pot, num_threads=num_threads).compute(*batch_arrays(batch))
    pot.coeffs[where] = 1e308  # finite, but its products are not
    path = write_potential(tmp_path, mlip2_text(pot), name="overflowing.mtp")
    calc = core.MtpCalculator(make_options(SPECIES, path, num_threads))
    with pytest.raises(ValueError) as info:
        calc.compute(*batch_arrays(batch))
    assert str(info.value) == f"invalid MLIP-2 MTP potential '{path}': {OVERFLOW}"
    # The rows are checked, not the file: a batch that never meets the pair gets its rows.
    si = SPECIES[where[0]]
    sj = SPECIES[where[1]]
    others = [isolated(8), pair(2.5, (8, 8))] if 1 in (si, sj) else [isolated(1), pair(2.5, (1, 1))]
    np.testing.assert_array_equal(calc.compute(*batch_arrays(others)),
                                  potential_calculator(tmp_path, invariant_potential()).compute(*batch_arrays(others)))
    # Large values that do not overflow are rows as any others.
    pot.coeffs[where] = 1e30
    large = potential_calculator(tmp_path, pot, num_threads=num_threads).compute(*batch_arrays(batch))
    assert np.all(np.isfinite(large)) and not np.array_equal(large, good)
    assert_close(large, np.vstack([mlip2_rows(pot, st, SPECIES) for st in batch]))
