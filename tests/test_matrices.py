"""compute_coulomb_matrix and compute_matrix: the Coulomb, sine and Ewald sum matrices
against brute-force NumPy references, the three permutations and the padding,
invariances, the orders of checks and messages, and cancellation."""

import math
import threading
import time

import numpy as np
import pytest

import _orbiquant_core as core
from conftest import rattle, triclinic_cell, wait_for
from matrices_reference import batch, coulomb, ewald, ewald_defaults, permuted_row, sine

CANCELLED = "descriptor computation cancelled"
N_ATOMS_MAX = "n_atoms_max must be a positive value"
COULOMB_PARAMETERS = "invalid Coulomb matrix parameters"
MATRIX_PARAMETERS = "invalid matrix descriptor parameters"
COULOMB_EXPONENT = f"{COULOMB_PARAMETERS}: exponent must be finite"
COULOMB_PERMUTATION = f"{COULOMB_PARAMETERS}: permutation must be 'none', 'sorted_l2', or 'eigenspectrum'"
MATRIX_N_ATOMS = f"{MATRIX_PARAMETERS}: n_atoms_max must be at least 1"
MATRIX_EXPONENT = f"{MATRIX_PARAMETERS}: exponent must be finite and positive"
ACCURACY = "accuracy must be between zero and one"
TOGETHER = "r_cut and g_cut must be provided together"
PERMUTATION = "permutation must be 'none', 'sorted_l2', or 'eigenspectrum'"
EMPTY = "matrix descriptors do not accept empty structures"
EXCEEDS = "structure exceeds n_atoms_max"
PERMUTATIONS = ["none", "sorted_l2", "eigenspectrum"]
SINE, EWALD, COULOMB = 0, 1, 2

# Madelung-type constant of the simple-cubic lattice of point charges in a neutralising
# background: the energy per charge q in a cube of side L is -q^2 XI / (2 L). The known
# value 2.8372974794806194767, recomputed with mpmath at 30 digits from lattice sums over
# |n| <= 6 with two different splittings (alpha 2 and 3), which agree to every digit.
SIMPLE_CUBIC_XI = 2.837297479480619


def small_structures():
    """Three structures of different sizes and shapes, some atoms outside their cell."""
    cubic = np.eye(3) * 3.1
    tri = triclinic_cell()
    z1, r1 = [8, 1, 1], np.array([[0.2, 0.1, 0.3], [1.1, 0.4, 0.2], [0.1, 1.3, 2.5]])
    z2, r2 = [26, 8], np.array([[0.5, 0.5, 0.5], [2.9, 3.3, 1.0]]) + [4.1, 0.0, -4.6]
    z3, r3 = [14, 8, 8, 1], np.array([[0.0, 0.0, 0.0], [1.6, 0.2, 0.9], [3.0, 2.5, 1.1], [-0.7, 1.9, 3.8]])
    return [(z1, r1, cubic), (z2, r2, tri), (z3, r3, tri)]


def mgo(repeat=1, stdev=0.0, seed=0):
    a = 4.21
    frac = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0], [0.5, 0.5, 0.5], [0.5, 0, 0], [0, 0.5, 0], [0, 0, 0.5]])
    grid = np.array([[i, j, k] for i in range(repeat) for j in range(repeat) for k in range(repeat)], float)
    positions = ((grid[:, None, :] + frac[None]) * a).reshape(-1, 3)
    numbers = np.tile([12, 12, 12, 12, 8, 8, 8, 8], len(grid))
    if stdev:
        positions = rattle(positions, stdev, seed)
    return numbers, positions, np.eye(3) * a * repeat


def rows(matrices, permutation, n_atoms_max):
    return np.array([permuted_row(m, permutation, n_atoms_max) for m in matrices])


def assert_rows_close(actual, expected, rtol=1e-12, atol=1e-12):
    assert actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol)


# ---------------------------------------------------------------------------
# Coulomb and sine matrices


@pytest.mark.parametrize("permutation", PERMUTATIONS)
@pytest.mark.parametrize("exponent", [2.4, 1.0, 0.0, -0.5])
def test_coulomb_matrix_matches_reference(permutation, exponent):
    structures = small_structures()
    expected = rows([coulomb(z, r, exponent) for z, r, _ in structures], permutation, 5)
    out = core.compute_coulomb_matrix(*batch(structures), 5, permutation, exponent)
    assert out.dtype == np.float64 and out.flags.c_contiguous
    assert_rows_close(out, expected)
    if exponent > 0:
        same = core.compute_matrix(*batch(structures), 5, permutation, exponent, kind=COULOMB)
        assert np.array_equal(same, out)


