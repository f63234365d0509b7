"""AcsfCalculator: option checks, feature layout, agreement with a brute-force reference,
invariances, scheduling and threads (the shell, progress and cancellation are tested for
every calculator in test_calculator_shell.py)."""

import numpy as np
import pytest

import _orbiquant_core as core
from acsf_reference import (
    AcsfParams,
    Structure,
    batch_arrays,
    count_far_pairs,
    from_fractional,
    reference_rows,
    rotation_matrix,
    supercell,
    triclinic_two_species,
)


ALL_KINDS = AcsfParams(
    species=[8, 1],
    r_cut=4.5,
    g2=[(0.3, 0.0), (1.2, 2.1)],
    g3=[0.7, -1.9],
    # Shared etas and shared (zeta, lambda) pairs, integer and non-integer zeta.
    g4=[(0.05, 1.0, 1.0), (0.05, 2.0, -1.0), (0.1, 1.0, 1.0), (0.1, 4.0, -1.0), (0.02, 1.5, -1.0)],
    g5=[(0.03, 1.0, -1.0), (0.03, 2.0, 1.0), (0.07, 2.5, 1.0)],
)


def make_options(params, num_threads=0):
    o = core.AcsfOptions()
    o.species = params.species
    o.r_cut = params.r_cut
    o.n_g2, o.g2_params = len(params.g2), [v for t in params.g2 for v in t]
    o.n_g3, o.g3_params = len(params.g3), list(params.g3)
    o.n_g4, o.g4_params = len(params.g4), [v for t in params.g4 for v in t]
    o.n_g5, o.g5_params = len(params.g5), [v for t in params.g5 for v in t]
    o.num_threads = num_threads
    return o


def calculator(params, num_threads=0):
    return core.AcsfCalculator(make_options(params, num_threads))


def compute(params, structures, num_threads=0, control=None):
    return calculator(params, num_threads).compute(*batch_arrays(structures), control=control)


def assert_close(actual, expected):
    scale = max(1.0, float(np.max(np.abs(expected)))) if expected.size else 1.0
    np.testing.assert_allclose(actual, expected, rtol=1e-10, atol=1e-12 * scale)


def one_atom(z=1, a=2.5):
    return Structure([z], [[0.1, 0.2, 0.3]], np.eye(3) * a)


def diamond(z=14, a=5.43):
    f = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    return from_fractional([z] * 8, np.vstack([f, f + 0.25]), np.eye(3) * a)


def three_species():
    """Species order [1, 8, 26]: the H atom's only neighbours within 3.0 are two Fe
    atoms; each Fe sees the H and the other Fe; the O atom is alone."""
    cell = np.eye(3) * 12.0
    positions = [[1.0, 1.0, 1.0], [3.0, 1.0, 1.0], [1.0, 3.0, 1.0], [7.0, 7.0, 7.0]]
    return Structure([1, 26, 26, 8], positions, cell)


def heavy_params():
    return AcsfParams(species=[14], r_cut=9.0, g4=[(0.01, 1.0, 1.0), (0.02, 2.0, -1.0)], g5=[(0.01, 1.5, 1.0)])


# ---------------------------------------------------------------------------
# Option checks


def valid_record():
    return make_options(
        AcsfParams(
            species=[1],
            r_cut=3.0,
            g2=[(1.0, 0.5)],
            g3=[0.7],
            g4=[(0.1, 1.0, 1.0)],
            g5=[(0.1, 2.0, -1.0)],
        )
    )


NAN, INF = float("nan"), float("inf")
INVALID = "invalid ACSF parameters"
R_CUT = f"{INVALID}: r_cut must be finite and positive"
G2_LENGTH = f"{INVALID}: g2_params must hold 2 x n_g2 values"
G4_LENGTH = f"{INVALID}: g4_params must hold 3 x n_g4 values"
FINITE = "ACSF parameters must be finite"
G2_ETA = "ACSF G2 eta parameters must be positive"
G4_ETA = "ACSF G4 eta and zeta parameters must be positive"
G5_ETA = "ACSF G5 eta and zeta parameters must be positive"
G4_LAMBDA = "ACSF G4 parameters with |lambda| > 1 need an integer zeta"
G5_LAMBDA = "ACSF G5 parameters with |lambda| > 1 need an integer zeta"

