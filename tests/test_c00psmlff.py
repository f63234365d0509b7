"""C00PSMlffCalculator: construction checks, the spherical Bessel radial basis, the radial
and angular blocks against an independent SciPy reference, normalisations, invariances,
threads (the shell, progress and cancellation of every calculator: test_calculator_shell.py)."""


import numpy as np
import pytest
from scipy import optimize, special

import _orbiquant_core as core
from acsf_reference import Structure, batch_arrays, rotation_matrix, supercell, triclinic_two_species
from conftest import brute_force_neighbors


def options(**changes):
    o = core.C00PSMlffOptions()
    o.species = [8, 1]
    o.r_cut = 3.4
    o.n_radial = 5
    o.l_max = 3
    for key, value in changes.items():
        setattr(o, key, value)
    return o


def compute(o, structures, control=None):
    return core.C00PSMlffCalculator(o).compute(*batch_arrays(structures), control=control)


# ---------------------------------------------------------------------------
# Independent reference: zeros by root bracketing of SciPy's j_l, closed-form norms
# (the integral of j_l(z r / r_c)^2 r^2 over [0, r_c] is r_c^3 j_(l+1)(z)^2 / 2 at a zero z).


def bessel_zeros(l, count):
    x = np.arange(0.5, (l + count + 10) * np.pi, 0.05)
    v = special.spherical_jn(l, x)
    roots = [optimize.brentq(lambda t: special.spherical_jn(l, t), x[k], x[k + 1], xtol=1e-15)
             for k in np.flatnonzero(v[:-1] * v[1:] < 0)]
    return np.array(roots[:count])


def reference_basis(n_radial, l_max):
    zeros = [bessel_zeros(l, n_radial) for l in range(l_max + 1)]
    w = min(z[-1] for z in zeros)
    counts = [max(1, int(np.sum(z <= w + 1e-9))) for z in zeros]
    return zeros, counts


def cutoff_value(code, r, rc):
    r = np.asarray(r, float)
    if code == 0:
        v = 0.5 * (np.cos(np.pi * r / rc) + 1.0)
    elif code == 1:
        w = 4.0 * r / rc - 3.0
        v = np.where(w < -1, 1.0, np.where(w < 1, 0.25 * (w ** 3 - 3 * w + 2), 0.0))
    else:
        t0 = rc - 0.5 if rc > 0.5 else 0.5 * rc
        s = ((rc**2 + 2 * r**2) - 3 * t0**2) * (rc**2 - r**2) ** 2 / (rc**2 - t0**2) ** 3
        v = np.where(r > t0, s, 1.0)
        if code == 3:
            v = v / ((0.5 * r) ** 7 + 1.0)
    return np.where(r > rc, 0.0, v)


def reference_rows(structure, o):
    zeros, counts = reference_basis(o.n_radial, o.l_max)
    rc = o.r_cut
    S = len(o.species)
    position = {z: k for k, z in enumerate(o.species)}
    ii, jj, _, vectors, d2 = brute_force_neighbors(structure.positions, structure.cell, rc)
    rows = []
    for i in range(len(structure.numbers)):
        keep = (ii == i) & (d2 > 1e-24)
        v = vectors[keep]
        d = np.sqrt(d2[keep])
        t = np.array([position[structure.numbers[j]] for j in jj[keep]], dtype=int)
        radial = np.zeros(S * counts[0])
        angular = []
        fc = cutoff_value(o.cutoff_function, d, rc)
        cos = np.clip((v @ v.T) / np.outer(d, d), -1, 1) if len(d) else np.zeros((0, 0))
        for l in range(o.l_max + 1):
            rl = counts[l]
            G = np.zeros((len(d), S * rl))
            for n in range(rl):
                z = zeros[l][n]
                norm = np.sqrt(rc**3 / 2.0) * abs(special.spherical_jn(l + 1, z))
                G[np.arange(len(d)), t * rl + n] = special.spherical_jn(l, z * d / rc) * fc / norm
            if l == 0:
                radial = G.sum(axis=0) / (2.0 * np.sqrt(np.pi))
            P = special.eval_legendre(l, cos)
            if o.exclude_self_interaction:
                np.fill_diagonal(P, 0.0)
            M = np.sqrt(8 * np.pi**2 / (2 * l + 1)) * (2 * l + 1) / (4 * np.pi) * (G.T @ P @ G)
            angular.append(M[np.triu_indices(S * rl)])
        angular = np.concatenate(angular)
        if len(d) == 0:
            radial[:] = 0
            angular[:] = 0
        if o.normalize_radial and np.sum(radial**2) > 1e-20:
            radial = radial / np.linalg.norm(radial)
        if o.normalize_angular and np.sum(angular**2) > 1e-20:
            angular = angular / np.linalg.norm(angular)
        if o.super_vector:
            radial = radial * np.sqrt(o.radial_weight)
            angular = angular * np.sqrt(o.angular_weight)
        parts = ([radial] if o.include_radial else []) + ([angular] if o.include_angular else [])
        row = np.concatenate(parts)
        if o.super_vector and np.sum(row**2) > 1e-20:
            row = row / np.linalg.norm(row)
        rows.append(row)
    return np.array(rows)