@pytest.mark.parametrize("permutation", PERMUTATIONS)
def test_sine_matrix_matches_reference(permutation):
    structures = small_structures()
    expected = rows([sine(z, r, c) for z, r, c in structures], permutation, 4)
    out = core.compute_matrix(*batch(structures), 4, permutation)
    assert_rows_close(out, expected)


def test_single_atom_rows_and_padding():
    one = [([8], [[0.3, 0.2, 0.1]], np.eye(3) * 5.0)]
    value = 0.5 * 8**2.4
    for fn in (core.compute_coulomb_matrix, core.compute_matrix):
        assert np.array_equal(fn(*batch(one), 3, "eigenspectrum"), [[value, 0.0, 0.0]])
        assert np.array_equal(fn(*batch(one), 2, "none"), [[value, 0.0, 0.0, 0.0]])


def test_coulomb_uses_stored_positions_without_images():
    cell = np.eye(3) * 4.0
    near = [([1, 1], [[0.0, 0.0, 0.0], [3.5, 0.0, 0.0]], cell)]
    out = core.compute_coulomb_matrix(*batch(near), 2, "none")
    assert out[0, 1] == 1.0 / 3.5  # the image at 0.5 is not seen
    # Moving an atom by a lattice vector changes the Coulomb matrix but not the sine matrix.
    moved = [([1, 1], [[0.0, 0.0, 0.0], [-0.5, 0.0, 0.0]], cell)]
    assert core.compute_coulomb_matrix(*batch(moved), 2, "none")[0, 1] == 2.0
    np.testing.assert_allclose(core.compute_matrix(*batch(moved), 2, "none"), core.compute_matrix(*batch(near), 2, "none"), rtol=1e-13)


def test_coincident_atoms():
    cell = np.eye(3) * 3.0
    same = [([6, 7], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0]], cell)]
    assert core.compute_coulomb_matrix(*batch(same), 2, "none")[0, 1] == math.inf
    sine_row = core.compute_matrix(*batch(same), 2, "none")
    assert sine_row[0, 1] == sine_row[0, 2] == 0.0
    # One lattice vector apart is the same pair for the sine matrix.
    apart = [([6, 7], [[1.0, 1.0, 1.0], [1.0, 4.0, 1.0]], cell)]
    assert core.compute_matrix(*batch(apart), 2, "none")[0, 1] == 0.0
    # Ewald: the zero-distance real-space term is dropped, everything else stays.
    out = core.compute_matrix(*batch(same), 2, "none", kind=EWALD)
    assert np.all(np.isfinite(out))
    np.testing.assert_allclose(out[0].reshape(2, 2), ewald([6, 7], same[0][1], cell), rtol=1e-10)


# ---------------------------------------------------------------------------
# Permutations


def test_sorted_l2_reorders_rows_and_columns():
    cell = np.eye(3) * 6.0
    structure = [([1, 8, 6], [[0.0, 0.0, 0.0], [1.2, 0.0, 0.0], [0.0, 1.5, 0.3]], cell)]
    m = coulomb(*structure[0][:2])
    order = np.argsort(-np.linalg.norm(m, axis=1))
    assert list(order) == [1, 2, 0]
    out = core.compute_coulomb_matrix(*batch(structure), 4, "sorted_l2")[0].reshape(4, 4)
    np.testing.assert_allclose(out[:3, :3], m[np.ix_(order, order)], rtol=1e-15)
    assert np.all(out[3] == 0.0) and np.all(out[:, 3] == 0.0)