OPTION_CASES = [
    # counts, lengths, cutoff, threads
    ({"r_cut": 0.0}, R_CUT),
    ({"r_cut": -1.0}, R_CUT),
    ({"r_cut": NAN}, R_CUT),
    ({"r_cut": INF}, R_CUT),
    ({"n_g2": -1, "g2_params": []}, f"{INVALID}: n_g2 must not be negative"),
    ({"n_g3": -1, "g3_params": []}, f"{INVALID}: n_g3 must not be negative"),
    ({"n_g4": -1, "g4_params": []}, f"{INVALID}: n_g4 must not be negative"),
    ({"n_g5": -1, "g5_params": [], "n_g2": -1}, f"{INVALID}: n_g2 must not be negative"),
    ({"n_g5": -1, "g5_params": [], "num_threads": -1}, f"{INVALID}: n_g5 must not be negative"),
    ({"g5_params": [0.1, 1.0, 1.0, 2.0], "num_threads": -1}, f"{INVALID}: g5_params must hold 3 x n_g5 values"),
    ({"n_g2": 2, "g2_params": [1.0, 0.0, 1.0]}, G2_LENGTH),
    ({"n_g3": 2}, f"{INVALID}: g3_params must hold n_g3 values"),
    ({"g4_params": [0.1, 1.0]}, G4_LENGTH),
    ({"n_g5": 0}, f"{INVALID}: g5_params must hold 3 x n_g5 values"),
    ({"n_g2": 2**62, "g2_params": []}, G2_LENGTH),
    ({"n_g4": 2**62, "g4_params": []}, G4_LENGTH),
    ({"n_g2": -(2**63), "g2_params": []}, f"{INVALID}: n_g2 must not be negative"),  # 2 n wraps to 0 in 64 bits
    ({"n_g4": 6148914691236517206, "g4_params": [0.1, 1.0]}, G4_LENGTH),  # 3 n wraps to 2
    ({"num_threads": -1}, f"{INVALID}: num_threads must not be negative"),
    ({"r_cut": NAN, "g2_params": [NAN, 0.0]}, R_CUT),
    ({"n_g2": 2, "g2_params": [0.0, 0.0, 0.0]}, G2_LENGTH),
    # G2 first
    ({"g2_params": [NAN, 0.0]}, FINITE),
    ({"g2_params": [1.0, INF]}, FINITE),
    ({"g2_params": [0.0, 0.5]}, G2_ETA),
    ({"g2_params": [-1.0, 0.5]}, G2_ETA),
    ({"g2_params": [1.0, NAN], "g4_params": [0.0, 1.0, 1.0]}, FINITE),
    ({"g2_params": [0.0, 0.5], "g4_params": [NAN, 1.0, 1.0]}, G2_ETA),
    ({"g2_params": [0.0, 0.5], "g3_params": [NAN]}, G2_ETA),
    # then G4
    ({"g4_params": [0.1, 1.0, NAN]}, FINITE),
    ({"g4_params": [0.0, 1.0, 1.0]}, G4_ETA),
    ({"g4_params": [0.1, 0.0, 1.0]}, G4_ETA),
    ({"g4_params": [0.1, -2.0, 1.0]}, G4_ETA),
    ({"g4_params": [0.1, 0.0, 1.0], "g3_params": [NAN]}, G4_ETA),
    ({"g4_params": [0.1, 1.0, INF], "g5_params": [0.0, 1.0, 1.0]}, FINITE),
    # then G3 (only finiteness), then G5
    ({"g3_params": [NAN]}, FINITE),
    ({"g3_params": [-INF]}, FINITE),
    ({"g3_params": [NAN], "g5_params": [0.0, 1.0, 1.0]}, FINITE),
    ({"g5_params": [0.1, NAN, 1.0]}, FINITE),
    ({"g5_params": [0.0, 1.0, 1.0]}, G5_ETA),
    ({"g5_params": [0.1, -1.0, 1.0]}, G5_ETA),
    # |lambda| > 1 with a non-integer zeta, whose base turns negative: after each kind's own checks
    ({"g4_params": [0.1, 1.5, 1.25]}, G4_LAMBDA),
    ({"g4_params": [0.1, 2.5, -3.0]}, G4_LAMBDA),
    ({"g4_params": [0.1, 1.5, 1.0000000000000002]}, G4_LAMBDA),
    ({"n_g4": 2, "g4_params": [0.1, 2.0, 3.0, 0.2, 0.5, -1.5]}, G4_LAMBDA),
    ({"g4_params": [0.1, 1.5, 2.0], "g3_params": [NAN]}, G4_LAMBDA),
    ({"g4_params": [0.1, 1.5, 2.0], "g5_params": [0.0, 1.0, 1.0]}, G4_LAMBDA),
    ({"g4_params": [0.0, 1.5, 2.0]}, G4_ETA),
    ({"g2_params": [0.0, 0.5], "g4_params": [0.1, 1.5, 2.0]}, G2_ETA),
    ({"g5_params": [0.1, 0.5, -1.01]}, G5_LAMBDA),
    ({"g5_params": [0.1, 0.5, 2.0], "g4_params": [0.1, 1.0, 3.0]}, G5_LAMBDA),
    ({"g5_params": [0.0, 0.5, 2.0]}, G5_ETA),
    ({"g5_params": [0.1, 0.5, 2.0], "g3_params": [NAN]}, FINITE),
]