def assert_close(actual, expected):
    scale = max(1.0, float(np.max(np.abs(expected))))
    np.testing.assert_allclose(actual, expected, rtol=1e-8, atol=1e-10 * scale)


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"species": []}, "D00OZ-IZOD species must not be empty"),
        ({"species": [], "r_cut": -1.0}, "D00OZ-IZOD species must not be empty"),
        ({"r_cut": 0.0}, "invalid D00OZ-IZOD radial or angular parameters: r_cut must be finite and positive"),
        ({"r_cut": float("inf")}, "invalid D00OZ-IZOD radial or angular parameters: r_cut must be finite and positive"),
        ({"r_cut": float("nan")}, "invalid D00OZ-IZOD radial or angular parameters: r_cut must be finite and positive"),
        ({"n_radial": 0}, "invalid D00OZ-IZOD radial or angular parameters: n_radial must be at least 1"),
        ({"n_radial": 0, "l_max": -1}, "invalid D00OZ-IZOD radial or angular parameters: n_radial must be at least 1"),
        ({"l_max": -1, "cutoff_function": 9}, "invalid D00OZ-IZOD radial or angular parameters: l_max must not be negative"),
        ({"cutoff_function": 4}, "invalid D00OZ-IZOD cutoff function"),
        ({"cutoff_function": -1, "radial_weight": -1.0}, "invalid D00OZ-IZOD cutoff function"),
        ({"angular_weight": -0.5, "include_angular": False}, "D00OZ-IZOD weights must be finite and non-negative"),
        ({"radial_weight": float("nan")}, "D00OZ-IZOD weights must be finite and non-negative"),
        ({"angular_weight": float("inf")}, "D00OZ-IZOD weights must be finite and non-negative"),
        ({"species": [1, -1], "radial_weight": 0.0}, "D00OZ-IZOD species must be positive"),
        ({"species": [1, 1, -1]}, "D00OZ-IZOD species must be positive"),
        ({"species": [8, 0]}, "D00OZ-IZOD species must be positive"),
        ({"species": [1, 1]}, "species must not contain duplicates"),
        ({"species": [1, 1], "include_radial": False, "include_angular": False}, "species must not contain duplicates"),
        ({"include_radial": False, "include_angular": False}, "at least one D00OZ-IZOD descriptor block must be enabled"),
    ],
)
def test_construction_checks_in_order(changes, message):
    with pytest.raises(ValueError) as err:
        core.C00PSMlffCalculator(options(**changes))
    assert str(err.value) == message


def test_default_options_need_species():
    with pytest.raises(ValueError, match="^D00OZ-IZOD species must not be empty$"):
        core.C00PSMlffCalculator(core.C00PSMlffOptions())


@pytest.mark.parametrize(
    "n_radial, l_max, species, counts, features",
    [
        (8, 4, [14], [8, 7, 7, 6, 6], 142),
        (8, 4, [14, 8], [8, 7, 7, 6, 6], 518),
        (4, 2, [14], [4, 3, 3], 4 + 10 + 6 + 6),
        (1, 5, [14], [1] * 6, 1 + 6),
    ],
)
def test_radial_counts_and_feature_count(n_radial, l_max, species, counts, features):
    o = options(n_radial=n_radial, l_max=l_max, species=species)
    calc = core.C00PSMlffCalculator(o)
    assert calc.radial_counts == counts
    assert calc.feature_count == features
    assert calc.species == species


@pytest.mark.parametrize("n_radial, l_max", [(8, 6), (6, 12)])
def test_radial_counts_at_high_degree_match_the_true_zeros(n_radial, l_max):
    """The upward recurrence would put spurious zeros into high degrees; the counts must be
    those of the true zeros, never rising with l."""
    calc = core.C00PSMlffCalculator(options(n_radial=n_radial, l_max=l_max))
    _, expected = reference_basis(n_radial, l_max)
    assert calc.radial_counts == expected
    assert all(a >= b for a, b in zip(expected, expected[1:]))