def test_sorted_l2_keeps_batch_order_for_equal_norms():
    # Mirror-image atoms of equal charge have equal row norms; the stable sort keeps
    # them in batch order, so "sorted_l2" equals "none" here, while the heavier
    # third atom moves to the front.
    cell = np.eye(3) * 6.0
    pair = [([1, 1], [[1.0, 1.0, 1.0], [2.0, 1.0, 1.0]], cell)]
    for fn in (core.compute_coulomb_matrix, core.compute_matrix):
        assert np.array_equal(fn(*batch(pair), 3, "sorted_l2"), fn(*batch(pair), 3, "none"))
    three = [([1, 1, 9], [[1.0, 1.0, 1.0], [3.0, 1.0, 1.0], [2.0, 1.0, 1.0]], cell)]
    out = core.compute_coulomb_matrix(*batch(three), 3, "sorted_l2")[0].reshape(3, 3)
    m = coulomb(*three[0][:2])
    np.testing.assert_allclose(out, m[np.ix_([2, 0, 1], [2, 0, 1])], rtol=1e-15)


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB])
def test_permutations_make_rows_independent_of_atom_order(kind):
    z, r, cell = mgo(stdev=0.1, seed=3)
    perm = np.random.default_rng(1).permutation(len(z))
    for permutation in ("sorted_l2", "eigenspectrum"):
        a = core.compute_matrix(*batch([(z, r, cell)]), 10, permutation, kind=kind)
        b = core.compute_matrix(*batch([(z[perm], r[perm], cell)]), 10, permutation, kind=kind)
        np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-10 * np.abs(a).max())
    none = core.compute_matrix(*batch([(z, r, cell)]), 8, "none", kind=kind)[0].reshape(8, 8)
    moved = core.compute_matrix(*batch([(z[perm], r[perm], cell)]), 8, "none", kind=kind)[0].reshape(8, 8)
    np.testing.assert_allclose(moved, none[np.ix_(perm, perm)], rtol=1e-10, atol=1e-10 * np.abs(none).max())


# ---------------------------------------------------------------------------
# Ewald sum matrix


@pytest.mark.parametrize(
    "params",
    [
        {},
        {"accuracy": 1e-8},
        {"w": 0.3},
        {"a": 0.9},
        {"r_cut": 6.0, "g_cut": 4.5},
        {"r_cut": 5.0, "g_cut": 3.0, "a": 1.3},
    ],
    ids=str,
)
def test_ewald_matches_brute_force_reference(params):
    structures = small_structures()
    expected = [ewald(z, r, c, **params) for z, r, c in structures]
    out = core.compute_matrix(*batch(structures), 4, "none", kind=EWALD, **params)
    assert_rows_close(out, rows(expected, "none", 4), rtol=1e-10, atol=1e-10)
    # Any other kind computes the same matrices one after another on this thread.
    again = core.compute_matrix(*batch(structures), 4, "none", kind=7, **params)
    assert np.array_equal(again, out)


@pytest.mark.parametrize("permutation", PERMUTATIONS)
def test_ewald_region_equals_the_sequential_path(permutation):
    # Many structures over the team against the same matrices one after another.
    rng = np.random.default_rng(11)
    structures = []
    for k in range(40):
        n = int(rng.integers(1, 7))
        cell = np.diag(rng.uniform(3.0, 5.0, 3)) + rng.uniform(-0.4, 0.4, (3, 3))
        structures.append((rng.integers(1, 30, n), rng.random((n, 3)) @ cell, cell))
    control = core.ComputeControl()
    region = core.compute_matrix(*batch(structures), 6, permutation, kind=EWALD, control=control)
    assert control.completed() == control.total() == 40
    assert np.array_equal(region, core.compute_matrix(*batch(structures), 6, permutation, kind=9))


@pytest.mark.parametrize("z, side", [(1, 1.0), (3, 2.5), (8, 4.2)])
def test_ewald_simple_cubic_madelung_energy(z, side):
    # One charge per cube: the single entry is the lattice energy per cell.
    one = [([z], [[0.3 * side, 0.1 * side, 0.7 * side]], np.eye(3) * side)]
    expected = -z * z * SIMPLE_CUBIC_XI / (2.0 * side)
    coarse = core.compute_matrix(*batch(one), 1, "none", kind=EWALD)[0, 0]
    assert abs(coarse / expected - 1.0) < 1e-5
    fine = core.compute_matrix(*batch(one), 1, "none", kind=EWALD, accuracy=1e-14)[0, 0]
    assert abs(fine / expected - 1.0) < 1e-13