def apply(record, changes):
    for name, value in changes.items():
        setattr(record, name, value)
    return record


@pytest.mark.parametrize("changes, message", OPTION_CASES, ids=[str(c) for c, _ in OPTION_CASES])
def test_option_checks(changes, message):
    calc = core.AcsfCalculator(apply(valid_record(), changes))
    control = core.ComputeControl()
    control.reset(77)
    with pytest.raises(ValueError) as info:
        calc.compute(*batch_arrays([one_atom()]), control=control)
    assert str(info.value) == message
    assert control.total() == 77  # refused before reset


ACCEPTED_OPTION_CASES = [
    {"g4_params": [0.1, 1.0, -1.0]},
    {"g5_params": [0.1, 2.0, -1.0]},
    {"g4_params": [0.1, 1.0, -0.5], "g5_params": [0.1, 3.0, 0.25]},
    {"g2_params": [1.0, -2.0]},
    {"g3_params": [-3.5]},
    {"g4_params": [0.1, 1.0, 0.0]},
    {"g4_params": [0.1, 1.0, 3.0]},  # any finite lambda
    {"g4_params": [0.1, 3.0, -2.5], "g5_params": [0.1, 4.0, 7.0]},  # with an integer zeta
    {"g4_params": [0.1, 1.5, -1.0], "g5_params": [0.1, 0.25, 1.0]},  # |lambda| = 1, any zeta
    {"num_threads": 0},
    {"n_g2": 0, "g2_params": [], "n_g3": 0, "g3_params": [], "n_g4": 0, "g4_params": [], "n_g5": 0, "g5_params": []},
]


@pytest.mark.parametrize("changes", ACCEPTED_OPTION_CASES, ids=[str(c) for c in ACCEPTED_OPTION_CASES])
def test_accepted_options(changes):
    record = apply(valid_record(), changes)
    out = core.AcsfCalculator(record).compute(*batch_arrays([one_atom()]))
    assert out.shape == (1, core.AcsfCalculator(record).feature_count)
    assert np.all(np.isfinite(out))