def test_block_layout_without_radial_block():
    with_radial = core.C00PSMlffCalculator(options())
    without = core.C00PSMlffCalculator(options(include_radial=False))
    s = triclinic_two_species()
    a = with_radial.compute(*batch_arrays([s]))
    b = without.compute(*batch_arrays([s]))
    radial = 2 * with_radial.radial_counts[0]
    assert without.feature_count == with_radial.feature_count - radial
    np.testing.assert_array_equal(a[:, radial:], b)


# ---------------------------------------------------------------------------
# Values against the reference


@pytest.mark.parametrize("cutoff_function", [0, 1, 2, 3])
@pytest.mark.parametrize(
    "flags",
    [
        {},
        {"exclude_self_interaction": False},
        {"normalize_radial": True, "normalize_angular": True},
        {"super_vector": True, "radial_weight": 0.3, "angular_weight": 2.0},
    ],
)
def test_agrees_with_reference(cutoff_function, flags):
    o = options(cutoff_function=cutoff_function, **flags)
    s = triclinic_two_species()
    assert_close(compute(o, [s]), reference_rows(s, o))


def test_high_degrees_agree_with_reference():
    o = options(n_radial=4, l_max=7, r_cut=3.0)
    s = triclinic_two_species()
    assert_close(compute(o, [s]), reference_rows(s, o))


def test_neighbour_at_exactly_the_cutoff_adds_nothing():
    """Two atoms 3 Å apart along x in a long cell: at r_cut = 3 the cosine, cubic and
    switching cutoffs are exactly zero, so both rows are zero."""
    s = Structure([8, 8], [[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], np.diag([6.0, 20.0, 20.0]))
    for code in (0, 1, 2, 3):
        out = compute(options(r_cut=3.0, cutoff_function=code, exclude_self_interaction=False), [s])
        assert not out.any(), code


def test_isolated_atom_and_coincident_atoms_give_zero_rows():
    """No neighbour within the cutoff but itself (and an atom at the very same place),
    whatever the normalisations."""
    s = Structure([8, 1, 8], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [6.0, 6.0, 6.0]], np.eye(3) * 12.0)
    o = options(normalize_radial=True, normalize_angular=True, super_vector=True, exclude_self_interaction=False)
    assert not compute(o, [s]).any()


def test_single_neighbour_angular_part_and_self_interaction():
    s = Structure([8, 1], [[0.0, 0.0, 0.0], [1.1, 0.0, 0.0]], np.eye(3) * 10.0)
    calc_ex = core.C00PSMlffCalculator(options())
    radial = 2 * calc_ex.radial_counts[0]
    excluded = calc_ex.compute(*batch_arrays([s]))
    assert excluded[:, :radial].any() and not excluded[:, radial:].any()
    included = compute(options(exclude_self_interaction=False), [s])
    assert included[:, radial:].any()


def test_super_vector_with_zero_radial_weight():
    s = triclinic_two_species()
    calc = core.C00PSMlffCalculator(options(super_vector=True, radial_weight=0.0))
    out = calc.compute(*batch_arrays([s]))
    radial = 2 * calc.radial_counts[0]
    assert not out[:, :radial].any()
    np.testing.assert_allclose(np.linalg.norm(out[:, radial:], axis=1), 1.0, rtol=1e-14)


# ---------------------------------------------------------------------------
# Invariances and threads


def test_invariances():
    o = options()
    s = triclinic_two_species()
    base = compute(o, [s])
    R = rotation_matrix([0.3, -1.0, 0.7], 1.1)
    rotated = Structure(s.numbers, s.positions @ R.T, s.cell @ R.T)
    shifted = Structure(s.numbers, s.positions + np.array([0.37, -1.2, 5.1]), s.cell)
    perm = np.array([3, 0, 4, 2, 1])
    permuted = Structure(s.numbers[perm], s.positions[perm], s.cell)
    big = supercell(s, (2, 1, 2))
    assert_close(compute(o, [rotated]), base)
    assert_close(compute(o, [shifted]), base)
    assert_close(compute(o, [permuted]), base[perm])
    assert_close(compute(o, [big]), np.tile(base, (4, 1)))


def test_rows_identical_for_every_thread_count_and_batch_split():
    s = triclinic_two_species()
    structures = [s, supercell(s, (1, 2, 1)), s]
    results = [compute(options(num_threads=t), structures) for t in (1, 2, 3, 8, 0)]
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])
    alone = compute(options(), [structures[1]])
    np.testing.assert_array_equal(results[0][5:15], alone)


def test_empty_batch():
    calc = core.C00PSMlffCalculator(options())
    out = calc.compute(*batch_arrays([]))
    assert out.shape == (0, calc.feature_count)