def test_ewald_total_energy_of_a_supercell_is_extensive():
    # The energy (sum over pairs plus the diagonal) of a 2x2x2 supercell is 8 times the cell's.
    def energy(z, r, cell):
        m = core.compute_matrix(*batch([(z, r, cell)]), len(z), "none", kind=EWALD, accuracy=1e-12)[0]
        m = m.reshape(len(z), len(z))
        return 0.5 * (m.sum() + np.trace(m))

    one = energy(*mgo(1))
    eight = energy(*mgo(2))
    assert abs(eight / (8 * one) - 1.0) < 1e-10


def test_ewald_is_independent_of_the_screening():
    z, r, cell = small_structures()[2]
    s = math.sqrt(-math.log(1e-17))
    results = []
    for a in (0.7, 1.1, 1.8):
        results.append(core.compute_matrix(*batch([(z, r, cell)]), 4, "none", kind=EWALD, a=a, r_cut=s / a, g_cut=2 * a * s))
    for other in results[1:]:
        np.testing.assert_allclose(other, results[0], rtol=1e-11, atol=1e-11)


def test_ewald_lattice_translation_of_an_atom():
    z, r, cell = small_structures()[2]
    base = core.compute_matrix(*batch([(z, r, cell)]), 4, "none", kind=EWALD)
    moved = r.copy()
    moved[1] += cell[0] - 2 * cell[2]
    moved[3] += 3 * cell[1]
    shifted = core.compute_matrix(*batch([(z, moved, cell)]), 4, "none", kind=EWALD)
    np.testing.assert_allclose(shifted, base, rtol=1e-11, atol=1e-11)
    # The matrix is symmetric up to rounding, although each half is summed on its own.
    m = base[0].reshape(4, 4)
    np.testing.assert_allclose(m, m.T, rtol=1e-13)


def test_ewald_default_cutoffs():
    z, r, cell = small_structures()[1]
    alpha, r_cut, g_cut = ewald_defaults(len(z), cell)
    assert math.isclose(r_cut, math.sqrt(math.log(100000)) / alpha)
    default = core.compute_matrix(*batch([(z, r, cell)]), 2, "none", kind=EWALD)
    explicit = core.compute_matrix(*batch([(z, r, cell)]), 2, "none", kind=EWALD, a=alpha, r_cut=r_cut, g_cut=g_cut)
    np.testing.assert_allclose(explicit, default, rtol=1e-13, atol=1e-13)


def self_and_background(z, cell, alpha):
    q = np.asarray(z, float)
    volume = abs(np.linalg.det(cell))
    m = -np.pi * np.outer(q, q) / (volume * alpha**2)
    np.fill_diagonal(m, -alpha / math.sqrt(math.pi) * q**2 - np.pi * q**2 / (2 * volume * alpha**2))
    return m


@pytest.mark.parametrize(
    "params",
    [
        {"kind": 3, "accuracy": 0.0},  # infinite default cutoffs
        {"kind": 3, "accuracy": -1.0},
        {"kind": 3, "accuracy": 2.0},  # cutoffs not a number
        {"kind": EWALD, "r_cut": math.inf, "g_cut": math.inf},
        {"kind": EWALD, "r_cut": 1e300, "g_cut": 1e300},  # bounds beyond any integer range
        {"kind": EWALD, "r_cut": math.nan, "g_cut": math.nan},
        {"kind": EWALD, "r_cut": math.nan, "g_cut": 0.0},  # no vector has |k| <= 0
    ],
    ids=str,
)
def test_ewald_unbounded_cutoffs_leave_both_sums_empty(params):
    z, r, cell = small_structures()[2]
    alpha, _, _ = ewald_defaults(len(z), cell)
    out = core.compute_matrix(*batch([(z, r, cell)]), 4, "none", **params)
    np.testing.assert_allclose(out[0].reshape(4, 4), self_and_background(z, cell, alpha), rtol=1e-14)


def test_ewald_negative_w_gives_nan():
    out = core.compute_matrix(*batch(small_structures()[:1]), 3, "none", kind=EWALD, w=-1.0)
    assert np.all(np.isnan(out[0].reshape(3, 3)))
    # Such a matrix has no eigenvalues; the solver gives up rather than loop.
    with pytest.raises(RuntimeError) as info:
        core.compute_matrix(*batch(small_structures()[:1]), 3, "eigenspectrum", kind=EWALD, w=-1.0)
    assert str(info.value) == "symmetric eigensolver failed to converge"