def batch_with(**changes):
    numbers, positions, cells, pbc, offsets = batch_arrays([one_atom()])
    arrays = dict(numbers=numbers, positions=positions, cells=cells, pbc=pbc, offsets=offsets)
    arrays.update(changes)
    return arrays


BATCH_CASES = [
    ([1], batch_with(numbers=np.array([8], np.int32)), "batch contains an atomic number outside calculator species: 8 (atom 0 in structure 0)"),
    ([1], batch_with(numbers=np.array([0], np.int32)), "atomic numbers must be positive"),
    ([0], batch_with(numbers=np.array([0], np.int32)), "atomic numbers must be positive"),
    ([1], batch_with(numbers=np.array([-1], np.int32)), "atomic numbers must be positive"),
    ([1, 8, 1], batch_with(), "species must not contain duplicates"),
    ([1, 1], dict(zip(["numbers", "positions", "cells", "pbc", "offsets"], batch_arrays([]))), "species must not contain duplicates"),
    ([], batch_with(), "batch contains an atomic number outside calculator species: 1 (atom 0 in structure 0)"),
    ([8], batch_with(pbc=np.array([[1, 1, 0]], np.int32)), "only fully periodic structures are supported"),
    ([1], batch_with(cells=np.zeros((1, 3, 3))), "cell matrix is singular"),
    ([1], batch_with(positions=np.array([[np.nan, 0.0, 0.0]])), "positions must be finite"),
    ([1], batch_with(offsets=np.array([0, 2], np.int64)), "offsets do not describe the flattened arrays"),
]


@pytest.mark.parametrize("species, arrays, message", BATCH_CASES, ids=[m for _, _, m in BATCH_CASES])
@pytest.mark.parametrize("broken", [{}, {"n_g2": -1}, {"g2_params": [0.0, 0.5]}, {"n_g4": 2**62}])
def test_batch_errors_come_before_option_errors(species, arrays, message, broken):
    record = apply(valid_record(), {"species": species, **broken})
    with pytest.raises(ValueError) as info:
        core.AcsfCalculator(record).compute(**arrays)
    assert str(info.value) == message


def test_empty_species_and_empty_batch_pass():
    out = core.AcsfCalculator(core.AcsfOptions()).compute(*batch_arrays([]))
    assert out.shape == (0, 0)


# ---------------------------------------------------------------------------
# Feature count


def formula(s, n2, n3, n4, n5):
    return s * (1 + n2 + n3) + (s * (n4 + n5) * (s + 1)) // 2


@pytest.mark.parametrize(
    "s, counts, expected",
    [
        (1, (0, 0, 0, 0), 1),
        (0, (3, 1, 2, 2), 0),
        (2, (2, 1, 3, 1), 20),
        (3, (1, 2, 1, 1), formula(3, 1, 2, 1, 1)),
        (5, (0, 0, 0, 1), formula(5, 0, 0, 0, 1)),
        (1, (2**62 - 2, 0, 0, 0), 2**62 - 1),  # counts are not validated here
        (1, (0, 0, 2**62 - 1, 0), 2**62),
        (1, (2**63 - 2, 0, 0, 0), 2**63 - 1),
        (2, (-1, 0, 0, 0), 0),
        (1, (0, 0, 2**62, -(2**62)), 1),
    ],
)
def test_feature_count(s, counts, expected):
    o = core.AcsfOptions()
    o.species = list(range(1, s + 1))
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = counts
    assert expected == formula(s, *counts)
    assert core.AcsfCalculator(o).feature_count == expected


@pytest.mark.parametrize(
    "s, counts",
    [
        (1, (0, 0, 2**62, 0)),
        (1, (0, 0, 0, 2**62)),
        (1, (2**63 - 1, 0, 0, 0)),
        (2, (2**62, 0, 0, 0)),
        (3, (0, 0, 2**61, 2**61)),
    ],
)
def test_feature_count_overflow(s, counts):
    o = core.AcsfOptions()
    o.species = list(range(1, s + 1))
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = counts
    calc = core.AcsfCalculator(o)
    with pytest.raises(OverflowError):
        calc.feature_count