@pytest.mark.parametrize(
    "params, message",
    [
        ({"r_cut": 1e6, "g_cut": 1.0}, "r_cut is too large for the cell"),
        ({"r_cut": 1.0, "g_cut": 1e6}, "g_cut is too large for the cell"),
        ({"accuracy": 1e-300, "a": 40.0}, "g_cut is too large for the cell"),
    ],
    ids=str,
)
@pytest.mark.parametrize("kind", [EWALD, 5])
def test_ewald_refuses_cutoffs_needing_absurd_sums(params, message, kind):
    with pytest.raises(ValueError) as info:
        core.compute_matrix(*batch(small_structures()), 4, "none", kind=kind, **params)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Checks, messages and their order


def good():
    return batch(small_structures())


def bad_pbc():
    arrays = list(good())
    arrays[3] = np.zeros_like(arrays[3])
    return tuple(arrays)


def with_empty():
    cell = np.eye(3) * 3.0
    return batch([([8], [[0.0, 0.0, 0.0]], cell), ([], np.zeros((0, 3)), cell), ([1], [[1.0, 0.0, 0.0]], cell)])


def too_big():
    return batch(small_structures() + [([1] * 6, np.arange(18.0).reshape(6, 3), np.eye(3) * 20)])


def too_big_then_empty():
    arrays = too_big()
    return batch_with_empty_after(arrays)


def empty_then_too_big():
    cell = np.eye(3) * 3.0
    return batch([([8], [[0.0, 0.0, 0.0]], cell), ([], np.zeros((0, 3)), cell),
                  ([1] * 6, np.arange(18.0).reshape(6, 3), np.eye(3) * 20)])


def batch_with_empty_after(arrays):
    numbers, positions, cells, pbc, offsets = arrays
    return (numbers, positions, np.concatenate([cells, cells[-1:]]), np.concatenate([pbc, pbc[-1:]]),
            np.concatenate([offsets, offsets[-1:]]))


def with_empty_bad_pbc():
    arrays = list(with_empty())
    arrays[3] = np.zeros_like(arrays[3])
    return tuple(arrays)


PBC = "only fully periodic structures are supported"

COULOMB_CASES = [
    # (arrays, n_atoms_max, permutation, exponent, error type, message)
    (good, 0, "none", 2.4, ValueError, N_ATOMS_MAX),
    (good, -3, "eigenspectrum", 2.4, ValueError, N_ATOMS_MAX),
    (good, 2**32, "eigenspectrum", 2.4, ValueError, N_ATOMS_MAX),
    (bad_pbc, 0, "none", 2.4, ValueError, N_ATOMS_MAX),  # before the batch contents
    (bad_pbc, 5, "None", math.nan, ValueError, PBC),
    (good, 5, "None", 2.4, ValueError, COULOMB_PERMUTATION),
    (good, 5, "none", math.inf, ValueError, COULOMB_EXPONENT),
    (good, 5, "none", math.nan, ValueError, COULOMB_EXPONENT),
    (good, 5, "None", math.nan, ValueError, COULOMB_EXPONENT),  # the exponent first
    (with_empty, 5, "None", 2.4, ValueError, COULOMB_PERMUTATION),  # before any structure
    (with_empty, 5, "none", 2.4, ValueError, EMPTY),
    (with_empty_bad_pbc, 5, "none", 2.4, ValueError, PBC),  # the batch contents first
    (with_empty, 5, "none", math.nan, ValueError, COULOMB_EXPONENT),
    (too_big, 5, "none", 2.4, ValueError, EXCEEDS),
    (too_big_then_empty, 5, "none", 2.4, ValueError, EXCEEDS),  # the first structure in order
    (empty_then_too_big, 5, "none", 2.4, ValueError, EMPTY),
    (good, 2**31, "none", 2.4, OverflowError, "descriptor result is too large"),
]


@pytest.mark.parametrize("arrays, n_max, permutation, exponent, error, message", COULOMB_CASES)
def test_coulomb_matrix_errors(arrays, n_max, permutation, exponent, error, message):
    with pytest.raises(error) as info:
        core.compute_coulomb_matrix(*arrays(), n_max, permutation, exponent)
    assert str(info.value) == message