def test_feature_count_matches_result_width():
    for params in (ALL_KINDS, AcsfParams(species=[1, 8, 26], r_cut=3.0, g2=[(1.0, 0.0)], g4=[(0.1, 1.0, 1.0)])):
        assert calculator(params).feature_count == params.feature_count()


# ---------------------------------------------------------------------------
# Agreement with the brute-force reference


def exact_cutoff_cell():
    # Images along a are exactly r_cut = 3.0 away; along b and c, 2.0 away.
    return Structure([1, 1], [[0.0, 0.0, 0.0], [0.0, 1.0, 1.0]], np.diag([3.0, 2.0, 2.0]))


REFERENCE_CASES = {
    "triclinic all kinds": (ALL_KINDS, triclinic_two_species),
    "g1 only": (AcsfParams(species=[1], r_cut=6.0), lambda: Structure([1, 1], [[0, 0, 0], [0.9, 0.4, 0.2]], np.eye(3) * 2.7)),
    "one atom, own images": (
        AcsfParams(species=[1], r_cut=3.5, g2=[(0.5, 1.0)], g3=[2.0], g4=[(0.2, 2.0, 1.0)], g5=[(0.2, 1.0, -1.0)]),
        lambda: one_atom(a=2.2),
    ),
    "three species": (
        AcsfParams(species=[1, 8, 26], r_cut=3.0, g2=[(0.7, 1.5)], g3=[1.1], g4=[(0.3, 1.0, -1.0)], g5=[(0.3, 2.0, 1.0)]),
        three_species,
    ),
    "diamond": (heavy_params(), diamond),
    "|lambda| > 1 with integer zeta": (
        AcsfParams(species=[1, 8], r_cut=3.0, g4=[(0.3, 3.0, -2.5), (0.3, 2.0, 4.0)], g5=[(0.2, 3.0, 1.75)]),
        triclinic_two_species,
    ),
}


@pytest.mark.parametrize("case", sorted(REFERENCE_CASES))
def test_agrees_with_reference(case):
    params, build = REFERENCE_CASES[case]
    s = build()
    assert_close(compute(params, [s]), reference_rows(s.numbers, s.positions, s.cell, params))


def test_reference_case_has_far_pairs():
    # The triclinic case only checks the G4/G5 split if some pairs lie beyond r_cut.
    s = triclinic_two_species()
    assert all(count_far_pairs(s.positions, s.cell, i, ALL_KINDS.r_cut) > 0 for i in range(len(s.numbers)))


def test_neighbour_exactly_at_cutoff_adds_nothing():
    params = AcsfParams(species=[1], r_cut=3.0, g2=[(0.5, 3.0)], g3=[0.0], g4=[(0.1, 1.0, 1.0)], g5=[(0.1, 1.0, -1.0)])
    s = exact_cutoff_cell()
    out = compute(params, [s])
    assert_close(out, reference_rows(s.numbers, s.positions, s.cell, params, strict=True))
    # A cubic cell whose edge is the cutoff: the six nearest images sit exactly at r_cut.
    cube = Structure([1], [[0.0, 0.0, 0.0]], np.eye(3) * 3.0)
    assert np.all(compute(params, [cube]) == 0.0)


def test_far_pair_adds_to_g5_but_not_g4():
    eta = 0.1
    params = AcsfParams(species=[1], r_cut=4.0, g4=[(eta, 1.0, -1.0)], g5=[(eta, 1.0, -1.0)])
    s = Structure([1, 1, 1], [[10.0, 10.0, 10.0], [12.5, 10.0, 10.0], [7.5, 10.0, 10.0]], np.eye(3) * 20.0)
    out = compute(params, [s])
    fc = 0.5 * (np.cos(np.pi * 2.5 / 4.0) + 1.0)
    # Centre: neighbours 5 apart (beyond r_cut) at cos theta = -1, so (1 - lambda) = 2.
    assert out[0, 0] == pytest.approx(2 * fc, rel=1e-14)
    assert out[0, 1] == 0.0
    assert out[0, 2] == pytest.approx(2.0 * np.exp(-eta * 12.5) * fc * fc, rel=1e-12)
    # Ends: one neighbour within r_cut, so no pair at all.
    np.testing.assert_allclose(out[1:], [[fc, 0.0, 0.0], [fc, 0.0, 0.0]], rtol=1e-14)
    assert_close(out, reference_rows(s.numbers, s.positions, s.cell, params))


def test_three_species_row_layout():
    params = REFERENCE_CASES["three species"][0]
    out = compute(params, [three_species()])
    B = params.radial_stride()
    radial = lambda row, s: out[row, s * B : (s + 1) * B]  # noqa: E731
    pair = lambda row, a, b: out[row, params.pair_block(a, b) : params.pair_block(a, b) + 2]  # noqa: E731
    pairs = [(a, b) for b in range(3) for a in range(b + 1)]
    assert [params.pair_block(a, b) for a, b in pairs] == [9 + 2 * k for k in range(6)]
    fc2 = 0.5 * (np.cos(np.pi * 2.0 / 3.0) + 1.0)
    # H (row 0): only the Fe block and the (Fe, Fe) pair block are filled.
    assert radial(0, 2)[0] == pytest.approx(2 * fc2, rel=1e-14)
    assert np.all(radial(0, 0) == 0) and np.all(radial(0, 1) == 0)
    for a, b in pairs:
        assert np.all(pair(0, a, b) != 0) == ((a, b) == (2, 2))
        assert np.any(pair(0, a, b) != 0) == ((a, b) == (2, 2))
    # Fe (rows 1, 2): H in block 0, the other Fe in block 2; the mixed pair in (0, 2).
    for row in (1, 2):
        assert radial(row, 0)[0] == pytest.approx(fc2, rel=1e-14)
        assert np.all(radial(row, 1) == 0) and radial(row, 2)[0] > 0
        for a, b in pairs:
            assert np.any(pair(row, a, b) != 0) == ((a, b) == (0, 2))
    # O (row 3): nothing within r_cut.
    assert np.all(out[3] == 0)


def test_non_integer_zeta_on_collinear_pairs_is_finite():
    # Rounded image vectors give |cos theta| slightly above 1 for collinear pairs; without
    # clamping, (1 + lambda cos theta)^1.5 would be NaN.
    a = 1.1
    s = Structure([1], [[0.1 * a, 0.2 * a, 0.3 * a]], np.eye(3) * a)
    params = AcsfParams(
        species=[1], r_cut=3.0 * a, g4=[(0.1, 1.5, -1.0), (0.1, 1.5, 1.0)], g5=[(0.1, 1.5, -1.0), (0.1, 1.5, 1.0)]
    )
    unclamped = reference_rows(s.numbers, s.positions, s.cell, params, clamp=False)
    assert np.isnan(unclamped).any()  # the structure does exercise the clamp
    out = compute(params, [s])
    assert np.all(np.isfinite(out))
    assert_close(out, reference_rows(s.numbers, s.positions, s.cell, params))


# ---------------------------------------------------------------------------
# Invariances


def test_rotation_invariance():
    s = triclinic_two_species()
    R = rotation_matrix([0.3, -1.0, 0.7], 1.234)
    rotated = Structure(s.numbers, s.positions @ R.T, s.cell @ R.T)
    assert_close(compute(ALL_KINDS, [rotated]), compute(ALL_KINDS, [s]))


def test_translation_invariance():
    s = triclinic_two_species()
    moved = Structure(s.numbers, s.positions + np.array([0.37, -1.21, 2.05]), s.cell)
    assert_close(compute(ALL_KINDS, [moved]), compute(ALL_KINDS, [s]))