MATRIX_CASES = [
    # (arrays, n_atoms_max, permutation, keyword arguments, error type, message)
    (good, 2**32, "none", {}, ValueError, N_ATOMS_MAX),
    (good, 2**32, "eigenspectrum", {}, ValueError, N_ATOMS_MAX),
    (good, -(2**40), "none", {}, ValueError, N_ATOMS_MAX),  # no square to size the result
    (good, -3, "eigenspectrum", {}, ValueError, N_ATOMS_MAX),  # a negative width: before the batch checks
    (bad_pbc, -3, "eigenspectrum", {}, ValueError, N_ATOMS_MAX),
    (bad_pbc, 0, "none", {"exponent": -1.0}, ValueError, PBC),  # batch contents first
    (good, 0, "none", {}, ValueError, MATRIX_N_ATOMS),
    (good, -3, "none", {}, ValueError, MATRIX_N_ATOMS),
    (good, 5, "none", {"exponent": 0.0}, ValueError, MATRIX_EXPONENT),
    (good, 5, "none", {"exponent": -2.0}, ValueError, MATRIX_EXPONENT),
    (good, 5, "none", {"exponent": math.inf}, ValueError, MATRIX_EXPONENT),
    (good, 5, "none", {"exponent": math.nan}, ValueError, MATRIX_EXPONENT),
    (good, 0, "none", {"kind": EWALD, "accuracy": 1.0}, ValueError, MATRIX_N_ATOMS),
    (good, 5, "none", {"kind": EWALD, "accuracy": 1.0}, ValueError, ACCURACY),
    (good, 5, "none", {"kind": EWALD, "accuracy": 0.0}, ValueError, ACCURACY),
    (good, 5, "none", {"kind": EWALD, "accuracy": -1e-3}, ValueError, ACCURACY),
    (good, 5, "none", {"kind": EWALD, "accuracy": math.nan}, ValueError, ACCURACY),
    (good, 5, "none", {"kind": EWALD, "accuracy": math.inf}, ValueError, ACCURACY),
    (good, 5, "none", {"kind": 3, "accuracy": 1.0}, ValueError, TOGETHER),  # no accuracy check
    (good, 5, "none", {"kind": EWALD, "r_cut": 5.0}, ValueError, TOGETHER),
    (good, 5, "none", {"kind": EWALD, "g_cut": 5.0}, ValueError, TOGETHER),
    (good, 5, "none", {"kind": EWALD, "r_cut": 5.0, "g_cut": -1.0}, ValueError, TOGETHER),
    (good, 5, "None", {"kind": EWALD, "r_cut": 5.0}, ValueError, TOGETHER),  # Ewald errors before the permutation
    (good, 5, "None", {}, ValueError, PERMUTATION),
    (good, 5, "None", {"kind": EWALD}, ValueError, PERMUTATION),
    (good, 5, "None", {"kind": COULOMB}, ValueError, PERMUTATION),
    (too_big, 5, "none", {}, ValueError, EXCEEDS),
    (too_big, 5, "none", {"kind": EWALD}, ValueError, EXCEEDS),
    (too_big, 5, "none", {"kind": 4}, ValueError, EXCEEDS),
    (with_empty, 5, "none", {"kind": EWALD}, ValueError, TOGETHER),  # no screening for no atoms
    (with_empty, 5, "none", {"kind": 3, "w": 0.0}, ValueError, TOGETHER),
]


@pytest.mark.parametrize("arrays, n_max, permutation, kwargs, error, message", MATRIX_CASES, ids=str)
def test_matrix_errors(arrays, n_max, permutation, kwargs, error, message):
    with pytest.raises(error) as info:
        core.compute_matrix(*arrays(), n_max, permutation, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs", [{"kind": SINE}, {"kind": COULOMB}, {"kind": EWALD, "a": 1.0}, {"kind": EWALD, "r_cut": 4.0, "g_cut": 3.0}], ids=str
)
def test_matrix_accepts_empty_structures_as_zero_rows(kwargs):
    out = core.compute_matrix(*with_empty(), 2, "none", **kwargs)
    assert out.shape == (3, 4)
    assert np.all(out[1] == 0.0)
    assert out[0, 0] != 0.0 and out[2, 0] != 0.0


@pytest.mark.parametrize("permutation, width", [("None", 25), ("eigenspectrum", 5), ("none", 25)])
@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB, 6])
def test_matrix_batch_without_structures(permutation, width, kind):
    out = core.compute_matrix(*batch([]), 5, permutation, kind=kind)
    assert out.shape == (0, width)
    assert core.compute_coulomb_matrix(*batch([]), 5, "none").shape == (0, 25)