def test_permutation_permutes_rows():
    s = triclinic_two_species()
    perm = np.array([3, 0, 4, 2, 1])
    permuted = Structure(s.numbers[perm], s.positions[perm], s.cell)
    assert_close(compute(ALL_KINDS, [permuted]), compute(ALL_KINDS, [s])[perm])


def test_supercell_rows_tile_primitive_rows():
    s = triclinic_two_species()
    big = supercell(s, (2, 2, 2))
    primitive = compute(ALL_KINDS, [s])
    assert_close(compute(ALL_KINDS, [big]), np.tile(primitive, (8, 1)))


# ---------------------------------------------------------------------------
# Scheduling and threads


MIXED = AcsfParams(
    species=[8, 1, 26, 14],
    r_cut=4.5,
    g2=[(0.3, 0.0)],
    g3=[0.7],
    g4=[(0.05, 1.0, 1.0), (0.05, 2.0, -1.0)],
    g5=[(0.03, 1.5, -1.0)],
)


def mixed_structures():
    return [triclinic_two_species(), three_species(), one_atom(z=26, a=2.4), diamond(), supercell(triclinic_two_species(), (1, 2, 1))]


def test_batch_equals_separate_calls():
    structures = mixed_structures()
    calc = calculator(MIXED)
    together = calc.compute(*batch_arrays(structures))
    separate = np.concatenate([calc.compute(*batch_arrays([s])) for s in structures])
    assert np.array_equal(together, separate)


def test_one_structure_and_many_structure_schedules_agree():
    s = triclinic_two_species()
    calc = calculator(ALL_KINDS)
    single = calc.compute(*batch_arrays([s]))
    many = calc.compute(*batch_arrays([s] * 6))
    assert np.array_equal(many, np.tile(single, (6, 1)))


@pytest.mark.parametrize("schedule", ["one structure", "many structures"])
def test_rows_identical_for_every_thread_count(schedule):
    if schedule == "one structure":
        structures = [supercell(triclinic_two_species(), (3, 3, 2))]
    else:
        structures = mixed_structures() * 3
    batch = batch_arrays(structures)
    results = [calculator(MIXED, num_threads=t).compute(*batch) for t in (1, 2, 3, 8)]
    for other in results[1:]:
        assert np.array_equal(results[0], other)


@pytest.mark.parametrize("params", [AcsfParams(species=[8, 1], r_cut=4.0, g2=[(0.3, 0.0)], g3=[0.7]), MIXED],
                         ids=["radial rows", "all kinds"])
def test_rows_identical_for_every_thread_count_on_many_chunks(params):
    # One structure of several hundred atoms: all of 8 threads take part, over chunks of more
    # than one atom, for the cheap radial rows as for the angular ones.
    batch = batch_arrays([supercell(triclinic_two_species(), (6, 5, 5))])
    results = [calculator(params, num_threads=t).compute(*batch) for t in (1, 2, 5, 8)]
    assert results[0].shape[0] > 512  # more atoms than chunks: chunks of two
    for other in results[1:]:
        assert np.array_equal(results[0], other)


@pytest.mark.parametrize("n_atoms", [0, 3])
def test_atoms_without_structures_give_zero_rows(n_atoms):
    numbers = np.array([8, 1, 8][:n_atoms], np.int32)
    positions = np.arange(3 * n_atoms, dtype=float).reshape(n_atoms, 3)
    out = calculator(ALL_KINDS).compute(numbers, positions, np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32), np.array([0]))
    assert out.shape == (n_atoms, ALL_KINDS.feature_count())
    assert np.all(out == 0.0)


def test_default_options_give_sum_of_cutoff():
    o = core.AcsfOptions()
    o.species = [1]
    s = Structure([1, 1], [[0, 0, 0], [1.4, 0.3, 0.2]], np.eye(3) * 3.1)
    out = core.AcsfCalculator(o).compute(*batch_arrays([s]))
    assert out.shape == (2, 1)
    assert_close(out, reference_rows(s.numbers, s.positions, s.cell, AcsfParams(species=[1], r_cut=6.0)))