def test_zero_fill_of_padding_and_progress():
    control = core.ComputeControl()
    out = core.compute_matrix(*good(), 6, "none", kind=EWALD, control=control)
    assert control.completed() == control.total() == 3
    for row, (z, _, _) in zip(out, small_structures()):
        m = row.reshape(6, 6)
        n = len(z)
        assert np.all(m[n:] == 0.0) and np.all(m[:, n:] == 0.0)
        assert np.all(m[:n, :n] != 0.0)
    for fn in (core.compute_coulomb_matrix, core.compute_matrix):
        control = core.ComputeControl()
        out = fn(*good(), 6, "eigenspectrum", control=control)
        assert control.completed() == control.total() == 3
        assert np.all(out[0, 3:] == 0.0) and np.all(out[1, 2:] == 0.0) and np.all(out[2, 4:] == 0.0)


@pytest.mark.threads
def test_cancel_before_the_call():
    control = core.ComputeControl()
    control.cancel()
    out = core.compute_coulomb_matrix(*good(), 5, "none", control=control)
    assert not control.cancelled() and control.completed() == 3
    assert np.array_equal(out, core.compute_coulomb_matrix(*good(), 5, "none"))
    for kind in (SINE, EWALD, COULOMB, 3):
        control = core.ComputeControl()
        control.cancel()
        with pytest.raises(core.CancelledError) as info:
            core.compute_matrix(*good(), 5, "none", kind=kind, control=control)
        assert str(info.value) == CANCELLED
        assert control.cancelled() and control.total() == 0
    # The control is tested after the parameter checks.
    with pytest.raises(ValueError, match=MATRIX_PARAMETERS):
        core.compute_matrix(*good(), 0, "none", control=control)


def run_in_thread(fn):
    outcome = {}

    def run():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # noqa: BLE001 - the test inspects it
            outcome["value"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    return worker, outcome


@pytest.mark.parametrize("function", ["compute_coulomb_matrix", "compute_matrix"])
def test_cancel_during_the_structure_loop(function):
    # Eigenvalues of 250-atom matrices keep the calling thread busy structure by structure.
    rng = np.random.default_rng(5)
    structures = [(np.full(250, 6), rng.random((250, 3)) * 30.0, np.eye(3) * 30.0) for _ in range(300)]
    arrays = batch(structures)
    control = core.ComputeControl()
    fn = getattr(core, function)
    worker, outcome = run_in_thread(lambda: fn(*arrays, 250, "eigenspectrum", control=control, **({"kind": COULOMB} if function == "compute_matrix" else {})))
    try:
        assert wait_for(lambda: control.completed() > 0 or not worker.is_alive())
    finally:
        control.cancel()
        worker.join(60)
    assert not worker.is_alive()
    exc = outcome["value"]
    assert isinstance(exc, core.CancelledError), f"expected cancellation, got {type(exc)}"
    assert str(exc) == CANCELLED
    assert 0 < control.completed() < control.total() == 300


def test_cancel_during_the_ewald_region():
    # The region counts nothing: a cancel while it runs leaves completed at 0.
    z, r, cell = mgo(2, stdev=0.05)
    arrays = batch([(z, rattle(r, 0.05, seed), cell) for seed in range(400)])
    control = core.ComputeControl()
    worker, outcome = run_in_thread(lambda: core.compute_matrix(*arrays, 64, "none", kind=EWALD, accuracy=1e-12, control=control))
    try:
        assert wait_for(lambda: control.total() > 0 or not worker.is_alive())
        time.sleep(0.02)
    finally:
        control.cancel()
        worker.join(120)
    assert not worker.is_alive()
    exc = outcome["value"]
    assert isinstance(exc, core.CancelledError), f"expected cancellation, got {type(exc)}"
    assert control.completed() == 0


def test_arguments_by_keyword_and_defaults():
    z, r, cell = small_structures()[0]
    arrays = dict(zip(["numbers", "positions", "cells", "pbc", "offsets"], batch([(z, r, cell)])))
    a = core.compute_matrix(**arrays, n_atoms_max=3, permutation="none", exponent=2.4, kind=1, accuracy=1e-05, w=1.0, r_cut=0.0, g_cut=0.0, a=0.0, control=None)
    assert np.array_equal(a, core.compute_matrix(*batch([(z, r, cell)]), 3, "none", kind=1))
    b = core.compute_coulomb_matrix(**arrays, n_atoms_max=3, permutation="none", exponent=2.4, control=None)
    assert np.array_equal(b, core.compute_coulomb_matrix(*batch([(z, r, cell)]), 3, "none"))
    with pytest.raises(TypeError):
        core.compute_matrix(*batch([(z, r, cell)]), 3.0, "none")
    with pytest.raises(TypeError):
        core.compute_matrix(*batch([(z, r, cell)]), 3, "none", kind=1.0)
    assert core.compute_matrix(*batch([(z, r, cell)]), np.int64(3), b"none").shape == (1, 9)


def big_structure():
    return ([1] * 6, np.arange(18.0).reshape(6, 3) * 0.7, np.eye(3) * 20)


@pytest.mark.parametrize("kind", [EWALD, 3])
def test_structure_pass_raises_in_structure_order(kind):
    ok = small_structures()[0]
    # Structure 0 has no eigenvalues (w < 0 gives NaN) and fails before structure 1 is
    # found too large; the other way round the size error comes first.
    for structures, error, message in [
        ([ok, big_structure()], RuntimeError, "symmetric eigensolver failed to converge"),
        ([big_structure(), ok], ValueError, EXCEEDS),
    ]:
        with pytest.raises(error) as info:
            core.compute_matrix(*batch(structures), 5, "eigenspectrum", kind=kind, w=-1.0)
        assert str(info.value) == message
    # Progress counts the structures finished before the failing one.
    control = core.ComputeControl()
    with pytest.raises(ValueError, match=EXCEEDS):
        core.compute_matrix(*batch(small_structures()[:2] + [big_structure()]), 5, "sorted_l2", kind=kind, control=control)
    assert control.completed() == 2 and control.total() == 3


def ordering_structures():
    """A structure whose eigenvalues fail after its O(n^2) work (two coincident atoms give an
    infinite Coulomb entry), small ones, and one too large for n_atoms_max 300 that fails at once."""
    rng = np.random.default_rng(1)
    coincident = rng.random((300, 3)) * 20.0
    coincident[1] = coincident[0]
    failing = (np.full(300, 6), coincident, np.eye(3) * 20.0)
    small = (np.array([8, 1]), np.array([[0.0, 0.0, 0.0], [1.0, 0.2, 0.1]]), np.eye(3) * 5.0)
    too_large = (np.full(301, 6), rng.random((301, 3)) * 20.0, np.eye(3) * 20.0)
    return failing, small, too_large


@pytest.mark.parametrize("function", ["compute_coulomb_matrix", "compute_matrix"])
def test_the_first_failing_structure_in_order_wins_over_a_faster_later_one(function):
    # The structures run in parallel: the later structure fails long before the earlier one, and
    # still the earlier one's error is raised, as in a walk of the structures in order.
    failing, small, too_large = ordering_structures()
    fn = getattr(core, function)
    kwargs = {"kind": COULOMB} if function == "compute_matrix" else {}
    for structures, error, message in [
        ([failing] + [small] * 6 + [too_large] + [small] * 8, RuntimeError, "symmetric eigensolver failed to converge"),
        ([small] * 3 + [too_large] + [small] * 4 + [failing], ValueError, EXCEEDS),
    ]:
        for _ in range(5):
            control = core.ComputeControl()
            with pytest.raises(error) as info:
                fn(*batch(structures), 300, "eigenspectrum", control=control, **kwargs)
            assert str(info.value) == message
            assert control.completed() <= len(structures) - 1


def test_ewald_checks_of_every_structure_come_before_the_size_of_an_earlier_one():
    # kind 1: the Ewald region's errors (an empty structure has no default screening) are raised
    # before the structure pass finds structure 0 too large.
    failing, small, too_large = ordering_structures()
    empty = (np.zeros(0, dtype=np.int32), np.zeros((0, 3)), np.eye(3) * 5.0)
    with pytest.raises(ValueError) as info:
        core.compute_matrix(*batch([small, too_large] + [small] * 5 + [empty]), 5, "none", kind=EWALD)
    assert str(info.value) == TOGETHER
